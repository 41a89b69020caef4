#pragma once
// Byte sinks and file streams. Every write either stores all of its bytes or throws
// an Error that names the file and the system's reason.
#include "platform/Types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const void* data, std::size_t n) = 0;
    void write(const Bytes& b) { write(b.data(), b.size()); }
    void write(const std::string& s) { write(s.data(), s.size()); }
};

// Appends to a byte vector (the memory stream).
class BytesSink final : public Sink {
public:
    explicit BytesSink(Bytes& out) : out_(out) {}
    using Sink::write;
    void write(const void* data, std::size_t n) override { append(out_, data, n); }

private:
    Bytes& out_;
};

// A file opened for reading. Refuses FIFOs, sockets and devices (opening one would block
// or read a device) with the open error.
class FileReader {
public:
    explicit FileReader(const std::string& path);
    // The entry `name` of the directory open as dirFd; path is how messages name it.
    FileReader(int dirFd, const std::string& name, const std::string& path);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    std::int64_t mtime() const { return mtime_; } // seconds since the Epoch
    unsigned mode() const { return mode_; }        // st_mode
    // Reads up to n bytes; 0 only at the end. Throws on a read error.
    std::size_t read(void* buf, std::size_t n);

private:
    void init();
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::int64_t mtime_ = 0;
    unsigned mode_ = 0;
};

// Reads a whole file into memory.
Bytes readWholeFile(const std::string& path);

// True for the name (no directory part) of a temporary that AtomicFile makes beside its target:
// "." + target name + ".velmora-tmp-" + six letters or digits. A killed or concurrent build can
// leave one behind; neither walk packs it.
bool isOutputTemporaryName(std::string_view name);

// Writes a file through a temporary file beside it, renamed over the target by commit().
// Until then the target is untouched; destroying an uncommitted file removes the temporary.
// A target that is a symbolic link writes the file the links lead to (created when missing),
// with the temporary beside that file. An existing file the user may not write is refused
// ("Unable to create file"); a replaced file keeps its mode and, where the process may set
// them, its owner and group. Written ranges go to the disk as the file grows, so commit's
// flush is short whatever the size.
class AtomicFile final : public Sink {
public:
    explicit AtomicFile(std::string target);
    ~AtomicFile() override;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    using Sink::write;
    void write(const void* data, std::size_t n) override;
    std::uint64_t written() const { return written_; }
    const std::string& target() const { return target_; }
    const std::string& tempPath() const { return temp_; }
    // Flushes, closes and renames over the target. Throws on failure (the temporary is removed).
    void commit();
    // Identity of the temporary file while it is open (to keep a build from packing its own output).
    std::uint64_t device() const { return dev_; }
    std::uint64_t inode() const { return ino_; }

private:
    void discard() noexcept;
    void flushBehind() noexcept;
    static void releaseReplaced(int fd) noexcept;
    std::string target_;
    std::string file_; // target_ with its links followed
    std::string temp_;
    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0; // ranges below this have been handed to the disk
    bool keepOwner_ = false;
    unsigned uid_ = 0, gid_ = 0;
    std::uint64_t dev_ = 0;
    std::uint64_t ino_ = 0;
    bool committed_ = false;
};

} // namespace velmora
