/*
 * Checks the path helpers against tables of input and expected output: splitting a path into name,
 * directory and extension with either slash as a delimiter, lowering letters, expanding to an
 * absolute, normalised path against the current directory and HOME, and testing existence through
 * links. The expansion and existence tests run under ExpandTest, which must set up a throwaway
 * directory and HOME before each test and restore both afterwards, because expand reads both from
 * the process.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace velmora;

namespace {

struct Row {
    std::string in, out;
};

// Each row is checked on its own, and a mismatch names the helper and the input, so one failing
// row does not hide the others.
void check(const char* what, const std::function<std::string(const std::string&)>& f, std::initializer_list<Row> rows)
{
    for (const Row& r : rows)
        EXPECT_EQ(f(r.in), r.out) << what << "(\"" << r.in << "\")";
}

// Runs in a fresh temporary directory as the current directory, with HOME set; restores both.
class ExpandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        oldCwd = fs::current_path();
        const char* h = std::getenv("HOME");
        hadHome = h != nullptr;
        if (h)
            oldHome = h;
        // mkdtemp fills in the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/velmora-paths-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir / "real" / "sub");
        // The link to real/sub lets the tests show that expand keeps links unresolved while the
        // existence checks follow them.
        fs::create_symlink(dir / "real" / "sub", dir / "link");
        fs::current_path(dir);
        // cwd is read back after the change, not taken from dir, so the expected values use the
        // form the process itself reports.
        cwd = fs::current_path().string();
        ::setenv("HOME", "/home/tester", 1);
    }
    void TearDown() override
    {
        // The old directory is restored before dir is removed, so the process is never left inside
        // a deleted directory.
        fs::current_path(oldCwd);
        if (hadHome)
            ::setenv("HOME", oldHome.c_str(), 1);
        else
            ::unsetenv("HOME");
        fs::remove_all(dir);
    }

    fs::path oldCwd, dir;
    std::string cwd, oldHome;
    bool hadHome = false;
};

} // namespace

TEST(Paths, PartsOfAPath)
{
    check("fileName", path::fileName,
          {{"/a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"/a/b/", ""}, {"C:\\Apps\\Tool.exe", "Tool.exe"},
           {"a/b\\c", "c"}, {"a\\b/c", "c"}, {"", ""}, {"/", ""}});
    check("directory", path::directory,
          {{"/a/b/c.txt", "/a/b/"}, {"c.txt", ""}, {"/a/b/", "/a/b/"}, {"C:\\Apps\\Tool.exe", "C:\\Apps\\"},
           {"a/b\\c", "a/b\\"}, {"", ""}, {"/", "/"}});
    check("extension", path::extension,
          {{"a.b.exe", ".exe"}, {"/x/Tool.exe", ".exe"}, {".hidden", ""}, {"/x/.hidden", ""}, {"setup", ""},
           {"dir.d/file", ""}, {"dir.d\\file", ""}, {"a.", "."}, {"..x", ".x"}, {"", ""}});
    check("withoutExtension", path::withoutExtension,
          {{"a.b.exe", "a.b"}, {"x.exec.exe", "x.exec"}, {".hidden", ".hidden"}, {"setup", "setup"},
           {"/d.x/f", "/d.x/f"}, {"C:\\d.x\\f.txt", "C:\\d.x\\f"}});
    check("includeTrailingDelimiter", path::includeTrailingDelimiter,
          {{"/a", "/a/"}, {"/a/", "/a/"}, {"a\\", "a\\"}, {"", "/"}, {"/", "/"}});
    // Only ASCII letters are lowered: "ÄÖ" passes through unchanged.
    check("asciiLower", path::asciiLower, {{"Tool.EXE", "tool.exe"}, {"ÄÖ-Ab", "ÄÖ-ab"}, {"", ""}});
}

TEST_F(ExpandTest, Expansion)
{
    const std::string parent = fs::path(cwd).parent_path().string();
    check("expand", path::expand,
          {{"/a/b/../c", "/a/c"},
           {"/a/./b", "/a/b"},
           {"/a/b/", "/a/b/"},
           {"/a/b/.", "/a/b/"},
           {"/a/b/..", "/a/"},
           {"/a/../../b", "/b"},
           {"/..", "/"},
           {"//a///b", "/a/b"},
           {"\\a\\b", "/a/b"},
           {"C:\\Apps\\x", cwd + "/C:/Apps/x"},
           {"rel/x", cwd + "/rel/x"},
           {"./rel", cwd + "/rel"},
           {"../up", parent + "/up"},
           {"", cwd + "/"},
           {".", cwd + "/"},
           {"~", "/home/tester"},
           {"~/x/../y", "/home/tester/y"},
           {"~\\x", "/home/tester/x"},
           {"~x", cwd + "/~x"},
           {"/a/~/b", "/a/~/b"},
           {"link/..", cwd + "/"}, // links are not resolved: ".." drops the link's own segment
           {"/p/q/../q/icon.png", "/p/q/icon.png"}});

    ::setenv("HOME", "/home/tester/", 1);
    // A trailing slash in HOME is not doubled: "/home/tester/" with "/x" gives "/home/tester/x".
    EXPECT_EQ(path::expand("~/x"), "/home/tester/x");
    ::unsetenv("HOME");
    // With HOME unset, "~" stands for nothing, so "~/x" becomes "/x".
    EXPECT_EQ(path::expand("~/x"), "/x");
}

TEST_F(ExpandTest, ExistenceFollowsLinks)
{
    std::ofstream(dir / "real" / "file") << "x";
    fs::create_symlink(dir / "real" / "file", dir / "filelink");
    fs::create_symlink(dir / "missing", dir / "dangling");
    struct Case {
        std::string p;
        bool isDir, isFile;
    };
    // A dangling link and an empty path are neither a directory nor a file, and a trailing slash
    // on a link to a directory changes nothing.
    for (const Case& c : {Case{"real", true, false}, Case{"link", true, false}, Case{"link/", true, false},
                          Case{"real/file", false, true}, Case{"filelink", false, true},
                          Case{"dangling", false, false}, Case{"nothing", false, false}, Case{"", false, false}}) {
        EXPECT_EQ(path::directoryExists(c.p), c.isDir) << c.p;
        EXPECT_EQ(path::fileExists(c.p), c.isFile) << c.p;
    }
}
