// Saving an output through AtomicFile: links, permissions, owners, and the temporary's name.
#include "../archive/ArchiveTestUtil.h"
#include "platform/Errors.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace velmora;
using velmora::test::readFile;
using velmora::test::TempDir;
using velmora::test::writeFile;

namespace {

constexpr uid_t kNobody = 65534;

// Runs f in a child process, as "nobody" when asked, and gives back what it returned.
std::string inChild(bool asNobody, const std::function<std::string()>& f)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (asNobody && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(2);
        const std::string r = f();
        if (::write(fds[1], r.data(), r.size()) != static_cast<ssize_t>(r.size()))
            ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

// Saves "NEW" to target; "dir DIR" (where the temporary was made) or the error's text.
std::string save(const std::string& target)
{
    try {
        AtomicFile f(target);
        const std::string temp = f.tempPath();
        f.write(std::string("NEW"));
        f.commit();
        return "dir " + fs::path(temp).parent_path().string();
    } catch (const Error& e) {
        return e.what();
    }
}

struct Owner {
    uid_t uid;
    gid_t gid;
    unsigned mode;
    bool operator==(const Owner&) const = default;
};

Owner ownerOf(const std::string& p)
{
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return {0, 0, 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

std::vector<std::string> temporariesBelow(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (isOutputTemporaryName(e.path().filename().string()))
            out.push_back(e.path().string());
    return out;
}

unsigned umaskNow()
{
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

void put(const std::string& p, unsigned mode, uid_t uid = 0, gid_t gid = 0)
{
    writeFile(p, "OLD");
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

} // namespace

// Root may write any file, so the refusals run as "nobody" in a child; the fixture lives in /tmp,
// which nobody can reach whatever TMPDIR says.
TEST(AtomicFile, SavingToLinksAndToFilesOfOthers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to set up files of other users";
    struct Case {
        const char* what;
        bool asNobody;
        std::function<std::string(const TempDir&)> setUp; // gives the name saved to
        std::string error;                                // "" when the save succeeds
        std::string written;                              // the file that holds "NEW" afterwards
        Owner after;                                      // of that file, or of the refused one
    };
    const std::vector<Case> cases {
        {"two levels of relative links", false,
         [](const TempDir& t) {
             put(t / "data/real.deb", 0640, 0, 0);
             fs::create_directories(t / "data/sub");
             fs::create_directories(t / "out");
             fs::create_symlink("../real.deb", t / "data/sub/link2");
             fs::create_symlink("../data/sub/link2", t / "out/link1");
             return t / "out/link1";
         },
         "", "data/real.deb", {0, 0, 0640}},
        {"a dangling link creates its target", false,
         [](const TempDir& t) {
             fs::create_directories(t / "data");
             fs::create_symlink(t / "data/new.deb", t / "dangling");
             return t / "dangling";
         },
         "", "data/new.deb", {0, 0, 0666 & ~umaskNow()}},
        {"a read-only file of one's own, through a link", true,
         [](const TempDir& t) {
             put(t / "own.kvt", 0444, kNobody, kNobody);
             fs::create_symlink("own.kvt", t / "link.kvt");
             return t / "link.kvt";
         },
         "Permission denied", "", {kNobody, kNobody, 0444}},
        {"root may write a read-only file", false,
         [](const TempDir& t) {
             put(t / "ro.deb", 0444);
             return t / "ro.deb";
         },
         "", "ro.deb", {0, 0, 0444}},
        {"another user's file saved by root keeps its owner", false,
         [](const TempDir& t) {
             put(t / "theirs.exe", 0600, kNobody, kNobody);
             return t / "theirs.exe";
         },
         "", "theirs.exe", {kNobody, kNobody, 0600}},
        {"a group the user is not in cannot be kept", true,
         [](const TempDir& t) {
             put(t / "shared.kvt", 0664, kNobody, 0);
             return t / "shared.kvt";
         },
         "", "shared.kvt", {kNobody, kNobody, 0664}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t("/tmp");
        fs::permissions(t.path(), fs::perms::all);
        const std::string target = c.setUp(t);
        for (const auto& e : fs::recursive_directory_iterator(t.path()))
            if (e.is_directory() && !e.is_symlink())
                fs::permissions(e.path(), fs::perms::all);
        const bool wasLink = fs::is_symlink(target);

        const std::string got = inChild(c.asNobody, [&] { return save(target); });
        if (c.error.empty()) {
            ASSERT_TRUE(got.starts_with("dir ")) << got;
            EXPECT_TRUE(fs::equivalent(got.substr(4), fs::path(t / c.written).parent_path())) << got;
            EXPECT_EQ(readFile(t / c.written), "NEW");
            EXPECT_EQ(ownerOf(t / c.written), c.after);
        } else {
            EXPECT_EQ(got, "Unable to create file \"" + target + "\": " + c.error);
            const std::string real = fs::canonical(target).string();
            EXPECT_EQ(readFile(real), "OLD");
            EXPECT_EQ(ownerOf(real), c.after);
        }
        EXPECT_EQ(fs::is_symlink(target), wasLink);
        EXPECT_EQ(temporariesBelow(t.path()), std::vector<std::string> {});
    }
}

TEST(AtomicFile, TemporaryNameIsRecognisedAndUsersNamesAreNot)
{
    TempDir t;
    AtomicFile f(t / "demo.deb");
    EXPECT_TRUE(isOutputTemporaryName(fs::path(f.tempPath()).filename().string())) << f.tempPath();
    // A backslash is part of a Linux name: the temporary stays one name in the same directory.
    AtomicFile g(t / "a\\b.deb");
    EXPECT_EQ(fs::path(g.tempPath()).parent_path(), t.path());
    EXPECT_TRUE(isOutputTemporaryName(fs::path(g.tempPath()).filename().string())) << g.tempPath();
    for (const char* name : {"demo.deb.velmora-tmp-Ab12Cd", ".demo.velmora-tmp-Ab12C", ".demo.velmora-tmp-Ab12C_",
                             ".demo.tmp-Ab12Cd", ".velmora-tmp-Ab12C"})
        EXPECT_FALSE(isOutputTemporaryName(name)) << name;
}

TEST(AtomicFile, LargeOutputInOddPiecesIsWrittenWhole)
{
    TempDir t;
    const Bytes data = velmora::test::noise(40u << 20, 3);
    {
        AtomicFile f(t / "big.bin");
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t n = std::min<std::size_t>(data.size() - at, 999983);
            f.write(data.data() + at, n);
            at += n;
        }
        f.commit();
    }
    EXPECT_TRUE(velmora::test::readFileBytes(t / "big.bin") == data);
}
