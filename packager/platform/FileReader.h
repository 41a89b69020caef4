#pragma once
// Files opened for reading.
#include "platform/Types.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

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

} // namespace velmora
