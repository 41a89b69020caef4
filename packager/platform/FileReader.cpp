/*
 * Opens a regular file by path or relative to a directory descriptor, and records its size,
 * modification seconds and mode from fstat at open. read retries interrupted calls, and
 * readWholeFile uses it to load a whole file.
 */
#include "platform/FileReader.h"

#include "platform/Errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora {

FileReader::FileReader(const std::string& path) : path_(path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the file's type is checked
    // in init.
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
    // Each failure closes the descriptor before it throws, because the destructor does not run
    // when a constructor throws.
    if (fd_ < 0)
        throwOpenError(path, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int e = errno;
        ::close(fd_);
        throwOpenError(path, e);
    }
    // ENXIO gives the reason text for FIFOs, sockets and devices, while directories get EISDIR
    // below.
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
    // The size is taken once at open and never measured again, so readers keep reading until read
    // returns 0.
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
        // A short read is returned as it is, and the caller loops for more.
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
    // Reserving the size from open means a file that has not grown fills without reallocating; a
    // larger file still appends correctly.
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

} // namespace velmora
