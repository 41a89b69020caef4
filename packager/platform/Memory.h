#pragma once
// Large buffers of a build.
#include "platform/Types.h"

namespace velmora {

// Frees b. Handing a large buffer's pages back to the system takes about 0.1 s per GiB in one
// go, so they are dropped in slices of 64 MiB with the pump between, and the final free finds
// them gone.
void releaseInPieces(Bytes& b, const Pump& pump);

} // namespace velmora
