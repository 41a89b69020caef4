// One run of the stub over any installer file, with the Windows primitives played in memory:
// whatever the payload holds, the run writes nothing outside its target directory, never
// opens two outputs at once, closes its own file on every way out, and a failure carries a
// message. Each input runs twice: once whole, once with the file's reads failing part-way.
#include "FuzzUtil.h"
#include "stub/StubRun.h"

#if __has_include("payload/WinName.h")
#include "payload/WinName.h"
#define VELMORA_FUZZ_WINDOWS_NAMES 1
#endif

#include <cstring>
#include <map>
#include <set>

using namespace velmora::stub;

[[noreturn]] void velmora::stub::outOfMemory() { fuzz::fail("out of memory"); }

namespace {

constexpr const char* kBrowsedDir = "C:\\Chosen";
constexpr const char* kDesktop = "C:\\Users\\u\\Desktop\\";
constexpr const char* kPrograms = "C:\\Users\\u\\Start Menu\\Programs\\";
constexpr std::size_t kDiskSize = 8u << 20; // bytes all outputs together may take

std::string str(const Str& s) { return std::string(s.data(), s.size()); }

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

// A relative part that stays below the folder it is joined to: no drive or stream, no "/", and
// no component that Windows resolves to "." or "..".
bool staysBelow(std::string_view rel)
{
    if (rel.empty() || rel.find(':') != rel.npos || rel.find('/') != rel.npos)
        return false;
    for (const std::string& c : fuzz::split(rel, '\\'))
        if (!c.empty() && c.find_first_not_of(". ") == std::string::npos)
            return false;
    return true;
}

class MemoryRun : public StubRun {
public:
    explicit MemoryRun(Installer& file) : file_(file) {}

    void run()
    {
        Str error;
        const bool ok = ExtractPayload(error);
        FUZZ_CHECK(!ownFileOpen_, "the installer file stays open");
        FUZZ_CHECK(!open_, "an output file stays open");
        FUZZ_CHECK(ok || !error.empty(), "a failed run gives no message");
    }

protected:
    velmora::payload::Source* openOwnFile(Str&) override
    {
        FUZZ_CHECK(!ownFileOpen_, "the installer file is opened twice");
        ownFileOpen_ = true;
        return &file_;
    }
    void closeOwnFile() override
    {
        FUZZ_CHECK(ownFileOpen_, "closing an installer file that is not open");
        ownFileOpen_ = false;
    }
    void appendLog(const Str& line) override
    {
        static const std::string start = "开始解压文件到: ";
        const std::string s = str(line);
        if (s.compare(0, start.size(), start) == 0)
            target_ = s.substr(start.size());
    }
    void showMessage(const Str&) override {}
    void bringToFront() override {}
    void processMessages() override {}
    Str browseForFolder(const Str&) override { return kBrowsedDir; }
    void forceDirectories(const Str& dir) override { dirs_.insert(str(dir)); }
    bool fileExists(const Str& path) override { return files_.count(str(path)) != 0; }
    bool createFile(const Str& path, Str&) override
    {
        const std::string p = str(path);
        FUZZ_CHECK(!target_.empty(), "a file is created before the target directory is known");
        FUZZ_CHECK(!open_, "two output files open at once");
        FUZZ_CHECK(p.compare(0, target_.size(), target_) == 0 && staysBelow(p.substr(target_.size())),
                    "file " + fuzz::quoted(p) + " is outside the target " + fuzz::quoted(target_));
        open_ = &files_[p];
        open_->clear();
        return true;
    }
    bool writeFile(const void* data, std::size_t n, Str& error) override
    {
        FUZZ_CHECK(open_ != nullptr, "a write without an open file");
        if (n > kDiskSize - used_) {
            error = "disk full";
            return false;
        }
        open_->append(static_cast<const char*>(data), n);
        used_ += n;
        return true;
    }
    void closeFile() override { open_ = nullptr; }
    Str specialFolderPath(int csidl) override
    {
        return csidl == kCsidlDesktop ? kDesktop : csidl == kCsidlPrograms ? kPrograms : "";
    }
    bool createShellLink(const Str& linkPath, const Str& target, const Str&, Str&) override
    {
        const std::string link = str(linkPath);
        const std::string folder = link.compare(0, std::strlen(kDesktop), kDesktop) == 0 ? kDesktop : kPrograms;
        FUZZ_CHECK(link.compare(0, folder.size(), folder) == 0, "shortcut " + fuzz::quoted(link) + " elsewhere");
        FUZZ_CHECK(!target_.empty() && str(target).compare(0, target_.size(), target_) == 0,
                    "shortcut to " + fuzz::quoted(str(target)) + " outside the target");
#ifdef VELMORA_FUZZ_WINDOWS_NAMES
        const std::string name = link.substr(folder.size(), link.size() - folder.size() - 4);
        FUZZ_CHECK(!velmora::payload::windowsNameRefusal(name.data(), name.size()),
                    "shortcut name " + fuzz::quoted(name) + " breaks the Windows name rule");
#endif
        return true;
    }
    void shellExecute(const Str& path, const Str& workingDir) override
    {
        const std::string p = str(path);
        FUZZ_CHECK(str(workingDir) == target_, "the program runs outside the target directory");
        FUZZ_CHECK(files_.count(p) != 0, "running " + fuzz::quoted(p) + ", which was not extracted");
#ifdef VELMORA_FUZZ_WINDOWS_NAMES
        const std::string name = p.substr(target_.size());
        FUZZ_CHECK(!velmora::payload::windowsNameRefusal(name.data(), name.size()),
                    "program name " + fuzz::quoted(name) + " breaks the Windows name rule");
#endif
    }

private:
    Installer& file_;
    bool ownFileOpen_ = false;
    std::string target_; // as the run logs it, with its trailing separator
    std::map<std::string, std::string> files_;
    std::set<std::string> dirs_;
    std::string* open_ = nullptr;
    std::size_t used_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        Installer file(data, size, -1);
        MemoryRun(file).run();
    }
    {
        Installer file(data, size, static_cast<long>(size % 13));
        MemoryRun(file).run();
    }
    return 0;
}
