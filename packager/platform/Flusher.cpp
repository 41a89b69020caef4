#include "platform/Flusher.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace velmora {

Flusher::Flusher(int fd, void (*beforeSync)()) : fd_(fd), beforeSync_(beforeSync) {}

void Flusher::handOver(std::uint64_t upTo)
{
    if (!start()) {
        flushRanges(upTo);
        return;
    }
    {
        const std::lock_guard lock(m_);
        handed_ = upTo;
    }
    wake_.notify_one();
}

void Flusher::finish()
{
    if (!start()) {
        if (beforeSync_)
            beforeSync_();
        error_ = syncAll();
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
    } catch (const std::system_error&) {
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
            wake_.wait(lock, [this] { return stopping_ || finishing_ || handed_ > started_; });
            if (stopping_)
                return;
            if (finishing_)
                break;
            upTo = handed_;
        }
        flushRanges(upTo);
    }
    if (beforeSync_)
        beforeSync_();
    const int e = syncAll();
    {
        const std::lock_guard lock(m_);
        error_ = e;
        finished_ = true;
    }
    done_.notify_all();
}

void Flusher::flushRanges(std::uint64_t upTo)
{
    while (started_ + kRange <= upTo && !stopRequested()) {
        ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(kRange), SYNC_FILE_RANGE_WRITE);
        if (started_ >= kRange)
            ::sync_file_range(fd_, static_cast<off_t>(started_ - kRange), static_cast<off_t>(kRange),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        started_ += kRange;
    }
}

bool Flusher::stopRequested()
{
    const std::lock_guard lock(m_);
    return stopping_;
}

int Flusher::syncAll() const
{
    return ::fsync(fd_) != 0 && errno != EINVAL ? errno : 0;
}

} // namespace velmora
