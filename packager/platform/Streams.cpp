#include "platform/Streams.h"

#include "platform/Errors.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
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

AtomicFile::AtomicFile(std::string target) : target_(std::move(target))
{
    const std::string dir = path::directory(target_);
    std::string name = path::fileName(target_);
    // Keep the temporary's name within NAME_MAX (255) even for the longest target names.
    if (name.size() > 235)
        name.resize(235);
    std::string tmpl = dir + "." + name + std::string(kTempMark) + "XXXXXX";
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
    struct stat old {};
    if (::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd_, old.st_mode & 0777);
    else
        ::fchmod(fd_, 0666 & ~mask);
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
    }
}

void AtomicFile::commit()
{
    if (fd_ < 0)
        throwWriteError(target_, EBADF);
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
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int e = errno;
        discard();
        throwCreateError(target_, e);
    }
    committed_ = true;
}

} // namespace velmora
