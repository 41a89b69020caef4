/*
 * Writes an ar archive into a Sink. Each member gets a 60-byte text header dated now, with owner
 * and group 0 and mode 420 (octal 644). Its bytes follow in pieces, then a newline when the size
 * is odd.
 */
#include "archive/Ar.h"

#include "archive/Tar.h"
#include "platform/Errors.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace velmora::archive {

namespace {

constexpr std::size_t kArHeaderLen = 60;
constexpr std::size_t kPiece = std::size_t {1} << 20;

void WriteArHeader(Sink& dest, const std::string& name, std::int64_t time, std::int32_t ownerId,
                   std::int32_t groupId, std::int32_t mode, std::int64_t size)
{
    const std::string modeText = IntToOct(mode);
    char text[kArHeaderLen + 1];
    // Field widths 16+12+6+6+8+10+2 add up to 60. snprintf returns the length it would need, so a
    // value too wide for its field gives a count above 60.
    const int n = std::snprintf(text, sizeof text, "%-16s%12" PRId64 "%6" PRId32 "%6" PRId32 "%8s%10" PRId64 "`\n",
                                name.c_str(), time, ownerId, groupId, modeText.c_str(), size);
    // Fields have no room to grow: a longer text would shift every later byte of the archive.
    if (n != static_cast<int>(kArHeaderLen))
        throw Error("Member \"" + name + "\" does not fit an ar header");
    dest.write(text, kArHeaderLen);
}

} // namespace

// Digits are added at the front, least significant first: 420 gives "4", then "24", then "644".
std::string IntToOct(std::int64_t value)
{
    if (value == 0)
        return "0";
    std::string text;
    while (value > 0) {
        text.insert(text.begin(), static_cast<char>('0' + value % 8));
        value /= 8;
    }
    return text;
}

void WriteArArchive(Sink& dest, const std::vector<ArMember>& members, const Pump& pump)
{
    dest.write("!<arch>\n", 8);
    for (const ArMember& m : members) {
        std::string name = m.name;
        // Names under 16 bytes end with "/". A 16-byte name fills the field with no end mark. A
        // longer one widens the field and is refused by the header check.
        if (name.size() < 16)
            name += '/';
        const auto size = static_cast<std::int64_t>(m.data->size());
        WriteArHeader(dest, name, nowSeconds(), 0, 0, 420, size);
        // In pieces, so a large member never holds the window for longer than one piece takes.
        for (std::size_t at = 0; at < m.data->size(); at += kPiece) {
            if (at > 0)
                velmora::pump(pump);
            dest.write(m.data->data() + at, std::min(kPiece, m.data->size() - at));
        }
        // The newline after an odd size keeps every header at an even offset.
        if (size % 2 != 0)
            dest.write("\n", 1);
        velmora::pump(pump);
    }
}

} // namespace velmora::archive
