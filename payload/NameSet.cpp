#include "payload/NameSet.h"

#include <cstdlib>
#include <cstring>

namespace velmora::payload {

namespace {

// Code points first, first + step, ... (count of them) upper-case to themselves plus delta.
struct CaseRun {
    char32_t first;
    std::uint8_t count, step;
    std::int32_t delta;
};

constexpr CaseRun kUpperCase[] = {
#include "payload/WinCaseTable.inc"
};

// The code point at p, moving p behind it. Names are valid UTF-8; a byte that does not start a
// whole sequence stands for itself, so no read goes past end.
char32_t nextCodePoint(const char*& p, const char* end)
{
    const auto c = static_cast<unsigned char>(*p++);
    const int more = c < 0xC0 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    if (more > end - p)
        return c;
    char32_t cp = more == 0 ? c : c & (0x3Fu >> more);
    for (int k = 0; k < more; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(*p++) & 0x3Fu);
    return cp;
}


std::uint64_t hashOf(std::size_t parent, const char* s, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325u ^ (static_cast<std::uint64_t>(parent) * 0x9E3779B97F4A7C15u);
    for (const char* end = s + n; s < end;)
        h = (h ^ upperCase(nextCodePoint(s, end))) * 0x100000001b3u;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    return h ^ (h >> 33);
}

// Grows a malloc'ed array to hold at least `need` items; false when memory runs out.
template <class T>
bool reserve(T*& p, std::size_t& capacity, std::size_t need)
{
    if (need <= capacity)
        return true;
    std::size_t cap = capacity ? capacity : 64;
    while (cap < need) {
        if (cap > SIZE_MAX / 2 / sizeof(T))
            return false;
        cap *= 2;
    }
    T* grown = static_cast<T*>(std::realloc(p, cap * sizeof(T)));
    if (!grown)
        return false;
    p = grown;
    capacity = cap;
    return true;
}

} // namespace

char32_t upperCase(char32_t c)
{
    if (c < 0x80)
        return c >= 'a' && c <= 'z' ? c - 0x20 : c;
    std::size_t lo = 0, hi = sizeof kUpperCase / sizeof kUpperCase[0];
    while (lo < hi) { // the first run that starts above c
        const std::size_t mid = lo + (hi - lo) / 2;
        if (kUpperCase[mid].first <= c)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return c;
    const CaseRun& run = kUpperCase[lo - 1];
    const char32_t offset = c - run.first;
    if (offset % run.step != 0 || offset / run.step >= run.count)
        return c;
    return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

bool sameWindowsName(const char* a, std::size_t an, const char* b, std::size_t bn)
{
    const char* aEnd = a + an;
    const char* bEnd = b + bn;
    while (a < aEnd && b < bEnd)
        if (upperCase(nextCodePoint(a, aEnd)) != upperCase(nextCodePoint(b, bEnd)))
            return false;
    return a == aEnd && b == bEnd;
}

NameSet::~NameSet()
{
    std::free(entries_);
    std::free(slots_);
    std::free(text_);
}

std::size_t NameSet::find(std::size_t parent, std::uint64_t hash, const char* component, std::size_t length) const
{
    if (!slotCount_)
        return 0;
    for (std::size_t i = hash & (slotCount_ - 1);; i = (i + 1) & (slotCount_ - 1)) {
        const std::size_t at = slots_[i];
        if (!at)
            return 0;
        const Entry& e = entries_[at - 1];
        if (e.hash == hash && e.parent == parent && sameWindowsName(text_ + e.text, e.length, component, length))
            return at;
    }
}

// `count` slots, a power of two above the entries held.
bool NameSet::resize(std::size_t count)
{
    if (count > SIZE_MAX / sizeof(std::size_t))
        return false;
    auto* slots = static_cast<std::size_t*>(std::calloc(count, sizeof(std::size_t)));
    if (!slots)
        return false;
    for (std::size_t at = 1; at <= count_; ++at) {
        std::size_t i = entries_[at - 1].hash & (count - 1);
        while (slots[i])
            i = (i + 1) & (count - 1);
        slots[i] = at;
    }
    std::free(slots_);
    slots_ = slots;
    slotCount_ = count;
    return true;
}

bool NameSet::insert(const Entry& e, const char* component)
{
    // Twice as many slots when more than half would be taken.
    if ((count_ + 1) * 2 > slotCount_ && !resize(slotCount_ ? slotCount_ * 2 : 256))
        return false;
    if (!reserve(entries_, entryCapacity_, count_ + 1) || e.length > SIZE_MAX - textSize_ ||
        !reserve(text_, textCapacity_, textSize_ + e.length))
        return false;
    Entry& added = entries_[count_++] = e;
    added.text = textSize_;
    std::memcpy(text_ + textSize_, component, e.length);
    textSize_ += e.length;
    std::size_t i = e.hash & (slotCount_ - 1);
    while (slots_[i])
        i = (i + 1) & (slotCount_ - 1);
    slots_[i] = count_;
    return true;
}

bool NameSet::makeRoom(std::size_t names)
{
    if (names > SIZE_MAX / 4)
        return false;
    std::size_t count = slotCount_ ? slotCount_ : 256;
    while (count < 2 * names)
        count *= 2;
    return reserve(entries_, entryCapacity_, names) && (count == slotCount_ || resize(count));
}

bool NameSet::add(const char* name, std::size_t length, std::uint64_t item, Result& out)
{
    out = {};
    std::size_t parent = 0;
    for (std::size_t start = 0; start < length;) {
        std::size_t stop = start;
        while (stop < length && name[stop] != '/')
            ++stop;
        const bool folder = stop < length;
        const char* component = name + start;
        const std::size_t n = stop - start;
        const std::uint64_t hash = hashOf(parent, component, n);
        if (const std::size_t at = find(parent, hash, component, n)) {
            const Entry& e = entries_[at - 1];
            const bool same = e.length == n && std::memcmp(text_ + e.text, component, n) == 0;
            if (same && folder && e.folder) {
                parent = at;
                start = stop + 1;
                continue;
            }
            // Every folder above is shared with the same bytes, or it would have clashed.
            out.clash = !same ? Clash::LetterCase : folder == e.folder ? Clash::Twice : Clash::FileAndFolder;
            out.first = e.item;
            out.end = stop;
            out.other = text_ + e.text;
            out.otherLength = e.length;
            return true;
        }
        // A new entry: whatever follows is new below it, so nothing further can clash.
        if (!insert({hash, parent, 0, n, item, folder}, component))
            return false;
        parent = count_;
        start = stop + 1;
    }
    return true;
}

} // namespace velmora::payload
