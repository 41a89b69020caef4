#pragma once
// Hands a file's data to the disk while the file is written and flushes it at the end, on a
// thread of its own, keeping the first error the disk reports.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace velmora {

// The calls through which a Flusher reaches the disk; each returns 0, or -1 with errno set.
struct DiskCalls {
    int (*syncRange)(int fd, off_t offset, off_t length, unsigned flags); // sync_file_range
    int (*sync)(int fd);                                                  // fsync
    int (*closeCopy)(int fd); // closes a copy of fd: reports what closing the file would
};
const DiskCalls& systemDiskCalls();
// A seam for tests: the Flushers made from now on use these calls (nullptr: the system's).
void setDiskCalls(const DiskCalls* calls);

// Hands the written ranges of one descriptor to the disk and runs the final flush on a thread of
// its own, which touches nothing but that descriptor and the offsets it is given. Each completed
// range is started and the one before it waited for, so dirty pages never pile up and the final
// flush finds little left. Where no thread can be started, the same work runs on the caller's.
//
// Every call's error counts. On Linux the wait for a range's writeback reports a write error of
// the file once for each open file and then clears it there (errseq): the final fsync on the
// same descriptor returns 0 although those pages never reached the disk. A wait that fails is
// therefore as final as an fsync that fails, and the first error of any call is the one kept.
// The final flush waits for what no range's wait has covered yet, so each page's error is heard
// alike whether or not the flusher kept up; then it fsyncs, then closes a copy of the descriptor:
// a file system may write on close (network and FUSE ones do) and say there what failed, which
// the close after the rename, too late to keep the old file, would otherwise hear.
class Flusher {
public:
    static constexpr std::uint64_t kRange = std::uint64_t {2} << 20;

    // beforeSync, when given, runs on the flushing thread as the final flush starts.
    explicit Flusher(int fd, void (*beforeSync)() = nullptr);
    ~Flusher() { stop(); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Every range below upTo (a multiple of kRange) has been written.
    void handOver(std::uint64_t upTo);
    // Starts the final flush; done once waitFor or wait has seen it end.
    void finish();
    bool waitFor(std::chrono::milliseconds d);
    void wait();
    // The first error (an errno) that a call on the descriptor reported, or 0; valid once finished.
    int error() const { return error_; }
    // Abandons what is left and waits for the thread: the descriptor is the caller's again.
    void stop() noexcept;

private:
    bool start();
    void run();
    void flushRanges(std::uint64_t upTo);
    void flushRest();
    void syncRange(std::uint64_t offset, std::uint64_t length, unsigned flags);
    void keep(int error);
    bool stopRequested();

    const int fd_;
    const DiskCalls calls_;
    void (*const beforeSync_)();
    // Only the flushing thread uses these until the flush has finished.
    std::uint64_t started_ = 0; // the ranges below this have been started
    int error_ = 0;
    std::mutex m_;
    std::condition_variable wake_, done_;
    std::uint64_t handed_ = 0;
    bool finishing_ = false, stopping_ = false, finished_ = false;
    bool noThread_ = false;
    std::thread thread_;
};

} // namespace velmora
