// Installers written by the tool's own writer around the x86_64 stub, run by wine64 in a
// throwaway prefix (the test runs under xvfb-run). Every wine run is bounded by a timeout: a
// message box that nobody answers ends as a failed run, not a hanging test.
#include "WinInstaller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& content)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The Windows name of a local path inside wine (drive Z: is the root).
std::string winePath(const fs::path& p)
{
    std::string s = "Z:" + p.string();
    for (char& c : s)
        if (c == '/')
            c = '\\';
    return s;
}

// n bytes that do not compress.
std::string noise(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

std::map<std::string, std::string> treeOf(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).generic_string()] = readFile(e.path());
    return out;
}

class StubWine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/stubwine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ / "home");
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("WINEPREFIX", (root_ / "prefix").c_str(), 1);
        setenv("WINEARCH", "win64", 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
        ASSERT_EQ(wine("wineboot -i", 180), 0) << "wineboot failed";
        // Windows in a desktop of wine's own: closing one does not wait for a window manager
        // that Xvfb lacks (two seconds per run otherwise).
        ASSERT_EQ(wine("reg add \"HKCU\\Software\\Wine\\Explorer\" /v Desktop /d Default /f", 60), 0);
        ASSERT_EQ(wine("reg add \"HKCU\\Software\\Wine\\Explorer\\Desktops\" /v Default /d 800x600 /f", 60), 0);
        // One server and its services for every run, instead of a start-up and a wind-down each;
        // it ends half a minute after its last program, however the test ends (a first program
        // sets that clock going), and holds none of the test's output streams.
        ASSERT_EQ(std::system("timeout 120 /usr/lib/wine/wineserver -w && "
                              "/usr/lib/wine/wineserver -p30 </dev/null >/dev/null 2>&1"),
                  0);
        ASSERT_EQ(wine("cmd /c exit 0", 60), 0);
    }

    static void TearDownTestSuite()
    {
        std::system("/usr/lib/wine/wineserver -k >/dev/null 2>&1; timeout 30 /usr/lib/wine/wineserver -w");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Runs a wine command line until its program ends; returns the exit status.
    static int wine(const std::string& args, int seconds)
    {
        const std::string cmd = "timeout -k 5 " + std::to_string(seconds) + " /usr/lib/wine/wine64 " + args +
                                " >>" + quote((root_ / "wine.log").string()) + " 2>&1";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Whether p exists, or comes to exist within a minute: a program the stub started may still
    // be writing it when the stub ends.
    static bool appears(const fs::path& p)
    {
        for (int i = 0; i < 600 && !fs::exists(p); ++i)
            std::system("sleep 0.1");
        return fs::exists(p);
    }

    static velmora::Bytes stubImage()
    {
        const std::string image = readFile(std::getenv("VELMORA_STUB_X86_64"));
        EXPECT_GT(image.size(), 1000u);
        return velmora::Bytes(image.begin(), image.end());
    }

    // Writes the installer of `source`, its files in listing order or, when given, in the order of
    // `files` (paths below source); returns its path.
    static fs::path writeInstaller(const fs::path& source, const velmora::win::InstallerSettings& settings,
                                   const std::string& name, const std::vector<std::string>& files = {})
    {
        const std::string packRoot = source.string() + "/";
        const fs::path installer = root_ / (name + ".exe");
        std::vector<std::string> listed = velmora::win::FindAllFiles(packRoot);
        if (!files.empty()) {
            listed.clear();
            for (const std::string& f : files)
                listed.push_back(packRoot + f);
        }
        velmora::win::WriteInstaller(installer.string(), stubImage(), settings, listed, packRoot,
                                     [](const std::string&) {}, {});
        return installer;
    }

    // Writes the installer of `source` and runs it; returns the wine exit status.
    int install(const fs::path& source, const velmora::win::InstallerSettings& settings, const std::string& name)
    {
        return wine(quote(writeInstaller(source, settings, name).string()), 90);
    }

    struct Answered {
        int status = -1;         // the installer's wine exit status
        bool answered = false;   // a message box came and was answered
        std::string box;         // its text
        std::vector<std::string> log; // the stub's log lines when the box came
        std::string note;             // how both programs ended, and wine's output, for a failure
    };

    // Runs the installer with answer.exe beside it, which answers the stub's first dialog: OK,
    // and with "close" then closes the stub's window (which an error leaves open); with "cancel",
    // Cancel.
    Answered installAnswering(const fs::path& source, const velmora::win::InstallerSettings& settings,
                              const std::string& name, const char* mode = "")
    {
        return runAnswering(writeInstaller(source, settings, name), name, mode);
    }

    Answered runAnswering(const fs::path& installer, const std::string& name, const char* mode = "")
    {
        const fs::path seen = root_ / (name + ".answer");
        const std::string log = " >>" + quote((root_ / "wine.log").string()) + " 2>&1";
        const std::string answer = "timeout -k 5 90 /usr/lib/wine/wine64 " +
                                   quote(std::getenv("VELMORA_ANSWER_EXE")) + " " + quote(winePath(seen)) +
                                   (*mode ? std::string(" ") + mode : std::string()) + log;
        const fs::path answered = root_ / (name + ".answer-status");
        const std::string cmd = "( (" + answer + "; echo $? >" + quote(answered.string()) +
                                ") & timeout -k 5 90 /usr/lib/wine/wine64 " + quote(installer.string()) + log +
                                "; st=$?; wait; exit $st )";
        Answered a;
        const int status = std::system(cmd.c_str());
        a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        a.note = "the installer exited " + std::to_string(a.status) + ", answer.exe " + readFile(answered) + "\n" +
                 readFile(root_ / "wine.log");
        if (!fs::exists(seen))
            return a;
        const std::string text = readFile(seen);
        const auto split = text.find("\n----\n");
        if (split == std::string::npos)
            return a;
        a.answered = true;
        a.box = text.substr(0, split);
        std::string rest = text.substr(split + 6);
        for (std::size_t at = 0; !rest.empty() && at <= rest.size();) {
            const std::size_t end = std::min(rest.find("\r\n", at), rest.size());
            a.log.push_back(rest.substr(at, end - at));
            at = end + 2;
        }
        return a;
    }

    // The prefix user's Start-menu Programs folder.
    static fs::path programsFolder()
    {
        for (const auto& user : fs::directory_iterator(root_ / "prefix/drive_c/users"))
            if (fs::is_directory(user.path() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs"))
                return user.path() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs";
        return {};
    }

    static fs::path root_;
};

fs::path StubWine::root_;

TEST_F(StubWine, ExtractsTheTreeByteForByteAndWritesBothShortcuts)
{
    const fs::path source = root_ / "src1";
    writeFile(source / "app.txt", "hello\r\nworld\n");
    writeFile(source / "empty", "");
    writeFile(source / "with space.txt", "spaces");
    writeFile(source / "sub/中文名.txt", "中文内容");
    writeFile(source / "sub/deeper/noise.bin", noise(300000, 7));
    writeFile(source / "sub/deeper/again/last", std::string(70000, 'x'));
    writeFile(source / "tool.exe", readFile(std::getenv("VELMORA_MARKER_EXE")));

    const fs::path target = root_ / "out1";
    // An existing file is replaced; a file named as the stub names its temporaries stays.
    writeFile(target / "app.txt", "an older and longer content");
    writeFile(target / "~sfx.tmp", "the user's");
    velmora::win::InstallerSettings s;
    s.programName = "tool.exe"; // started after extraction, so no message box waits
    s.desktopShortcut = s.startMenuShortcut = s.runApp = true;
    s.shortcutName = "测试程序";
    s.targetDir = winePath(target);
    ASSERT_EQ(install(source, s, "tree"), 0) << readFile(root_ / "wine.log");

    ASSERT_TRUE(appears(target / "marker.txt"));
    auto expected = treeOf(source);
    expected["~sfx.tmp"] = "the user's";
    expected["marker.txt"] = winePath(target);
    EXPECT_EQ(treeOf(target), expected);

    const fs::path desktopLink = root_ / "home" / "测试程序.lnk"; // the prefix's Desktop is $HOME
    fs::path programsLink;
    for (const auto& user : fs::directory_iterator(root_ / "prefix/drive_c/users"))
        if (fs::exists(user.path() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/测试程序.lnk"))
            programsLink = user.path() / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/测试程序.lnk";
    ASSERT_TRUE(fs::exists(desktopLink));
    ASSERT_FALSE(programsLink.empty());
    for (const fs::path& link : {desktopLink, programsLink}) {
        const std::string bytes = readFile(link);
        // A shell link: header size 0x4C, then CLSID 00021401-0000-0000-C000-000000000046.
        ASSERT_GT(bytes.size(), 0x4Cu);
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x4c\0\0\0\x01\x14\x02\0", 8));
        // The description and the target's name are stored as UTF-16LE.
        const std::u16string description = u"测试程序";
        EXPECT_NE(bytes.find(std::string(reinterpret_cast<const char*>(description.data()), description.size() * 2)),
                  std::string::npos);
        EXPECT_NE(bytes.find(winePath(target) + "\\tool.exe"), std::string::npos);
    }
}

TEST_F(StubWine, StartsThePresentProgramInTheTargetDirectory)
{
    const fs::path source = root_ / "src2";
    writeFile(source / "tool.exe", readFile(std::getenv("VELMORA_MARKER_EXE")));
    writeFile(source / "data/readme.txt", "data");

    const fs::path target = root_ / "out2";
    velmora::win::InstallerSettings s;
    s.programName = "tool.exe";
    s.runApp = true;
    s.targetDir = winePath(target) + "\\";
    ASSERT_EQ(install(source, s, "run"), 0) << readFile(root_ / "wine.log");

    EXPECT_EQ(readFile(target / "data/readme.txt"), "data");
    ASSERT_TRUE(appears(target / "marker.txt")) << "the program did not run in the target directory";
    EXPECT_EQ(readFile(target / "marker.txt"), winePath(target));
}

} // namespace

namespace {

// Every path below the given folders, for a before/after comparison.
std::set<std::string> pathsBelow(const std::vector<fs::path>& roots)
{
    std::set<std::string> out;
    for (const fs::path& r : roots)
        for (const auto& e : fs::recursive_directory_iterator(r, fs::directory_options::skip_permission_denied))
            out.insert(e.path().string());
    return out;
}

std::string backslashes(std::string s)
{
    for (char& c : s)
        if (c == '/')
            c = '\\';
    return s;
}

TEST_F(StubWine, LogHoldsEveryLineOfManyFilesWithLongNames)
{
    const fs::path source = root_ / "src3";
    const std::string folder = "a-folder-whose-name-is-long-enough-to-matter/";
    for (int i = 0; i < 300; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", i);
        writeFile(source / (folder + "file-" + number + "-" + std::string(100, 'n') + ".txt"), number);
    }
    const fs::path target = root_ / "out3";
    velmora::win::InstallerSettings s;
    s.targetDir = winePath(target);
    const std::string packRoot = source.string() + "/";
    const Answered a = installAnswering(source, s, "many");
    ASSERT_TRUE(a.answered) << a.note;
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.box, "自解压完成！");

    std::vector<std::string> expected = {"正在准备解压...", "开始解压文件到: " + winePath(target) + "\\"};
    for (const std::string& file : velmora::win::FindAllFiles(packRoot))
        expected.push_back("已解压: " + backslashes(file.substr(packRoot.size())));
    expected.push_back("解压完成！共 300 个文件。");
    EXPECT_EQ(a.log, expected);
    EXPECT_EQ(treeOf(target), treeOf(source));
}

TEST_F(StubWine, ShortcutNameLeadingIntoTheStartupFolderIsRefused)
{
    const fs::path source = root_ / "src4";
    writeFile(source / "tool.exe", readFile(std::getenv("VELMORA_MARKER_EXE")));
    const std::string name = "..\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\evil";
    const fs::path target = root_ / "out4";
    velmora::win::InstallerSettings s;
    s.programName = "tool.exe";
    s.shortcutName = std::string(name.size(), 'x'); // the tool refuses the name itself: it goes in after
    s.desktopShortcut = s.startMenuShortcut = s.runApp = true;
    s.targetDir = winePath(target);
    const fs::path installer = writeInstaller(source, s, "startup");
    std::string bytes = readFile(installer);
    bytes.replace(bytes.find(s.shortcutName, stubImage().size()), name.size(), name);
    writeFile(installer, bytes);

    const std::vector<fs::path> watched = {root_ / "home", root_ / "prefix/drive_c/users"};
    const std::set<std::string> before = pathsBelow(watched);
    const Answered a = runAnswering(installer, "startup", "close");
    ASSERT_TRUE(a.answered) << "no error box; " << a.note;
    EXPECT_EQ(a.box.rfind("Refused shortcut name \"" + name + "\": ", 0), 0u) << a.box;
    EXPECT_TRUE(a.log.empty());
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(pathsBelow(watched), before) << "something was created in the home or the user folders";
    EXPECT_FALSE(fs::exists(target)) << "files were extracted, or the program ran";
}

// Where the record of `name` begins in the installer: its NameLength field, right before the name.
std::size_t recordOf(const std::string& installer, const std::string& name, std::size_t stubSize)
{
    const std::size_t at = installer.find(name, stubSize);
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? 0 : at - 4;
}

TEST_F(StubWine, DamagedInstallersLeaveNothingThatDidNotCheckOut)
{
    const fs::path source = root_ / "src5";
    writeFile(source / "first.txt", "the first file");
    writeFile(source / "second.bin", noise(200000, 5));
    velmora::win::InstallerSettings s;
    const std::size_t stubSize = stubImage().size();

    // A byte of the second record's NameLength: the records no longer reach the trailer, and
    // nothing is written, not even the target folder.
    const fs::path target = root_ / "out5";
    s.targetDir = winePath(target);
    const fs::path installer = writeInstaller(source, s, "damaged");
    std::string bytes = readFile(installer);
    const std::size_t second = recordOf(bytes, "second.bin", stubSize);
    bytes[second + 3] = static_cast<char>(bytes[second + 3] ^ 0x80);
    writeFile(installer, bytes);
    Answered a = runAnswering(installer, "damaged", "close");
    ASSERT_TRUE(a.answered) << a.note;
    EXPECT_EQ(a.box, "错误：安装包已损坏（偏移 " + std::to_string(second) + "）！");
    EXPECT_TRUE(a.log.empty());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(a.status, 1);

    // A stream damaged in its middle: the file before it stays, the damaged one leaves nothing,
    // and what stood under its name stays as it was.
    const fs::path target2 = root_ / "out6";
    writeFile(target2 / "second.bin", "OLD");
    s.targetDir = winePath(target2);
    const fs::path installer2 = writeInstaller(source, s, "corrupt");
    bytes = readFile(installer2);
    const std::size_t data = recordOf(bytes, "second.bin", stubSize) + 4 + 10 + 16;
    bytes[data + 100000 / 2] = static_cast<char>(bytes[data + 100000 / 2] ^ 0x55);
    writeFile(installer2, bytes);
    a = runAnswering(installer2, "corrupt", "close");
    ASSERT_TRUE(a.answered) << a.note;
    EXPECT_EQ(a.box.rfind("Decompression error in \"" + winePath(target2) + "\\second.bin\": ", 0), 0u) << a.box;
    EXPECT_EQ(a.status, 1);
    std::vector<std::string> left = {"second.bin"};
    if (recordOf(bytes, "first.txt", stubSize) < recordOf(bytes, "second.bin", stubSize))
        left.insert(left.begin(), "first.txt"); // packed in listing order
    const auto tree = treeOf(target2);
    std::vector<std::string> names;
    for (const auto& [name, content] : tree)
        names.push_back(name);
    EXPECT_EQ(names, left);
    EXPECT_TRUE(tree.count("second.bin") && tree.at("second.bin") == "OLD")
        << "second.bin holds " << (tree.count("second.bin") ? tree.at("second.bin").size() : 0) << " bytes";
    if (tree.count("first.txt")) {
        EXPECT_EQ(tree.at("first.txt"), "the first file");
    }

    // A stream damaged in the only file below folders the run created: they go, and so does the
    // target folder it created; the folder above the target, which stood before, stays.
    const fs::path source3 = root_ / "src5b";
    writeFile(source3 / "sub/deeper/only.bin", noise(200000, 6));
    const fs::path above = root_ / "out6b";
    fs::create_directories(above);
    s.targetDir = winePath(above / "new");
    const fs::path installer3 = writeInstaller(source3, s, "emptied");
    bytes = readFile(installer3);
    const std::size_t only = recordOf(bytes, "sub/deeper/only.bin", stubSize) + 4 + 19 + 16;
    bytes[only + 100000 / 2] = static_cast<char>(bytes[only + 100000 / 2] ^ 0x55);
    writeFile(installer3, bytes);
    a = runAnswering(installer3, "emptied", "close");
    ASSERT_TRUE(a.answered) << a.note;
    EXPECT_EQ(a.box.rfind("Decompression error in ", 0), 0u) << a.box;
    EXPECT_EQ(a.status, 1);
    EXPECT_TRUE(fs::is_directory(above));
    EXPECT_TRUE(pathsBelow({above}).empty()) << *pathsBelow({above}).rbegin() << " is left";
}

// The program in a subfolder keeps its path: the shortcut leads to it, with its folder as the
// working directory, and it is started there.
TEST_F(StubWine, ProgramInASubfolderIsWhereItsShortcutLeadsAndIsStarted)
{
    const fs::path source = root_ / "src7";
    writeFile(source / "bin/tool.exe", readFile(std::getenv("VELMORA_MARKER_EXE")));
    writeFile(source / "readme.txt", "read me");
    const fs::path target = root_ / "out7";
    velmora::win::InstallerSettings s;
    s.programName = "bin/tool.exe";
    s.shortcutName = "子目录工具";
    s.startMenuShortcut = s.runApp = true;
    s.targetDir = winePath(target);
    ASSERT_EQ(install(source, s, "subfolder"), 0) << readFile(root_ / "wine.log");

    const std::string program = winePath(target) + "\\bin\\tool.exe";
    const std::string link = readFile(programsFolder() / "子目录工具.lnk");
    EXPECT_NE(link.find(program), std::string::npos) << "the link's target";
    std::string dir;
    for (const char c : winePath(target) + "\\bin\\")
        dir += std::string {c, '\0'};
    EXPECT_NE(link.find(dir), std::string::npos) << "the link's working directory";
    ASSERT_TRUE(appears(target / "bin/marker.txt")) << "the program did not run in its folder";
    EXPECT_EQ(readFile(target / "bin/marker.txt"), winePath(target) + "\\bin");
}

// A folder standing at the desktop shortcut's path keeps that one from being saved: the log and
// the final box say so, the other shortcut is made all the same, and the exit code is 1.
TEST_F(StubWine, ShortcutThatCannotBeSavedIsReportedAsSuch)
{
    const fs::path source = root_ / "src10";
    writeFile(source / "tool.exe", "MZ");
    const fs::path blocked = root_ / "home" / "工具.lnk"; // the prefix's Desktop is $HOME
    fs::create_directories(blocked);
    velmora::win::InstallerSettings s;
    s.programName = "tool.exe";
    s.shortcutName = "工具";
    s.desktopShortcut = s.startMenuShortcut = true;
    s.targetDir = winePath(root_ / "out10");
    const Answered a = installAnswering(source, s, "blocked", "close");
    ASSERT_TRUE(a.answered) << a.note;
    const std::string failed = "未能创建桌面快捷方式：";
    EXPECT_EQ(a.box.rfind("文件已全部解压，但有快捷方式未能创建：\n" + failed, 0), 0u) << a.box;
    EXPECT_NE(a.box.find("工具.lnk"), std::string::npos) << a.box;
    ASSERT_GE(a.log.size(), 2u);
    EXPECT_EQ(a.log[a.log.size() - 2].rfind(failed, 0), 0u) << a.log[a.log.size() - 2];
    EXPECT_EQ(a.log.back(), "已创建开始菜单快捷方式");
    EXPECT_EQ(a.status, 1);
    EXPECT_TRUE(fs::is_directory(blocked) && fs::is_empty(blocked));
    EXPECT_TRUE(fs::exists(programsFolder() / "工具.lnk"));
}

TEST_F(StubWine, CancelledFolderDialogEndsWithExitCode2)
{
    const fs::path source = root_ / "src8";
    writeFile(source / "a.txt", "a");
    const Answered a = installAnswering(source, {}, "cancel", "cancel");
    ASSERT_TRUE(a.answered) << a.note;
    EXPECT_EQ(a.box, "请选择自解压的目标目录:");
    EXPECT_TRUE(a.log.empty());
    EXPECT_EQ(a.status, 2);
}

// What wine itself gives as the short name of an entry.
std::string shortNameOf(const fs::path& p, const fs::path& out)
{
    const std::string cmd = "timeout -k 5 60 /usr/lib/wine/wine64 " + quote(std::getenv("VELMORA_ANSWER_EXE")) +
                            " short " + quote(winePath(p)) + " " + quote(winePath(out)) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string path = readFile(out);
    return path.substr(path.rfind('\\') + 1);
}

// No file ever takes another's bytes through a short name: a record named as an entry's short
// name, or leading through one, is refused, in whichever order the two records come.
TEST_F(StubWine, NamesReachingAnEntryByItsShortNameAreRefused)
{
    const fs::path scratch = root_ / "scratch";
    writeFile(scratch / "longfilename.txt", "");
    fs::create_directories(scratch / "longfoldername");
    const std::string shortFile = shortNameOf(scratch / "longfilename.txt", root_ / "short1");
    const std::string shortFolder = shortNameOf(scratch / "longfoldername", root_ / "short2");
    ASSERT_NE(shortFile, "longfilename.txt");
    ASSERT_NE(shortFolder, "longfoldername");

    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files; // in record order
        std::string refusal; // the box; empty: everything extracted
    } cases[] = {
        {"file", {{"longfilename.txt", "the long name's"}, {shortFile, "the short name's"}},
         "Refused file name \"" + shortFile + "\": \"" + shortFile +
             "\" reaches the existing \"longfilename.txt\" by its short name"},
        {"folder", {{"longfoldername/a.txt", "the long folder's"}, {shortFolder + "/a.txt", "the short folder's"}},
         "Refused file name \"" + shortFolder + "/a.txt\": \"" + shortFolder +
             "\" reaches the existing \"longfoldername\" by its short name"},
        {"short names first",
         {{shortFile, "the short name's"}, {"longfilename.txt", "the long name's"},
          {shortFolder + "/a.txt", "the short folder's"}, {"longfoldername/a.txt", "the long folder's"}},
         ""},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path source = root_ / ("src9-" + std::to_string(run));
        const fs::path target = root_ / ("out9-" + std::to_string(run));
        std::vector<std::string> order;
        for (const auto& [name, content] : c.files) {
            writeFile(source / name, content);
            order.push_back(name);
        }
        velmora::win::InstallerSettings s;
        s.targetDir = winePath(target);
        const std::string name = "short-" + std::to_string(run++);
        const Answered a = runAnswering(writeInstaller(source, s, name, order), name, "close");
        ASSERT_TRUE(a.answered) << a.note;
        std::map<std::string, std::string> expected(c.files.begin(), c.files.end());
        if (c.refusal.empty()) {
            EXPECT_EQ(a.box, "自解压完成！");
            EXPECT_EQ(a.status, 0);
        } else {
            EXPECT_EQ(a.box, c.refusal);
            EXPECT_EQ(a.status, 1);
            expected.erase(c.files[1].first);
        }
        EXPECT_EQ(treeOf(target), expected);
    }
}

} // namespace
