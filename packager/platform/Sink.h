#pragma once
// Byte sinks: every write either stores all of its bytes or throws an Error that names the
// file and the system's reason.
#include "platform/Types.h"

#include <cstddef>
#include <string>

namespace velmora {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const void* data, std::size_t n) = 0;
    void write(const Bytes& b) { write(b.data(), b.size()); }
    void write(const std::string& s) { write(s.data(), s.size()); }
};

// Appends to a byte vector (the memory stream).
class BytesSink final : public Sink {
public:
    explicit BytesSink(Bytes& out) : out_(out) {}
    using Sink::write;
    void write(const void* data, std::size_t n) override { append(out_, data, n); }

private:
    Bytes& out_;
};

} // namespace velmora
