#pragma once
// Saving an output: a file that takes its target's name only when it is complete.
#include "platform/Flusher.h"
#include "platform/Sink.h"
#include "platform/Types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// Writes a file that takes the target's name only when complete: commit() gives it the name.
// Until then the target is untouched; destroying an uncommitted file leaves no trace.
// A target that is a symbolic link writes the file the links lead to (created when missing),
// with the new file beside that file. Only a regular file may be replaced: a directory, FIFO,
// socket or device there is refused ("Unable to create file") and never opened, as is an existing
// file the user may not write; a replaced file keeps its mode and, where the process may set
// them, its owner and group.
//
// The file is written unnamed (O_TMPFILE) where the file system allows, otherwise under a
// temporary name (TemporaryNames.h); either way it is locked (flock) until it has the target's
// name, so a killed build leaves at most a temporary that no one holds, and commit removes every
// such temporary of its target. Written ranges go to the disk on a worker thread as the file
// grows (Flusher); commit's flush runs there too while the caller's pump keeps the window alive.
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
    std::optional<Flusher> flusher_; // from the file's creation on: writing needs no allocation of its own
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
