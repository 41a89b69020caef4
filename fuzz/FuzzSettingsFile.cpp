// The settings-file reader over any file content, and the save/load round trip: every value
// the tool can write (any bytes in a UTF-8 file, well-formed UTF-8 in a UTF-16 one) loads back
// exactly, and a saved file is in its normal form (loading and saving it changes nothing).
#include "FuzzUtil.h"
#include "SettingsFile.h"
#include "stub/StubRun.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using velmora::SettingsFile;

[[noreturn]] void velmora::stub::outOfMemory() { fuzz::fail("out of memory"); }

namespace {

struct Entry {
    const char* section;
    const char* name;
};

// The entries the window saves and loads.
constexpr Entry kEntries[] = {
    {"Linux配置", "执行文件"}, {"Linux配置", "原目录"},     {"Linux配置", "输出文件"},
    {"Linux配置", "图标文件"}, {"Linux配置", "应用显示名"}, {"Linux配置", "类别"},
    {"Linux配置", "安装目录"}, {"Linux配置", "版本"},       {"Linux配置", "架构"},
    {"Linux配置", "维护者"},   {"Linux配置", "描述"},       {"Win配置", "待打包目录"},
    {"Win配置", "主程序名称"}, {"Win配置", "快捷方式名称"}, {"Win配置", "安装目录"},
};
constexpr std::size_t kEntryCount = std::size(kEntries);

const std::string& fileName()
{
    static const std::string name = [] {
        // Memory-backed when there is one: every input is saved several times.
        std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        tmpl += "/velmora-fuzz-settings-XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            fuzz::fail("no temporary directory");
        static const std::string dir = tmpl;
        std::atexit([] { std::filesystem::remove_all(dir); });
        return dir + "/fuzz.kvt";
    }();
    return name;
}

std::string contents(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes values[i] into entry i, saves, and checks that a new load gives each back.
void roundTrip(const std::vector<std::string>& values)
{
    const std::string& p = fileName();
    bool utf16 = false;
    {
        SettingsFile ini(p);
        utf16 = ini.encoding() != SettingsFile::Encoding::Utf8;
        for (std::size_t i = 0; i < values.size(); ++i)
            ini.writeString(kEntries[i].section, kEntries[i].name, values[i]);
        ini.save();
    }
    const SettingsFile back(p);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The window's texts are always well-formed UTF-8; a UTF-16 file cannot hold anything else.
        if (utf16 && !velmora::stub::isValidUtf8(values[i].data(), values[i].size()))
            continue;
        const std::string got = back.readString(kEntries[i].section, kEntries[i].name);
        FUZZ_CHECK(got == values[i], std::string("value ") + fuzz::quoted(values[i]) + " loads back as " +
                                          fuzz::quoted(got));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& p = fileName();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << input;

    // A load followed by a save: what the window shows is saved back unchanged.
    std::vector<std::string> loaded;
    {
        const SettingsFile ini(p);
        for (const Entry& e : kEntries)
            loaded.push_back(ini.readString(e.section, e.name));
    }
    roundTrip(loaded);

    // Texts no load can give: the input's lines as they stand (blanks, CR, quotes and all)
    // and the whole input with its line breaks.
    std::vector<std::string> raw = fuzz::split(input, '\n');
    if (raw.size() >= kEntryCount)
        raw.resize(kEntryCount - 1);
    raw.push_back(input);
    roundTrip(raw);

    const std::string saved = contents(p);
    {
        const SettingsFile ini(p);
        ini.save();
    }
    const std::string again = contents(p);
    FUZZ_CHECK(again == saved, "saving a saved file changes it: " + fuzz::quoted(saved) + " becomes " +
                                    fuzz::quoted(again));
    return 0;
}
