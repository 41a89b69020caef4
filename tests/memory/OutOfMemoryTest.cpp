// Running out of memory is said in words, on both roads: a 3 GiB file (sparse, so it costs no
// disk) cannot be packed under a 2 GiB address-space limit. The harness runs the build in a
// child process with that limit; it exits 1 with "内存不足：" and what did not fit, and the
// output of an earlier build stays byte for byte.
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ADDRESS_SANITIZER 1
#endif
#endif

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Result {
    int status = -1;
    std::string out, err;
};

// The harness with `args`, its address space limited to `limit` bytes.
Result benchUnderLimit(const std::vector<std::string>& args, rlim_t limit, const fs::path& dir)
{
    const char* bench = std::getenv("VELMORA_BENCH");
    EXPECT_NE(bench, nullptr);
    if (!bench)
        return {};
    const fs::path out = dir / "stdout", err = dir / "stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit rl {limit, limit};
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::setrlimit(RLIMIT_AS, &rl) != 0 || o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0)
            ::_exit(127);
        std::vector<char*> argv {const_cast<char*>(bench)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(bench, argv.data());
        ::_exit(127);
    }
    Result r;
    EXPECT_GT(pid, 0);
    if (pid > 0) {
        EXPECT_EQ(::waitpid(pid, &r.status, 0), pid);
    }
    r.out = readText(out);
    r.err = readText(err);
    return r;
}

} // namespace

TEST(OutOfMemory, SaidInWordsAndTheOldOutputStays)
{
#ifdef VELMORA_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit a 2 GiB address space";
#endif
    std::string t = (fs::temp_directory_path() / "velmora-oom-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    const fs::path dir = t;
    const fs::path src = dir / "src";
    fs::create_directories(src);
    std::ofstream(src / "demo") << "#!/bin/sh\n";
    std::ofstream(src / "icon.png") << "png";
    const fs::path big = src / "big.bin";
    std::ofstream(big).close();
    fs::resize_file(big, std::uintmax_t {3} << 30);

    const struct {
        const char* road;
        std::vector<std::string> args;
        fs::path output;
        std::string messageStart, messageEnd; // the whole of stderr
    } cases[] = {
        {"deb",
         {"deb", src.string(), "--name", "demo", "--icon", (src / "icon.png").string()},
         src / "demo.deb",
         "打包失败: 内存不足：data.tar（",
         " 字节）\n"},
        {"win", {"win", src.string(), "--out", (dir / "setup.exe").string()}, dir / "setup.exe",
         "内存不足：" + big.string() + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        const std::string old = std::string("an earlier build of ") + c.road;
        std::ofstream(c.output, std::ios::binary) << old;
        const Result r = benchUnderLimit(c.args, rlim_t {2} << 30, dir);
        SCOPED_TRACE(r.out + r.err);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 1);
        EXPECT_TRUE(r.err.starts_with(c.messageStart) && r.err.ends_with(c.messageEnd)) << r.err;
        EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos);
        EXPECT_EQ(readText(c.output), old);
        for (const auto& e : fs::directory_iterator(c.output.parent_path()))
            EXPECT_FALSE(velmora::isOutputTemporaryName(e.path().filename().string())) << e.path();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
