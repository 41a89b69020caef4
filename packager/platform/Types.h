#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

// A memory stream: archives are built by appending to one of these.
using Bytes = std::vector<std::uint8_t>;

// Stands for "let the window process pending events"; may be empty.
using Pump = std::function<void()>;

// Receives one log line (UTF-8).
using LogFn = std::function<void(const std::string&)>;

inline void pump(const Pump& p)
{
    if (p)
        p();
}

inline void append(Bytes& out, const void* data, std::size_t n)
{
    const auto* b = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), b, b + n);
}

inline void append(Bytes& out, const std::string& s) { append(out, s.data(), s.size()); }

} // namespace velmora
