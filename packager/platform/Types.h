#pragma once
#include <chrono>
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

// Thrown by a pump to stop the build that called it (its window was closed). It is no failure:
// nothing reports it or turns it into another error; it only unwinds, and whatever the build
// was writing is discarded on the way.
struct BuildAbandoned {};

// For passes over long lists whose items take microseconds each: the pump is called only once
// the interval has passed since its last call, so a million items cost a few hundred pumps, and
// the window still waits no longer than the interval and one item.
class PacedPump {
public:
    using Clock = std::chrono::steady_clock;

    explicit PacedPump(const Pump& pump, Clock::duration interval = std::chrono::milliseconds(10))
        : pump_(pump), interval_(interval), due_(Clock::now() + interval)
    {
    }
    void operator()()
    {
        if (!pump_ || Clock::now() < due_)
            return;
        pump_();
        due_ = Clock::now() + interval_;
    }

private:
    const Pump& pump_;
    Clock::duration interval_;
    Clock::time_point due_;
};

inline void append(Bytes& out, const void* data, std::size_t n)
{
    const auto* b = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), b, b + n);
}

inline void append(Bytes& out, const std::string& s) { append(out, s.data(), s.size()); }

} // namespace velmora
