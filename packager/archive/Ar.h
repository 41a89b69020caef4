#pragma once
// ar container: "!<arch>\n", then per member a 60-byte header, its bytes and a "\n" after odd sizes.
#include "platform/Sink.h"
#include "platform/Types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::archive {

struct ArMember {
    std::string name;
    const Bytes* data;
};

// Member bytes go to dest in pieces of at most 1 MiB with the pump called between pieces and
// after each member.
void WriteArArchive(Sink& dest, const std::vector<ArMember>& members, const Pump& pump);

// Octal digits without leading zeros; 0 gives "0".
std::string IntToOct(std::int64_t value);

} // namespace velmora::archive
