/*
 * Implements the heap-backed byte string: p_ holds n_ bytes plus a terminating NUL inside cap_
 * bytes. reserve grows the buffer, and every append path ends in append(s, n), which copies the
 * bytes and rewrites the NUL.
 */
#include "stub/Str.h"

#include <cstdlib>
#include <cstring>

namespace velmora::stub {

Str::~Str() { std::free(p_); }

Str& Str::operator=(const Str& other)
{
    if (this != &other) {
        // Reuses this object's buffer rather than freeing it, since append only grows the buffer
        // when cap_ is too small.
        clear();
        append(other);
    }
    return *this;
}

Str& Str::operator=(Str&& other) noexcept
{
    if (this != &other) {
        std::free(p_);
        p_ = other.p_, n_ = other.n_, cap_ = other.cap_;
        other.p_ = nullptr, other.n_ = other.cap_ = 0;
    }
    return *this;
}

void Str::reserve(std::size_t n)
{
    if (n < cap_)
        return;
    // Doubles from 32 until cap exceeds n, leaving room for the NUL; e.g. n=40 gives 32→64.
    std::size_t cap = cap_ ? cap_ : 32;
    while (cap <= n) {
        if (cap > SIZE_MAX / 2)
            outOfMemory();
        cap *= 2;
    }
    char* p = static_cast<char*>(std::realloc(p_, cap));
    if (!p)
        outOfMemory();
    p_ = p;
    cap_ = cap;
}

Str& Str::append(const char* s, std::size_t n)
{
    // Rejects lengths where n_ + n + 1, the bytes plus NUL, would overflow size_t.
    if (n > SIZE_MAX - n_ - 1)
        outOfMemory();
    // The source may lie in this buffer, which realloc can move, so its offset is kept and rebased
    // after reserve.
    const bool inside = p_ && s >= p_ && s < p_ + n_;
    const std::size_t at = inside ? static_cast<std::size_t>(s - p_) : 0;
    reserve(n_ + n);
    if (inside)
        s = p_ + at;
    if (n)
        std::memmove(p_ + n_, s, n);
    n_ += n;
    p_[n_] = '\0';
    return *this;
}

Str& Str::append(const char* s) { return append(s, std::strlen(s)); }

Str& Str::appendInt(std::int64_t v)
{
    // 24 bytes hold the 20 digits of the largest magnitude plus a sign.
    char buf[24];
    char* p = buf + sizeof buf;
    // Negate in unsigned arithmetic so that INT64_MIN works too.
    std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--p = '-';
    return append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void Str::replace(char from, char to)
{
    for (std::size_t i = 0; i < n_; ++i)
        if (p_[i] == from)
            p_[i] = to;
}

bool Str::operator==(const char* s) const
{
    const std::size_t n = std::strlen(s);
    // strlen stops at the first NUL, so a string holding an embedded NUL never compares equal.
    return n == n_ && std::memcmp(data(), s, n) == 0;
}

} // namespace velmora::stub
