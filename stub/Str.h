#pragma once
// A growable UTF-8 byte string for the stub, which does without the standard library's
// containers to stay small. Embedded NULs are kept; c_str() is always terminated.
#include <cstddef>
#include <cstdint>

namespace velmora::stub {

// Called when memory runs out; each program supplies its own (it does not return).
[[noreturn]] void outOfMemory();

class Str {
public:
    Str() = default;
    Str(const char* s) { append(s); }
    Str(const char* s, std::size_t n) { append(s, n); }
    Str(const Str& other) { append(other); }
    Str(Str&& other) noexcept : p_(other.p_), n_(other.n_), cap_(other.cap_) { other.p_ = nullptr, other.n_ = other.cap_ = 0; }
    ~Str();
    Str& operator=(const Str& other);
    Str& operator=(Str&& other) noexcept;

    const char* data() const { return p_ ? p_ : ""; }
    const char* c_str() const { return data(); }
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    char back() const { return n_ ? p_[n_ - 1] : '\0'; }
    char operator[](std::size_t i) const { return p_[i]; }
    char* begin() { return p_; }
    char* end() { return p_ + n_; }

    Str& append(const char* s, std::size_t n);
    Str& append(const char* s);
    Str& append(const Str& s) { return append(s.data(), s.size()); }
    Str& appendInt(std::int64_t v);
    Str& operator+=(const Str& s) { return append(s); }
    Str& operator+=(const char* s) { return append(s); }
    Str& operator+=(char c) { return append(&c, 1); }
    void clear() { n_ = 0; if (p_) p_[0] = '\0'; }
    void truncate(std::size_t n) { if (n < n_) n_ = n, p_[n] = '\0'; }
    void replace(char from, char to);
    bool operator==(const char* s) const;

private:
    void reserve(std::size_t n);
    char* p_ = nullptr;
    std::size_t n_ = 0;
    std::size_t cap_ = 0;
};

inline Str operator+(const Str& a, const Str& b) { return Str(a).append(b); }
inline Str operator+(const char* a, const Str& b) { return Str(a).append(b); }
inline Str operator+(const Str& a, const char* b) { return Str(a).append(b); }

} // namespace velmora::stub
