// A save where memory runs out: dropping an unfinished one (as a build that ran out of memory
// unwinds) must not end the program, and a save that cannot have a thread for its flush goes on
// without one. Allocations on this test's thread fail while noMemory is set; each case runs in a
// child process, so one that ends the program ends only the child.
#include "../archive/ArchiveTestUtil.h"
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

namespace fs = std::filesystem;
using velmora::test::noise;
using velmora::test::readFileBytes;
using velmora::test::TempDir;

namespace {
thread_local bool noMemory = false;
}

void* operator new(std::size_t n)
{
    if (!noMemory)
        if (void* p = std::malloc(n ? n : 1))
            return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// Runs f in a child process and gives what f said, or how the child ended otherwise
// (std::terminate aborts it).
std::string survives(const std::function<std::string()>& f)
{
    const auto got = velmora::test::inChild(f);
    return got.status == 0 ? got.out : "ended: status " + std::to_string(got.status);
}

std::string listing(const fs::path& dir)
{
    std::string out;
    for (const auto& e : fs::directory_iterator(dir))
        out += e.path().filename().string() + " ";
    return out.empty() ? "(empty)" : out;
}

} // namespace

TEST(SaveOutOfMemory, AnUnfinishedSaveIsDroppedWithoutEndingTheProgram)
{
    const velmora::Bytes data = noise(3u << 20, 6); // large enough to be released on a thread
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named temporary");
        TempDir t;
        const std::string got = survives([&] {
            velmora::setUnnamedTemporaries(unnamed);
            {
                velmora::AtomicFile f(t / "big.bin");
                f.write(data);
                noMemory = true;
            }
            noMemory = false;
            return listing(t.path());
        });
        EXPECT_EQ(got, "(empty)");
    }
}

TEST(SaveOutOfMemory, ASaveWithoutAThreadForItsFlushGoesOn)
{
    TempDir t;
    const velmora::Bytes data = noise(5u << 20, 8);
    const std::string got = survives([&]() -> std::string {
        try {
            velmora::AtomicFile f(t / "out.bin");
            noMemory = true; // the writes hand ranges over, which would start the flusher's thread
            f.write(data);
            noMemory = false;
            f.commit();
        } catch (const std::exception& e) {
            noMemory = false;
            return std::string("threw: ") + e.what();
        }
        return readFileBytes(t / "out.bin") == data ? "saved" : "saved wrong";
    });
    EXPECT_EQ(got, "saved");
}
