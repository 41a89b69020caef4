// One run of the stub over an installer in memory, with its Windows played in memory too.
#include "Fixture.h"
#include "MemoryWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

using namespace velmora::stub;
using stubtest::Installer;
using stubtest::MemorySource;
using velmora::payload::Buffer;

// Aborts, so an allocation failure in the stub code under test ends the test binary; as a
// [[noreturn]] function it must never return.
[[noreturn]] void velmora::stub::outOfMemory() { std::abort(); }

namespace {

// The target directory given to every installer here; kDir adds the backslash that log lines and
// file paths show after it.
const std::string kTarget = "C:\\Target";
const std::string kDir = kTarget + "\\";

// Holds the installer's MemorySource in a base listed before MemoryWindows, because bases are
// built in declaration order and FakeRun hands MemoryWindows a reference to this source.
struct InstallerFile {
    explicit InstallerFile(Buffer bytes) : source(std::move(bytes)) {}
    MemorySource source;
};

// A stub run over an in-memory installer, with its Windows calls answered by MemoryWindows; the
// tests inspect its fields (log, boxes, disk, links, started and more) after run().
class FakeRun : public InstallerFile, public stubtest::MemoryWindows {
public:
    explicit FakeRun(Buffer installer) : InstallerFile(std::move(installer)), MemoryWindows(source) {}

protected:
    // Turns each violation MemoryWindows reports into a failure of the current test, without
    // stopping the test.
    void violation(const std::string& what) override { ADD_FAILURE() << what; }
};

// The box of an installer found damaged at `offset`.
std::string damagedAt(std::int64_t offset) { return "错误：安装包已损坏（偏移 " + std::to_string(offset) + "）！"; }

class StubRunTest : public ::testing::Test {
protected:
    // An installer that extracts into kTarget and, with bit 2 and a missing program, asks nothing.
    static Installer installer(std::vector<Buffer> records, std::int32_t flags = 4)
    {
        Installer in;
        in.programName = "missing.exe";
        in.flags = flags;
        // TargetDir is set, so no folder dialog is shown unless a test clears it.
        in.targetDir = kTarget;
        in.records = std::move(records);
        return in;
    }
};

TEST_F(StubRunTest, ExtractsEveryRecordWithItsFoldersAndLogsEachStep)
{
    // A file far larger than its compressed record.
    const std::string big(100000, 'z');
    FakeRun run(installer({stubtest::record("a.txt", "alpha\n"), stubtest::record("lib/x/y.dat", big),
                           stubtest::record("empty", ""), stubtest::record("目录/中文.txt", "中文")})
                    .bytes());
    // The old content is longer than the new, so a leftover tail would show if the file were not
    // replaced whole.
    run.putFile(kDir + "a.txt", "old content that is longer");
    std::string error;
    ASSERT_TRUE(run.run(error)) << error;

    // The expected log is a preparation line and the target, then one line per file with "/" shown
    // as "\", then the count line, and last the warning for the missing program.
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "正在准备解压...",
                           "开始解压文件到: " + kDir,
                           "已解压: a.txt",
                           "已解压: lib\\x\\y.dat",
                           "已解压: empty",
                           "已解压: 目录\\中文.txt",
                           "解压完成！共 4 个文件。",
                           "警告：找不到要运行的程序 " + kDir + "missing.exe",
                       }));
    // Flag bit 4 is set, so there is no final box, and TargetDir is given, so there is no folder
    // dialog.
    EXPECT_TRUE(run.boxes.empty());
    EXPECT_TRUE(run.dialogTitles.empty());
    EXPECT_EQ(run.fileAt(kDir + "a.txt"), "alpha\n");
    EXPECT_EQ(run.fileAt(kDir + "lib\\x\\y.dat"), big);
    EXPECT_EQ(run.fileAt(kDir + "empty"), "");
    EXPECT_EQ(run.fileAt(kDir + "目录\\中文.txt"), "中文");
    // Nothing else: no temporary stays beside a file.
    EXPECT_EQ(run.below(kDir),
              (std::vector<std::string>{"a.txt", "empty", "lib", "lib\\x", "lib\\x\\y.dat", "目录", "目录\\中文.txt"}));
}

TEST_F(StubRunTest, FinalStepsFollowTheFlags)
{
    // Flag 1 asks for a desktop shortcut, 2 for a start-menu shortcut, and 4 for starting the
    // program instead of showing the final box; the table covers each combination that changes
    // what happens, and ~7 shows that other bits count for nothing.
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
        std::vector<Buffer> records;
        // The program exists only when a record of its name is extracted.
        if (c.programPresent)
            records.push_back(stubtest::record("app.exe", "MZ"));
        Installer in = installer(records, c.flags);
        in.programName = c.programName;
        in.shortcutName = c.shortcutName;
        FakeRun run(in.bytes());
        std::string error;
        ASSERT_TRUE(run.run(error)) << error;

        std::vector<std::string> tail;
        // Case lines write the target as "T\", which is replaced by kDir here so the table stays
        // short.
        for (std::string line : c.tail) {
            if (auto at = line.find("T\\"); at != std::string::npos)
                line.replace(at, 2, kDir);
            tail.push_back(line);
        }
        // Finds the count line by its prefix; the lines after it are the final steps under test.
        const auto count = std::find_if(run.log.begin(), run.log.end(),
                                        [](const std::string& l) { return l.rfind("解压完成！", 0) == 0; });
        ASSERT_NE(count, run.log.end());
        // Everything after the count line must match the case's tail exactly and in order.
        EXPECT_EQ(std::vector<std::string>(count + 1, run.log.end()), tail);
        EXPECT_EQ(run.boxes, c.boxes);
        std::vector<std::string> links;
        // Every shortcut points at the extracted program and is described by ShortcutName, or by
        // the program name when ShortcutName is empty.
        for (const auto& l : run.links) {
            links.push_back(l.path);
            EXPECT_EQ(l.target, kDir + "app.exe");
            EXPECT_EQ(l.description, c.shortcutName.empty() ? "app.exe" : c.shortcutName);
        }
        EXPECT_EQ(links, c.links);
        // At most one program start, with the target directory as its working directory.
        ASSERT_EQ(run.started.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(run.started[0], std::make_pair(kDir + "app.exe", kDir));
        }
    }
}

TEST_F(StubRunTest, TargetDirectoryRule)
{
    // A configured directory is used with a "\" added unless it already ends in "\" or "/". An
    // empty one is asked for in a folder dialog, and an empty answer cancels the run. Worked
    // cases: "D:\Apps" becomes "D:\Apps\", "D:/Apps/" stays as it is, and the answer "C:\" keeps
    // its single backslash.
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
        // No records and no program, so the run stops right after the target line, which is
        // log[1].
        Installer in = installer({}, 4);
        in.programName.clear();
        in.targetDir = c.configured;
        FakeRun run(in.bytes());
        // The answer the folder dialog returns in this run.
        run.folderAnswer = c.answer;
        std::string error;
        ASSERT_TRUE(run.run(error)) << error;
        // The dialog is shown only when no directory is configured.
        EXPECT_EQ(run.dialogTitles,
                  c.configured.empty() ? std::vector<std::string>{"请选择自解压的目标目录:"} : std::vector<std::string>{});
        if (c.expected.empty()) {
            // A cancelled run logs a single line and goes no further.
            EXPECT_EQ(run.log, std::vector<std::string>{"用户取消了解压。"});
        } else {
            ASSERT_GE(run.log.size(), 2u);
            EXPECT_EQ(run.log[1], "开始解压文件到: " + c.expected);
        }
        // Neither a chosen folder nor a cancelled one leads to a box here.
        EXPECT_TRUE(run.boxes.empty());
    }
}

TEST_F(StubRunTest, FilesWithoutPayloadOrMetadataShowTheirBoxOnly)
{
    // A file without payload or without metadata is shown in one error box, and run() returns true
    // with nothing logged and nothing written.
    Buffer notMeta = installer({stubtest::record("a", "a")}).bytes();
    // Offset 300 is the first byte of the META magic; the trailer stays intact.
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
        // run() returns true for these files, though ExitCodeSaysHowTheRunEnded expects exit code
        // 1 for them.
        EXPECT_TRUE(run.run(error)) << error;
        EXPECT_EQ(run.boxes, std::vector<std::string>{c.box});
        EXPECT_TRUE(run.log.empty());
        EXPECT_TRUE(run.disk.empty());
    }
}

// The records must tile the payload from the settings block to the trailer, each with sizes a
// zlib stream can have; anything else is damage, found before the first folder is created.
TEST_F(StubRunTest, DamagedInstallerIsRefusedBeforeAnythingIsWritten)
{
    // Records "one" and "sub/two" come first in every case, so damage in a later record must still
    // stop the run before those two are written.
    const Buffer z = stubtest::zlibCompress("third file");
    const auto zs = static_cast<std::int64_t>(z.size());
    const Buffer four = stubtest::record("four", "4"), five = stubtest::record("five", "5");
    // Adding these bytes and one more to the stream's size makes the third record's data reach one
    // byte into the trailer.
    const auto after = static_cast<std::int64_t>(four.size() + five.size()); // bytes behind the third record
    // A name and an OriginalSize with no CompressedSize, so the payload ends in the middle of a
    // record header.
    Buffer headerCut;
    velmora::payload::appendText(headerCut, "third");
    velmora::payload::appendI64(headerCut, 10);

    struct Case {
        const char* what;
        std::vector<Buffer> tail; // the records after "one" and "sub/two"
        std::size_t flipRecord;   // with flipXor: the record whose byte flipAt is flipped
        std::size_t flipAt;
        unsigned char flipXor;
        std::size_t damagedRecord; // the offset named: where this record starts, plus delta
        std::int64_t delta;
    } cases[] = {
        {"a NameLength byte flipped to a negative length", {stubtest::record("third", "3"), four, five}, 1, 3, 0x80, 1, 0},
        {"a NameLength byte flipped past 4096", {stubtest::record("third", "3"), four, five}, 1, 1, 0x10, 1, 0},
        {"NameLength 0", {stubtest::rawRecord(0, "", 10, zs, z), four, five}, 0, 0, 0, 2, 0},
        {"NameLength -1", {stubtest::rawRecord(-1, "", 10, zs, z), four, five}, 0, 0, 0, 2, 0},
        {"NameLength 4097", {stubtest::rawRecord(4097, "", 10, zs, z), four, five}, 0, 0, 0, 2, 0},
        {"NameLength INT32_MIN", {stubtest::rawRecord(INT32_MIN, "", 10, zs, z), four, five}, 0, 0, 0, 2, 0},
        {"a name running into the trailer", {stubtest::rawRecord(4000, "third", 10, zs, z), four, five}, 0, 0, 0, 2, 0},
        {"a header cut by the trailer", {four, headerCut}, 0, 0, 0, 3, 0},
        {"CompressedSize into the trailer", {stubtest::rawRecord(5, "third", 10, zs + after + 1, z), four, five},
         0, 0, 0, 2, 0},
        {"CompressedSize huge", {stubtest::rawRecord(5, "third", 10, INT64_MAX, z), four, five}, 0, 0, 0, 2, 0},
        {"CompressedSize negative", {stubtest::rawRecord(5, "third", 10, -1, z), four, five}, 0, 0, 0, 2, 0},
        {"CompressedSize 0", {stubtest::rawRecord(5, "third", 10, 0, z), four, five}, 0, 0, 0, 2, 0},
        {"CompressedSize below the smallest zlib stream",
         {stubtest::rawRecord(5, "third", 0, 7, Buffer(z.begin(), z.begin() + 7)), four, five}, 0, 0, 0, 2, 0},
        {"OriginalSize negative", {stubtest::rawRecord(5, "third", -10, zs, z), four, five}, 0, 0, 0, 2, 0},
        {"OriginalSize beyond what CompressedSize can inflate to",
         {stubtest::rawRecord(5, "third", zs * 1032 + 1, zs, z), four, five}, 0, 0, 0, 2, 0},
        {"CompressedSize one short: the walk lands inside the data",
         {stubtest::rawRecord(5, "third", 10, zs - 1, z), four, five}, 0, 0, 0, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Buffer> records = {stubtest::record("one", "first file"), stubtest::record("sub/two", "second file")};
        records.insert(records.end(), c.tail.begin(), c.tail.end());
        Installer in = installer(records);
        Buffer bytes = in.bytes();
        // Byte 3 of the little-endian NameLength is its sign byte, so xor 0x80 makes the length
        // negative, and byte 1 xor 0x10 adds 4096 to it; a zero flipXor leaves the bytes as built.
        if (c.flipXor)
            bytes[static_cast<std::size_t>(in.recordOffset(c.flipRecord)) + c.flipAt] ^= c.flipXor;
        FakeRun run(bytes);
        std::string error;
        EXPECT_FALSE(run.run(error));
        // The error names where the walk found damage: the damaged record's start, or, when a
        // CompressedSize one short ends the third record early, the byte just before the fourth
        // record.
        EXPECT_EQ(error, damagedAt(in.recordOffset(c.damagedRecord) + c.delta));
        EXPECT_TRUE(run.log.empty());
        EXPECT_TRUE(run.boxes.empty());
        // gtest evaluates the streamed message only when the expectation fails, that is when disk
        // is not empty, so begin() then refers to an entry.
        EXPECT_TRUE(run.disk.empty()) << run.disk.begin()->second.path;
    }

    // Nor is the user asked for a folder first.
    Installer in = installer({stubtest::record("one", "1"), stubtest::rawRecord(0, "", 10, zs, z)});
    // An empty TargetDir would bring up the folder dialog, and the damage must be found before
    // that happens.
    in.targetDir.clear();
    FakeRun run(in.bytes());
    std::string error;
    EXPECT_FALSE(run.run(error));
    EXPECT_EQ(error, damagedAt(in.recordOffset(1)));
    EXPECT_TRUE(run.dialogTitles.empty());
    EXPECT_TRUE(run.disk.empty());
}

TEST_F(StubRunTest, RefusedNamesStopTheRunBeforeAnythingIsWritten)
{
    // Names that leave the target or are absolute, or that use a drive, a stream or a reserved
    // device, or that are not valid UTF-8, or that Windows would refuse or change. Each one is the
    // third of four records, and the run must stop before even the first record is written.
    const char* names[] = {
        "../x", "a/../../x", "..", "./x", "a/./b", "a/.. /x", "a/.../b", "C:x", "C:/x", "a/b:stream", "/abs",
        "..\\x", "C:\\x", "a\\b", "\\\\server\\share\\x", "CON", "nul.txt", "LPT1", "x/Aux", "com9.tar.gz", "PRN ",
        "CON .txt", "conin$", "COM\xc2\xb9", "\xff", "\xc0\xaf", "a\xed\xa0\x80", "\xe4\xb8",
        // Names Windows forbids or changes: it would refuse them, or keep another name.
        "a<b", "a>b", "a\"b", "a|b", "what?", "a*", "a\x01b", "tab\tname", "dir/x\x1f", "dir./x", "x.", "x ",
        "a /b", "a//b", "a/",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        FakeRun run(installer({stubtest::record("first", "1"), stubtest::record("second", "2"),
                               stubtest::record(name, "evil"), stubtest::record("last", "3")})
                        .bytes());
        std::string error;
        EXPECT_FALSE(run.run(error));
        // Only the prefix is compared, because the reason after the colon differs from name to
        // name.
        EXPECT_EQ(error.rfind(std::string("Refused file name \"") + name + "\": ", 0), 0u) << error;
        EXPECT_TRUE(run.log.empty());
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_TRUE(run.disk.empty());
    }
    // NameLength 5 covers a NUL byte after "CON"; the error must mention the NUL, and nothing may
    // be written.
    Buffer withNul = stubtest::rawRecord(5, std::string("CON\0x", 5), 1, 9, stubtest::zlibCompress("e"));
    FakeRun run(installer({stubtest::record("first", "1"), withNul}).bytes());
    std::string error;
    EXPECT_FALSE(run.run(error));
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
    EXPECT_TRUE(run.disk.empty());
}

// As the tool refuses to write them: two names of one folder that Windows takes as one.
TEST_F(StubRunTest, NamesWindowsTakesAsOneAreRefusedBeforeAnythingIsWritten)
{
    const struct {
        std::vector<std::string> names;
        std::string error; // empty: extracted
    } cases[] = {
        {{"Read.txt", "READ.txt"},
         "Refused file name \"READ.txt\": \"Read.txt\" and \"READ.txt\" in one folder differ only in letter case"},
        {{"Ärger.txt", "ärger.txt"},
         "Refused file name \"ärger.txt\": \"Ärger.txt\" and \"ärger.txt\" in one folder differ only in letter case"},
        {{"Docs/a.txt", "docs/b.txt"},
         "Refused file name \"docs/b.txt\": \"Docs\" and \"docs\" in one folder differ only in letter case"},
        {{"x", "x/y"}, "Refused file name \"x/y\": \"x\" would be both a file and a folder"},
        {{"x/y", "x"}, "Refused file name \"x\": \"x\" would be both a file and a folder"},
        {{"sub/a", "sub/a"}, "Refused file name \"sub/a\": the installer holds it twice"},
        {{"Docs/a", "Docs/b", "a/Docs", "straße", "STRASSE", "目录/中文.txt", "目录/中文.TXT.bak"}, ""},
    };
    // Each case's names follow a valid first record, and each record holds its own name as
    // content, so a file under the wrong name would show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.back());
        std::vector<Buffer> records = {stubtest::record("first", "1")};
        for (const std::string& n : c.names)
            records.push_back(stubtest::record(n, n));
        FakeRun run(installer(records).bytes());
        std::string error;
        // run() must succeed exactly when no error is expected. The last case shows that "straße"
        // and "STRASSE" are kept apart, and so are names that differ in more than letter case.
        EXPECT_EQ(run.run(error), c.error.empty()) << error;
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            for (const std::string& n : c.names)
                EXPECT_EQ(run.fileAt(kDir + n), n);
        } else {
            EXPECT_TRUE(run.log.empty());
            EXPECT_TRUE(run.disk.empty());
        }
    }
}

// Builds 100000 valid records in 100 folders of 1000 files, then the same list plus one name that
// clashes with the first only in letter case. The clash is found although it comes last, and still
// nothing is written.
TEST_F(StubRunTest, TheWholeCheckOfManyRecordsComesBeforeTheFirstWrite)
{
    const Buffer z = stubtest::zlibCompress("x");
    std::vector<Buffer> records;
    for (int i = 0; i < 100000; ++i) {
        char name[32];
        // Worked: i = 12345 gives "d012/f12345"; every name is 11 bytes, matching the NameLength
        // passed below.
        std::snprintf(name, sizeof name, "d%03d/f%05d", i / 1000, i);
        records.push_back(stubtest::rawRecord(11, name, 1, static_cast<std::int64_t>(z.size()), z));
    }
    {
        FakeRun run(installer(records).bytes());
        std::string error;
        ASSERT_TRUE(run.run(error)) << error;
        // The second-to-last log line is the count line; the last is the warning for the missing
        // program.
        EXPECT_EQ(run.log.at(run.log.size() - 2), "解压完成！共 100000 个文件。");
        EXPECT_EQ(run.fileAt(kDir + "d099\\f99999"), "x");
    }
    // "D000/F00000" differs from the first record "d000/f00000" only in letter case, already in
    // its folder.
    records.push_back(stubtest::rawRecord(11, "D000/F00000", 1, static_cast<std::int64_t>(z.size()), z));
    FakeRun run(installer(records).bytes());
    std::string error;
    EXPECT_FALSE(run.run(error));
    // The clash is reported at the folder, the first component that differs only in case.
    EXPECT_EQ(error, "Refused file name \"D000/F00000\": \"d000\" and \"D000\" in one folder differ only in letter case");
    EXPECT_TRUE(run.disk.empty());
}

TEST_F(StubRunTest, AcceptedUnusualNames)
{
    // Plain relative paths that only look odd: they stay in the target directory.
    for (const char* name :
         {"..x", "a..b/c", "console.txt", "com10", "com0.txt", "lpt", "a/.hidden", "a b/c d", " lead", "x.y"}) {
        SCOPED_TRACE(name);
        // These names only resemble refused ones: a leading "..", a device name with more letters
        // or with a number outside 1 to 9, a leading space, or a hidden file.
        FakeRun run(installer({stubtest::record(name, "ok")}).bytes());
        std::string error;
        ASSERT_TRUE(run.run(error)) << error;
        EXPECT_EQ(run.fileAt(kDir + name), "ok");
    }
}

// A file whose data fails its check never stays under its name, and what stood there before
// stays as it was; the files before it stay complete.
TEST_F(StubRunTest, DamagedDataNeverStaysUnderItsName)
{
    // The content is 30 bytes long, the count that the size messages below name as 31 and 29.
    const std::string content = "payload data of the third file";
    const Buffer z = stubtest::zlibCompress(content);
    const auto zs = static_cast<std::int64_t>(z.size());
    const auto length = static_cast<std::int64_t>(content.size());
    Buffer corrupt = z;
    // Flips a byte in the middle of the deflate data.
    corrupt[z.size() / 2] ^= 0x55;
    Buffer badAdler = z;
    // The last four bytes of a zlib stream are its Adler-32, so flipping one bit there leaves data
    // that inflates but fails its check.
    badAdler.back() ^= 1;
    const Buffer four = stubtest::record("four", "4");
    Buffer covering = z; // the stream, then the whole next record as if it were more data
    covering.insert(covering.end(), four.begin(), four.end());

    const char* decompression = "Decompression error in";
    const char* size = "Size mismatch in";
    struct Case {
        const char* what;
        Buffer third;
        const char* kind;    // the error: KIND "C:\Target\third": MESSAGE
        std::string message; // empty: any
        bool swallowsFour = false;
    } cases[] = {
        {"corrupt zlib data in the middle", stubtest::rawRecord(5, "third", length, zs, corrupt), decompression, ""},
        {"wrong Adler-32", stubtest::rawRecord(5, "third", length, zs, badAdler), decompression, "incorrect data check"},
        {"not zlib at all", stubtest::rawRecord(5, "third", 4, 8, Buffer(8, 'a')), decompression,
         "incorrect header check"},
        {"stream cut inside its data",
         stubtest::rawRecord(5, "third", length, zs - 4, Buffer(z.begin(), z.end() - 4)), decompression,
         "the compressed data ends early"},
        {"OriginalSize larger than the stream", stubtest::rawRecord(5, "third", length + 1, zs, z), size,
         "the data holds 30 bytes, not the 31 bytes recorded"},
        {"OriginalSize smaller than the stream", stubtest::rawRecord(5, "third", length - 1, zs, z), size,
         "the data holds more than the 29 bytes recorded"},
        {"CompressedSize covering the next record",
         stubtest::rawRecord(5, "third", length, static_cast<std::int64_t>(covering.size()), covering), decompression,
         "the stream ends before the record's data does", true},
    };
    // Each case runs twice, once into an empty target and once over an existing "third", which
    // must keep its old bytes.
    for (const bool existing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (existing ? ", over an existing file" : ""));
            std::vector<Buffer> records = {stubtest::record("one", "first file"),
                                           stubtest::record("sub/two", "second file"), c.third};
            // In the covering case the fourth record's bytes are already part of the third
            // record's data, so they are not added again.
            if (!c.swallowsFour)
                records.push_back(four);
            FakeRun run(installer(records).bytes());
            if (existing)
                run.putFile(kDir + "third", "OLD");
            std::string error;
            EXPECT_FALSE(run.run(error));
            // Every error gives its kind first, then the full path of the file that failed.
            const std::string where = std::string(c.kind) + " \"" + kDir + "third\": ";
            EXPECT_EQ(error.substr(0, where.size()), where) << error;
            if (!c.message.empty()) {
                // min keeps substr in range when the error is shorter than the expected prefix, so
                // a wrong message fails the check instead of throwing.
                EXPECT_EQ(error.substr(std::min(error.size(), where.size())), c.message);
            }
            // The first two files are logged, and the count line never comes.
            EXPECT_EQ(run.log.back(), "已解压: sub\\two"); // no count line
            EXPECT_TRUE(run.boxes.empty());
            EXPECT_EQ(run.fileAt(kDir + "one"), "first file");
            EXPECT_EQ(run.fileAt(kDir + "sub\\two"), "second file");
            // With no old file, nothing may stand under "third" after the failure.
            EXPECT_EQ(run.fileAt(kDir + "third"), existing ? "OLD" : "(none)");
            std::vector<std::string> left = {"one", "sub", "sub\\two"};
            if (existing)
                left.push_back("third");
            // Only the earlier files, their folder and any old "third" remain.
            EXPECT_EQ(run.below(kDir), left); // no temporary either
        }
    }
}

// A file is inflated beside its place under a temporary name: never one of a file that stands
// there, nor the file's own, and a record may carry that name itself.
TEST_F(StubRunTest, TemporaryNamesTakeNothingThatIsThere)
{
    FakeRun run(installer({stubtest::record("~sfx.tmp", "record ~sfx.tmp"), stubtest::record("a", "record a"),
                           stubtest::record("sub/~SFX1.TMP", "record ~SFX1.TMP"), stubtest::record("sub/b", "record b")})
                    .bytes());
    // A file in the target whose name, in other letters, is the first temporary name.
    run.putFile(kDir + "~SFX.TMP", "the user's");
    // Likewise in sub; together with the record named "~SFX1.TMP", it moves sub's temporary to
    // number 2.
    run.putFile(kDir + "sub\\~sfx.tmp", "the user's too");
    std::string error;
    ASSERT_TRUE(run.run(error)) << error;
    EXPECT_EQ(run.fileAt(kDir + "~sfx.tmp"), "record ~sfx.tmp"); // replaced, as any file of a record's name
    EXPECT_EQ(run.fileAt(kDir + "a"), "record a");
    EXPECT_EQ(run.fileAt(kDir + "sub\\~sfx.tmp"), "the user's too");
    EXPECT_EQ(run.fileAt(kDir + "sub\\~SFX1.TMP"), "record ~SFX1.TMP");
    EXPECT_EQ(run.fileAt(kDir + "sub\\b"), "record b");
    EXPECT_EQ(run.below(kDir), (std::vector<std::string>{"a", "sub", "sub\\b", "sub\\~sfx.tmp", "sub\\~SFX1.TMP",
                                                         "~sfx.tmp"}));
    std::vector<std::string> created;
    // Events starting with "create " are the files opened for writing; the slice drops that prefix
    // and kDir.
    for (const auto& [event, at] : run.outputEvents)
        if (event.rfind("create ", 0) == 0)
            created.push_back(event.substr(7 + kDir.size()));
    // Worked: the top folder holds "~SFX.TMP", so both of its files are written as "~sfx1.tmp" in
    // turn. Sub holds "~sfx.tmp" and a record named "~SFX1.TMP", so its files use "~sfx2.tmp". No
    // file is created under its own name.
    EXPECT_EQ(created, (std::vector<std::string>{"~sfx1.tmp", "~sfx1.tmp", "sub\\~sfx2.tmp", "sub\\~sfx2.tmp"}));
}

TEST_F(StubRunTest, FullDiskIsAnErrorNamingTheFileAndLeavesNothingOfIt)
{
    FakeRun run(installer({stubtest::record("one", "1"), stubtest::record("big", std::string(50000, 'b'))}).bytes());
    // 20000 bytes of space for a 50000-byte file.
    run.diskSpace = 20000;
    std::string error;
    EXPECT_FALSE(run.run(error));
    EXPECT_EQ(error, "Unable to write to file \"" + kDir + "big\": disk full");
    EXPECT_EQ(run.log.back(), "已解压: one");
    // Only "one" is left: nothing of "big", not even its temporary.
    EXPECT_EQ(run.below(kDir), std::vector<std::string>{"one"});
}

// However long one file takes to inflate, the window's messages are handled at least every
// 100 ms of the clock: here each 16 KiB written takes 7 ms.
TEST_F(StubRunTest, MessagesArePumpedWhileALargeFileInflates)
{
    // A fixed seed, so the content, and with it the run, is the same every time.
    std::mt19937 random(3);
    // 4 MiB of letters from a to p, too random to shrink to a few bytes. At 16 KiB per write that
    // is 256 writes, about 1.8 s of clock at 7 ms each.
    std::string big(4u << 20, '\0');
    for (char& c : big)
        c = static_cast<char>('a' + random() % 16);
    FakeRun run(installer({stubtest::record("big.bin", big)}).bytes());
    // Each write advances the simulated clock by 7 ms.
    run.msPerWrite = 7;
    std::string error;
    ASSERT_TRUE(run.run(error)) << error;
    EXPECT_EQ(run.fileAt(kDir + "big.bin"), big);

    // The file's two output events bracket the time it took to write.
    ASSERT_EQ(run.outputEvents.size(), 2u);
    const std::uint64_t from = run.outputEvents[0].second, to = run.outputEvents[1].second;
    // The window must span at least 1000 ms, or the check below would prove little.
    ASSERT_GE(to - from, 1000u);
    // Gaps are measured between consecutive marks: the first event, every pump inside the window,
    // and the last event.
    std::vector<std::uint64_t> marks = {from};
    for (const std::uint64_t p : run.pumps)
        if (p >= from && p <= to)
            marks.push_back(p);
    marks.push_back(to);
    std::uint64_t longest = 0;
    for (std::size_t i = 1; i < marks.size(); ++i)
        longest = std::max(longest, marks[i] - marks[i - 1]);
    // No gap may exceed 100 ms of the simulated clock.
    EXPECT_LE(longest, 100u) << marks.size() - 2 << " pumps";
}

TEST_F(StubRunTest, InvalidSettingTextsAreRefusedWhereUsed)
{
    Installer in = installer({stubtest::record("a", "a")});
    // The byte 0xff never occurs in UTF-8, so this target directory is refused before anything is
    // logged.
    in.targetDir = "C:\\\xff";
    FakeRun badTarget(in.bytes());
    std::string error;
    EXPECT_FALSE(badTarget.run(error));
    EXPECT_NE(error.find("Invalid text in the installer settings"), std::string::npos) << error;
    EXPECT_TRUE(badTarget.log.empty());

    in = installer({stubtest::record("a", "a")}, 1);
    // Flag 1 uses the program name for the desktop shortcut; this name holds an overlong encoding,
    // so it is refused and no shortcut is made.
    in.programName = "app\xc0\x80.exe";
    FakeRun badProgram(in.bytes());
    EXPECT_FALSE(badProgram.run(error));
    EXPECT_NE(error.find("Refused program name \"app\xc0\x80.exe\": it is not valid UTF-8"), std::string::npos)
        << error;
    EXPECT_TRUE(badProgram.links.empty());
}

TEST_F(StubRunTest, ProgramIsAPathBelowTheTargetShortcutNameOneNameRefusedBeforeAnythingIsWritten)
{
    // As a shortcut name, this path is refused for its "\".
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
        {"sub/../app.exe", "Name", 5, "Refused program name \"sub/../app.exe\": it has a \".\" or \"..\" component"},
        {"/app.exe", "", 4, "Refused program name \"/app.exe\": it is an absolute path"},
        {"sub//app.exe", "", 1, "Refused program name \"sub//app.exe\": it has an empty component"},
        {"sub/CON/app.exe", "", 4, "Refused program name \"sub/CON/app.exe\": it names a reserved device"},
        {"nul.exe", "", 2, "Refused program name \"nul.exe\": it names a reserved device"},
        {"a|b.exe", "", 4, "Refused program name \"a|b.exe\": it contains a character that Windows"},
        // A name that the flags do not use is not looked at.
        {"app.exe", startup, 4, ""},
        {"..\\outside\\marker.exe", startup, 0, ""},
        {"", "x:evil", 7, ""},
    };
    // Each case carries a record "app.exe". A refused name must stop the run before anything is
    // written, logged, shown, linked or started.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.programName + " | " + c.shortcutName);
        Installer in = installer({stubtest::record("app.exe", "MZ")}, c.flags);
        in.programName = c.programName;
        in.shortcutName = c.shortcutName;
        FakeRun run(in.bytes());
        std::string error;
        EXPECT_EQ(run.run(error), c.error.empty());
        // Only the start of the error is compared, so a case can give just its beginning, as the
        // "character that Windows" cases do.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        if (!c.error.empty()) {
            EXPECT_TRUE(run.links.empty());
            EXPECT_TRUE(run.started.empty());
            EXPECT_TRUE(run.log.empty());
            EXPECT_TRUE(run.boxes.empty());
            EXPECT_TRUE(run.disk.empty());
        }
    }
}

TEST_F(StubRunTest, ExitCodeSaysHowTheRunEnded)
{
    // Two records; below, the sign byte of the second record's NameLength is flipped.
    Buffer damaged = installer({stubtest::record("a", "a"), stubtest::record("b", "b")}).bytes();
    // A one-record installer with the same settings has its recordOffset(1) where this installer's
    // second record starts.
    damaged[static_cast<std::size_t>(installer({stubtest::record("a", "a")}).recordOffset(1)) + 3] ^= 0x80;
    Buffer corrupt = stubtest::zlibCompress("some file content");
    corrupt[corrupt.size() / 2] ^= 0x55;
    // Flags 0 and no TargetDir, so the folder dialog is shown and its answer decides the case.
    Installer asks = installer({stubtest::record("a", "a")}, 0);
    asks.targetDir.clear();
    // Flag 1 asks for a desktop shortcut, whose name "CON" is refused.
    Installer refused = installer({stubtest::record("a", "a")}, 1);
    refused.programName = "a";
    refused.shortcutName = "CON";
    Buffer noMeta = installer({}).bytes();
    // Breaks the first byte of the META magic at offset 300.
    noMeta[300] = 'X';
    const struct {
        const char* what;
        Buffer bytes;
        std::string folderAnswer;
        long long diskSpace;
        int exitCode;
    } cases[] = {
        {"every file written, the program missing", installer({stubtest::record("a", "a")}).bytes(), "", -1, 0},
        {"every file written, the final box", installer({stubtest::record("a", "a")}, 0).bytes(), "", -1, 0},
        {"nothing to extract", installer({}).bytes(), "", -1, 0},
        {"the folder dialog cancelled", asks.bytes(), "", -1, 2},
        {"a folder chosen", asks.bytes(), "C:\\Chosen", -1, 0},
        {"no payload", Buffer(4000, 0x4d), "", -1, 1},
        {"no metadata", noMeta, "", -1, 1},
        {"a damaged installer", damaged, "", -1, 1},
        {"a refused shortcut name", refused.bytes(), "", -1, 1},
        {"a stream damaged mid-file",
         installer({stubtest::record("a", "a"), stubtest::rawRecord(1, "b", 17, static_cast<std::int64_t>(corrupt.size()), corrupt)})
             .bytes(),
         "", -1, 1},
        {"a full disk", installer({stubtest::record("big", std::string(5000, 'b'))}).bytes(), "", 1000, 1},
    };
    // Exit code 0 is expected for a completed run, 2 for a cancelled folder dialog, and 1 for
    // every failure, including files without payload or metadata.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run(c.bytes);
        run.folderAnswer = c.folderAnswer;
        // -1 in all but the last case, which gives 1000 bytes of space for a 5000-byte file.
        run.diskSpace = c.diskSpace;
        std::string error;
        // run()'s result is not checked here; only the exit code is.
        run.run(error);
        EXPECT_EQ(run.exitCode(), c.exitCode) << error;
    }
}

// Every call of the shell-link object is checked: the shortcut whose call fails is logged and
// told in the final box, the other shortcut is made and the program started all the same, and
// the exit code is 1.
TEST_F(StubRunTest, EachFailingShellLinkCallIsReportedAndTheRunGoesOn)
{
    const struct {
        StubRun::LinkCall call;
        const char* name;
    } calls[] = {
        {StubRun::LinkCall::Create, "CoCreateInstance(CLSID_ShellLink)"},
        {StubRun::LinkCall::QueryShellLink, "QueryInterface(IShellLinkW)"},
        {StubRun::LinkCall::SetPath, "IShellLinkW::SetPath"},
        {StubRun::LinkCall::SetDescription, "IShellLinkW::SetDescription"},
        {StubRun::LinkCall::SetWorkingDirectory, "IShellLinkW::SetWorkingDirectory"},
        {StubRun::LinkCall::QueryPersistFile, "QueryInterface(IPersistFile)"},
        {StubRun::LinkCall::Save, "IPersistFile::Save"},
    };
    // Each of the seven calls fails in turn, once for the desktop shortcut (index 0) and once for
    // the start-menu one (index 1). Flags 7 ask for both shortcuts and the program start.
    for (const auto& c : calls) {
        for (const int failing : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (failing ? ", start menu" : ", desktop"));
            Installer in = installer({stubtest::record("app.exe", "MZ")}, 7);
            in.programName = "app.exe";
            FakeRun run(in.bytes());
            // Makes the given call fail with E_FAIL for the shortcut at that index.
            run.failLink = {failing, c.call};
            std::string error;
            ASSERT_TRUE(run.run(error)) << error;
            const std::string which = failing ? "开始菜单" : "桌面";
            const std::string link = (failing ? "PROGRAMS\\" : "DESKTOP\\") + std::string("app.exe.lnk");
            // The line names the failing call and the link path, and the same line is shown in the
            // box.
            const std::string line = "未能创建" + which + "快捷方式：" + c.name + " failed for \"" + link + "\": E_FAIL";
            // The failed shortcut's line takes its place in the usual order: desktop, start menu,
            // then the program start.
            const std::vector<std::string> tail = {failing ? "已创建桌面快捷方式" : line,
                                                   failing ? line : "已创建开始菜单快捷方式",
                                                   "正在运行: " + kDir + "app.exe"};
            EXPECT_EQ(std::vector<std::string>(run.log.end() - 3, run.log.end()), tail);
            EXPECT_EQ(run.boxes, std::vector<std::string> {"文件已全部解压，但有快捷方式未能创建：\n" + line});
            ASSERT_EQ(run.links.size(), 1u);
            // Only the other shortcut exists.
            EXPECT_EQ(run.links[0].path, failing ? "DESKTOP\\app.exe.lnk" : "PROGRAMS\\app.exe.lnk");
            EXPECT_EQ(run.started.size(), 1u);
            EXPECT_EQ(run.exitCode(), 1);
        }
    }
}

// The other calls whose failure used to pass for success: a shell folder that is not found (the
// link would have gone to the working directory), a program that is not started, a file whose
// close reports what its writes could not. Each is told, in the log and the final box or the error,
// and the exit code is 1; what did work is done all the same.
TEST_F(StubRunTest, ShellFolderProgramStartAndCloseFailuresAreReported)
{
    // The link is named by its file name alone, since no folder was found to put before it.
    const std::string desktopLine = "未能创建桌面快捷方式：SHGetFolderPathW failed for \"app.exe.lnk\": E_FAIL";
    const std::string runLine =
        "未能运行主程序：Unable to run \"" + kDir + "app.exe\": the operation was canceled by the user";
    const struct {
        const char* what;
        bool noDesktop, failRun;
        std::string failClose;
        bool ok;
        std::string lastLog, box, error;
        std::size_t links, started;
    } cases[] = {
        {"no desktop folder", true, false, "", true, "正在运行: " + kDir + "app.exe",
         "文件已全部解压，但有快捷方式未能创建：\n" + desktopLine, "", 1, 1},
        {"the program not started", false, true, "", true, runLine, "文件已全部解压，但有步骤未能完成：\n" + runLine, "", 2,
         0},
        {"both", true, true, "", true, runLine, "文件已全部解压，但有步骤未能完成：\n" + desktopLine + "\n" + runLine, "", 1,
         0},
        {"a close that fails", false, false, kDir + "app.exe", false, "开始解压文件到: " + kDir, "",
         "Unable to write to file \"" + kDir + "app.exe\": the network path was lost", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installer in = installer({stubtest::record("app.exe", "MZ")}, 7);
        in.programName = "app.exe";
        FakeRun run(in.bytes());
        // Clearing the desktop path makes the shell-folder lookup fail, as desktopLine records.
        if (c.noDesktop)
            run.desktop.clear();
        run.failRun = c.failRun;
        // The file at this path fails when closed. The write error ends the run with run() false,
        // after the target line and before any file line.
        run.failClose = c.failClose;
        std::string error;
        EXPECT_EQ(run.run(error), c.ok);
        EXPECT_EQ(error, c.error);
        ASSERT_FALSE(run.log.empty());
        EXPECT_EQ(run.log.back(), c.lastLog);
        // Failing shortcuts alone give the shortcut box. Once the program start fails, the box
        // says steps failed and lists every failed line.
        EXPECT_EQ(run.boxes, c.box.empty() ? std::vector<std::string> {} : std::vector<std::string> {c.box});
        EXPECT_EQ(run.links.size(), c.links);
        EXPECT_EQ(run.started.size(), c.started);
        // A file whose close failed does not stay.
        EXPECT_EQ(run.fileAt(kDir + "app.exe"), c.ok ? "MZ" : "(none)");
        // Every case here ends with 1, also those where run() returned true.
        EXPECT_EQ(run.exitCode(), 1);
    }
}

// A program in a subfolder: its path below the target, "/" turned into "\", is the shortcuts'
// target, and its folder their working directory and the started program's.
TEST_F(StubRunTest, ProgramInASubfolderIsTheShortcutsTargetAndStartsInItsFolder)
{
    Installer in = installer({stubtest::record("bin/tool.exe", "MZ"), stubtest::record("readme", "r")}, 7);
    in.programName = "bin/tool.exe";
    FakeRun run(in.bytes());
    std::string error;
    ASSERT_TRUE(run.run(error)) << error;
    ASSERT_EQ(run.links.size(), 2u);
    for (const auto& l : run.links) {
        // The target uses backslashes, the working directory is the program's folder with a
        // trailing backslash, and the description and link name use the file name alone.
        EXPECT_EQ(l.target, kDir + "bin\\tool.exe");
        EXPECT_EQ(l.workingDir, kDir + "bin\\");
        EXPECT_EQ(l.description, "tool.exe");
    }
    EXPECT_EQ(run.links[0].path, "DESKTOP\\tool.exe.lnk");
    EXPECT_EQ(run.started, (std::vector<std::pair<std::string, std::string>> {{kDir + "bin\\tool.exe", kDir + "bin\\"}}));
    EXPECT_EQ(run.exitCode(), 0);
}

// A name, or a folder on its way, that reaches an entry of another name by that entry's short
// name is refused: no file takes another's bytes. The same name in other letters is the same
// file, replaced as ever.
TEST_F(StubRunTest, NamesReachingAnEntryByItsShortNameAreRefused)
{
    const std::string file = "Refused file name \"LONGFI~1.TXT\": \"LONGFI~1.TXT\" reaches the existing "
                             "\"longfilename.txt\" by its short name";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> before; // on the disk before; "" for a folder
        std::vector<std::string> records;                        // each holds its own name
        std::string error;                                       // empty: extracted
        std::vector<std::string> after;                          // the target's listing
    } cases[] = {
        {"a file of this run", {}, {"longfilename.txt", "LONGFI~1.TXT"}, file, {"longfilename.txt"}},
        {"a file that stood there", {{"longfilename.txt", "OLD"}}, {"LONGFI~1.TXT"}, file, {"longfilename.txt"}},
        {"a folder of this run",
         {},
         {"longfoldername/a", "LONGFO~1/a"},
         "Refused file name \"LONGFO~1/a\": \"LONGFO~1\" reaches the existing \"longfoldername\" by its short name",
         {"longfoldername", "longfoldername\\a"}},
        {"a folder that stood there",
         {{"longfoldername", ""}},
         {"x", "LONGFO~1/deeper/b"},
         "Refused file name \"LONGFO~1/deeper/b\": \"LONGFO~1\" reaches the existing \"longfoldername\" by its short name",
         {"longfoldername", "x"}},
        {"a file's short name as a folder",
         {},
         {"longfilename.txt", "LONGFI~1.TXT/x"},
         "Refused file name \"LONGFI~1.TXT/x\": \"LONGFI~1.TXT\" reaches the existing \"longfilename.txt\" by its short name",
         {"longfilename.txt"}},
        {"short names first", {}, {"LONGFI~1.TXT", "longfilename.txt", "LONGFO~1/a", "longfoldername/a"}, "",
         {"LONGFI~1.TXT", "LONGFO~1", "LONGFO~1\\a", "longfilename.txt", "longfoldername", "longfoldername\\a"}},
        {"the same name in other letters", {{"App.EXE", "OLD"}, {"Data", ""}}, {"app.exe", "data/x"}, "",
         {"app.exe", "Data", "Data\\x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Buffer> records;
        for (const std::string& r : c.records)
            records.push_back(stubtest::record(r, r));
        // Flags 0, so the run only extracts and shows the final box.
        FakeRun run(installer(records, 0).bytes());
        // The target stands before the run, so it stays after a refusal too.
        run.putFolder(kTarget);
        for (const auto& [name, bytes] : c.before) {
            // Empty content in before marks a folder.
            if (bytes.empty())
                run.putFolder(kDir + name);
            else
                run.putFile(kDir + name, bytes);
        }
        std::string error;
        EXPECT_EQ(run.run(error), c.error.empty());
        EXPECT_EQ(error, c.error);
        // Both sides are sorted, so the comparison is about which entries exist and not their
        // order.
        std::vector<std::string> listed = run.below(kDir), after = c.after;
        std::sort(listed.begin(), listed.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(listed, after);
        for (const std::string& r : c.records) {
            std::string path = kDir + r;
            std::replace(path.begin(), path.end(), '/', '\\');
            const auto* n = run.find(path);
            // Only a file found under its own name, compared by windowsKey, is checked; a path
            // reached through a short name would lead to another entry.
            if (n && !n->folder && stubtest::windowsKey(n->path) == stubtest::windowsKey(path)) {
                EXPECT_EQ(n->bytes, r) << "a file of a record's own name holds another's bytes";
            }
        }
        // When the first entry standing before is a file holding "OLD" and the run was refused,
        // that file must keep its old bytes.
        if (!c.before.empty() && c.before[0].second == "OLD" && !c.error.empty()) {
            EXPECT_EQ(run.fileAt(kDir + c.before[0].first), "OLD");
        }
        EXPECT_EQ(run.exitCode(), c.error.empty() ? 0 : 1);
    }
}

// When a run stops on a failure, the folders it created and left empty go, the target folder
// too; none that stood before.
TEST_F(StubRunTest, FoldersCreatedByAFailedRunAndLeftEmptyAreRemoved)
{
    Buffer corrupt = stubtest::zlibCompress("some file content");
    corrupt[corrupt.size() / 2] ^= 0x55;
    // A record whose stream fails partway; 17 is the length of "some file content".
    const auto bad = [&](const std::string& name) {
        return stubtest::rawRecord(static_cast<std::int32_t>(name.size()), name, 17,
                                   static_cast<std::int64_t>(corrupt.size()), corrupt);
    };
    const struct {
        const char* what;
        std::vector<std::string> before; // folders that stood there
        std::vector<Buffer> records;
        long long diskSpace;
        std::vector<std::string> after; // the disk, by path
    } cases[] = {
        {"the only file of new folders", {}, {bad("sub/deep/only")}, -1, {}},
        {"below folders that stood there",
         {kTarget, kDir + "keep"},
         {bad("keep/new/only")},
         -1,
         {kTarget, kDir + "keep"}},
        {"beside files of the run",
         {},
         {stubtest::record("one", "1"), stubtest::record("sub/two", "2"), bad("sub/three/x")},
         -1,
         {kTarget, kDir + "one", kDir + "sub", kDir + "sub\\two"}},
        {"a full disk", {}, {stubtest::record("sub/big", std::string(5000, 'b'))}, 1000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRun run(installer(c.records, 0).bytes());
        for (const std::string& f : c.before)
            run.putFolder(f);
        run.diskSpace = c.diskSpace;
        std::string error;
        // Each run fails. Afterwards only the folders that stood before, and the files written
        // before the failure with their folders, may remain; an empty after means even the target
        // folder goes.
        EXPECT_FALSE(run.run(error));
        std::vector<std::string> paths;
        // disk is listed in its own key order, which the expected paths follow.
        for (const auto& [key, node] : run.disk)
            paths.push_back(node.path);
        EXPECT_EQ(paths, c.after) << error;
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
    // strlen fixes each length, so no case can hold a NUL byte.
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.text, std::strlen(c.text)), c.valid) << c.text;
}

} // namespace
