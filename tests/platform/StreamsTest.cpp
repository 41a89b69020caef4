// Saving an output through AtomicFile: links, permissions, owners, the temporary's name, what
// killed saves leave, and the flush on its own thread while the caller pumps.
#include "../archive/ArchiveTestUtil.h"
#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/TemporaryNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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
    const auto got = velmora::test::inChild([&] {
        if (asNobody && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(2);
        return f();
    });
    EXPECT_EQ(got.status, 0);
    return got.out;
}

// Makes saves in this process use named temporaries (or unnamed files) while it lives.
class Temporaries {
public:
    explicit Temporaries(bool unnamed) { setUnnamedTemporaries(unnamed); }
    ~Temporaries() { setUnnamedTemporaries(true); }
    Temporaries(const Temporaries&) = delete;
    Temporaries& operator=(const Temporaries&) = delete;
};

// Runs f at each step of the saves in this process while it lives.
std::function<void(SaveStep)> onStep;
class StepHook {
public:
    explicit StepHook(std::function<void(SaveStep)> f)
    {
        onStep = std::move(f);
        setSaveStepHook([](SaveStep s) { onStep(s); });
    }
    ~StepHook()
    {
        setSaveStepHook(nullptr);
        onStep = nullptr;
    }
    StepHook(const StepHook&) = delete;
    StepHook& operator=(const StepHook&) = delete;
};

// The directory the file being written lies in, named or not.
std::string directoryOf(const AtomicFile& f)
{
    if (!f.tempPath().empty())
        return fs::path(f.tempPath()).parent_path().string();
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        std::error_code ec;
        if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == f.device() && st.st_ino == f.inode())
            return fs::read_symlink(e.path(), ec).parent_path().string();
    }
    return "(not open)";
}

// Saves "NEW" to target; "dir DIR" (where the new file was written) or the error's text.
std::string save(const std::string& target)
{
    try {
        AtomicFile f(target);
        const std::string dir = directoryOf(f);
        f.write(std::string("NEW"));
        f.commit();
        return "dir " + dir;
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
    for (const bool unnamed : {true, false})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + std::string(unnamed ? ", unnamed" : ", named temporary"));
        const Temporaries kind(unnamed);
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
    {
        const Temporaries named(false);
        AtomicFile f(t / "demo.deb");
        EXPECT_TRUE(isOutputTemporaryName(fs::path(f.tempPath()).filename().string())) << f.tempPath();
        // A backslash is part of a Linux name: the temporary stays one name in the same directory.
        AtomicFile g(t / "a\\b.deb");
        EXPECT_EQ(fs::path(g.tempPath()).parent_path(), t.path());
        EXPECT_TRUE(isOutputTemporaryName(fs::path(g.tempPath()).filename().string())) << g.tempPath();
    }
    // An unnamed file has a name of the same kind for the moment before it takes the target's.
    std::vector<std::string> seen;
    {
        const StepHook hook([&](SaveStep s) {
            if (s == SaveStep::Named)
                for (const auto& e : fs::directory_iterator(t.path()))
                    seen.push_back(e.path().filename().string());
        });
        AtomicFile f(t / "a\\b.deb");
        EXPECT_EQ(f.tempPath(), "");
        f.commit();
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with(".a\\b.deb.") && isOutputTemporaryName(seen[0])) << seen[0];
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

namespace {

// Where a save in a child process is stopped and killed.
enum class Stop { Created, MidWrite, Flushing, Named };

const char* stopName(Stop s)
{
    switch (s) {
    case Stop::Created:
        return "after the new file is made";
    case Stop::MidWrite:
        return "half-way through the writes";
    case Stop::Flushing:
        return "inside the final flush";
    case Stop::Named:
        return "between naming the file and renaming it over the target";
    }
    return "";
}

Stop stopAt;
int stoppedFd = -1;

// Tells the parent the child got there, and waits to be killed.
[[noreturn]] void holdStill()
{
    if (::write(stoppedFd, "s", 1) != 1)
        ::_exit(3);
    for (;;)
        ::pause();
}

// Starts a child that saves 5 MiB to target and stops at `at`, holding everything it holds there;
// returns once it is there (or -1 when it ended without getting there).
pid_t stoppedSave(const std::string& target, bool unnamed, Stop at)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        stoppedFd = fds[1];
        stopAt = at;
        setUnnamedTemporaries(unnamed);
        setSaveStepHook([](SaveStep s) {
            if ((s == SaveStep::Created && stopAt == Stop::Created) ||
                (s == SaveStep::Flushing && stopAt == Stop::Flushing) || (s == SaveStep::Named && stopAt == Stop::Named))
                holdStill();
        });
        const Bytes piece = velmora::test::noise(1u << 20, 7);
        AtomicFile f(target);
        for (int i = 0; i < 5; ++i) {
            if (i == 3 && at == Stop::MidWrite)
                holdStill();
            f.write(piece);
        }
        f.commit([] {});
        ::_exit(0);
    }
    ::close(fds[1]);
    char c = 0;
    const bool there = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
    if (!there) {
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

void kill(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::set<std::string> temporariesIn(const fs::path& dir)
{
    const auto v = temporariesBelow(dir);
    return {v.begin(), v.end()};
}

} // namespace

// A killed save leaves the target as it was; whatever temporary it leaves goes with the next save of
// that target, and a concurrent save's temporary stays while that save lives.
TEST(AtomicFile, KilledSavesLeaveNothingPastTheNextSaveAndLiveOnesAreKept)
{
    for (const bool unnamed : {true, false})
        for (const Stop at : {Stop::Created, Stop::MidWrite, Stop::Flushing, Stop::Named}) {
            SCOPED_TRACE(stopName(at) + std::string(unnamed ? ", unnamed" : ", named temporary"));
            TempDir t;
            const std::string target = t / "app.deb";
            writeFile(target, "OLD");
            const pid_t killed = stoppedSave(target, unnamed, at);
            ASSERT_GT(killed, 0) << "the save ended without stopping";
            kill(killed);
            EXPECT_EQ(readFile(target), "OLD");
            // An unnamed file goes with its process; a name stays until someone removes it.
            const std::set<std::string> left = temporariesIn(t.path());
            EXPECT_EQ(left.size(), !unnamed || at == Stop::Named ? 1u : 0u);

            const pid_t live = stoppedSave(target, unnamed, unnamed ? Stop::Named : Stop::MidWrite);
            ASSERT_GT(live, 0);
            std::set<std::string> ofLive = temporariesIn(t.path());
            for (const std::string& l : left)
                ofLive.erase(l);
            ASSERT_EQ(ofLive.size(), 1u);

            EXPECT_EQ(save(target), "dir " + t.str());
            EXPECT_EQ(readFile(target), "NEW");
            EXPECT_EQ(temporariesIn(t.path()), ofLive);

            kill(live);
            EXPECT_EQ(save(target), "dir " + t.str());
            EXPECT_EQ(temporariesIn(t.path()), std::set<std::string> {});
            EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 1);
        }
}

namespace {

struct Abandoned {};

} // namespace

// The final flush runs on a thread of its own while commit pumps on the caller's; a pump that
// throws ends the save: commit waits for the flush without pumping, removes the new file and
// passes the exception on.
TEST(AtomicFile, CommitPumpsWhileTheFlushRunsAndAThrowingPumpAbandonsTheSave)
{
    const Bytes data = velmora::test::noise(5u << 20, 9);
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named temporary");
        const Temporaries kind(unnamed);
        TempDir t;
        const std::string target = t / "setup.exe";
        const std::thread::id caller = std::this_thread::get_id();

        // The flush holds until the caller has pumped three times meanwhile.
        std::atomic<int> pumps {0};
        std::atomic<bool> flushOnCaller {true}, pumpOffCaller {false};
        {
            const StepHook hook([&](SaveStep s) {
                if (s != SaveStep::Flushing)
                    return;
                flushOnCaller = std::this_thread::get_id() == caller;
                for (int i = 0; i < 1000 && pumps < 3 && !flushOnCaller; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
            AtomicFile f(target);
            f.write(data);
            f.commit([&] {
                pumpOffCaller = pumpOffCaller || std::this_thread::get_id() != caller;
                ++pumps;
            });
        }
        EXPECT_FALSE(flushOnCaller);
        EXPECT_FALSE(pumpOffCaller);
        EXPECT_GE(pumps, 3);
        EXPECT_TRUE(velmora::test::readFileBytes(target) == data);

        // The first pump throws; the flush goes on a while after that, and commit waits for it.
        std::atomic<bool> thrown {false}, flushReturned {false};
        int pumpsAfter = 0;
        {
            const StepHook hook([&](SaveStep s) {
                if (s != SaveStep::Flushing)
                    return;
                for (int i = 0; i < 1000 && !thrown; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                flushReturned = true;
            });
            AtomicFile f(target);
            f.write(velmora::test::noise(3u << 20, 4));
            EXPECT_THROW(f.commit([&] {
                if (thrown)
                    ++pumpsAfter;
                thrown = true;
                throw Abandoned {};
            }),
                         Abandoned);
            EXPECT_TRUE(flushReturned);
            EXPECT_EQ(pumpsAfter, 0);
            EXPECT_EQ(temporariesBelow(t.path()), std::vector<std::string> {});
        }
        EXPECT_TRUE(velmora::test::readFileBytes(target) == data);

        // Abandoned before commit while ranges are on their way to the disk.
        {
            AtomicFile f(target);
            for (int i = 0; i < 8; ++i)
                f.write(velmora::test::noise(1u << 20, static_cast<std::uint32_t>(i)));
        }
        EXPECT_TRUE(velmora::test::readFileBytes(target) == data);
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 1);
    }
}

// A FIFO, socket or device that takes the target's place while the file is written is not
// replaced either.
TEST(AtomicFile, NodeThatTakesTheTargetsPlaceMeanwhileIsKept)
{
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named temporary");
        const Temporaries kind(unnamed);
        TempDir t;
        const std::string target = t / "app.deb";
        AtomicFile f(target);
        f.write(std::string("NEW"));
        ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
        std::string error;
        try {
            f.commit();
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Unable to create file \"" + target + "\": Not a regular file");
        EXPECT_TRUE(fs::is_fifo(target));
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 1);
    }
}
