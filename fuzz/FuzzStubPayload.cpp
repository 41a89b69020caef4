// One run of the stub over any installer file, with its Windows played in memory: whatever the
// payload holds, the run writes nothing outside its target directory, never opens two outputs
// at once, closes its own file on every way out, gives a message with every failure, and
// writes nothing at all for an installer that is damaged or carries a refused name. Each input
// runs twice: once whole, once with the file's reads failing part-way.
#include "FuzzUtil.h"
#include "payload/Payload.h"
#include "tests/stub/MemoryWindows.h"

#include <cstring>
#include <vector>

using namespace velmora::stub;

[[noreturn]] void velmora::stub::outOfMemory() { fuzz::fail("out of memory"); }

namespace {

constexpr std::size_t kDiskSize = 8u << 20; // bytes all outputs together may take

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

class MemoryRun : public stubtest::MemoryWindows {
public:
    explicit MemoryRun(Installer& file) : MemoryWindows(file)
    {
        folderAnswer = "C:\\Chosen";
        desktop = "C:\\Users\\u\\Desktop\\";
        programs = "C:\\Users\\u\\Start Menu\\Programs\\";
        diskSpace = kDiskSize;
    }

    void check(const std::uint8_t* data, std::size_t size, bool readsFail)
    {
        std::string error;
        const bool ok = run(error);
        const bool refused = error.rfind("错误：安装包已损坏（偏移 ", 0) == 0 || error.rfind("Refused file name ", 0) == 0;
        FUZZ_CHECK(ok || !refused || disk.empty(), "a refused installer wrote " + fuzz::quoted(disk.begin()->second.path));

        const Layout layout(data, size);
        FUZZ_CHECK(readsFail || !layout.damaged || !layout.hasPayload || (!ok && refused),
                   "a damaged installer was not refused: " + fuzz::quoted(error));
    }

protected:
    void violation(const std::string& what) override { fuzz::fail(what); }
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
