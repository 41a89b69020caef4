// Writes the fuzz targets' seed corpora with the tool's own writers: installers by the Windows
// writer around a stand-in stub, settings files saved by SettingsFile, and the Deb tab's
// fields as the rules target reads them.
//
//   fuzz_make_seeds CORPUS_DIR      (fills CORPUS_DIR/{stub_payload,settings_file,rules}/)
#include "DebBuild.h"
#include "SettingsFile.h"
#include "WinInstaller.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using velmora::SettingsFile;

namespace {

// Parent directories are made first, so a seed can name a nested path. The file is truncated, so
// it holds only these bytes, and a later save finds exactly them.
void put(const fs::path& p, const std::string& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Lays out a small source tree under work, then writes each installer seed from it with its own
// settings. Every installer gets the same stub bytes in front.
void installers(const fs::path& out, const fs::path& work)
{
    const fs::path src = work / "app";
    put(src / "app.exe", "MZ a program of the installer");
    put(src / "readme.txt", "Read me.\n");
    put(src / "data" / "table.bin", std::string(3000, 'a') + std::string(500, '\x01'));
    put(src / "data" / "empty", "");
    put(src / "目录" / "中文.txt", "中文\n");
    // The trailing "/" gives FindAllFiles and WriteInstaller one shared root for the files the
    // tree holds.
    const std::string root = src.string() + "/";
    const std::vector<std::string> files = velmora::win::FindAllFiles(root);
    const velmora::Bytes stub = {'M', 'Z', 0x90, 0, 's', 't', 'u', 'b', 0, 0, 0, 0};

    struct Seed {
        const char* name;
        velmora::win::InstallerSettings settings;
        bool oneFile;
    } seeds[] = {
        {"all-flags.exe", {"app.exe", true, true, true, "演示", "C:\\Program Files\\Demo"}, false},
        {"asks-for-folder.exe", {"app.exe", false, false, false, "", ""}, true},
        {"shortcuts-only.exe", {"app.exe", true, false, false, "", "D:\\Apps\\"}, false},
    };
    for (const Seed& s : seeds) {
        // The oneFile seed carries only readme.txt, so asks-for-folder.exe holds a single record.
        const std::vector<std::string> list = s.oneFile ? std::vector<std::string>{root + "readme.txt"} : files;
        velmora::win::WriteInstaller((out / s.name).string(), stub, s.settings, list, root, {}, {});
    }

    // Names that are each other's short names as NTFS gives them: a short name taken first, then
    // the long names, whose short names go on from there, then one that reaches a long name.
    const fs::path shorts = work / "short";
    const std::vector<std::string> shortNames = {"LONGFI~1.TXT", "longfilename.txt", "LONGFO~1/b",
                                                 "longfoldername/a", "longfolder2/d", "LONGFO~2/c"};
    std::vector<std::string> shortList;
    // Each file holds its own name as its bytes. Whichever record's data is left under a given
    // name then shows which name it came from.
    for (const std::string& n : shortNames) {
        put(shorts / n, n);
        shortList.push_back(shorts.string() + "/" + n);
    }
    // An empty main program name and all flags off leave the records as the only content that
    // varies.
    velmora::win::WriteInstaller((out / "short-names.exe").string(), stub, {"", false, false, false, "", "C:\\Short"},
                                 shortList, shorts.string() + "/", {}, {});

    // One file that inflates to megabytes from a few kilobytes: the run pumps while it writes.
    const fs::path large = work / "large";
    // 2u << 20 is 2,097,152 bytes of one repeated byte. That is a quarter of the 8u << 20 disk the
    // stub fuzz target allows, so the whole file fits.
    put(large / "big.log", std::string(2u << 20, '.'));
    const std::string largeRoot = large.string() + "/";
    velmora::win::WriteInstaller((out / "large-file.exe").string(), stub, {"", false, false, false, "", "C:\\Big"},
                                 velmora::win::FindAllFiles(largeRoot), largeRoot, {}, {});
}

// Three files are saved from nothing with the Linux section, the Win section, or both. Four more
// are saved over text already in place, so those seeds start from other file forms.
void settingsFiles(const fs::path& out)
{
    // The description carries a line break, backslashes and double quotes, so the saved form has
    // to hold all three.
    const char* const deb[11][2] = {
        {"执行文件", "/opt/demo/app"}, {"原目录", "/opt/demo/"},     {"输出文件", "demo"},
        {"图标文件", "/opt/demo/app.png"}, {"应用显示名", "演示"},   {"类别", "Utility"},
        {"安装目录", "opt"},           {"版本", velmora::deb::kDefaultVersion},
        {"架构", velmora::deb::kDefaultArchitecture}, {"维护者", velmora::deb::kDefaultMaintainer},
        {"描述", "First line\nC:\\path\\ and \"quotes\""},
    };
    // The values keep leading and trailing blanks and an odd drive path as they stand.
    const char* const win[4][2] = {
        {"待打包目录", "/src/app/"}, {"主程序名称", "setup.exe"}, {"快捷方式名称", " Setup "},
        {"安装目录", " \\:D:\\new\\tools"},
    };
    // The path may already hold text written by put. The save then goes over whatever SettingsFile
    // read from that file.
    auto save = [&](const fs::path& p, bool withDeb, bool withWin) {
        SettingsFile ini(p.string());
        if (withDeb)
            for (const auto& e : deb)
                ini.writeString("Linux配置", e[0], e[1]);
        if (withWin) {
            for (const auto& e : win)
                ini.writeString("Win配置", e[0], e[1]);
            ini.writeBool("Win配置", "创建桌面快捷方式", true);
            ini.writeBool("Win配置", "创建开始菜单快捷方式", false);
            ini.writeBool("Win配置", "解压后运行主程序", true);
        }
        ini.save();
    };
    save(out / "deb", true, false);
    save(out / "win", false, true);
    save(out / "both", true, true);
    // Saved into files of other forms, which a save keeps: comments, a foreign section, marks.
    put(out / "comments", "; written by hand\n[Other]\n key = 'value' \nloose line\n");
    save(out / "comments", true, false);
    // These three files start as nothing but a byte-order mark: UTF-16 LE (FF FE), UTF-16 BE (FE
    // FF) and UTF-8 (EF BB BF).
    put(out / "utf16le", "\xFF\xFE");
    save(out / "utf16le", false, true);
    put(out / "utf16be", "\xFE\xFF");
    save(out / "utf16be", true, false);
    put(out / "utf8-mark", "\xEF\xBB\xBF");
    save(out / "utf8-mark", false, true);
}

// Each seed is a list of Deb fields joined by NUL bytes. The order is package, version,
// architecture, maintainer, description, install directory, display name, program, icon, category,
// source directory.
void rules(const fs::path& out)
{
    using namespace velmora::deb;
    // The separator goes only between fields: {"a","b","c"} gives "a\0b\0c", five bytes, with no
    // trailing NUL.
    auto fields = [](std::initializer_list<std::string> f) {
        std::string s;
        bool first = true;
        for (const std::string& x : f) {
            if (!first)
                s += '\0';
            first = false;
            s += x;
        }
        return s;
    };
    put(out / "defaults", fields({"demo", kDefaultVersion, kDefaultArchitecture, kDefaultMaintainer,
                                  kDefaultDescription, kDefaultInstallDir, "Demo", "/opt/demo/bin/app",
                                  "/opt/demo/icons/app.png", kDefaultCategory, "/opt/demo/"}));
    // An epoch, a tilde and a revision in the version, a two-line description, a home install, and
    // paths with "~", ".." and ".".
    put(out / "epoch-revision", fields({"lib+x.y_z-2", "2:1.0~rc1+dfsg-3ubuntu1", "amd64", "Li <li@example.org>",
                                        "two\nlines", "home", "演示", "~/app/../app/./run", "~/app/a.png",
                                        "Office;Network", "~/app"}));
    // Only eight fields, fewer than the eleven above, holding Windows-style and odd names.
    put(out / "windows-paths", fields({"app.exe", "C:\\Program Files\\Demo\\", "目录/中文.txt", "data/table.bin",
                                       "COM1.txt", "..\\outside\\marker.exe", "x:evil", "readme. "}));
    // ".DEB" lowercases to ".deb", so DebOutputPath appends no second suffix. The seed's bytes are
    // the returned path itself.
    put(out / "output-path", velmora::deb::DebOutputPath("/opt/demo\\", "Demo.DEB"));
}

} // namespace

int main(int argc, char** argv)
{
    // Exits with 2, writing nothing, unless exactly one directory is given.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    // The work tree is cleared before use and removed at the end. Files left from an earlier run
    // would otherwise enter FindAllFiles' list.
    const fs::path work = fs::temp_directory_path() / "velmora-make-seeds";
    fs::remove_all(work);
    // Each target's directory is emptied and recreated, so it holds only the seeds written below.
    for (const char* t : {"stub_payload", "settings_file", "rules"}) {
        fs::remove_all(corpus / t);
        fs::create_directories(corpus / t);
    }
    installers(corpus / "stub_payload", work);
    settingsFiles(corpus / "settings_file");
    rules(corpus / "rules");
    fs::remove_all(work);
    return 0;
}
