#pragma once
// The one error type of the Qt-free code: its text is what the user reads.
#include <new>
#include <stdexcept>
#include <string>

namespace velmora {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "Unable to open file "NAME": REASON" and friends; REASON is strerror(errnum).
[[noreturn]] void throwOpenError(const std::string& path, int errnum);
[[noreturn]] void throwCreateError(const std::string& path, int errnum);
[[noreturn]] void throwWriteError(const std::string& path, int errnum);
[[noreturn]] void throwReadError(const std::string& path, int errnum);
// The same texts with a reason of our own, where no system error says what is wrong.
[[noreturn]] void throwOpenError(const std::string& path, const char* reason);
[[noreturn]] void throwCreateError(const std::string& path, const char* reason);
// The reason for a FIFO, socket or device where only a regular file may be.
inline constexpr const char* kNotRegularFile = "Not a regular file";
// "Unable to open directory", "Unable to read directory", "Unable to read the status of".
[[noreturn]] void throwDirectoryError(const std::string& path, int errnum);
[[noreturn]] void throwDirectoryReadError(const std::string& path, int errnum);
[[noreturn]] void throwStatusError(const std::string& path, int errnum);

// Memory ran out while the build worked on `subject` (a file, or an archive being built): the
// error "内存不足：" + subject, never the bare std::bad_alloc.
Error outOfMemory(const std::string& subject);

// Runs body; a std::bad_alloc that leaves it becomes outOfMemory(subject).
template <class Body>
decltype(auto) namingOutOfMemory(const std::string& subject, Body&& body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        throw outOfMemory(subject);
    }
}

} // namespace velmora
