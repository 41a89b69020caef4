#include "ArchiveTestUtil.h"

#include "archive/Ar.h"
#include "archive/Tar.h"
#include "platform/Errors.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

using namespace velmora;
using namespace velmora::archive;
using namespace velmora::test;

namespace {

std::string rightAligned(const std::string& s, std::size_t width) { return std::string(width - s.size(), ' ') + s; }

// GNU ar's listing of the archive, and the bytes of each member as ar extracts them.
void expectArReads(const Bytes& archive, const std::vector<std::pair<std::string, Bytes>>& members)
{
    TempDir dir;
    const std::string file = dir / "a.ar";
    writeFile(file, archive);
    std::string names;
    for (const auto& [name, data] : members) {
        names += name + "\n";
        const auto p = run("ar p " + shellQuote(file) + " " + shellQuote(name));
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.out, toString(data)) << name;
    }
    const auto t = run("ar t " + shellQuote(file));
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, names);
}

} // namespace

TEST(Ar, DebianPackageLayout)
{
    ::setenv("TZ", "Asia/Shanghai", 1); // dates stay UTC seconds
    ::tzset();
    const Bytes binary = {'2', '.', '0', '\n'};
    const Bytes control = noise(333);
    const Bytes data = noise(1000, 7);
    Bytes out;
    BytesSink sink(out);
    int pumps = 0;
    const std::int64_t before = nowSeconds();
    WriteArArchive(sink, {{"debian-binary", &binary}, {"control.tar.gz", &control}, {"data.tar.gz", &data}},
                   [&] { ++pumps; });
    const std::int64_t after = nowSeconds();
    ::unsetenv("TZ");
    ::tzset();

    EXPECT_EQ(pumps, 3);
    EXPECT_EQ(field(out, 0, 8), "!<arch>\n");
    const std::string date = field(out, 8 + 16, 12);
    const std::int64_t t = std::stoll(date);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_EQ(field(out, 8, 60), "debian-binary/  " + rightAligned(std::to_string(t), 12) +
                                     "     0     0     644         4`\n");
    EXPECT_EQ(field(out, 68, 4), "2.0\n");
    EXPECT_EQ(field(out, 72, 16), "control.tar.gz/ ");
    EXPECT_EQ(field(out, 72 + 40, 20), "     644       333`\n");
    const std::size_t third = 72 + 60 + 333 + 1;
    EXPECT_EQ(out[third - 1], '\n'); // after the odd-sized member
    EXPECT_EQ(field(out, third, 16), "data.tar.gz/    ");
    EXPECT_EQ(field(out, third + 48, 12), "      1000`\n");
    EXPECT_EQ(out.size(), third + 60 + 1000);
    expectArReads(out, {{"debian-binary", binary}, {"control.tar.gz", control}, {"data.tar.gz", data}});
}

TEST(Ar, SmallMembersAndNameWidths)
{
    const Bytes none;
    const Bytes one = {'z'};
    const Bytes two = {'a', 'b'};
    Bytes out;
    BytesSink sink(out);
    WriteArArchive(sink, {{"empty", &none}, {"abcdefghijklmno", &one}, {"next", &two}}, {});

    EXPECT_EQ(field(out, 8, 16), "empty/          ");
    EXPECT_EQ(field(out, 8 + 48, 12), "         0`\n");
    EXPECT_EQ(field(out, 68, 16), "abcdefghijklmno/"); // 15 bytes and the slash
    EXPECT_EQ(field(out, 68 + 48, 12), "         1`\n");
    EXPECT_EQ(field(out, 128, 2), "z\n");
    EXPECT_EQ(field(out, 130, 16), "next/           ");
    EXPECT_EQ(field(out, 190, 2), "ab");
    EXPECT_EQ(out.size(), 192u);
    expectArReads(out, {{"empty", none}, {"abcdefghijklmno", one}, {"next", two}});

    // 16 bytes fill the field with no slash (GNU ar reads such a name back without its last byte).
    Bytes wide;
    BytesSink wideSink(wide);
    WriteArArchive(wideSink, {{"abcdefghijklmnop", &two}}, {});
    EXPECT_EQ(field(wide, 8, 16), "abcdefghijklmnop");
    EXPECT_EQ(field(wide, 8 + 16 + 12, 24), "     0     0     644    ");
    EXPECT_EQ(wide.size(), 8u + 60u + 2u);
}

TEST(Ar, EmptyListAndLimits)
{
    Bytes out;
    BytesSink sink(out);
    WriteArArchive(sink, {}, {});
    EXPECT_EQ(toString(out), "!<arch>\n");

    // A name that does not fit the header would shift every later byte: refused.
    const Bytes one = {'z'};
    Bytes bad;
    BytesSink badSink(bad);
    EXPECT_THROW(WriteArArchive(badSink, {{"seventeen-bytes-x", &one}}, {}), Error);
}

// Records the sizes of the writes and the pumps between them.
class CountingSink final : public Sink {
public:
    void write(const void*, std::size_t n) override
    {
        events.push_back(static_cast<std::int64_t>(n));
        total += n;
    }
    void pump() { events.push_back(-1); }
    std::vector<std::int64_t> events; // a write's size, or -1 for a pump
    std::size_t total = 0;
};

TEST(Ar, LargeMemberIsWrittenInPiecesWithPumpsBetween)
{
    const Bytes big((5u << 20) + 7, 'b'); // five full pieces and seven bytes
    const Bytes small = {'s'};
    CountingSink sink;
    WriteArArchive(sink, {{"data.tar.gz", &big}, {"x", &small}}, [&] { sink.pump(); });
    EXPECT_EQ(sink.total, 8 + 60 + big.size() + 1 + 60 + 1 + 1);
    // Between two pumps: at most one piece of 1 MiB, besides the headers and a line feed.
    std::int64_t largest = 0, sincePump = 0, pumps = 0;
    for (const std::int64_t e : sink.events) {
        largest = std::max(largest, e);
        sincePump = e < 0 ? 0 : sincePump + e;
        pumps += e < 0;
        EXPECT_LE(sincePump, (1 << 20) + 8 + 60 + 1);
    }
    EXPECT_EQ(largest, 1 << 20);
    EXPECT_EQ(pumps, 5 + 2); // between the six pieces, then once after each member
}

TEST(Ar, IntToOct)
{
    const std::pair<std::int64_t, const char*> cases[] = {{0, "0"}, {7, "7"}, {8, "10"}, {420, "644"}, {511, "777"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(IntToOct(value), text) << value;
}
