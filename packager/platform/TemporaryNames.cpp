/*
 * Builds and recognises the names of an output's temporaries: a dot, the target name cut to 235
 * characters, the mark and six letters or digits. temporaryPrefix gives the part shared by one
 * target's temporaries, newTemporaryName appends six characters drawn from random bits, and the
 * two checks test a name against that same shape.
 */
#include "platform/TemporaryNames.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sys/random.h>
#include <unistd.h>

namespace velmora {

namespace {
constexpr std::string_view kTempMark = ".velmora-tmp-";
constexpr std::size_t kTempSuffix = 6; // mkostemp's XXXXXX
// 255 - 1 for the dot - 13 for the mark - 6 for the suffix = 235, so a whole name fits in 255.
constexpr std::size_t kMaxTargetPart = 255 - 1 - kTempMark.size() - kTempSuffix;
static_assert(kMaxTargetPart == 235);
} // namespace

bool isOutputTemporaryName(std::string_view name)
{
    // The shortest possible name is 1 + 13 + 6 = 20 characters, with an empty target part.
    if (name.size() < 1 + kTempMark.size() + kTempSuffix || name.front() != '.')
        return false;
    const std::string_view tail = name.substr(name.size() - kTempSuffix);
    for (char c : tail)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return name.substr(name.size() - kTempSuffix - kTempMark.size(), kTempMark.size()) == kTempMark;
}

std::string temporaryPrefix(std::string_view targetName)
{
    std::string prefix = ".";
    prefix += targetName.substr(0, kMaxTargetPart);
    prefix += kTempMark;
    return prefix;
}

std::string newTemporaryName(std::string_view prefix)
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::atomic<std::uint64_t> counter {0};
    std::uint64_t bits = 0;
    // When getrandom fails or returns short, a clock, counter and process id mix is used; the
    // counter makes calls in one tick differ.
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15u +
               counter.fetch_add(1) + static_cast<std::uint64_t>(::getpid());
    std::string name(prefix);
    for (std::size_t i = 0; i < kTempSuffix; ++i) {
        // Six base-62 digits of bits, lowest first.
        name += kAlphabet[bits % (sizeof kAlphabet - 1)];
        bits /= sizeof kAlphabet - 1;
    }
    return name;
}

bool isTemporaryOf(std::string_view prefix, std::string_view name)
{
    // The exact length rejects a name with more than six characters after the prefix.
    return name.size() == prefix.size() + kTempSuffix && name.starts_with(prefix) && isOutputTemporaryName(name);
}

} // namespace velmora
