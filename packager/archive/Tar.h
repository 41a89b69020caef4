#pragma once
// ustar header writer. Owner root/0, magic "ustar\0", version " 0"; names over 100 bytes are
// carried whole by a GNU long-name entry ("././@LongLink", type 'L') written first.
#include "platform/Types.h"

#include <cstdint>
#include <string>

namespace velmora::archive {

constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kTarNameField = 100; // longer names get a long-name entry

// Current time, whole seconds since the Epoch (UTC).
std::int64_t nowSeconds();

// Appends the header of one entry (and its long-name entry when needed) to stream.
// time is in seconds since the Epoch; negative times are written as 0.
void WriteTarHeader(Bytes& stream, const std::string& name, std::int64_t size, std::int32_t mode,
                    bool isDirectory, std::int64_t time);

// Zero bytes up to the next multiple of 512 after n data bytes.
void WriteTarPadding(Bytes& stream, std::uint64_t n);

// n rounded up to a whole number of blocks: the data and zero fill of an n-byte entry.
constexpr std::uint64_t TarPadded(std::uint64_t n) { return (n + kTarBlock - 1) / kTarBlock * kTarBlock; }

// Bytes WriteTarHeader writes for the name, its long-name entry included.
constexpr std::uint64_t TarHeaderSize(std::size_t nameLength)
{
    return kTarBlock + (nameLength > kTarNameField ? kTarBlock + TarPadded(nameLength + 1) : 0);
}

} // namespace velmora::archive
