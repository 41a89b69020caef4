/*
 * Drives a Flusher over one descriptor. handOver records how far writing has reached, and finish
 * asks for the final flush. Both signal a worker thread started on first use, or do the work on
 * the caller's thread when no thread can be started. The worker starts writeback of each completed
 * range and waits for the one before it. At finish it syncs the tail, fsyncs and closes a
 * duplicate, and keep holds only the first error.
 */
#include "platform/Flusher.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {

namespace {

int closeCopy(int fd)
{
    // Closing a duplicate reports what closing the file would, while fd itself stays open.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? -1 : ::close(copy);
}

constexpr DiskCalls kSystemCalls {
    [](int fd, off_t offset, off_t length, unsigned flags) { return ::sync_file_range(fd, offset, length, flags); },
    ::fsync,
    closeCopy,
};

// Read once in each Flusher's constructor, so a later setDiskCalls leaves Flushers already made
// unchanged.
std::atomic<const DiskCalls*> diskCalls {nullptr};

const DiskCalls& callsInUse()
{
    const DiskCalls* calls = diskCalls.load();
    return calls ? *calls : kSystemCalls;
}

// The call's errno, or 0; a call that a signal interrupted is made again.
template <class Call>
int errorOf(Call call)
{
    // Only EINTR repeats the call; any other failure returns its errno at once.
    for (;;) {
        if (call() == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

} // namespace

const DiskCalls& systemDiskCalls()
{
    return kSystemCalls;
}

void setDiskCalls(const DiskCalls* calls)
{
    diskCalls = calls;
}

Flusher::Flusher(int fd, void (*beforeSync)()) : fd_(fd), calls_(callsInUse()), beforeSync_(beforeSync) {}

void Flusher::handOver(std::uint64_t upTo)
{
    // Without a thread, the ranges are flushed before handOver returns.
    if (!start()) {
        flushRanges(upTo);
        return;
    }
    {
        const std::lock_guard lock(m_);
        // Only the latest upTo counts: several handOvers before the worker wakes collapse into one
        // flushRanges call.
        handed_ = upTo;
    }
    wake_.notify_one();
}

void Flusher::finish()
{
    if (!start()) {
        flushRest();
        // No thread was started on this path, so finished_ is set without the lock.
        finished_ = true;
        return;
    }
    {
        const std::lock_guard lock(m_);
        finishing_ = true;
    }
    wake_.notify_one();
}

bool Flusher::waitFor(std::chrono::milliseconds d)
{
    std::unique_lock lock(m_);
    return done_.wait_for(lock, d, [this] { return finished_; });
}

void Flusher::wait()
{
    std::unique_lock lock(m_);
    done_.wait(lock, [this] { return finished_; });
}

void Flusher::stop() noexcept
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

bool Flusher::start()
{
    if (thread_.joinable())
        return true;
    if (noThread_)
        return false;
    try {
        thread_ = std::thread([this] { run(); });
        return true;
    } catch (...) { // no thread to spare, or no memory for one
        noThread_ = true;
        return false;
    }
}

void Flusher::run()
{
    for (;;) {
        std::uint64_t upTo = 0;
        {
            std::unique_lock lock(m_);
            // Wakes for a stop, a finish, or a handed offset past started_; stopping_ is checked
            // before finishing_.
            wake_.wait(lock, [this] { return stopping_ || finishing_ || handed_ > started_; });
            if (stopping_)
                return;
            // Handed ranges not yet started are left here, because flushRest syncs to the end of
            // the file.
            if (finishing_)
                break;
            upTo = handed_;
        }
        flushRanges(upTo);
    }
    flushRest();
    {
        const std::lock_guard lock(m_);
        finished_ = true;
    }
    done_.notify_all();
}

void Flusher::flushRanges(std::uint64_t upTo)
{
    // Example: started_ 0 and upTo 6 MiB start 0–2, then start 2–4 and wait for 0–2, then start
    // 4–6 and wait for 2–4, leaving 4–6 started but unwaited.
    while (started_ + kRange <= upTo && !stopRequested()) {
        syncRange(started_, kRange, SYNC_FILE_RANGE_WRITE);
        // The first range has no predecessor to wait for.
        if (started_ >= kRange)
            syncRange(started_ - kRange, kRange,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        started_ += kRange;
    }
}

void Flusher::flushRest()
{
    if (beforeSync_)
        beforeSync_();
    // From the last range started (none waited for it) to the end of the file (length 0).
    syncRange(started_ >= kRange ? started_ - kRange : 0, 0,
              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    // EINVAL: a file that cannot be synchronised.
    if (const int e = errorOf([this] { return calls_.sync(fd_); }); e != EINVAL)
        keep(e);
    // Runs even after fsync failed; keep records its error only if none came first.
    keep(errorOf([this] { return calls_.closeCopy(fd_); }));
}

void Flusher::syncRange(std::uint64_t offset, std::uint64_t length, unsigned flags)
{
    const int e = errorOf(
        [&] { return calls_.syncRange(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), flags); });
    // A kernel without the call, or a file it does not apply to: the fsync covers the range.
    if (e != ENOSYS && e != EINVAL && e != ESPIPE)
        keep(e);
}

void Flusher::keep(int error)
{
    // The first nonzero error wins, and a 0 leaves error_ unchanged.
    if (error_ == 0)
        error_ = error;
}

bool Flusher::stopRequested()
{
    // Checked between ranges, so stop need not wait for every handed range.
    const std::lock_guard lock(m_);
    return stopping_;
}

} // namespace velmora
