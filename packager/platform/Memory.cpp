/*
 * Sizes and frees large byte buffers. reserveLarge reserves, then advises huge pages over the 2
 * MiB-aligned interior of reservations of at least 32 MiB. releaseInPieces drops the pages in
 * slices with the pump between, then frees the buffer.
 */
#include "platform/Memory.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace velmora {

void reserveLarge(Bytes& b, std::uint64_t n)
{
    b.reserve(static_cast<std::size_t>(n));
    constexpr std::uintptr_t kHuge = std::uintptr_t {2} << 20;
    // 16 × 2 MiB = 32 MiB; smaller reservations get no hint.
    if (b.capacity() < 16 * kHuge)
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(b.data());
    // Rounds to the next boundary strictly above begin: 0x200000 gives 0x400000, so an aligned
    // first block is skipped too.
    const std::uintptr_t from = (begin + kHuge) & ~(kHuge - 1);
    const std::uintptr_t to = (begin + b.capacity()) & ~(kHuge - 1);
    if (from < to)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE); // a hint only
}

void releaseInPieces(Bytes& b, const Pump& pump)
{
    constexpr std::uintptr_t kSlice = std::uintptr_t {64} << 20;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(b.data());
    // Buffers under 64 MiB, or with no page size known, are freed in one go.
    if (b.capacity() >= kSlice && page > 0) {
        // Only pages wholly inside the buffer, never the one holding the allocator's own header.
        std::uintptr_t from = (begin + page) & ~(page - 1);
        const std::uintptr_t to = (begin + b.capacity()) & ~(page - 1);
        while (from < to) {
            const std::uintptr_t n = std::min(kSlice, to - from);
            ::madvise(reinterpret_cast<void*>(from), n, MADV_DONTNEED);
            from += n;
            velmora::pump(pump);
        }
    }
    // Swapping with an empty vector releases the storage itself.
    Bytes().swap(b);
}

} // namespace velmora
