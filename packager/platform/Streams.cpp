#include "platform/Streams.h"

#include "platform/Errors.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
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

} // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target))
{
    file_ = followLinks(target_, target_);
    struct stat old {};
    const bool replaces = ::stat(file_.c_str(), &old) == 0;
    if (replaces && S_ISREG(old.st_mode)) {
        // A file the user may not write stays as it is, although the directory would let us
        // replace it. The kernel's own rules decide (root may write a 0444 file); asking, not
        // opening, leaves watchers of the file no "written" event.
        if (::faccessat(AT_FDCWD, file_.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
            throwCreateError(target_, errno);
    } else if (replaces && S_ISDIR(old.st_mode)) {
        throwCreateError(target_, EISDIR);
    }
    std::string name = lastName(file_);
    // Keep the temporary's name within NAME_MAX (255) even for the longest target names.
    if (name.size() > 235)
        name.resize(235);
    std::string tmpl = lastDirectory(file_) + "." + name + std::string(kTempMark) + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd_ < 0)
        throwCreateError(target_, errno);
    temp_ = buf.data();
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    // mkostemp creates 0600; give the file the mode a plainly created file would get, or
    // the permissions of the file it replaces (as rewriting that file in place would keep).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (replaces && S_ISREG(old.st_mode)) {
        ::fchmod(fd_, old.st_mode & 0777);
        keepOwner_ = true;
        uid_ = old.st_uid;
        gid_ = old.st_gid;
    } else {
        ::fchmod(fd_, 0666 & ~mask);
    }
}

AtomicFile::~AtomicFile()
{
    if (!committed_)
        discard();
}

void AtomicFile::discard() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty())
        ::unlink(temp_.c_str());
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
        flushBehind();
    }
}

// Hands each completed range to the disk as the file grows, and waits for the one before it,
// so dirty pages never pile up and commit's fsync finds little left to write. Errors are left
// to that fsync, which reports them.
void AtomicFile::flushBehind() noexcept
{
    while (written_ - flushed_ >= kFlushRange) {
        ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(kFlushRange),
                          SYNC_FILE_RANGE_WRITE);
        if (flushed_ >= kFlushRange)
            ::sync_file_range(fd_, static_cast<off_t>(flushed_ - kFlushRange), static_cast<off_t>(kFlushRange),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        flushed_ += kFlushRange;
    }
}

void AtomicFile::commit()
{
    if (fd_ < 0)
        throwWriteError(target_, EBADF);
    // The owner and group of the file it replaces, where the process may give them (a user may
    // not give a file away, nor to a group they are not a member of): best effort, like the mode.
    if (keepOwner_) {
        [[maybe_unused]] const int u = ::fchown(fd_, uid_, static_cast<gid_t>(-1));
        [[maybe_unused]] const int g = ::fchown(fd_, static_cast<uid_t>(-1), gid_);
    }
    if (::fsync(fd_) != 0 && errno != EINVAL) {
        const int e = errno;
        discard();
        throwWriteError(target_, e);
    }
    if (::close(fd_) != 0) {
        const int e = errno;
        fd_ = -1;
        discard();
        throwWriteError(target_, e);
    }
    fd_ = -1;
    // Renaming over a large file frees its blocks in the call that drops its last reference,
    // which takes the better part of a second for a GiB. Hold a reference across the rename
    // and drop it on a thread of its own, so the caller does not wait for the file system.
    const int replaced = ::open(file_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (::rename(temp_.c_str(), file_.c_str()) != 0) {
        const int e = errno;
        if (replaced >= 0)
            ::close(replaced);
        discard();
        throwCreateError(target_, e);
    }
    committed_ = true;
    if (replaced >= 0)
        releaseReplaced(replaced);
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
