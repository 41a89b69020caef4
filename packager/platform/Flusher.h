#pragma once
// Hands a file's data to the disk while the file is written and flushes it at the end, on a
// thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace velmora {

// Hands the written ranges of one descriptor to the disk and runs the final flush on a thread of
// its own, which touches nothing but that descriptor and the offsets it is given. Each completed
// range is started and the one before it waited for, so dirty pages never pile up and the final
// fsync finds little left. Errors of the ranges are left to the fsync, which reports them. Where
// no thread can be started, the same work runs on the caller's thread.
class Flusher {
public:
    static constexpr std::uint64_t kRange = std::uint64_t {2} << 20;

    // beforeSync, when given, runs on the flushing thread just before the final fsync.
    explicit Flusher(int fd, void (*beforeSync)() = nullptr);
    ~Flusher() { stop(); }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Every range below upTo (a multiple of kRange) has been written.
    void handOver(std::uint64_t upTo);
    // Starts the final fsync; done once waitFor or wait has seen it end.
    void finish();
    bool waitFor(std::chrono::milliseconds d);
    void wait();
    // The fsync's errno, or 0; valid once finished.
    int error() const { return error_; }
    // Abandons what is left and waits for the thread: the descriptor is the caller's again.
    void stop() noexcept;

private:
    bool start();
    void run();
    void flushRanges(std::uint64_t upTo);
    int syncAll() const;
    bool stopRequested();

    const int fd_;
    void (*const beforeSync_)();
    std::uint64_t started_ = 0; // the ranges below this have been started; only the flushing thread uses it
    int error_ = 0;
    std::mutex m_;
    std::condition_variable wake_, done_;
    std::uint64_t handed_ = 0;
    bool finishing_ = false, stopping_ = false, finished_ = false;
    bool noThread_ = false;
    std::thread thread_;
};

} // namespace velmora
