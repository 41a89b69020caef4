#include "platform/AtomicFile.h"

#include "platform/Errors.h"
#include "platform/TemporaryNames.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora {

namespace {

// How long commit waits for the flush between two pumps, and how many directory entries its
// sweep for abandoned temporaries reads between two pumps.
constexpr auto kPumpWait = std::chrono::milliseconds(15);
constexpr unsigned kSweepBatch = 2048;
// A file that takes noticeable time to free once its last reference goes.
constexpr std::uint64_t kSlowToFree = std::uint64_t {2} << 20;

std::atomic<void (*)(SaveStep)> saveStepHook {nullptr};
std::atomic<bool> unnamedTemporaries {true};

void reach(SaveStep step)
{
    if (const auto hook = saveStepHook.load())
        hook(step);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string lastDirectory(const std::string& p) // up to and including the last "/"
{
    const auto at = p.rfind('/');
    return at == std::string::npos ? std::string() : p.substr(0, at + 1);
}

std::string lastName(const std::string& p)
{
    const auto at = p.rfind('/');
    return at == std::string::npos ? p : p.substr(at + 1);
}

// The file that saving to p writes: p itself, or the file its chain of links ends at (each
// relative target taken against its link's directory), which may not exist yet.
std::string followLinks(const std::string& p, const std::string& shownAs)
{
    std::string at = p;
    for (int level = 0;; ++level) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return at;
            throwCreateError(shownAs, errno);
        }
        if (!S_ISLNK(st.st_mode))
            return at;
        if (level == 40) // the kernel's own limit on a chain of links
            throwCreateError(shownAs, ELOOP);
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = 0;
        while ((n = ::readlink(at.c_str(), buf.data(), buf.size())) >= static_cast<ssize_t>(buf.size()))
            buf.resize(buf.size() * 2);
        if (n < 0)
            throwCreateError(shownAs, errno);
        const std::string next(buf.data(), static_cast<std::size_t>(n));
        at = next.starts_with('/') ? next : lastDirectory(at) + next;
    }
}

void closeDirectory(DIR* d)
{
    ::closedir(d);
}

} // namespace

void setSaveStepHook(void (*hook)(SaveStep))
{
    saveStepHook = hook;
}

void setUnnamedTemporaries(bool allowed)
{
    unnamedTemporaries = allowed;
}

AtomicFile::AtomicFile(std::string target) : target_(std::move(target))
{
    file_ = followLinks(target_, target_);
    dir_ = lastDirectory(file_);
    name_ = lastName(file_);
    struct stat old {};
    const bool replaces = ::stat(file_.c_str(), &old) == 0;
    if (replaces && S_ISDIR(old.st_mode))
        throwCreateError(target_, EISDIR);
    // Replacing a FIFO, socket or device (as root, /dev/null behind a link) would break whatever
    // uses it; opening one could block or reach a device, so it is judged by its status alone.
    if (replaces && !S_ISREG(old.st_mode))
        throwCreateError(target_, kNotRegularFile);
    // A file the user may not write stays as it is, although the directory would let us
    // replace it. The kernel's own rules decide (root may write a 0444 file); asking, not
    // opening, leaves watchers of the file no "written" event.
    if (replaces && ::faccessat(AT_FDCWD, file_.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
        throwCreateError(target_, errno);
    prefix_ = temporaryPrefix(name_);
    dirFd_ = ::open(dir_.empty() ? "." : dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0)
        throwCreateError(target_, errno);
    try {
        if (unnamedTemporaries)
            createUnnamed();
        if (fd_ < 0)
            createNamed();
    } catch (...) {
        discard();
        throw;
    }
    // Give the file the mode a plainly created file would get, or the permissions of the file
    // it replaces (as rewriting that file in place would keep).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (replaces) {
        ::fchmod(fd_, old.st_mode & 0777);
        keepOwner_ = true;
        uid_ = old.st_uid;
        gid_ = old.st_gid;
    } else {
        ::fchmod(fd_, 0666 & ~mask);
    }
    flusher_.emplace(fd_, [] { reach(SaveStep::Flushing); });
    reach(SaveStep::Created);
}

// An unnamed file in the target's directory: a killed build leaves nothing of it. Named at
// commit through /proc, since linking the descriptor itself needs CAP_DAC_READ_SEARCH. Leaves
// fd_ unset where the file system or a missing /proc rules it out.
void AtomicFile::createUnnamed()
{
    const int fd = ::openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return;
        throwCreateError(target_, errno);
    }
    struct stat st {}, viaProc {};
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::fstat(fd, &st) != 0 || ::stat(proc.c_str(), &viaProc) != 0 || !sameFile(st, viaProc)) {
        ::close(fd);
        return;
    }
    // Locked before it has a name, so no sweep can take it for abandoned once it has one.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

// A named temporary, locked for as long as it lives.
void AtomicFile::createNamed()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = newTemporaryName(prefix_);
        const int fd = ::openat(dirFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throwCreateError(target_, errno);
        }
        // Another save's sweep may have taken the file for abandoned before the lock was ours and
        // removed it: then the name no longer leads here, and another file is made. Where the file
        // system has no locks, no sweep can take it either.
        int locked = 0;
        while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat mine {}, named {};
        if (::fstat(fd, &mine) == 0 &&
            (locked != 0 || (::fstatat(dirFd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(mine, named)))) {
            fd_ = fd;
            temp_ = dir_ + name;
            dev_ = mine.st_dev;
            ino_ = mine.st_ino;
            return;
        }
        ::close(fd);
    }
    throwCreateError(target_, EEXIST);
}

AtomicFile::~AtomicFile()
{
    if (!committed_)
        discard();
}

void AtomicFile::discard() noexcept
{
    flusher_.reset(); // waits for its thread: the descriptor is closed only after
    // The name goes while the lock is held, so no other save's sweep races for it. It is taken
    // from temp_ in place: a build unwinding because memory ran out gets here too.
    if (!temp_.empty() && dirFd_ >= 0)
        ::unlinkat(dirFd_, temp_.c_str() + dir_.size(), 0);
    temp_.clear();
    if (fd_ >= 0) {
        releaseReplaced(fd_);
        fd_ = -1;
    }
    if (dirFd_ >= 0) {
        ::close(dirFd_);
        dirFd_ = -1;
    }
}

void AtomicFile::write(const void* data, std::size_t n)
{
    if (fd_ < 0)
        throwWriteError(target_, EBADF);
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            throwWriteError(target_, errno);
        }
        if (w == 0)
            throwWriteError(target_, ENOSPC);
        p += w;
        n -= static_cast<std::size_t>(w);
        written_ += static_cast<std::uint64_t>(w);
    }
    if (written_ - handed_ >= Flusher::kRange) {
        handed_ = written_ - written_ % Flusher::kRange;
        flusher_->handOver(handed_);
    }
}

void AtomicFile::commit(const Pump& pump)
{
    if (fd_ < 0)
        throwWriteError(target_, EBADF);
    // The owner and group of the file it replaces, where the process may give them (a user may
    // not give a file away, nor to a group they are not a member of): best effort, like the mode.
    if (keepOwner_) {
        [[maybe_unused]] const int u = ::fchown(fd_, uid_, static_cast<gid_t>(-1));
        [[maybe_unused]] const int g = ::fchown(fd_, static_cast<uid_t>(-1), gid_);
    }
    flusher_->finish();
    try {
        sweepTemporaries(pump);
        if (pump) {
            while (!flusher_->waitFor(kPumpWait))
                pump();
        } else {
            flusher_->wait();
        }
    } catch (...) {
        discard();
        throw;
    }
    if (const int e = flusher_->error(); e != 0) {
        discard();
        throwWriteError(target_, e);
    }
    flusher_.reset();
    name();
    reach(SaveStep::Named);
    // Renaming over a large file frees its blocks in the call that drops its last reference,
    // which takes the better part of a second for a GiB. Hold a reference across the rename
    // and drop it on a thread of its own, so the caller does not wait for the file system.
    // It also shows what the rename would replace, should a FIFO, socket or device have taken
    // the target's place meanwhile.
    const int replaced = ::openat(dirFd_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (replaced >= 0 && ::fstat(replaced, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(replaced);
        discard();
        if (S_ISDIR(st.st_mode))
            throwCreateError(target_, EISDIR);
        throwCreateError(target_, kNotRegularFile);
    }
    if (::renameat(dirFd_, temp_.c_str() + dir_.size(), dirFd_, name_.c_str()) != 0) {
        const int e = errno;
        if (replaced >= 0)
            ::close(replaced);
        discard();
        throwCreateError(target_, e);
    }
    committed_ = true;
    // The lock goes with the descriptor, now that the file has the target's name. The final flush
    // has heard what closing the file reports, from a copy of the descriptor: nothing is left.
    ::close(fd_);
    fd_ = -1;
    ::close(dirFd_);
    dirFd_ = -1;
    temp_.clear();
    if (replaced >= 0)
        releaseReplaced(replaced);
}

// Gives an unnamed file its temporary name beside the target: linkat cannot replace a name,
// so the file is linked under a fresh one and renamed over the target from there.
void AtomicFile::name()
{
    if (!temp_.empty())
        return;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    int e = EEXIST;
    for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
        const std::string n = newTemporaryName(prefix_);
        if (::linkat(AT_FDCWD, proc.c_str(), dirFd_, n.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = dir_ + n;
            return;
        }
        e = errno;
    }
    discard();
    throwCreateError(target_, e);
}

// Removes the temporaries of this target that no writer holds: those of killed builds. A live
// writer holds its own locked, this one's included.
void AtomicFile::sweepTemporaries(const Pump& pump)
{
    const int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    const std::unique_ptr<DIR, decltype(&closeDirectory)> dir(::fdopendir(fd), closeDirectory);
    if (!dir) {
        ::close(fd);
        return;
    }
    unsigned seen = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        if (++seen % kSweepBatch == 0)
            velmora::pump(pump);
        const std::string_view n = e->d_name;
        if (!isTemporaryOf(prefix_, n))
            continue;
        struct stat st {};
        if (::fstatat(dirFd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const int t = ::openat(dirFd_, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (t < 0)
            continue;
        // With the lock ours, the name is checked again: it may lead to another file by now.
        struct stat held {}, now {};
        if (::fstat(t, &held) == 0 && S_ISREG(held.st_mode) && ::flock(t, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd_, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, now))
            ::unlinkat(dirFd_, e->d_name, 0);
        releaseReplaced(t);
    }
}

void AtomicFile::releaseReplaced(int fd) noexcept
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0 && static_cast<std::uint64_t>(st.st_size) >= kSlowToFree) {
        try {
            std::thread([fd] { ::close(fd); }).detach();
            return;
        } catch (...) { // no thread to spare, or no memory for one: the caller waits instead
        }
    }
    ::close(fd);
}

} // namespace velmora
