#include "ArchiveTestUtil.h"

#include "archive/GZip.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <zlib.h>

using namespace velmora;
using namespace velmora::archive;
using namespace velmora::test;

namespace {

const std::string kHeader("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);

// Text-like bytes: deflate shrinks them well, so the final flush fits one output pass.
Bytes text(std::size_t n)
{
    const std::string line = "usr/share/applications/demo.desktop 0644 root\n";
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(line[i % line.size()]);
    return b;
}

// gzip's own check and zcat's output for one member.
void expectGzipReads(const std::string& member, const Bytes& source)
{
    TempDir dir;
    writeFile(dir / "m.gz", member);
    EXPECT_EQ(run("gzip -t " + shellQuote(dir / "m.gz")).status, 0);
    const auto r = run("zcat " + shellQuote(dir / "m.gz"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == toString(source)) << "zcat gave " << r.out.size() << " bytes";
}

// Takes whole writes until the next one would pass limit bytes, then throws.
class FailingSink final : public Sink {
public:
    explicit FailingSink(std::size_t limit) : limit_(limit) {}
    void write(const void* data, std::size_t n) override
    {
        if (got.size() + n > limit_)
            throw std::runtime_error("disk full");
        append(got, data, n);
    }
    Bytes got;

private:
    std::size_t limit_;
};

} // namespace

TEST(GZip, MembersReadBackByGzip)
{
    struct Case {
        const char* what;
        Bytes source;
        int pumps; // -1: not counted
    };
    // Pumps: one per chunk and one after the empty read, then one per output pass of the final
    // flush.
    const Case cases[] = {
        {"empty", {}, 1 + 1},
        {"one byte", {'x'}, 2 + 1},
        {"one full chunk", text(16384), 2 + 1},
        {"a chunk and a byte", text(16385), 3 + 1},
        {"incompressible", noise(200000), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes dest = {'k', 'e', 'e', 'p'}; // bytes already there stay
        BytesSink sink(dest);
        int pumps = 0;
        ASSERT_TRUE(GZipStream(c.source, sink, [&] { ++pumps; }));
        if (c.pumps >= 0) {
            EXPECT_EQ(pumps, c.pumps);
        }
        ASSERT_GE(dest.size(), 4u + 18u);
        EXPECT_EQ(field(dest, 0, 4), "keep");
        EXPECT_EQ(field(dest, 4, 10), kHeader);
        const std::string member = field(dest, 4, dest.size() - 4);
        expectGzipReads(member, c.source);
        if (c.source.empty()) {
            EXPECT_EQ(member.substr(member.size() - 8), nul(8)); // CRC-32 0, ISIZE 0
        }
    }
}

TEST(GZip, FailedWriteReturnsFalseAndKeepsWhatWasWritten)
{
    const Bytes source = noise(100000);
    Bytes good;
    BytesSink goodSink(good);
    ASSERT_TRUE(GZipStream(source, goodSink, {}));

    // Failing on the header, inside the deflate data, and on the trailer.
    for (const std::size_t limit : {std::size_t {0}, std::size_t {9}, std::size_t {10}, std::size_t {20000},
                                    good.size() - 1}) {
        SCOPED_TRACE(limit);
        FailingSink sink(limit);
        EXPECT_FALSE(GZipStream(source, sink, {}));
        EXPECT_LE(sink.got.size(), limit);
        EXPECT_TRUE(std::equal(sink.got.begin(), sink.got.end(), good.begin()));
        if (limit >= 10) {
            EXPECT_GE(sink.got.size(), 10u);
        }
    }
}

TEST(GZip, PumpExceptionsFailTheMember)
{
    const Bytes source = text(40000); // three chunks, an empty read and the final flush
    struct Stop {};
    for (int failAt = 1; failAt <= 5; ++failAt) {
        SCOPED_TRACE(failAt);
        Bytes dest;
        BytesSink sink(dest);
        int calls = 0;
        const Pump pump = [&] {
            if (++calls == failAt)
                throw Stop {};
        };
        EXPECT_FALSE(GZipStream(source, sink, pump));
        EXPECT_EQ(field(dest, 0, 10), kHeader);
    }
}

// A closed window (the pump's BuildAbandoned) and exhausted memory are no compression failures:
// they reach the caller, which says them, from the pump and from the destination alike.
TEST(GZip, AbandonmentAndOutOfMemoryReachTheCaller)
{
    const Bytes source = text(40000);
    struct Throwing final : Sink {
        std::function<void()> raise;
        void write(const void*, std::size_t) override { raise(); }
    };
    const std::function<void()> abandon = [] { throw BuildAbandoned {}; };
    const std::function<void()> noMemory = [] { throw std::bad_alloc {}; };
    for (const bool fromPump : {true, false}) {
        SCOPED_TRACE(fromPump ? "pump" : "destination");
        Bytes dest;
        BytesSink memory(dest);
        Throwing throwing;
        Sink& sink = fromPump ? static_cast<Sink&>(memory) : throwing;
        throwing.raise = abandon;
        EXPECT_THROW(GZipStream(source, sink, fromPump ? abandon : Pump {}), BuildAbandoned);
        throwing.raise = noMemory;
        EXPECT_THROW(GZipStream(source, sink, fromPump ? noMemory : Pump {}), std::bad_alloc);
    }
}

// The deflate data is what zlib gives for the whole source in one call with the same parameters
// (raw deflate, default level, 32 KiB window, memory level 8): chunking changes no byte.
TEST(GZip, DeflateDataEqualsOneShotDeflate)
{
    Bytes source = noise(300000, 99);
    const Bytes t = text(500000);
    source.insert(source.end(), t.begin(), t.end());
    Bytes dest;
    BytesSink sink(dest);
    ASSERT_TRUE(GZipStream(source, sink, {}));

    z_stream zs {};
    ASSERT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes oneShot(deflateBound(&zs, source.size()));
    zs.next_in = source.data();
    zs.avail_in = static_cast<uInt>(source.size());
    zs.next_out = oneShot.data();
    zs.avail_out = static_cast<uInt>(oneShot.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    oneShot.resize(zs.total_out);
    deflateEnd(&zs);

    ASSERT_EQ(dest.size(), 10 + oneShot.size() + 8);
    EXPECT_TRUE(std::equal(oneShot.begin(), oneShot.end(), dest.begin() + 10));
    EXPECT_LE(dest.size(), GZipBound(source.size()));
    expectGzipReads(toString(dest), source);
}
