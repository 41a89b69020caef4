#pragma once
// One gzip member (RFC 1952) around raw deflate: header 1F 8B 08 00 00000000 00 FF.
#include "platform/Sink.h"
#include "platform/Types.h"

#include <cstdint>
#include <span>

namespace velmora::archive {

// Appends the member for the whole source to dest. False on a zlib failure or when writing
// to dest throws once compression has started; std::bad_alloc when memory runs out (zlib's or
// dest's), and BuildAbandoned from the pump, pass through.
// The pump is called once per 16 KiB of source and once per output pass of the final flush.
bool GZipStream(std::span<const std::uint8_t> source, Sink& dest, const Pump& pump);

// The most bytes GZipStream can append for a source of this size: reserving it keeps a memory
// destination from being regrown (and copied) while the member is written.
std::uint64_t GZipBound(std::uint64_t sourceSize);

} // namespace velmora::archive
