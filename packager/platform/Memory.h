#pragma once
// Large buffers of a build.
#include "platform/Types.h"

#include <cstdint>

namespace velmora {

// b.reserve(n); a large reservation asks for huge pages where the system offers them on
// request, so filling it takes a page fault per 2 MiB instead of per 4 KiB.
void reserveLarge(Bytes& b, std::uint64_t n);

// Frees b. Handing a large buffer's pages back to the system takes about 0.1 s per GiB in one
// go, so they are dropped in slices of 64 MiB with the pump between, and the final free finds
// them gone.
void releaseInPieces(Bytes& b, const Pump& pump);

} // namespace velmora
