/*
 * Tests the tar builder by building archives from real directory trees and reading them back with
 * GNU tar, through the listing helpers and the extract helper below. Each test sets up a TempDir,
 * runs CreateDataTar, AddFileToTar, AddStreamToTar or a related call, and checks the names, order,
 * modes, times and contents that tar reports. Env changes the process-wide TZ for one scope and
 * puts it back afterwards. Tests that need a reader without root fork a child, drop to user and
 * group 65534 in it, and report the build's error text back as an exit code or a file.
 */
#include "ArchiveTestUtil.h"

#include "archive/Tar.h"
#include "archive/TarBuilder.h"
#include "platform/Errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <climits>
#include <fcntl.h>
#include <sys/resource.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>
#include <vector>

using namespace velmora;
using namespace velmora::archive;
using namespace velmora::test;

namespace {

void setMtime(const std::string& p, std::time_t t)
{
    const timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string utcText(std::time_t t)
{
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Extracts a stream with GNU tar (as root it keeps modes, set-uid included, and mtimes).
void extract(const Bytes& stream, const std::string& into)
{
    TempDir dir;
    // The builder's stream has no end marker, so the two zero blocks are appended here before tar
    // reads it.
    Bytes ended = stream;
    ended.insert(ended.end(), 1024, 0);
    writeFile(dir / "t.tar", ended);
    fs::create_directories(into);
    const auto r = run("tar -xpf " + shellQuote(dir / "t.tar") + " -C " + shellQuote(into));
    ASSERT_EQ(r.status, 0);
}

struct Env {
    // Process-wide TZ override for one scope. The constructor remembers whether TZ was set and its
    // value, and the destructor restores it or unsets it. tzset runs each time so the time
    // functions see the change.
    explicit Env(const char* tz)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Env()
    {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    bool had_ = false;
    std::string old_;
};

} // namespace

TEST(TarBuilder, EmptyOrMissingSourceGivesPrefixDirectories)
{
    TempDir src;
    const std::time_t before = std::time(nullptr);
    // A plain path, the same path with a trailing slash, and a path that does not exist must all
    // give just the prefix directories.
    for (const std::string& dir : {src.str(), src.str() + "/", src / "missing"}) {
        SCOPED_TRACE(dir);
        const auto entries = listEntries(CreateDataTar(dir, "opt/demo/", {}));
        ASSERT_EQ(names(entries), (std::vector<std::string> {"opt/", "opt/demo/"}));
        for (const auto& e : entries) {
            EXPECT_EQ(e.perms, "drwxr-xr-x");
            // The prefix directories carry the build time, so they must fall between the time
            // before the build and the time after it.
            EXPECT_GE(e.time, utcText(before));
            EXPECT_LE(e.time, utcText(std::time(nullptr)));
        }
    }
}

TEST(TarBuilder, WalkFollowsLinksSkipsDebFilesSpecialsAndLoops)
{
    TempDir t;
    const std::string src = t / "src";
    writeFile(src + "/app", "#!/bin/sh\necho app\n");
    fs::permissions(src + "/app", fs::perms(0755));
    writeFile(src + "/.hidden", "h");
    writeFile(src + "/.hiddendir/inner", "inner");
    writeFile(src + "/suid", std::string(513, 's'));
    ::chmod((src + "/suid").c_str(), 04755);
    writeFile(src + "/lib/x.so", std::string(512, 'x'));
    writeFile(src + "/lib/empty", "");
    fs::create_directory_symlink("..", src + "/lib/up"); // back to the root: must not loop
    fs::create_directory_symlink(".", src + "/lib/self");
    fs::create_symlink("app", src + "/linkfile");
    fs::create_directory_symlink("lib", src + "/linkdir");
    fs::create_symlink("nowhere", src + "/dangling");
    ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
    // The .deb check ignores case ("OLD.DEB", ".Deb"), looks only at the last extension
    // ("a.deb.txt" is kept) and does not treat ".deb" alone as an extension. A directory named
    // x.deb is still walked.
    writeFile(src + "/old.deb", "x");
    writeFile(src + "/sub/OLD.DEB", "x");
    writeFile(src + "/sub/a.tar.Deb", "x");
    writeFile(src + "/sub/a.deb.txt", "kept");
    writeFile(src + "/.deb", "kept: no extension");
    writeFile(src + "/x.deb/y", "in a directory named x.deb");
    for (const char* f : {"app", ".hidden", ".hiddendir/inner", "suid", "lib/x.so", "lib/empty", "sub/a.deb.txt",
                          ".deb", "x.deb/y"})
        setMtime(src + "/" + f, 1600000000 + static_cast<int>(std::strlen(f)));

    int pumps = 0;
    const Bytes stream = CreateDataTar(src, "opt/demo/", [&] { ++pumps; });
    const auto entries = listEntries(stream);
    const auto got = names(entries);

    // linkfile and linkdir are followed and archived as a real file and a real directory. lib/up,
    // lib/self, their copies under linkdir, dangling, fifo and the .deb files all leave no entry.
    const std::set<std::string> expected {
        "opt/", "opt/demo/", "opt/demo/app", "opt/demo/.hidden", "opt/demo/.hiddendir/",
        "opt/demo/.hiddendir/inner", "opt/demo/suid", "opt/demo/lib/", "opt/demo/lib/x.so", "opt/demo/lib/empty",
        "opt/demo/linkfile", "opt/demo/linkdir/", "opt/demo/linkdir/x.so", "opt/demo/linkdir/empty",
        "opt/demo/sub/", "opt/demo/sub/a.deb.txt", "opt/demo/.deb", "opt/demo/x.deb/", "opt/demo/x.deb/y"};
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    // The set comparison hides duplicates, so the raw count has to match as well.
    EXPECT_EQ(got.size(), expected.size()) << "an entry was written twice";
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "opt/");
    EXPECT_EQ(got[1], "opt/demo/");
    // Every directory's entry comes before everything below it.
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string& n = got[i];
        // The search starts at size-2 so that a directory's own trailing slash is skipped. For
        // example, "opt/demo/lib/" finds the slash at 8, giving the parent "opt/demo/". For "opt/"
        // nothing is found, so it is skipped.
        const auto slash = n.find_last_of('/', n.size() - 2);
        if (slash == std::string::npos)
            continue;
        const auto parent = std::find(got.begin(), got.end(), n.substr(0, slash + 1));
        ASSERT_NE(parent, got.end()) << n;
        EXPECT_LT(parent - got.begin(), static_cast<std::ptrdiff_t>(i)) << n;
    }
    // One pump per reported entry in the sizing walk and again in the writing walk: the archived
    // ones below the prefix, three left-out .deb files, the FIFO and the four links that lead
    // back up the walk path.
    EXPECT_EQ(pumps, 2 * (static_cast<int>(got.size()) - 2 + 3 + 1 + 4));

    for (const auto& e : entries)
        EXPECT_EQ(e.perms == "drwxr-xr-x", e.name.back() == '/') << e.name;

    const std::string out = t / "out";
    extract(stream, out);
    // Each extracted path maps to the source it must equal. Followed links map to their targets.
    const std::map<std::string, std::string> files {
        {"app", "app"}, {".hidden", ".hidden"}, {".hiddendir/inner", ".hiddendir/inner"}, {"suid", "suid"},
        {"lib/x.so", "lib/x.so"}, {"lib/empty", "lib/empty"}, {"linkfile", "app"}, {"linkdir/x.so", "lib/x.so"},
        {"linkdir/empty", "lib/empty"}, {"sub/a.deb.txt", "sub/a.deb.txt"}, {".deb", ".deb"},
        {"x.deb/y", "x.deb/y"}};
    for (const auto& [entry, source] : files) {
        SCOPED_TRACE(entry);
        const std::string e = out + "/opt/demo/" + entry;
        const std::string s = src + "/" + source;
        struct stat es {}, ss {};
        // lstat is used so that an entry extracted as a symlink fails the S_ISREG check.
        ASSERT_EQ(::lstat(e.c_str(), &es), 0);
        ASSERT_EQ(::stat(s.c_str(), &ss), 0);
        EXPECT_TRUE(S_ISREG(es.st_mode));
        EXPECT_EQ(readFile(e), readFile(s));
        EXPECT_EQ(es.st_mode & 07777, ss.st_mode & 07777);
        EXPECT_EQ(es.st_mtime, ss.st_mtime);
    }
    struct stat su {};
    ASSERT_EQ(::stat((out + "/opt/demo/suid").c_str(), &su), 0);
    // The set-uid bit survives because tar -p keeps modes when the tests run as root.
    EXPECT_EQ(su.st_mode & 07777, 04755u);
}

TEST(TarBuilder, FileEntryZeroFill)
{
    TempDir t;
    for (const std::size_t size : {0u, 1u, 511u, 512u, 513u}) {
        SCOPED_TRACE(size);
        const std::string f = t / ("f" + std::to_string(size));
        writeFile(f, noise(size));
        Bytes s;
        AddFileToTar(s, f, "f");
        // Data is padded up to whole 512-byte blocks after the 512-byte header. For example, size
        // 513 becomes 1024 bytes of data, 511 of them zero, and size 0 adds no data block.
        const std::size_t data = (size + 511) / 512 * 512;
        ASSERT_EQ(s.size(), 512 + data);
        EXPECT_EQ(field(s, 512, size), readFile(f));
        EXPECT_EQ(field(s, 512 + size, data - size), nul(data - size));
    }
}

// A file entry carries the file's own mode, through links, less write for group and others
// (anyone could rewrite a program root runs); set-uid, set-gid and sticky stay. GNU tar reads
// each entry back.
TEST(TarBuilder, FileModesThroughLinksWithoutWriteForOthers)
{
    TempDir t;
    // mode is set with chmod. packed is what GetFileMode must return: the mode with group and
    // other write cleared, so 0777 becomes 0755 and 04777 becomes 04755. listed is how tar shows
    // it.
    const struct {
        const char* name;
        mode_t mode;
        std::int32_t packed;
        const char* listed;
    } files[] = {
        {"suid", 04755, 04755, "-rwsr-xr-x"},
        {"private", 0600, 0600, "-rw-------"},
        {"app", 0777, 0755, "-rwxr-xr-x"},
        {"readme", 0666, 0644, "-rw-r--r--"},
        {"suid-open", 04777, 04755, "-rwsr-xr-x"},
        {"sgid-group", 02775, 02755, "-rwxr-sr-x"},
        {"sticky-open", 01777, 01755, "-rwxr-xr-t"},
        {"group-write", 0620, 0600, "-rw-------"},
        {"other-write", 0602, 0600, "-rw-------"},
    };
    for (const auto& f : files) {
        writeFile(t / f.name, "x");
        ASSERT_EQ(::chmod((t / f.name).c_str(), f.mode), 0);
        EXPECT_EQ(GetFileMode(t / f.name), f.packed) << f.name;
        Bytes s;
        AddFileToTar(s, t / f.name, f.name);
        const auto entries = listEntries(s);
        ASSERT_EQ(entries.size(), 1u) << f.name;
        EXPECT_EQ(entries[0].perms, f.listed) << f.name;
    }
    fs::create_symlink("app", t / "link");
    fs::create_directory(t / "dir");
    ::chmod((t / "dir").c_str(), 0750);
    // A symlink reports its target's mode (app, 0755), a directory its own mode, and a missing
    // path 0644.
    const std::pair<std::string, std::int32_t> others[] = {{"link", 0755}, {"dir", 0750}, {"missing", 0644}};
    for (const auto& [name, mode] : others)
        EXPECT_EQ(GetFileMode(t / name), mode) << name;
}

TEST(TarBuilder, FileTimesAreUtcSecondsInAnyZone)
{
    TempDir t;
    const std::string f = t / "f";
    const std::string old = t / "old";
    writeFile(f, "x");
    writeFile(old, "y");
    setMtime(f, 1600000000);
    setMtime(old, -86400);
    for (const char* tz : {"UTC", "Asia/Shanghai"}) {
        SCOPED_TRACE(tz);
        Env env(tz);
        Bytes s;
        AddFileToTar(s, f, "f");
        // Offset 136 for 12 bytes is the ustar mtime field: the octal digits of 1600000000 and a
        // NUL. It is the same in both zones because no local-time conversion takes place.
        EXPECT_EQ(field(s, 136, 12), std::string("13727410000\0", 12));
        const auto entries = listEntries(s);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].time, "2020-09-13 12:26:40");
        Bytes p;
        AddFileToTar(p, old, "old");
        // A time before the epoch is written as zero.
        EXPECT_EQ(field(p, 136, 12), std::string("00000000000\0", 12));
    }
}

TEST(TarBuilder, StreamEntriesAndAncestors)
{
    Bytes s;
    const Bytes desktop = {'[', 'D', ']', '\n'};
    // Each stream entry is preceded by its own ancestor directories, even when an earlier entry
    // already wrote them. That is why "usr/" appears twice in the list below.
    AddStreamToTar(s, "usr/share/applications/a.desktop", desktop, 0644, 1600000000);
    AddStreamToTar(s, "usr/share/applications/b.desktop", desktop, 0600, 1600000000);
    AddParentDirs(s, "control"); // no separator: nothing
    AddParentDirs(s, "opt/demo/");
    // "x" and "x/" both give the entry "x/": the trailing slash is added only when it is missing.
    AddDirEntry(s, "x");
    AddDirEntry(s, "x/");
    const auto entries = listEntries(s);
    EXPECT_EQ(names(entries), (std::vector<std::string> {
                                  "usr/", "usr/share/", "usr/share/applications/", "usr/share/applications/a.desktop",
                                  "usr/", "usr/share/", "usr/share/applications/", "usr/share/applications/b.desktop",
                                  "opt/", "opt/demo/", "x/", "x/"}));
    ASSERT_EQ(entries.size(), 12u);
    EXPECT_EQ(entries[3].perms, "-rw-r--r--");
    EXPECT_EQ(entries[3].size, 4);
    EXPECT_EQ(entries[3].time, "2020-09-13 12:26:40");
    EXPECT_EQ(entries[7].perms, "-rw-------");
    EXPECT_EQ(entries[10].perms, "drwxr-xr-x");
}

TEST(TarBuilder, LargeFilePumpsWhileCopied)
{
    TempDir t;
    const std::string f = t / "big";
    // 3 MiB plus 100 bytes, so a pump at least once per MiB copied means at least three calls.
    const Bytes content = noise((3u << 20) + 100);
    writeFile(f, content);
    int pumps = 0;
    Bytes s;
    AddFileToTar(s, f, "big", [&] { ++pumps; });
    EXPECT_GE(pumps, 3); // at least once per MiB
    const std::string out = t / "out";
    extract(s, out);
    EXPECT_EQ(readFile(out + "/big"), toString(content));
}

TEST(TarBuilder, FileThatShrinksWhileReadIsAnError)
{
    TempDir t;
    const std::string f = t / "shrinking";
    writeFile(f, noise(3u << 20));
    Bytes s;
    try {
        // The first pump during the copy cuts the file to 100 bytes. The copy must then fail with
        // an Error whose text has the path in double quotes.
        AddFileToTar(s, f, "shrinking", [&] { fs::resize_file(f, 100); });
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("\"" + f + "\""), std::string::npos) << e.what();
    }
}

// Root reads any file, so these run as "nobody" in a child process. Their fixtures live in /tmp,
// which nobody can reach whatever TMPDIR says.
class TarBuilderUnprivileged : public ::testing::Test {
protected:
    // The fixtures live under /tmp, and SetUp opens the directory to everyone so the unprivileged
    // child can reach it.
    TarBuilderUnprivileged() : t("/tmp") {}
    void SetUp() override
    {
        fs::permissions(t.path(), fs::perms(0777));
    }
    static void dropPrivileges()
    {
        // setgid comes first because once the uid is dropped the process can no longer change its
        // group. Exit code 2 marks a failed drop.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
    }
    TempDir t;
};

TEST_F(TarBuilderUnprivileged, UnreadableFileStopsTheBuildNamingIt)
{
    writeFile(t / "src/a", "a");
    writeFile(t / "src/secret", "s");
    fs::permissions(t / "src/secret", fs::perms::none);
    const std::string src = t / "src";
    // EXPECT_EXIT runs the block in a child. Exit 0 together with the matching stderr text means
    // the expected Error was thrown; exit 1 means the build succeeded.
    EXPECT_EXIT(
        {
            dropPrivileges();
            try {
                CreateDataTar(src, "opt/demo/", {});
            } catch (const Error& e) {
                std::fprintf(stderr, "%s\n", e.what());
                std::fflush(stderr);
                ::_exit(0);
            }
            ::_exit(1);
        },
        ::testing::ExitedWithCode(0), "Unable to open file \"" + src + "/secret\": Permission denied");
}

// Runs CreateDataTar in a child (as nobody unless asRoot, with at most maxFiles descriptors when
// given) and returns what the child reported: the error's text, or "no error".
std::string errorOfChildBuild(const std::string& src, bool asRoot, rlim_t maxFiles = 0)
{
    // A forked child cannot return a string, so it writes its result to this file. The directory
    // is opened to everyone so the child can create the file after dropping to nobody.
    TempDir out("/tmp");
    fs::permissions(out.path(), fs::perms(0777));
    const std::string report = out / "report";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!asRoot && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        if (maxFiles > 0) {
            // The soft and hard descriptor limits are both set, so the build cannot raise the
            // limit again.
            const rlimit lim {maxFiles, maxFiles};
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
                ::_exit(3);
        }
        std::string text = "no error";
        try {
            CreateDataTar(src, "opt/demo/", {});
        } catch (const Error& e) {
            text = e.what();
        }
        const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Under a descriptor limit, a failed open gets its own exit code (4). Otherwise the status
        // check below could pass with an empty report.
        if (fd < 0 && maxFiles > 0)
            ::_exit(4);
        [[maybe_unused]] const auto n = ::write(fd, text.data(), text.size());
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any exit code other than 0 means the child never got as far as writing its report: 2 for a
    // failed privilege drop, 3 for a failed setrlimit, 4 for a failed open.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return readFile(report);
}

TEST_F(TarBuilderUnprivileged, UnreadableStatusesAndDirectoriesStopTheBuildNamingThem)
{
    const std::string src = t / "src";
    writeFile(src + "/a", "a");
    writeFile(src + "/listable/f", "f");
    // Without the execute bit the directory can be listed, but the status of each entry in it
    // cannot be read.
    fs::permissions(src + "/listable", fs::perms(0644)); // listed, but its entries' status unreadable
    writeFile(src + "/locked/f", "f");
    fs::permissions(src + "/locked", fs::perms::none);
    // Which of the two comes first is the listing's order; each alone stops the build too.
    const std::string unreadableStatus = "Unable to read the status of \"" + src + "/listable/";
    const std::string unopenable = "Unable to open directory \"" + src + "/locked/\": Permission denied";
    const std::string text = errorOfChildBuild(src, false);
    EXPECT_TRUE(text == unopenable || (text.starts_with(unreadableStatus) && text.ends_with("\": Permission denied")))
        << text;

    // Each fault is checked alone by opening the other, then both are opened and the build must
    // succeed.
    fs::permissions(src + "/locked", fs::perms(0755));
    const std::string alone = errorOfChildBuild(src, false);
    EXPECT_TRUE(alone.starts_with(unreadableStatus) && alone.ends_with("\": Permission denied")) << alone;
    fs::permissions(src + "/listable", fs::perms(0755));
    fs::permissions(src + "/locked", fs::perms::none);
    EXPECT_EQ(errorOfChildBuild(src, false), "Unable to open directory \"" + src + "/locked/\": Permission denied");
    fs::permissions(src + "/locked", fs::perms(0755));
    EXPECT_EQ(errorOfChildBuild(src, false), "no error");
    // The source directory itself.
    fs::permissions(src, fs::perms::none);
    // The error names the source directory with a trailing slash added.
    EXPECT_EQ(errorOfChildBuild(src, false), "Unable to open directory \"" + src + "/\": Permission denied");
    fs::permissions(src, fs::perms(0755));
}

TEST_F(TarBuilderUnprivileged, TooManyOpenFilesStopsTheBuild)
{
    std::string dir = t / "src";
    // Thirty nested levels against a limit of 12 descriptors. The child keeps root (asRoot true)
    // so no permission error can come first.
    for (int i = 0; i < 30; ++i)
        dir += "/d" + std::to_string(i);
    writeFile(dir + "/f", "f");
    const std::string text = errorOfChildBuild(t / "src", true, 12);
    EXPECT_NE(text.find("Unable to open "), std::string::npos) << text;
    EXPECT_NE(text.find(": Too many open files"), std::string::npos) << text;
}

// A directory whose name ends in a backslash is one name: its own files are archived under it,
// and a sibling whose name continues it ("d\f") stays a file of its own.
TEST(TarBuilder, BackslashIsPartOfAName)
{
    TempDir t;
    const std::string src = t / "src";
    writeFile(src + "/d\\/f", "inner");
    writeFile(src + "/d\\f", "sibling");
    // "a\b.deb" has the extension .deb and is left out. "x.deb\" ends in ".deb\", which is a
    // different extension, so it is archived.
    writeFile(src + "/a\\b.deb", "left out: its extension is .deb");
    writeFile(src + "/x.deb\\", "archived: its extension is \".deb\\\"");
    const Bytes stream = CreateDataTar(src, "opt/demo/", {});
    const auto got = names(listEntries(stream));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string> {"opt/", "opt/demo/", "opt/demo/d\\/", "opt/demo/d\\/f", "opt/demo/d\\f",
                                      "opt/demo/x.deb\\"}));
    EXPECT_EQ(got.size(), 6u);
    const std::string out = t / "out";
    extract(stream, out);
    EXPECT_EQ(readFile(out + "/opt/demo/d\\/f"), "inner");
    EXPECT_EQ(readFile(out + "/opt/demo/d\\f"), "sibling");
}

TEST(TarBuilder, LeftoverOutputTemporariesAreNotPacked)
{
    TempDir t;
    const std::string src = t / "src";
    writeFile(src + "/app", "app");
    // The two left-out names carry six characters after "velmora-tmp-". The kept name carries five
    // ("short").
    writeFile(src + "/.demo.deb.velmora-tmp-Ab3xZ9", "a killed build's package");
    writeFile(src + "/sub/.setup.exe.velmora-tmp-000000", "another");
    writeFile(src + "/.notes.velmora-tmp-short", "a user's own file: kept");
    const auto got = names(listEntries(CreateDataTar(src, "opt/demo/", {})));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string> {"opt/", "opt/demo/", "opt/demo/app", "opt/demo/sub/",
                                      "opt/demo/.notes.velmora-tmp-short"}));
}

// 200 levels of 24-byte names: every path below level 170 is longer than PATH_MAX.
TEST(TarBuilder, TreeDeeperThanPathMaxIsArchivedWhole)
{
    TempDir t;
    const std::string src = t / "src";
    fs::create_directory(src);
    const std::string level = "level-of-a-deep-tree-xyz";
    // The tree is built with mkdirat and openat relative to a descriptor, because full paths this
    // long would pass PATH_MAX. Each level's descriptor is closed once the next level is open.
    int fd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string rel;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(::mkdirat(fd, level.c_str(), 0755), 0);
        const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        rel += level + "/";
        // Files are placed at levels 100 and 200. The deeper one is read back below.
        if (i == 99 || i == 199) {
            const int f = ::openat(fd, "f", O_WRONLY | O_CREAT, 0640);
            const std::string content = "at level " + std::to_string(i + 1);
            ASSERT_EQ(::write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            ::close(f);
        }
    }
    ::close(fd);
    ASSERT_GT(src.size() + rel.size(), static_cast<std::size_t>(PATH_MAX));

    const Bytes stream = CreateDataTar(src, "opt/demo/", {});
    run("rm -rf " + shellQuote(src)); // std::filesystem cannot remove it
    const auto entries = listEntries(stream);
    // Two prefix directories, the 200 levels, and the two files.
    ASSERT_EQ(entries.size(), 2u + 200u + 2u);
    const auto deepest = std::find_if(entries.begin(), entries.end(),
                                      [&](const Listed& e) { return e.name == "opt/demo/" + rel + "f"; });
    ASSERT_NE(deepest, entries.end());
    // The file was created with mode 0640, which has no write bits to clear, so it lists
    // unchanged.
    EXPECT_EQ(deepest->perms, "-rw-r-----");

    TempDir dir;
    Bytes ended = stream;
    ended.insert(ended.end(), 1024, 0);
    writeFile(dir / "t.tar", ended);
    // -O sends the named member to stdout, so only the deepest file's contents come back.
    const auto r = run("tar -xOf " + shellQuote(dir / "t.tar") + " " + shellQuote("opt/demo/" + rel + "f"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "at level 200");
}

// The walk sizes the stream first: the tree and what the caller appends after it (here the
// desktop entry with its parents and the end blocks) fill it exactly, so it is never regrown.
TEST(TarBuilder, DataArchiveIsSizedBeforeItIsWritten)
{
    TempDir t;
    const std::string src = t / "src";
    writeFile(src + "/odd", noise(1001));
    writeFile(src + "/" + std::string(120, 'n') + "/" + std::string(90, 'm'), noise(512));
    writeFile(src + "/big", noise((2u << 20) + 3));
    writeFile(src + "/empty", "");
    const std::string desktopName = "usr/share/applications/" + std::string(80, 'p') + ".desktop";
    const Bytes desktop(700, 'x');
    // The last argument reserves room for the appended entry plus the 1024 end bytes.
    // StreamEntrySize gives the size of that entry.
    Bytes data = CreateDataTar(src, "opt/" + std::string(100, 'q') + "/", {},
                               StreamEntrySize(desktopName, desktop.size()) + 1024);
    const auto* before = data.data();
    AddStreamToTar(data, desktopName, desktop, 0644, 1600000000);
    data.insert(data.end(), 1024, 0);
    // An unchanged data pointer means no reallocation happened while appending. Capacity equal to
    // size means the reservation was exact.
    EXPECT_EQ(data.data(), before);
    EXPECT_EQ(data.size(), data.capacity());
    // Two prefix directories, five tree entries (odd, the 120-character directory, its file, big,
    // empty), then the desktop file with its three parent directories.
    EXPECT_EQ(listEntries(Bytes(data.begin(), data.end() - 1024)).size(), 2u + 5u + 4u);
}
