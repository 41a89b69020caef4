#pragma once
// Texts between the stub's UTF-8 and the UTF-16 of the Windows functions.
#include "stub/Str.h"

#include <windows.h>

namespace velmora::stub {

// A NUL-terminated UTF-16 text on the heap.
class WStr {
public:
    WStr() = default;
    WStr(const WStr&) = delete;
    WStr& operator=(const WStr&) = delete;
    ~WStr();

    // strict: refuse malformed UTF-8 instead of replacing it.
    bool assign(const char* s, std::size_t n, bool strict);
    bool assign(const Str& s, bool strict) { return assign(s.data(), s.size(), strict); }
    // Takes a NUL-terminated malloc'ed text.
    void adopt(wchar_t* p);

    const wchar_t* get() const { return p_ ? p_ : L""; }
    wchar_t* data() { return p_; }

private:
    wchar_t* p_ = nullptr;
};

// For display: malformed bytes become replacement characters.
struct Display : WStr {
    explicit Display(const Str& s) { assign(s, false); }
};

Str toUtf8(const wchar_t* w, int n);
// A NUL-terminated buffer of at most max units, as UTF-8.
Str toUtf8(const wchar_t* w, std::size_t max);

} // namespace velmora::stub
