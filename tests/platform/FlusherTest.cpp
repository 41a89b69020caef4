// The flusher by itself, on a disk of the test's own that records every call and fails the ones
// it is told to: in what order the written ranges reach the disk, and which error is kept.
#include "platform/Flusher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;

namespace {

constexpr std::uint64_t MiB = 1u << 20;

enum class Kind { Start, Wait, Sync, Close };

struct Call {
    Kind kind;
    std::uint64_t offset = 0, length = 0; // of a range; length 0 runs to the end of the file
    bool operator==(const Call& o) const { return kind == o.kind && offset == o.offset && length == o.length; }
};

std::ostream& operator<<(std::ostream& os, const Call& c)
{
    static const char* const kNames[] = {"start", "wait", "sync", "close"};
    os << kNames[static_cast<int>(c.kind)];
    if (c.kind == Kind::Start || c.kind == Kind::Wait)
        os << " " << c.offset / MiB << "+" << (c.length ? std::to_string(c.length / MiB) : "rest");
    return os;
}

// The disk: every call is recorded with the thread that made it; the call at a given position
// fails with the errno given for it, and range calls fail with ENOSYS where the kernel has none.
struct Disk {
    std::mutex m;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::vector<std::thread::id> threads;
    std::map<std::size_t, int> failAt;
    bool noRangeCalls = false;
} disk;

int record(Call c)
{
    const std::lock_guard lock(disk.m);
    const std::size_t at = disk.calls.size();
    disk.calls.push_back(c);
    disk.threads.push_back(std::this_thread::get_id());
    disk.changed.notify_all();
    int e = 0;
    if (disk.noRangeCalls && (c.kind == Kind::Start || c.kind == Kind::Wait))
        e = ENOSYS;
    if (const auto f = disk.failAt.find(at); f != disk.failAt.end())
        e = f->second;
    errno = e;
    return e == 0 ? 0 : -1;
}

const DiskCalls kRecordingDisk {
    [](int, off_t offset, off_t length, unsigned flags) {
        return record({flags & SYNC_FILE_RANGE_WAIT_AFTER ? Kind::Wait : Kind::Start, static_cast<std::uint64_t>(offset),
                       static_cast<std::uint64_t>(length)});
    },
    [](int) { return record({Kind::Sync}); },
    [](int) { return record({Kind::Close}); },
};

// The Flushers made while it lives use the recording disk, fresh and failing as told.
class RecordingDisk {
public:
    explicit RecordingDisk(std::map<std::size_t, int> failAt = {}, bool noRangeCalls = false)
    {
        const std::lock_guard lock(disk.m);
        disk.calls.clear();
        disk.threads.clear();
        disk.failAt = std::move(failAt);
        disk.noRangeCalls = noRangeCalls;
        setDiskCalls(&kRecordingDisk);
    }
    ~RecordingDisk() { setDiskCalls(nullptr); }
    RecordingDisk(const RecordingDisk&) = delete;
    RecordingDisk& operator=(const RecordingDisk&) = delete;

    // Waits until the disk has seen `call` (a guard, not a measure: a minute is plenty).
    bool waitForCall(const Call& call)
    {
        std::unique_lock lock(disk.m);
        return disk.changed.wait_for(lock, std::chrono::minutes(1), [&] {
            for (const Call& c : disk.calls)
                if (c == call)
                    return true;
            return false;
        });
    }
    std::vector<Call> calls()
    {
        const std::lock_guard lock(disk.m);
        return disk.calls;
    }
    std::vector<std::thread::id> threads()
    {
        const std::lock_guard lock(disk.m);
        return disk.threads;
    }
};

Call rangeStart(std::uint64_t mib) { return {Kind::Start, mib * MiB, 2 * MiB}; }
Call rangeWait(std::uint64_t mib) { return {Kind::Wait, mib * MiB, 2 * MiB}; }
Call restWait(std::uint64_t mib) { return {Kind::Wait, mib * MiB, 0}; }

// 8 MiB written and handed over, the flusher given the time to catch up, then the final flush.
int flushEightMiB(RecordingDisk& d)
{
    Flusher f(-1);
    f.handOver(8 * MiB);
    EXPECT_TRUE(d.waitForCall(rangeWait(4)));
    f.finish();
    f.wait();
    return f.error();
}

} // namespace

// Each range is started and the one before it waited for as the file grows; the final flush waits
// for what no wait has covered, then syncs, then closes a copy of the descriptor. Nothing runs on
// the caller's thread. A flusher that has not caught up when the flush starts leaves no byte
// unwaited either.
TEST(Flusher, EveryWrittenByteIsWaitedForBeforeTheSyncOffTheCallersThread)
{
    {
        RecordingDisk d;
        EXPECT_EQ(flushEightMiB(d), 0);
        const std::vector<Call> expected {rangeStart(0), rangeStart(2), rangeWait(0), rangeStart(4), rangeWait(2),
                                          rangeStart(6), rangeWait(4),  restWait(6),  {Kind::Sync},  {Kind::Close}};
        EXPECT_EQ(d.calls(), expected);
        const auto threads = d.threads();
        for (const std::thread::id t : threads) {
            EXPECT_NE(t, std::this_thread::get_id());
            EXPECT_EQ(t, threads.front());
        }
    }
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("finished at once, run " + std::to_string(run));
        RecordingDisk d;
        Flusher f(-1);
        f.handOver(8 * MiB);
        f.finish();
        f.wait();
        // Whatever the flusher got to: the waits cover the file from 0 on, without a gap.
        std::uint64_t covered = 0;
        std::vector<Call> calls = d.calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[calls.size() - 2], Call {Kind::Sync});
        EXPECT_EQ(calls.back(), Call {Kind::Close});
        calls.resize(calls.size() - 2);
        for (const Call& c : calls) {
            if (c.kind != Kind::Wait)
                continue;
            EXPECT_EQ(c.offset, covered) << c;
            covered = c.length ? c.offset + c.length : UINT64_MAX;
        }
        EXPECT_EQ(covered, UINT64_MAX);
        EXPECT_EQ(calls.back(), restWait(calls.back().offset / MiB));
    }
}

// The first error of any call is the flush's error, though every call after it succeeds, as the
// fsync does on Linux once a wait has reported the error. A kernel without range calls, a file
// that cannot be synced and a call that a signal interrupts are no errors.
TEST(Flusher, TheFirstErrorOfAnyCallIsKept)
{
    // The calls of flushEightMiB, by position: 0 start 0, 1 start 2, 2 wait 0, 3 start 4,
    // 4 wait 2, 5 start 6, 6 wait 4, 7 wait for the rest, 8 sync, 9 close.
    const struct {
        const char* what;
        std::map<std::size_t, int> failAt;
        bool noRangeCalls;
        int error;
    } cases[] = {
        {"a wait for a range", {{2, EIO}}, false, EIO},
        {"a range's start", {{1, ENOSPC}}, false, ENOSPC},
        {"the wait for the rest", {{7, EIO}}, false, EIO},
        {"the sync", {{8, EIO}}, false, EIO},
        {"the close, where the file system writes", {{9, EDQUOT}}, false, EDQUOT},
        {"a wait, then the sync", {{4, ENOSPC}, {8, EIO}}, false, ENOSPC},
        {"no range calls, and a file that cannot be synced", {{8, EINVAL}}, true, 0},
        {"a wait interrupted by a signal", {{2, EINTR}}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDisk d(c.failAt, c.noRangeCalls);
        EXPECT_EQ(flushEightMiB(d), c.error);
        const std::vector<Call> calls = d.calls();
        EXPECT_EQ(calls.back(), Call {Kind::Close});
        if (c.failAt.begin()->second == EINTR) {
            EXPECT_EQ(calls[3], rangeWait(0)) << "made again";
        }
    }
}
