#include "platform/Streams.h"

#include "platform/Errors.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora {

namespace {
constexpr std::string_view kTempMark = ".velmora-tmp-";
constexpr std::size_t kTempSuffix = 6; // mkostemp's XXXXXX
} // namespace

bool isOutputTemporaryName(std::string_view name)
{
    if (name.size() < 1 + kTempMark.size() + kTempSuffix || name.front() != '.')
        return false;
    const std::string_view tail = name.substr(name.size() - kTempSuffix);
    for (char c : tail)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return name.substr(name.size() - kTempSuffix - kTempMark.size(), kTempMark.size()) == kTempMark;
}

FileReader::FileReader(const std::string& path) : path_(path)
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    init();
}

FileReader::FileReader(int dirFd, const std::string& name, const std::string& path) : path_(path)
{
    fd_ = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    init();
}

void FileReader::init()
{
    const std::string& path = path_;
    if (fd_ < 0)
        throwOpenError(path, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int e = errno;
        ::close(fd_);
        throwOpenError(path, e);
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd_);
        throwOpenError(path, ENXIO);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd_);
        throwOpenError(path, EISDIR);
    }
    // Regular files never block; clear the flag so reads behave normally.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    size_ = static_cast<std::uint64_t>(st.st_size);
    mtime_ = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    mode_ = st.st_mode;
}

FileReader::~FileReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::size_t FileReader::read(void* buf, std::size_t n)
{
    for (;;) {
        const ssize_t r = ::read(fd_, buf, n);
        if (r >= 0)
            return static_cast<std::size_t>(r);
        if (errno != EINTR)
            throwReadError(path_, errno);
    }
}

Bytes readWholeFile(const std::string& path)
{
    FileReader in(path);
    Bytes out;
    out.reserve(static_cast<std::size_t>(in.size()));
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const std::size_t n = in.read(buf.data(), buf.size());
        if (n == 0)
            break;
        append(out, buf.data(), n);
    }
    return out;
}

namespace {

constexpr std::uint64_t kFlushRange = 2u << 20;
// How long commit waits for the flush between two pumps, and how many directory entries its
// sweep for abandoned temporaries reads between two pumps.
constexpr auto kPumpWait = std::chrono::milliseconds(15);
constexpr unsigned kSweepBatch = 2048;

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

// The six letters or digits that end a temporary's name.
std::string randomSuffix()
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<std::uint64_t> counter {0};
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15u +
               counter.fetch_add(1) + static_cast<std::uint64_t>(::getpid());
    std::string out(kTempSuffix, 'x');
    for (char& c : out) {
        c = kAlphabet[bits % (sizeof kAlphabet - 1)];
        bits /= sizeof kAlphabet - 1;
    }
    return out;
}

void closeDirectory(DIR* d)
{
    ::closedir(d);
}

} // namespace

// Hands the written ranges of one descriptor to the disk and runs the final fsync on a thread of
// its own, which touches nothing but that descriptor and the offsets it is given. Each completed
// range is started and the one before it waited for, so dirty pages never pile up and the final
// fsync finds little left. Errors of the ranges are left to the fsync, which reports them. Where
// no thread can be started, the same work runs on the caller's thread.
class AtomicFile::Flusher {
public:
    explicit Flusher(int fd) : fd_(fd) {}
    ~Flusher() { stop(); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Every range below upTo (a multiple of kFlushRange) has been written.
    void handOver(std::uint64_t upTo)
    {
        if (!start()) {
            flushRanges(upTo);
            return;
        }
        {
            const std::lock_guard lock(m_);
            handed_ = upTo;
        }
        wake_.notify_one();
    }

    // Starts the final fsync; done once waitFor or wait has seen it end.
    void finish()
    {
        if (!start()) {
            reach(SaveStep::Flushing);
            error_ = syncAll();
            finished_ = true;
            return;
        }
        {
            const std::lock_guard lock(m_);
            finishing_ = true;
        }
        wake_.notify_one();
    }

    bool waitFor(std::chrono::milliseconds d)
    {
        std::unique_lock lock(m_);
        return done_.wait_for(lock, d, [this] { return finished_; });
    }

    void wait()
    {
        std::unique_lock lock(m_);
        done_.wait(lock, [this] { return finished_; });
    }

    // The fsync's errno, or 0; valid once finished.
    int error() const { return error_; }

    // Abandons what is left and waits for the thread: the descriptor is the caller's again.
    void stop() noexcept
    {
        if (!thread_.joinable())
            return;
        {
            const std::lock_guard lock(m_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    bool start()
    {
        if (thread_.joinable())
            return true;
        if (noThread_)
            return false;
        try {
            thread_ = std::thread([this] { run(); });
            return true;
        } catch (const std::system_error&) {
            noThread_ = true;
            return false;
        }
    }

    void run()
    {
        for (;;) {
            std::uint64_t upTo = 0;
            {
                std::unique_lock lock(m_);
                wake_.wait(lock, [this] { return stopping_ || finishing_ || handed_ > started_; });
                if (stopping_)
                    return;
                if (finishing_)
                    break;
                upTo = handed_;
            }
            flushRanges(upTo);
        }
        reach(SaveStep::Flushing);
        const int e = syncAll();
        {
            const std::lock_guard lock(m_);
            error_ = e;
            finished_ = true;
        }
        done_.notify_all();
    }

    void flushRanges(std::uint64_t upTo)
    {
        while (started_ + kFlushRange <= upTo && !stopRequested()) {
            ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(kFlushRange), SYNC_FILE_RANGE_WRITE);
            if (started_ >= kFlushRange)
                ::sync_file_range(fd_, static_cast<off_t>(started_ - kFlushRange), static_cast<off_t>(kFlushRange),
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            started_ += kFlushRange;
        }
    }

    bool stopRequested()
    {
        const std::lock_guard lock(m_);
        return stopping_;
    }

    int syncAll() const { return ::fsync(fd_) != 0 && errno != EINVAL ? errno : 0; }

    const int fd_;
    std::uint64_t started_ = 0; // the ranges below this have been started; only the flushing thread uses it
    std::mutex m_;
    std::condition_variable wake_, done_;
    std::uint64_t handed_ = 0;
    bool finishing_ = false, stopping_ = false, finished_ = false;
    int error_ = 0;
    bool noThread_ = false;
    std::thread thread_;
};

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
    // Keep the temporary's name within NAME_MAX (255) even for the longest target names.
    prefix_ = "." + name_.substr(0, 235) + std::string(kTempMark);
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
        const std::string name = prefix_ + randomSuffix();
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
    // The name goes while the lock is held, so no other save's sweep races for it.
    if (!temp_.empty() && dirFd_ >= 0)
        ::unlinkat(dirFd_, lastName(temp_).c_str(), 0);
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
    if (written_ - handed_ >= kFlushRange) {
        handed_ = written_ - written_ % kFlushRange;
        if (!flusher_)
            flusher_ = std::make_unique<Flusher>(fd_);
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
    if (!flusher_)
        flusher_ = std::make_unique<Flusher>(fd_);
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
    if (::renameat(dirFd_, lastName(temp_).c_str(), dirFd_, name_.c_str()) != 0) {
        const int e = errno;
        if (replaced >= 0)
            ::close(replaced);
        discard();
        throwCreateError(target_, e);
    }
    committed_ = true;
    // The lock goes with the descriptor, now that the file has the target's name. Its data
    // reached the disk with the fsync, so closing has nothing left to report.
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
        const std::string n = prefix_ + randomSuffix();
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
        if (n.size() != prefix_.size() + kTempSuffix || !n.starts_with(prefix_) || !isOutputTemporaryName(n))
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
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0 && static_cast<std::uint64_t>(st.st_size) >= kFlushRange) {
        try {
            std::thread([fd] { ::close(fd); }).detach();
            return;
        } catch (const std::system_error&) {
        }
    }
    ::close(fd);
}

} // namespace velmora
