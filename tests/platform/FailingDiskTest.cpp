// A real disk whose writes fail for a while and then succeed again, as thin-provisioned, network
// and flaky USB storage do: ext2 on a loop device whose backing file lives on a small tmpfs that
// fills up and is freed again. The waits for the first ranges fail; the space comes back before
// the rest is written, so the final fsync succeeds. The save must fail all the same, and the old
// file survive a remount byte for byte.
//
// Everything runs in a child process with a mount namespace of its own: its mounts go when it
// ends, however it ends, and the loop device (auto-clearing) with them.
#include "../archive/ArchiveTestUtil.h"
#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/Flusher.h"
#include "platform/TemporaryNames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using velmora::test::noise;
using velmora::test::readFileBytes;
using velmora::test::shellQuote;
using velmora::test::TempDir;

namespace {

constexpr std::size_t MiB = 1u << 20;

// What the flusher's range waits returned: the calls are the system's, only watched.
struct Watch {
    std::mutex m;
    std::condition_variable changed;
    int failedWaits = 0;
    bool cleanWaitPastTheFailures = false; // a range wait at 6 MiB or beyond returned 0
} watch;

const velmora::DiskCalls kWatchedDisk {
    [](int fd, off_t offset, off_t length, unsigned flags) {
        const int r = velmora::systemDiskCalls().syncRange(fd, offset, length, flags);
        const int e = errno;
        if ((flags & SYNC_FILE_RANGE_WAIT_AFTER) && length != 0) {
            const std::lock_guard lock(watch.m);
            if (r != 0)
                ++watch.failedWaits;
            else if (offset >= static_cast<off_t>(6 * MiB))
                watch.cleanWaitPastTheFailures = true;
            watch.changed.notify_all();
        }
        errno = e;
        return r;
    },
    velmora::systemDiskCalls().sync,
    velmora::systemDiskCalls().closeCopy,
};

// A guard, not a measure: a minute is far more than any of these steps takes.
template <class Pred>
bool waitUntil(Pred pred)
{
    std::unique_lock lock(watch.m);
    return watch.changed.wait_for(lock, std::chrono::minutes(1), pred);
}

bool writeAll(int fd, const velmora::Bytes& b)
{
    return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
}

// Attaches file to a free loop device that detaches itself once nothing uses it; its path and an
// open descriptor, which keeps it attached across a remount.
std::string attachLoop(const std::string& file, int& loopFd)
{
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    std::string device;
    for (int attempt = 0; attempt < 10 && control >= 0 && backing >= 0 && device.empty(); ++attempt) {
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        const std::string path = "/dev/loop" + std::to_string(n);
        loopFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (loopFd < 0)
            break;
        loop_config config {};
        config.fd = static_cast<unsigned>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loopFd, LOOP_CONFIGURE, &config) == 0)
            device = path;
        else
            ::close(loopFd); // taken meanwhile by someone else: another one
    }
    if (control >= 0)
        ::close(control);
    if (backing >= 0)
        ::close(backing);
    return device;
}

// Runs in the child: sets the disk up, saves 16 MiB over an old file while the space runs out
// and comes back, and says what the save did and what a remount finds ("skip: " and why where
// this machine cannot show it, "setup: " and what failed).
std::string saveOnAFailingDisk(const TempDir& t)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return "skip: no mount namespace of its own here";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "setup: cannot make the mounts private";
    const std::string space = t / "space", mnt = t / "disk", backing = t / "space/disk.img";
    fs::create_directories(space);
    fs::create_directories(mnt);
    if (::mount("tmpfs", space.c_str(), "tmpfs", 0, "size=40m") != 0)
        return std::string("setup: tmpfs: ") + std::strerror(errno);
    {
        const int fd = ::open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, 32 * MiB) != 0)
            return "setup: backing file";
        ::close(fd);
    }
    if (std::system(("PATH=/usr/sbin:/sbin:$PATH mkfs.ext2 -q -F -E nodiscard -b 4096 -m 0 " + shellQuote(backing) +
                     " >/dev/null 2>&1")
                        .c_str()) != 0)
        return "setup: mkfs.ext2 failed";
    int loopFd = -1;
    const std::string device = attachLoop(backing, loopFd);
    if (device.empty())
        return "skip: no free loop device to attach";
    if (::mount(device.c_str(), mnt.c_str(), "ext2", 0, nullptr) != 0)
        return std::string("setup: mount: ") + std::strerror(errno);

    const std::string target = mnt + "/app.deb";
    const velmora::Bytes old = noise(64 * 1024, 1);
    {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || !writeAll(fd, old) || ::fsync(fd) != 0 || ::syncfs(fd) != 0)
            return "setup: the old file";
        ::close(fd);
    }
    // The space runs out.
    const std::string filler = space + "/filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const velmora::Bytes zeros(64 * 1024);
        while (fd >= 0 && ::write(fd, zeros.data(), zeros.size()) > 0) {
        }
        if (fd < 0 || errno != ENOSPC)
            return "setup: filling the space";
        ::close(fd);
    }

    velmora::setDiskCalls(&kWatchedDisk);
    const velmora::Bytes first = noise(8 * MiB, 2), second = noise(8 * MiB, 3);
    std::string said = "saved";
    try {
        velmora::AtomicFile f(target);
        f.write(first);
        if (!waitUntil([] { return watch.failedWaits > 0; }))
            return "skip: the full disk never failed a wait here: no fault to show";
        // The space comes back: what is written from here on reaches the disk. Once a wait past
        // the failed ranges returns 0, every error so far has been reported to this descriptor,
        // and the final fsync will return 0.
        ::unlink(filler.c_str());
        f.write(second);
        if (!waitUntil([] { return watch.cleanWaitPastTheFailures; }))
            return "setup: no wait succeeded after the space came back";
        f.commit([] {});
    } catch (const velmora::Error& e) {
        said = e.what();
    }
    velmora::setDiskCalls(nullptr);

    // What the disk holds, not what the page cache remembers. The new file may still be on its
    // way out: a large one is closed on a thread of its own.
    int busy = 0;
    while (::umount(mnt.c_str()) != 0 && errno == EBUSY && ++busy < 1000)
        ::usleep(10000);
    if (::mount(device.c_str(), mnt.c_str(), "ext2", 0, nullptr) != 0)
        return std::string("setup: remount: ") + std::strerror(errno);
    velmora::Bytes whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    const velmora::Bytes now = readFileBytes(target);
    const char* held = now == old ? "the old file" : now == whole ? "the new file" : "a damaged file";
    int temporaries = 0;
    for (const auto& e : fs::directory_iterator(mnt))
        temporaries += velmora::isOutputTemporaryName(e.path().filename().string());
    ::umount(mnt.c_str());
    ::close(loopFd);
    return "save: " + said + "\nafter a remount the target is " + held + "\ntemporaries left: " +
           std::to_string(temporaries) + "\nwaits that failed: " + std::to_string(watch.failedWaits);
}

} // namespace

TEST(FailingDisk, ErrorsThatStopBeforeTheFinalFsyncFailTheSave)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: it mounts a file system of its own on a loop device";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no loop devices here (/dev/loop-control)";
    if (std::system("PATH=/usr/sbin:/sbin:$PATH command -v mkfs.ext2 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mkfs.ext2 (e2fsprogs)";
    TempDir t("/tmp");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Gone with the test, whatever ends it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(1);
        const std::string r = saveOnAFailingDisk(t);
        ::_exit(::write(fds[1], r.data(), r.size()) == static_cast<ssize_t>(r.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string out;
    bool hung = false;
    for (;;) {
        pollfd p {fds[0], POLLIN, 0};
        if (::poll(&p, 1, 180 * 1000) == 0) { // a guard: the child takes seconds
            hung = true;
            ::kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(hung) << "the child hung and was killed";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    if (out.starts_with("skip: "))
        GTEST_SKIP() << out.substr(6);
    ASSERT_FALSE(out.starts_with("setup:")) << out;
    std::printf("%s\n", out.c_str());

    const std::string target = t / "disk/app.deb";
    const std::string said = out.substr(0, out.find('\n'));
    EXPECT_TRUE(said == "save: Unable to write to file \"" + target + "\": No space left on device" ||
                said == "save: Unable to write to file \"" + target + "\": Input/output error")
        << said;
    EXPECT_NE(out.find("after a remount the target is the old file\n"), std::string::npos) << out;
    EXPECT_NE(out.find("temporaries left: 0\n"), std::string::npos) << out;
}
