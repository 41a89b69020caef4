/*
 * Converts between the stub's UTF-8 Str texts and NUL-terminated UTF-16 on the heap. Each
 * direction first calls the conversion with no buffer to learn the size, then converts into a
 * buffer of that size.
 */
#include "stub/WinText.h"

#include <cstdlib>

namespace velmora::stub {

WStr::~WStr() { std::free(p_); }

bool WStr::assign(const char* s, std::size_t n, bool strict)
{
    std::free(p_);
    p_ = nullptr;
    // Larger counts are refused so that the length fits the int the conversion takes.
    if (n > 0x3fffffff)
        return false;
    const int len = static_cast<int>(n);
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int wlen = len ? MultiByteToWideChar(CP_UTF8, flags, s, len, nullptr, 0) : 0;
    // Zero UTF-16 units for non-empty input means the conversion failed, for example on malformed
    // bytes in strict mode; empty input still gives an empty text and true.
    if (len && !wlen)
        return false;
    p_ = static_cast<wchar_t*>(std::malloc((static_cast<std::size_t>(wlen) + 1) * sizeof(wchar_t)));
    if (!p_)
        outOfMemory();
    if (wlen)
        MultiByteToWideChar(CP_UTF8, flags, s, len, p_, wlen);
    p_[wlen] = L'\0';
    return true;
}

void WStr::adopt(wchar_t* p)
{
    std::free(p_);
    p_ = p;
}

Str toUtf8(const wchar_t* w, int n)
{
    if (n <= 0)
        return Str();
    const int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    char* buf = static_cast<char*>(std::malloc(static_cast<std::size_t>(len > 0 ? len : 1)));
    if (!buf)
        outOfMemory();
    WideCharToMultiByte(CP_UTF8, 0, w, n, buf, len, nullptr, nullptr);
    Str s(buf, static_cast<std::size_t>(len > 0 ? len : 0));
    std::free(buf);
    return s;
}

Str toUtf8(const wchar_t* w, std::size_t max)
{
    std::size_t n = 0;
    while (n < max && w[n])
        ++n;
    return toUtf8(w, static_cast<int>(n));
}

} // namespace velmora::stub
