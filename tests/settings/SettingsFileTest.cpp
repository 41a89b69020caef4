// The settings file read and written through SettingsFile; every expected byte string is
// written out by hand from the file's rules.
#include "SettingsFile.h"

#include "platform/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using velmora::SettingsFile;
namespace fs = std::filesystem;

namespace {

// Section names shared by the writes and by the expected file bytes below.
constexpr const char* kLinux = "Linux配置";
constexpr const char* kWin = "Win配置";

// The order of these names is the order DebSectionIntoMissingFileAndDirectories writes them in and
// expects to read them back; the 11 matches its values array.
const char* const kLinuxNames[11] = {"执行文件", "原目录", "输出文件", "图标文件",
                                     "应用显示名", "类别", "安装目录", "版本",
                                     "架构", "维护者", "描述"};
const char* const kWinNames[4] = {"待打包目录", "主程序名称", "快捷方式名称", "安装目录"};
// Written through writeBool, so each one is stored as 1 or 0.
const char* const kWinBools[3] = {"创建桌面快捷方式", "创建开始菜单快捷方式", "解压后运行主程序"};

// Each test gets its own directory from mkdtemp, and TearDown removes all of it, so entriesInDir
// counts only what that one test and the saves it made left behind.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the six X's in place, so the template has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/settings-ini-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Binary mode, so CR LF, NUL bytes and byte-order marks reach the file unchanged; the
    // temporary stream closes at the end of the statement, before the file is read.
    static void put(const std::string& p, const std::string& bytes)
    {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string get(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        // A file that cannot be opened reads as an empty string.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Loads p, writes one entry, saves, and returns the file's bytes.
    static std::string rewrite(const std::string& p, const char* section, const char* name,
                               const char* value)
    {
        // Each call loads the file afresh, so the bytes it returns are the normal form that one
        // save makes from whatever was there.
        SettingsFile ini(p);
        ini.writeString(section, name, value);
        ini.save();
        return get(p);
    }
    std::size_t entriesInDir() const
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }

    std::string dir_;
};

// UTF-16 code units of a literal, as bytes behind a byte-order mark.
std::string utf16(std::u16string_view s, bool bigEndian)
{
    // For example, u"A" gives FF FE 41 00 in little-endian order and FE FF 00 41 in big-endian
    // order; a character outside the BMP is already a surrogate pair in a u16 literal, so each
    // half is written as it is.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : s) {
        const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

// Only velmora::Error is caught; any other exception leaves the lambda and fails the test.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const velmora::Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(SettingsFileTest, DebSectionIntoMissingFileAndDirectories)
{
    // Neither a nor a/b exists, so save has to create both directories.
    const std::string p = path("a/b/app.kvt");
    const char* values[11] = {"/opt/demo/app", "/opt/demo/", "app", "/opt/demo/app.png",
                              "演示", "Utility", "/opt", "1.0", "arm64",
                              "Li <li@example.org>", "A demo"};
    SettingsFile ini(p);
    for (int i = 0; i < 11; ++i)
        ini.writeString(kLinux, kLinuxNames[i], values[i]);
    ini.save();

    // Keys come out in the order they were written, with nothing around "=", LF line ends, a final
    // LF and no blank line after the only section.
    EXPECT_EQ(get(p), "[Linux配置]\n"
                      "执行文件=/opt/demo/app\n"
                      "原目录=/opt/demo/\n"
                      "输出文件=app\n"
                      "图标文件=/opt/demo/app.png\n"
                      "应用显示名=演示\n"
                      "类别=Utility\n"
                      "安装目录=/opt\n"
                      "版本=1.0\n"
                      "架构=arm64\n"
                      "维护者=Li <li@example.org>\n"
                      "描述=A demo\n");
    // The leading bytes are compared with a literal written as hex escapes, so this check does not
    // depend on how this source file encodes its text literals.
    EXPECT_EQ(get(p).substr(0, 14), std::string("\x5B\x4C\x69\x6E\x75\x78\xE9\x85\x8D\xE7\xBD"
                                                 "\xAE\x5D\x0A"));
    EXPECT_EQ(entriesInDir(), 1u); // no temporary file left beside it
}

TEST_F(SettingsFileTest, WinSectionAppendedAfterDebSection)
{
    const std::string deb = "[Linux配置]\n执行文件=/x/app\n原目录=/x/\n描述=d\n";
    const std::string p = path("both.kvt");
    put(p, deb);
    SettingsFile ini(p);
    const char* texts[4] = {"/src/", "setup.exe", "Setup", "C:\\Program Files\\Demo"};
    for (int i = 0; i < 4; ++i)
        ini.writeString(kWin, kWinNames[i], texts[i]);
    ini.writeBool(kWin, kWinBools[0], true);
    ini.writeBool(kWin, kWinBools[1], false);
    ini.writeBool(kWin, kWinBools[2], true);
    ini.save();

    // The new section is added after exactly one empty line, and writeBool stores true as 1 and
    // false as 0.
    EXPECT_EQ(get(p), deb + "\n"
                            "[Win配置]\n"
                            "待打包目录=/src/\n"
                            "主程序名称=setup.exe\n"
                            "快捷方式名称=Setup\n"
                            "安装目录=C:\\Program Files\\Demo\n"
                            "创建桌面快捷方式=1\n"
                            "创建开始菜单快捷方式=0\n"
                            "解压后运行主程序=1\n");
}

TEST_F(SettingsFileTest, DebValuesReplacedInPlaceWhenWinComesFirst)
{
    const std::string p = path("order.kvt");
    put(p, "[Win配置]\n安装目录=C:\\W\n\n"
           "[Linux配置]\n执行文件=/old/app\n未知=kept\n原目录=/old/\n\n"
           "[Other]\nx=y\n");
    SettingsFile ini(p);
    // Existing keys are replaced where they stand and 未知 keeps its place. The new 输出文件 goes at the
    // end of its own section, before the empty line that comes ahead of [Other].
    ini.writeString(kLinux, "执行文件", "/new/app");
    ini.writeString(kLinux, "原目录", "/new/");
    ini.writeString(kLinux, "输出文件", "app");
    ini.save();
    EXPECT_EQ(get(p), "[Win配置]\n安装目录=C:\\W\n\n"
                      "[Linux配置]\n执行文件=/new/app\n未知=kept\n原目录=/new/\n输出文件=app\n\n"
                      "[Other]\nx=y\n");
}

// What one write into an existing file leaves: the file in its normal form.
TEST_F(SettingsFileTest, RewriteGivesNormalForm)
{
    // Traces: in the control-byte case the leading tab, \x01 and \x1f are trimmed, but \x7f is
    // not, so the blank before it stays. A ';' line keeps itself and the lines that follow it
    // ahead of the first header, while "lost=1" before it is dropped. "[s]" is found for S, so its
    // spelling and that of K are kept. "[ S ]" is a different section.
    struct Case {
        const char* what;
        const char* before;
        const char* after; // after writing S/k=v
    } cases[] = {
        {"blanks around =", "[S]\n  k  =  old  \n a = b \n", "[S]\nk=v\na=b\n"},
        {"CR LF and empty lines", "[S]\r\n\r\n\r\nx=1\r\n\r\n\r\n[T]\r\ny=2\r\n",
         "[S]\nx=1\nk=v\n\n[T]\ny=2\n"},
        {"control bytes trimmed", "\t[S]\x01\n\x1f x=1 \x7f\n", "[S]\nx=1 \x7f\nk=v\n"},
        {"lines before the first header dropped", "junk\nq=1\n[S]\n", "[S]\nk=v\n"},
        {"comment section keeps what follows it",
         "lost=1\n; top\nq = 1\nloose\n;second\n[S]\n;inner\nk=old\n",
         "; top\nq=1\n=loose\n;second\n[S]\n;inner\nk=v\n"},
        {"only comments", "; only comments\n; more\n", "; only comments\n; more\n[S]\nk=v\n"},
        {"nameless lines written behind =", "[S]\nno equals here\n[\n]\n=\n",
         "[S]\n=no equals here\n=[\n=]\n=\nk=v\n"},
        {"first of repeated sections, stored name kept", "[s]\nK=1\n[S]\nk=2\n",
         "[s]\nK=v\n\n[S]\nk=2\n"},
        {"empty section", "[E]\n[S]\n", "[E]\n\n[S]\nk=v\n"},
        {"header not trimmed inside", "[ S ]\nk=1\n", "[ S ]\nk=1\n\n[S]\nk=v\n"},
        {"no LF at the end", "[S]\nk=1", "[S]\nk=v\n"},
        {"empty file", "", "[S]\nk=v\n"},
    };
    for (const auto& c : cases) {
        const std::string p = path("n.kvt");
        put(p, c.before);
        EXPECT_EQ(rewrite(p, "S", "k", "v"), c.after) << c.what;
    }
}

// The reads check the same rules from the other side, on a file that save never made.
TEST_F(SettingsFileTest, ReadsStringsAndBooleans)
{
    const std::string p = path("read.kvt");
    put(p, "[S]\n"
           "plain = hello world \n"
           "dq=\"quoted\"\n"
           "sq='single'\n"
           "mixed=\"x'\n"
           "lone=\"\n"
           "dqempty=\"\"\n"
           "eq=a=b=c\n"
           "empty=\n"
           "Case=upper\n"
           "case=second\n"
           "b1=1\nb10=10\nb0=0\nbtrue=true\nbyes=yes\nbempty=\nbq=\"1\"\n"
           "[s]\n"
           "dup=second section\n");
    // A const object can be read, so reads do not change what was loaded.
    const SettingsFile ini(p);
    struct {
        const char* section;
        const char* name;
        const char* expected;
    } strings[] = {
        {"S", "plain", "hello world"}, {"S", "dq", "quoted"},     {"S", "sq", "single"},
        {"S", "mixed", "\"x'"},        {"S", "lone", "\""},       {"S", "dqempty", ""},
        {"S", "eq", "a=b=c"},          {"S", "empty", ""},        {"s", "CASE", "upper"},
        {"S", "dup", "dflt"},          {"none", "plain", "dflt"}, {"S", "missing", "dflt"},
    };
    // Blanks around a value are trimmed, and one pair of matching quotes is removed, while a lone
    // or mismatched quote stays. Only the first "=" splits a line. Names match in any case, and
    // the first match wins, so Case=upper shadows case=second. The later [s] is never searched, so
    // "dup" falls back to the default.
    for (const auto& s : strings)
        EXPECT_EQ(ini.readString(s.section, s.name, "dflt"), s.expected) << s.name;

    struct {
        const char* name;
        bool withFalse, withTrue; // results for the defaults false and true
    } bools[] = {
        {"b1", true, true},     {"b10", true, true},     {"b0", false, false},
        {"btrue", false, false}, {"byes", false, false}, {"bempty", false, true},
        {"bq", true, true},     {"missing", false, true},
    };
    // Only an empty or missing value gives the default. "10" counts as true, and text such as
    // "true" or "yes" reads as false whichever default is passed.
    for (const auto& b : bools) {
        EXPECT_EQ(ini.readBool("S", b.name, false), b.withFalse) << b.name;
        EXPECT_EQ(ini.readBool("S", b.name, true), b.withTrue) << b.name;
    }
}

TEST_F(SettingsFileTest, MultiLineValuesRoundTripEscaped)
{
    const std::string p = path("desc.kvt");
    const char* twoLines = "第一行\n第二行";
    const char* tricky = "a\\nb\\\n[Win配置]\nk=v\n";
    {
        SettingsFile ini(p);
        ini.writeString(kLinux, "描述", twoLines);
        ini.writeString(kLinux, "版本", "C:\\new");  // one line: stored as given
        ini.writeString(kLinux, "架构", "\\:mark"); // begins like an escaped value
        ini.writeString(kLinux, "维护者", tricky);
        ini.save();
    }
    // A value that holds a newline is stored behind the "\:" mark, with newlines as \n and
    // backslashes doubled. A one-line value is stored as given unless it starts with "\:" itself,
    // so "\:mark" becomes \:\\:mark.
    EXPECT_EQ(get(p), "[Linux配置]\n"
                      "描述=\\:第一行\\n第二行\n"
                      "版本=C:\\new\n"
                      "架构=\\:\\\\:mark\n"
                      "维护者=\\:a\\\\nb\\\\\\n[Win配置]\\nk=v\\n\n");
    const SettingsFile back(p);
    EXPECT_EQ(back.readString(kLinux, "描述"), twoLines);
    EXPECT_EQ(back.readString(kLinux, "版本"), "C:\\new");
    EXPECT_EQ(back.readString(kLinux, "架构"), "\\:mark");
    EXPECT_EQ(back.readString(kLinux, "维护者"), tricky);
    // The "[Win配置]" inside the escaped value never became a section header.
    EXPECT_EQ(back.readString(kWin, "k", "none"), "none");
}

// Every value loads back as written, whatever the line's trimming and the reader's unquoting
// would take off; values reading keeps are still stored as given.
TEST_F(SettingsFileTest, EveryValueLoadsBackExactly)
{
    struct Case {
        const char* what;
        std::string value, stored; // stored: the line's text after "k="
    } cases[] = {
        {"blanks, then the escape mark", " \\:D:\\new\\tools", "\\: \\\\:D:\\\\new\\\\tools"},
        {"leading blanks", "  lead", "\\:  lead"},
        {"trailing blank", "trail ", "\\:trail\\x20"},
        {"trailing blanks", "two  ", "\\:two \\x20"},
        {"trailing CR", "line\r", "\\:line\\x0D"},
        {"blank only", " ", "\\:\\x20"},
        {"NUL at the end", std::string("nul\0", 4), "\\:nul\\x00"},
        {"LF at the end", "end\n", "\\:end\\n"},
        {"double quotes", "\"quoted\"", "\\:\"quoted\""},
        {"single quotes", "'q'", "\\:'q'"},
        {"backslash before a blank end", "C:\\dir\\ ", "\\:C:\\\\dir\\\\\\x20"},
        {"looks like a hex escape", "\\:\\x41", "\\:\\\\:\\\\x41"},
        {"inner blanks, CR and quote", "a \r\t\"b", "a \r\t\"b"},
        {"one quote", "\"", "\""},
        {"mixed quotes", "\"x'", "\"x'"},
        {"Windows path", "C:\\new\\tools", "C:\\new\\tools"},
        {"empty", "", ""},
    };
    const std::string p = path("exact.kvt");
    // Removed so that every case saves into a missing file and writes only its own entry.
    for (const auto& c : cases) {
        fs::remove(p);
        {
            SettingsFile ini(p);
            ini.writeString("S", "k", c.value);
            ini.save();
        }
        // Trace for "two  ": only the last blank is at the end, so only that one becomes \x20, and
        // the blank before it stays as it is. A lone quote is stored plainly because reading keeps
        // a lone quote anyway.
        EXPECT_EQ(get(p), "[S]\nk=" + c.stored + "\n") << c.what;
        EXPECT_EQ(SettingsFile(p).readString("S", "k"), c.value) << c.what;
    }
    // Hand-edited and older files load as before: blanks around an escaped value are the
    // line's, and an unknown escape stays as it stands.
    put(p, "[S]\nk =  \\:a\\nb\\q  \nh=\\:\\x4\nquoted=\"\\:x\"\n");
    const SettingsFile old(p);
    // Unquoting still applies to the quoted line, but the escape inside it is not decoded, and \q
    // and the short \x4 keep their backslashes.
    EXPECT_EQ(old.readString("S", "k"), "a\nb\\q");
    EXPECT_EQ(old.readString("S", "h"), "\\x4");
    EXPECT_EQ(old.readString("S", "quoted"), "\\:x");
}

TEST_F(SettingsFileTest, DescriptionSpreadOverLinesLoadsAsBefore)
{
    const std::string p = path("old.kvt");
    put(p, "[Linux配置]\n描述=first\nsecond\n版本=1\n");
    SettingsFile ini(p);
    EXPECT_EQ(ini.readString(kLinux, "描述"), "first");
    EXPECT_EQ(ini.readString(kLinux, "版本"), "1");
    ini.writeString(kLinux, "描述", "first");
    ini.save();
    // The line left over from the older multi-line value is kept as a nameless entry and written
    // back as "=second".
    EXPECT_EQ(get(p), "[Linux配置]\n描述=first\n=second\n版本=1\n");
}

TEST_F(SettingsFileTest, ByteOrderMarkKeptOnWrite)
{
    struct Case {
        const char* what;
        std::string before, after; // after writing Win配置/主程序名称=新.exe
    } cases[] = {
        {"UTF-8", "\xEF\xBB\xBF[Win配置]\n主程序名称=a.exe\n",
         "\xEF\xBB\xBF[Win配置]\n主程序名称=新.exe\n"},
        {"UTF-8, mark only", "\xEF\xBB\xBF", "\xEF\xBB\xBF[Win配置]\n主程序名称=新.exe\n"},
        {"UTF-16 LE", utf16(u"[Win配置]\r\n主程序名称=a.exe\r\n快捷方式名称=笑\U0001F600\r\n", false),
         utf16(u"[Win配置]\n主程序名称=新.exe\n快捷方式名称=笑\U0001F600\n", false)},
        {"UTF-16 BE", utf16(u"[Win配置]\n主程序名称=a.exe\n", true),
         utf16(u"[Win配置]\n主程序名称=新.exe\n", true)},
        {"UTF-16 LE, mark only", "\xFF\xFE", utf16(u"[Win配置]\n主程序名称=新.exe\n", false)},
    };
    for (const auto& c : cases) {
        const std::string p = path("bom.kvt");
        put(p, c.before);
        {
            const SettingsFile ini(p);
            // A file holding only the mark (3 or 2 bytes) has nothing to find, so it reads as
            // "none"; every other case is longer than 3 bytes.
            EXPECT_EQ(ini.readString(kWin, "主程序名称", "none"),
                      c.before.size() > 3 ? "a.exe" : "none")
                << c.what;
        }
        // UTF-16 files are written back in UTF-16 with the same byte order, CR LF turns into LF,
        // and a character outside the BMP survives the trip.
        EXPECT_EQ(rewrite(p, kWin, "主程序名称", "新.exe"), c.after) << c.what;
    }
    // Whatever the last case left behind is loaded here.
    const SettingsFile le(path("bom.kvt"));
    EXPECT_EQ(le.encoding(), SettingsFile::Encoding::Utf16LE);
}

TEST_F(SettingsFileTest, AnyContentLoads)
{
    // A fixed seed keeps the 64 KiB of random bytes the same on every run.
    std::mt19937 rng(20261215);
    std::string junk(1 << 16, '\0');
    for (char& c : junk)
        c = static_cast<char>(rng());
    const std::string starts[] = {"", "\xFF\xFE", "\xFE\xFF", "\xEF\xBB\xBF", "[S]\n"};
    for (const auto& start : starts) {
        const std::string p = path("junk.kvt");
        put(p, start + junk);
        const std::string once = rewrite(p, "S", "k", "v");
        EXPECT_EQ(SettingsFile(p).readString("S", "k"), "v");
        // The normal form is stable: loading and saving it again changes nothing.
        EXPECT_EQ(rewrite(p, "S", "k", "v"), once);
    }
    // Odd-length UTF-16 with an unpaired surrogate: both become U+FFFD.
    const std::string p = path("odd.kvt");
    put(p, utf16(u"[S]\nk=\xD800x\n", false) + "A");
    // The surrogate's replacement shows in the value; the odd trailing byte falls on a line after
    // k.
    EXPECT_EQ(SettingsFile(p).readString("S", "k"), "\xEF\xBF\xBDx");
}

TEST_F(SettingsFileTest, HundredMegabyteFileLoads)
{
    const std::string p = path("big.kvt");
    {
        std::ofstream out(p, std::ios::binary);
        out << "[Linux配置]\n";
        // Each line is 28 + 70 + 1 = 99 bytes, so a million of them make 99 MB, and the 1 MiB
        // value takes the file past the 100 MB asserted below.
        const std::string line = "no equals sign in this line " + std::string(70, 'x') + "\n";
        for (int i = 0; i < 1000000; ++i)
            out << line;
        out << "版本=" << std::string(1 << 20, '9') << "\n";
    }
    ASSERT_GE(fs::file_size(p), 100u * 1000 * 1000);
    const SettingsFile ini(p);
    EXPECT_EQ(ini.readString(kLinux, "版本").size(), std::size_t(1) << 20);
}

TEST_F(SettingsFileTest, MissingFileStartsEmpty)
{
    put(path("plain"), "x");
    // Covers a missing file, a missing directory and a path below a regular file; none of them
    // raises at load.
    for (const std::string& name : {path("none.kvt"), path("none/x.kvt"), path("plain/x.kvt")}) {
        const SettingsFile ini(name);
        EXPECT_EQ(ini.readString(kLinux, "执行文件", "d"), "d") << name;
        EXPECT_FALSE(ini.readBool(kWin, kWinBools[0])) << name;
    }
}

// As root every permission check passes, so "cannot be opened" comes from what is there.
TEST_F(SettingsFileTest, UnreadableFileRaisesOpenError)
{
    const std::string d = path("dir.kvt");
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // These errors come from the constructor, not from a read.
    EXPECT_EQ(errorOf([&] { SettingsFile ini(d); }),
              "Unable to open file \"" + d + "\": Is a directory");

    const std::string fifo = path("fifo.kvt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(errorOf([&] { SettingsFile ini(fifo); }),
              "Unable to open file \"" + fifo + "\": Not a regular file");
}

TEST_F(SettingsFileTest, DirectoryThatCannotBeCreated)
{
    put(path("file"), "x");
    const std::string p = path("file/sub/x.kvt");
    // Loading succeeds; the failure shows only when save tries to make the directory, and the
    // message names the first one it could not create.
    SettingsFile ini(p);
    ini.writeString("S", "k", "v");
    EXPECT_EQ(errorOf([&] { ini.save(); }),
              "Could not create directory \"" + path("file/sub") + "\"");
    EXPECT_EQ(get(path("file")), "x");
}

// Runs f with the soft limit of resource r lowered to limit, then restores it.
template <typename F>
void withLimit(int r, rlim_t limit, F f)
{
    rlimit old {};
    ASSERT_EQ(::getrlimit(r, &old), 0);
    rlimit low = old;
    low.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(r, &low), 0);
    f();
    ASSERT_EQ(::setrlimit(r, &old), 0);
}

TEST_F(SettingsFileTest, FailedSaveLeavesOldFile)
{
    const std::string p = path("keep.kvt");
    const std::string old = "[Linux配置]\n版本=1\n";
    put(p, old);
    SettingsFile ini(p);
    ini.writeString(kLinux, "版本", "2");
    // The 4096-byte value makes the new file far larger than the 100-byte limit set below.
    ini.writeString(kLinux, "描述", std::string(4096, 'd'));

    // No free descriptor: the new file cannot be created.
    const int lowest = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    std::string created;
    withLimit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest), [&] { created = errorOf([&] { ini.save(); }); });
    EXPECT_EQ(created, "Unable to create file \"" + p + "\": Too many open files");
    EXPECT_EQ(get(p), old);
    EXPECT_EQ(entriesInDir(), 1u);

    // The file may not grow past 100 bytes: the write fails half-way.
    const auto prev = std::signal(SIGXFSZ, SIG_IGN);
    std::string written;
    // The same object is saved again after the first failure, which shows that a failed save
    // leaves it usable.
    withLimit(RLIMIT_FSIZE, 100, [&] { written = errorOf([&] { ini.save(); }); });
    std::signal(SIGXFSZ, prev);
    EXPECT_EQ(written, "Unable to write to file \"" + p + "\": File too large");
    EXPECT_EQ(get(p), old);
    EXPECT_EQ(entriesInDir(), 1u);
}

TEST_F(SettingsFileTest, SaveKeepsPermissionsOfTheFileItReplaces)
{
    const std::string p = path("private.kvt");
    put(p, "[S]\nk=1\n");
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    // The file is read back as 0600 whatever the umask would have given a new file.
    EXPECT_EQ(rewrite(p, "S", "k", "2"), "[S]\nk=2\n");
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsFileTest, LongestFileNameSaves)
{
    // 251 + 4 gives a 255-byte name, the usual longest single name on Linux file systems.
    const std::string p = path(std::string(251, 'n') + ".kvt");
    EXPECT_EQ(rewrite(p, "S", "k", "v"), "[S]\nk=v\n");
    EXPECT_EQ(entriesInDir(), 1u);
}


// Root may write any file, so the save runs as "nobody" in a child process.
TEST_F(SettingsFileTest, ReadOnlySettingsFileIsRefusedAndKept)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the fixture to another user";
    const std::string p = path("ro.kvt");
    const std::string old = "[Win配置]\n主程序名称=a.exe\n";
    put(p, old);
    // The file belongs to the same uid 65534 that the child switches to. It is mode 0444, and the
    // directory is opened to everyone, so the refusal can only come from the file being read-only.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    // setgid has to come first, because once the uid is no longer root the process cannot change
    // its group; the child's stderr is matched against the expected message.
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            std::fprintf(stderr, "%s\n", errorOf([&] { rewrite(p, kWin, "主程序名称", "b.exe"); }).c_str());
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "Unable to create file \"" + p + "\": Permission denied");
    // These checks run in the parent once the child has exited.
    EXPECT_EQ(get(p), old);
    EXPECT_EQ(entriesInDir(), 1u);
}

} // namespace
