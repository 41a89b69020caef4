#pragma once
// Byte sinks and file streams. Every write either stores all of its bytes or throws
// an Error that names the file and the system's reason.
#include "platform/Types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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

// True for the name (no directory part) of a temporary that AtomicFile names beside its target:
// "." + target name + ".velmora-tmp-" + six letters or digits. A killed build can leave one behind
// and a concurrent build's is there while it lives; neither walk packs it.
bool isOutputTemporaryName(std::string_view name);

// Writes a file that takes the target's name only when complete: commit() gives it the name.
// Until then the target is untouched; destroying an uncommitted file leaves no trace.
// A target that is a symbolic link writes the file the links lead to (created when missing),
// with the new file beside that file. Only a regular file may be replaced: a directory, FIFO,
// socket or device there is refused ("Unable to create file") and never opened, as is an existing
// file the user may not write; a replaced file keeps its mode and, where the process may set
// them, its owner and group.
//
// The file is written unnamed (O_TMPFILE) where the file system allows, otherwise under a
// temporary name; either way it is locked (flock) until it has the target's name, so a killed
// build leaves at most a temporary that no one holds, and commit removes every such temporary
// of its target. Written ranges go to the disk on a worker thread as the file grows; commit's
// flush runs there too while the caller's pump keeps the window alive.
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
    // The temporary's path while it has a name (an unnamed file has none before commit).
    const std::string& tempPath() const { return temp_; }
    // Flushes to the disk, pumping until that is done, and gives the file the target's name.
    // Throws on failure (the new file is removed). A pump that throws abandons the save: the
    // flush is waited for without pumping, the new file removed, and the exception passed on.
    void commit(const Pump& pump = {});
    // Identity of the new file while it is open (to keep a build from packing its own output).
    std::uint64_t device() const { return dev_; }
    std::uint64_t inode() const { return ino_; }

private:
    class Flusher;
    void createUnnamed();
    void createNamed();
    void name();
    void sweepTemporaries(const Pump& pump);
    void discard() noexcept;
    static void releaseReplaced(int fd) noexcept;
    std::string target_;
    std::string file_;    // target_ with its links followed
    std::string dir_;     // file_'s directory, up to and including its last "/" ("" for the current one)
    std::string name_;    // file_'s last component
    std::string prefix_;  // what the names of this target's temporaries begin with
    std::string temp_;
    int dirFd_ = -1;
    int fd_ = -1;
    std::unique_ptr<Flusher> flusher_;
    std::uint64_t written_ = 0;
    std::uint64_t handed_ = 0; // ranges below this have been handed to the flusher
    bool keepOwner_ = false;
    unsigned uid_ = 0, gid_ = 0;
    std::uint64_t dev_ = 0;
    std::uint64_t ino_ = 0;
    bool committed_ = false;
};

// Seams for tests. The steps of a save, reported to the hook on the thread that reaches them:
// the new file exists and is locked; the final flush is about to start (on the flusher); the new
// file has its temporary name and is about to be renamed over the target.
enum class SaveStep { Created, Flushing, Named };
void setSaveStepHook(void (*hook)(SaveStep));
// false makes saves use named temporaries, as on a file system that refuses unnamed files.
void setUnnamedTemporaries(bool allowed);

} // namespace velmora
