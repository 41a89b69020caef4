#include "platform/Memory.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace velmora {

void releaseInPieces(Bytes& b, const Pump& pump)
{
    constexpr std::uintptr_t kSlice = std::uintptr_t {64} << 20;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(b.data());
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
    Bytes().swap(b);
}

} // namespace velmora
