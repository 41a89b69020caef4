// One run of the stub over an installer in memory, with the Windows primitives played by the
// local file system in a temporary directory.
#include "Fixture.h"
#include "stub/StubRun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace velmora::stub;
using stubtest::Installer;
using stubtest::MemorySource;
using velmora::payload::Buffer;

[[noreturn]] void velmora::stub::outOfMemory() { std::abort(); }

namespace {

std::string str(const Str& s) { return std::string(s.data(), s.size()); }

// Windows paths of the run ("\" separators) on the local file system.
fs::path local(const Str& path)
{
    std::string p = str(path);
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return fs::path(p);
}

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Link {
    std::string path, target, description;
};

class FakeRun : public StubRun {
public:
    explicit FakeRun(Buffer installer) : source(std::move(installer)) {}

    MemorySource source;
    std::vector<std::string> log, boxes, dialogTitles;
    std::string folderAnswer;                 // what the folder dialog returns
    std::string desktop = "DESKTOP\\", programs = "PROGRAMS\\";
    std::vector<Link> links;
    std::vector<std::pair<std::string, std::string>> started; // path, working directory
    long long writeBudget = -1;               // bytes until the disk is full; -1: no limit
    bool ownFileOpen = false;

    bool run(std::string& error)
    {
        Str e;
        const bool ok = ExtractPayload(e);
        error = str(e);
        EXPECT_FALSE(ownFileOpen) << "the own file stays open";
        return ok;
    }

protected:
    velmora::payload::Source* openOwnFile(Str&) override
    {
        ownFileOpen = true;
        return &source;
    }
    void closeOwnFile() override { ownFileOpen = false; }
    void appendLog(const Str& line) override { log.push_back(str(line)); }
    void showMessage(const Str& text) override { boxes.push_back(str(text)); }
    void bringToFront() override {}
    void processMessages() override {}
    Str browseForFolder(const Str& title) override
    {
        dialogTitles.push_back(str(title));
        return Str(folderAnswer.c_str());
    }
    void forceDirectories(const Str& dir) override
    {
        std::error_code ec;
        fs::create_directories(local(dir), ec);
    }
    bool fileExists(const Str& path) override { return fs::is_regular_file(local(path)); }
    bool createFile(const Str& path, Str& error) override
    {
        file_ = std::fopen(local(path).c_str(), "wb");
        if (!file_)
            error = "Unable to create file \"" + path + "\"";
        path_ = path;
        return file_ != nullptr;
    }
    bool writeFile(const void* data, std::size_t n, Str& error) override
    {
        std::size_t take = n;
        if (writeBudget >= 0 && static_cast<long long>(n) > writeBudget)
            take = static_cast<std::size_t>(writeBudget);
        const std::size_t done = std::fwrite(data, 1, take, file_);
        if (writeBudget >= 0)
            writeBudget -= static_cast<long long>(done);
        if (done != n) {
            error = "Unable to write to file \"" + path_ + "\": disk full";
            return false;
        }
        return true;
    }
    void closeFile() override
    {
        if (file_)
            std::fclose(file_);
        file_ = nullptr;
    }
    Str specialFolderPath(int csidl) override
    {
        return Str(csidl == kCsidlDesktop ? desktop.c_str() : csidl == kCsidlPrograms ? programs.c_str() : "");
    }
    bool createShellLink(const Str& linkPath, const Str& target, const Str& description, Str&) override
    {
        links.push_back({str(linkPath), str(target), str(description)});
        return true;
    }
    void shellExecute(const Str& path, const Str& workingDir) override { started.emplace_back(str(path), str(workingDir)); }

private:
    std::FILE* file_ = nullptr;
    Str path_;
};

class StubRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() /
               ("stubrun-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        target = root.string() + "/target";
    }
    void TearDown() override { fs::remove_all(root); }

    // An installer that extracts into `target` and, with bit 2 and a missing program, asks nothing.
    Installer installer(std::vector<Buffer> records, std::int32_t flags = 4)
    {
        Installer in;
        in.programName = "missing.exe";
        in.flags = flags;
        in.targetDir = target;
        in.records = std::move(records);
        return in;
    }

    // Every path below root, relative to it.
    std::vector<std::string> tree()
    {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            out.push_back(fs::relative(e.path(), root).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root;
    std::string target;
};

TEST_F(StubRunTest, ExtractsEveryRecordWithItsFoldersAndLogsEachStep)
{
    fs::create_directories(target);
    std::ofstream(target + "/a.txt") << "old content that is longer";
    const std::string big(100000, 'z');
    FakeRun run(installer({stubtest::record("a.txt", "alpha\n"), stubtest::record("lib/x/y.dat", big),
                           stubtest::record("empty", ""), stubtest::record("目录/中文.txt", "中文")})
                    .bytes());
    std::string error;
    ASSERT_TRUE(run.run(error)) << error;

    const std::string dir = target + "\\";
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "正在准备解压...",
                           "开始解压文件到: " + dir,
                           "已解压: a.txt",
                           "已解压: lib\\x\\y.dat",
                           "已解压: empty",
                           "已解压: 目录\\中文.txt",
                           "解压完成！共 4 个文件。",
                           "警告：找不到要运行的程序 " + dir + "missing.exe",
                       }));
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_TRUE(run.dialogTitles.empty());
    EXPECT_EQ(readFile(target + "/a.txt"), "alpha\n");
    EXPECT_EQ(readFile(target + "/lib/x/y.dat"), big);
    EXPECT_TRUE(fs::is_regular_file(target + "/empty"));
    EXPECT_EQ(fs::file_size(target + "/empty"), 0u);
    EXPECT_EQ(readFile(target + "/目录/中文.txt"), "中文");
}

TEST_F(StubRunTest, FinalStepsFollowTheFlags)
{
    struct Case {
        const char* what;
        std::string programName, shortcutName;
        std::int32_t flags;
        bool programPresent;
        std::vector<std::string> tail; // log lines after the count line
        std::vector<std::string> boxes;
        std::vector<std::string> links; // link paths, in order
        bool started;
    } cases[] = {
        {"bit 2 clear: the final box, also without files", "app.exe", "", 0, false, {}, {"自解压完成！"}, {}, false},
        {"program present", "app.exe", "", 4, true, {"正在运行: T\\app.exe"}, {}, {}, true},
        {"program missing", "app.exe", "", 4, false, {"警告：找不到要运行的程序 T\\app.exe"}, {}, {}, false},
        {"no program: no shortcut, nothing run", "", "Name", 7, false, {}, {}, {}, false},
        {"desktop only, named after ShortcutName", "app.exe", "我的程序", 1 | 4, true,
         {"已创建桌面快捷方式", "正在运行: T\\app.exe"}, {}, {"DESKTOP\\我的程序.lnk"}, true},
        {"both, desktop first, named after the program", "app.exe", "", 3, false,
         {"已创建桌面快捷方式", "已创建开始菜单快捷方式"}, {"自解压完成！"},
         {"DESKTOP\\app.exe.lnk", "PROGRAMS\\app.exe.lnk"}, false},
        {"start menu only", "app.exe", "", 2, false, {"已创建开始菜单快捷方式"}, {"自解压完成！"},
         {"PROGRAMS\\app.exe.lnk"}, false},
        {"other bits ignored", "app.exe", "", ~7, false, {}, {"自解压完成！"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        std::vector<Buffer> records;
        if (c.programPresent)
            records.push_back(stubtest::record("app.exe", "MZ"));
        Installer in = installer(records, c.flags);
        in.programName = c.programName;
        in.shortcutName = c.shortcutName;
        FakeRun run(in.bytes());
        std::string error;
        ASSERT_TRUE(run.run(error)) << error;

        const std::string dir = target + "\\";
        std::vector<std::string> tail;
        for (std::string line : c.tail) {
            if (auto at = line.find("T\\"); at != std::string::npos)
                line.replace(at, 2, dir);
            tail.push_back(line);
        }
        const auto count = std::find_if(run.log.begin(), run.log.end(),
                                        [](const std::string& l) { return l.rfind("解压完成！", 0) == 0; });
        ASSERT_NE(count, run.log.end());
        EXPECT_EQ(std::vector<std::string>(count + 1, run.log.end()), tail);
        EXPECT_EQ(run.boxes, c.boxes);
        std::vector<std::string> links;
        for (const Link& l : run.links) {
            links.push_back(l.path);
            EXPECT_EQ(l.target, dir + "app.exe");
            EXPECT_EQ(l.description, c.shortcutName.empty() ? "app.exe" : c.shortcutName);
        }
        EXPECT_EQ(links, c.links);
        ASSERT_EQ(run.started.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(run.started[0], std::make_pair(dir + "app.exe", dir));
        }
    }
}

TEST_F(StubRunTest, TargetDirectoryRule)
{
    struct Case {
        std::string configured, answer, expected; // expected TargetDir; empty: cancelled
    } cases[] = {
        {"D:\\Apps", "", "D:\\Apps\\"},
        {"D:\\Apps\\", "", "D:\\Apps\\"},
        {"D:/Apps/", "", "D:/Apps/"},
        {"", "C:\\chosen", "C:\\chosen\\"},
        {"", "C:\\", "C:\\"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured + "|" + c.answer);
        Installer in = installer({}, 4);
        in.programName.clear();
        in.targetDir = c.configured;
        FakeRun run(in.bytes());
        run.folderAnswer = c.answer;
        std::string error;
        ASSERT_TRUE(run.run(error)) << error;
        EXPECT_EQ(run.dialogTitles,
                  c.configured.empty() ? std::vector<std::string>{"请选择自解压的目标目录:"} : std::vector<std::string>{});
        if (c.expected.empty()) {
            EXPECT_EQ(run.log, std::vector<std::string>{"用户取消了解压。"});
        } else {
            ASSERT_GE(run.log.size(), 2u);
            EXPECT_EQ(run.log[1], "开始解压文件到: " + c.expected);
        }
        EXPECT_TRUE(run.boxes.empty());
    }
}

TEST_F(StubRunTest, FilesWithoutPayloadOrMetadataShowTheirBoxOnly)
{
    Buffer notMeta = installer({stubtest::record("a", "a")}).bytes();
    notMeta[300] = 'X';
    const struct {
        Buffer bytes;
        const char* box;
    } cases[] = {
        {Buffer(4000, 0x4d), "错误：这不是一个有效的自解压文件！"},
        {notMeta, "错误：找不到配置元数据！"},
    };
    for (const auto& c : cases) {
        FakeRun run(c.bytes);
        std::string error;
        EXPECT_TRUE(run.run(error)) << error;
        EXPECT_EQ(run.boxes, std::vector<std::string>{c.box});
        EXPECT_TRUE(run.log.empty());
        EXPECT_EQ(tree(), std::vector<std::string>{});
    }
}

TEST_F(StubRunTest, NameLengthOutsideItsBoundsEndsTheRunQuietly)
{
    for (std::int32_t nameLength : {0, -1, 4097}) {
        SCOPED_TRACE(nameLength);
        fs::remove_all(target);
        FakeRun run(installer({stubtest::record("one", "1"), stubtest::record("two", "2"),
                               stubtest::rawRecord(nameLength, "", 1, 9, stubtest::zlibCompress("3")),
                               stubtest::record("four", "4")})
                        .bytes());
        std::string error;
        ASSERT_TRUE(run.run(error)) << error;
        EXPECT_EQ(run.log.at(run.log.size() - 2), "解压完成！共 2 个文件。");
        EXPECT_EQ(tree(), (std::vector<std::string>{"target", "target/one", "target/two"}));
    }
}

TEST_F(StubRunTest, RefusedNamesStopTheRunAndWriteNothingOutsideTheTarget)
{
    const char* names[] = {
        "../x", "a/../../x", "..", "./x", "a/./b", "a/.. /x", "a/.../b", "C:x", "C:/x", "a/b:stream", "/abs",
        "a\\b", "\\\\server\\share\\x", "CON", "nul.txt", "LPT1", "x/Aux", "com9.tar.gz", "PRN ", "CON .txt",
        "conin$", "COM\xc2\xb9", "\xff", "\xc0\xaf", "a\xed\xa0\x80", "\xe4\xb8",
        // Names Windows forbids or changes: it would refuse them, or keep another name.
        "a<b", "a>b", "a\"b", "a|b", "what?", "a*", "a\x01b", "tab\tname", "dir/x\x1f", "dir./x", "x.", "x ",
        "a /b", "a//b", "a/",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        fs::remove_all(target);
        FakeRun run(installer({stubtest::record("first", "1"), stubtest::record(name, "evil")}).bytes());
        std::string error;
        EXPECT_FALSE(run.run(error));
        EXPECT_NE(error.find(std::string("Refused file name \"") + name + "\""), std::string::npos) << error;
        EXPECT_EQ(run.log.back(), "已解压: first");
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_EQ(tree(), (std::vector<std::string>{"target", "target/first"}));
    }
    Buffer withNul = stubtest::rawRecord(5, std::string("CON\0x", 5), 1, 9, stubtest::zlibCompress("e"));
    FakeRun run(installer({withNul}).bytes());
    std::string error;
    EXPECT_FALSE(run.run(error));
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
}

TEST_F(StubRunTest, AcceptedUnusualNames)
{
    // Plain relative paths that only look odd: they stay in the target directory.
    for (const char* name :
         {"..x", "a..b/c", "console.txt", "com10", "com0.txt", "lpt", "a/.hidden", "a b/c d", " lead", "x.y"}) {
        SCOPED_TRACE(name);
        fs::remove_all(target);
        FakeRun run(installer({stubtest::record(name, "ok")}).bytes());
        std::string error;
        ASSERT_TRUE(run.run(error)) << error;
        EXPECT_EQ(readFile(target + "/" + name), "ok");
    }
}

TEST_F(StubRunTest, DamagedDataStopsTheRunNamingTheFile)
{
    const Buffer z = stubtest::zlibCompress("payload data");
    const auto zs = static_cast<std::int64_t>(z.size());
    Buffer corrupt = z;
    corrupt[z.size() / 2] ^= 0x55;
    Buffer badAdler = z;
    badAdler.back() ^= 1;
    Buffer cut;
    velmora::payload::appendText(cut, "third");
    velmora::payload::appendI64(cut, 12);

    struct Case {
        const char* what;
        Buffer third;
        const char* message; // part of the error
        bool thirdCreated;
    } cases[] = {
        {"corrupt zlib data", stubtest::rawRecord(5, "third", 12, zs, corrupt), "Decompression error in \"", true},
        {"wrong Adler-32", stubtest::rawRecord(5, "third", 12, zs, badAdler), "Decompression error in \"", true},
        {"not zlib at all", stubtest::rawRecord(5, "third", 4, 4, Buffer{'a', 'b', 'c', 'd'}),
         "Decompression error in \"", true},
        {"stream cut inside its data", stubtest::rawRecord(5, "third", 12, zs - 4, Buffer(z.begin(), z.end() - 4)),
         "the compressed data ends early", true},
        {"OriginalSize larger than the stream", stubtest::rawRecord(5, "third", 13, zs, z),
         "the data holds 12 bytes, not the 13 bytes recorded", true},
        {"OriginalSize smaller than the stream", stubtest::rawRecord(5, "third", 11, zs, z),
         "the data holds more than the 11 bytes recorded", true},
        {"CompressedSize into the trailer", stubtest::rawRecord(5, "third", 12, zs + 1, z),
         "Damaged file record \"third\": its data reaches into the payload trailer", false},
        {"CompressedSize negative", stubtest::rawRecord(5, "third", 12, -1, z),
         "Damaged file record \"third\": invalid size", false},
        {"record cut short", cut, "Damaged file record \"third\": it is cut short", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        FakeRun run(installer({stubtest::record("one", "first file"), stubtest::record("sub/two", "second file"),
                               c.third})
                        .bytes());
        std::string error;
        EXPECT_FALSE(run.run(error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        if (c.thirdCreated) {
            EXPECT_NE(error.find(target + "\\third"), std::string::npos) << error;
        }
        EXPECT_EQ(run.log.back(), "已解压: sub\\two"); // no count line
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_EQ(readFile(target + "/one"), "first file");
        EXPECT_EQ(readFile(target + "/sub/two"), "second file");
        EXPECT_EQ(fs::exists(target + "/third"), c.thirdCreated);
    }
}

TEST_F(StubRunTest, FullDiskIsAnErrorNamingTheFile)
{
    FakeRun run(installer({stubtest::record("one", "1"), stubtest::record("big", std::string(50000, 'b'))}).bytes());
    run.writeBudget = 20000;
    std::string error;
    EXPECT_FALSE(run.run(error));
    EXPECT_EQ(error, "Unable to write to file \"" + target + "\\big\": disk full");
    EXPECT_EQ(run.log.back(), "已解压: one");
}

TEST_F(StubRunTest, InvalidSettingTextsAreRefusedWhereUsed)
{
    Installer in = installer({stubtest::record("a", "a")});
    in.targetDir = "C:\\\xff";
    FakeRun badTarget(in.bytes());
    std::string error;
    EXPECT_FALSE(badTarget.run(error));
    EXPECT_NE(error.find("Invalid text in the installer settings"), std::string::npos) << error;
    EXPECT_TRUE(badTarget.log.empty());

    in = installer({stubtest::record("a", "a")}, 1);
    in.programName = "app\xc0\x80.exe";
    FakeRun badProgram(in.bytes());
    EXPECT_FALSE(badProgram.run(error));
    EXPECT_NE(error.find("Refused program name \"app\xc0\x80.exe\": it is not valid UTF-8"), std::string::npos)
        << error;
    EXPECT_TRUE(badProgram.links.empty());
}

TEST_F(StubRunTest, ProgramAndShortcutNamesAreOneFileNameAndRefusedBeforeAnythingIsWritten)
{
    const char* startup = "..\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\evil";
    const struct {
        std::string programName, shortcutName;
        std::int32_t flags;
        std::string error; // empty: accepted
    } cases[] = {
        {"app.exe", startup, 3, std::string("Refused shortcut name \"") + startup + "\": it contains a \"\\\""},
        {"app.exe", "x:evil", 1, "Refused shortcut name \"x:evil\": it names a drive or a stream"},
        {"app.exe", "a/b", 2, "Refused shortcut name \"a/b\": it contains a \"/\""},
        {"app.exe", "CON", 1, "Refused shortcut name \"CON\": it names a reserved device"},
        {"app.exe", "evil.", 1, "Refused shortcut name \"evil.\": it ends in a dot or a space"},
        {"app.exe", "evil ", 2, "Refused shortcut name \"evil \": it ends in a dot or a space"},
        {"app.exe", "what?", 1, "Refused shortcut name \"what?\": it contains a character that Windows"},
        {"app.exe", "..", 1, "Refused shortcut name \"..\": it is \".\" or \"..\""},
        {"..\\outside\\marker.exe", "", 4, "Refused program name \"..\\outside\\marker.exe\": it contains a \"\\\""},
        {"x:evil.exe", "", 4, "Refused program name \"x:evil.exe\": it names a drive or a stream"},
        {"sub/app.exe", "Name", 5, "Refused program name \"sub/app.exe\": it contains a \"/\""},
        {"nul.exe", "", 2, "Refused program name \"nul.exe\": it names a reserved device"},
        {"a|b.exe", "", 4, "Refused program name \"a|b.exe\": it contains a character that Windows"},
        // A name that the flags do not use is not looked at.
        {"app.exe", startup, 4, ""},
        {"..\\outside\\marker.exe", startup, 0, ""},
        {"", "x:evil", 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.programName + " | " + c.shortcutName);
        fs::remove_all(target);
        Installer in = installer({stubtest::record("app.exe", "MZ")}, c.flags);
        in.programName = c.programName;
        in.shortcutName = c.shortcutName;
        FakeRun run(in.bytes());
        std::string error;
        EXPECT_EQ(run.run(error), c.error.empty());
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        if (!c.error.empty()) {
            EXPECT_TRUE(run.links.empty());
            EXPECT_TRUE(run.started.empty());
            EXPECT_TRUE(run.log.empty());
            EXPECT_TRUE(run.boxes.empty());
            EXPECT_EQ(tree(), std::vector<std::string>{});
        }
    }
}

TEST(Utf8, StrictValidation)
{
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"中文", true},
        {"\xf0\x9f\x98\x80", true},     // U+1F600
        {"\xf4\x8f\xbf\xbf", true},     // U+10FFFF
        {"\xc0\xaf", false},            // overlong "/"
        {"\xe0\x80\xaf", false},        // overlong
        {"\xed\xa0\x80", false},        // surrogate
        {"\xf4\x90\x80\x80", false},    // above U+10FFFF
        {"\xe4\xb8", false},            // cut short
        {"\x80", false},                // stray continuation
        {"\xfe", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.text, std::strlen(c.text)), c.valid) << c.text;
}

} // namespace
