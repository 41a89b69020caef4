// One run of the stub over any installer file, with its Windows played in memory: whatever the
// payload holds, the run writes nothing outside its target directory, never opens two outputs
// at once, closes its own file on every way out, gives a message with every failure, pumps
// messages while it writes, and writes nothing at all for an installer that is damaged or
// carries a refused name; every file it leaves holds exactly the bytes of its record, whose
// stream checked out, also where a name is another's short (8.3) name; no folder is left empty;
// the exit code is 0 only for a run that did everything. Each input runs twice: once whole, once
// with the file's reads failing part-way.
#include "FuzzUtil.h"
#include "payload/Payload.h"
#include "tests/stub/MemoryWindows.h"

#include <zlib.h>

#include <cstring>
#include <map>
#include <vector>

using namespace velmora::stub;

[[noreturn]] void velmora::stub::outOfMemory() { fuzz::fail("out of memory"); }

namespace {

constexpr std::size_t kDiskSize = 8u << 20; // bytes all outputs together may take
constexpr std::uint64_t kMaxPumpGap = 100;  // ms of the clock, which each write moves by 1

class Installer : public velmora::payload::Source {
public:
    Installer(const std::uint8_t* data, std::size_t size, long failFrom)
        : data_(data), size_(static_cast<std::int64_t>(size)), failFrom_(failFrom)
    {
    }
    std::int64_t size() override { return size_; }
    std::int64_t readAt(std::int64_t pos, void* buf, std::int64_t n) override
    {
        FUZZ_CHECK(n >= 0, "negative read length");
        if (failFrom_ >= 0 && reads_++ >= failFrom_)
            return -1;
        if (pos < 0 || pos > size_)
            return 0;
        const std::int64_t k = n < size_ - pos ? n : size_ - pos;
        if (k > 0)
            std::memcpy(buf, data_ + pos, static_cast<std::size_t>(k));
        return k;
    }

private:
    const std::uint8_t* data_;
    std::int64_t size_;
    long failFrom_;
    long reads_ = 0;
};

// The file records as the layout gives them, walked without the stub's code: each record's
// name and data, and whether the walk met a record that does not fit before the trailer.
struct Layout {
    struct Record {
        std::string key; // windowsKey of the name with "\" separators
        std::int64_t originalSize, dataOffset, compressedSize;
    };
    std::vector<Record> records;
    bool damaged = false;
    bool hasPayload = false;

    Layout(const std::uint8_t* data, std::size_t size)
    {
        using namespace velmora::payload;
        const auto f = static_cast<std::int64_t>(size);
        if (f < kTrailerSize || !isMagic(data + f - 4, kTrailerMagic))
            return;
        const std::int64_t end = f - kTrailerSize;
        std::int64_t pos = getI64(data + end);
        if (pos < 0 || pos > end - 4 || !isMagic(data + pos, kMetaMagic))
            return;
        pos += 4;
        for (int field = 0; field < 4; ++field) { // three texts around the flags
            if (end - pos < 4)
                return;
            const std::int32_t length = getI32(data + pos);
            pos += 4;
            if (field != 1 && length > 0) {
                if (length > end - pos)
                    return;
                pos += length;
            }
        }
        hasPayload = true;
        while (pos < end) {
            if (end - pos < 4) {
                damaged = true;
                return;
            }
            const std::int32_t n = getI32(data + pos);
            if (n < 1 || n > kMaxNameLength || end - pos - 4 < std::int64_t(n) + 16) {
                damaged = true;
                return;
            }
            std::string name(reinterpret_cast<const char*>(data + pos + 4), static_cast<std::size_t>(n));
            for (char& c : name)
                if (c == '/')
                    c = '\\';
            const std::int64_t original = getI64(data + pos + 4 + n);
            const std::int64_t compressed = getI64(data + pos + 12 + n);
            const std::int64_t dataOffset = pos + 20 + n;
            if (original < 0 || compressed <= 0 || compressed > end - dataOffset) {
                damaged = true;
                return;
            }
            records.push_back({stubtest::windowsKey(name), original, dataOffset, compressed});
            pos = dataOffset + compressed;
        }
    }
};

// The bytes a record's data inflates to, when its zlib stream ends exactly at the end of the
// data and gives exactly OriginalSize bytes.
bool inflateWhole(const std::uint8_t* data, const Layout::Record& r, std::string& out)
{
    if (r.originalSize > static_cast<std::int64_t>(kDiskSize))
        return false;
    out.assign(static_cast<std::size_t>(r.originalSize) + 1, '\0');
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        fuzz::fail("inflateInit");
    zs.next_in = const_cast<Bytef*>(data + r.dataOffset);
    zs.avail_in = static_cast<uInt>(r.compressedSize);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int ret = inflate(&zs, Z_FINISH);
    const bool whole = ret == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == static_cast<uLong>(r.originalSize);
    inflateEnd(&zs);
    out.resize(static_cast<std::size_t>(r.originalSize));
    return whole;
}

class MemoryRun : public stubtest::MemoryWindows {
public:
    explicit MemoryRun(Installer& file) : MemoryWindows(file)
    {
        folderAnswer = "C:\\Chosen";
        desktop = "C:\\Users\\u\\Desktop\\";
        programs = "C:\\Users\\u\\Start Menu\\Programs\\";
        diskSpace = kDiskSize;
        msPerWrite = 1;
    }

    void check(const std::uint8_t* data, std::size_t size, bool readsFail)
    {
        std::string error;
        const bool ok = run(error);
        // Refused whole, before anything is written; a short name is found only on the disk. Each
        // refusal ends in its fixed reason, whatever the name holds.
        const bool refused = error.rfind("错误：安装包已损坏（偏移 ", 0) == 0 ||
                             (error.rfind("Refused file name ", 0) == 0 && !error.ends_with(" by its short name"));
        FUZZ_CHECK(ok || !refused || disk.empty(), "a refused installer wrote " + fuzz::quoted(disk.begin()->second.path));

        const Layout layout(data, size);
        FUZZ_CHECK(readsFail || !layout.damaged || !layout.hasPayload || (!ok && refused),
                   "a damaged installer was not refused: " + fuzz::quoted(error));
        std::map<std::string, const Layout::Record*> byName;
        for (const Layout::Record& r : layout.records)
            if (!byName.emplace(r.key, &r).second)
                byName[r.key] = nullptr; // two records of one name
        FUZZ_CHECK(ok || exitCode() == kFailed, "a failed run does not exit with 1");
        for (const auto& [key, node] : disk) {
            if (node.folder) {
                FUZZ_CHECK(!below(node.path + "\\").empty(), "folder " + fuzz::quoted(node.path) + " is left empty");
                continue;
            }
            const std::string& p = node.path;
            FUZZ_CHECK(!target.empty() && p.compare(0, target.size(), target) == 0,
                       "file " + fuzz::quoted(p) + " outside the target");
            const auto at = byName.find(stubtest::windowsKey(p.substr(target.size())));
            FUZZ_CHECK(at != byName.end(), "file " + fuzz::quoted(p) + " is no record's");
            FUZZ_CHECK(at->second != nullptr, "file " + fuzz::quoted(p) + " of two records");
            std::string expected;
            FUZZ_CHECK(inflateWhole(data, *at->second, expected),
                       "file " + fuzz::quoted(p) + " stays, but its record's stream does not check out");
            FUZZ_CHECK(node.bytes == expected, "file " + fuzz::quoted(p) + " does not hold its record's bytes");
        }
    }

protected:
    void violation(const std::string& what) override { fuzz::fail(what); }
    bool writeFile(const void* data, std::size_t n, Str& error) override
    {
        FUZZ_CHECK(now - (pumps.empty() ? 0 : pumps.back()) <= kMaxPumpGap, "no pump for over 100 ms of writing");
        return MemoryWindows::writeFile(data, n, error);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (const long failFrom : {-1L, static_cast<long>(size % 13)}) {
        Installer file(data, size, failFrom);
        MemoryRun(file).check(data, size, failFrom >= 0);
    }
    return 0;
}
