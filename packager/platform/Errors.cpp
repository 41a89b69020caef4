/*
 * Builds every system error message the user sees in a single shape and throws it as Error. The
 * errno overloads turn the number into text with strerror before building the message.
 */
#include "platform/Errors.h"

#include <cstring>

namespace velmora {

// "WHAT "PATH": REASON", the one shape of every system error the user reads.
[[noreturn]] static void fail(const char* what, const std::string& path, const char* reason)
{
    // For example, throwOpenError("/tmp/a", ENOENT) throws: Unable to open file "/tmp/a": followed
    // by strerror's text for ENOENT.
    throw Error(std::string(what) + " \"" + path + "\": " + reason);
}

[[noreturn]] static void fail(const char* what, const std::string& path, int errnum)
{
    fail(what, path, std::strerror(errnum));
}

void throwOpenError(const std::string& path, int errnum)
{
    fail("Unable to open file", path, errnum);
}

void throwCreateError(const std::string& path, int errnum)
{
    fail("Unable to create file", path, errnum);
}

void throwOpenError(const std::string& path, const char* reason)
{
    fail("Unable to open file", path, reason);
}

void throwCreateError(const std::string& path, const char* reason)
{
    fail("Unable to create file", path, reason);
}

void throwWriteError(const std::string& path, int errnum)
{
    fail("Unable to write to file", path, errnum);
}

void throwReadError(const std::string& path, int errnum)
{
    fail("Unable to read file", path, errnum);
}

void throwDirectoryError(const std::string& path, int errnum)
{
    fail("Unable to open directory", path, errnum);
}

void throwDirectoryReadError(const std::string& path, int errnum)
{
    fail("Unable to read directory", path, errnum);
}

void throwStatusError(const std::string& path, int errnum)
{
    // The path follows "of" directly, giving: Unable to read the status of "PATH": REASON.
    fail("Unable to read the status of", path, errnum);
}

// Returned rather than thrown, so namingOutOfMemory and other callers throw it themselves.
Error outOfMemory(const std::string& subject) { return Error("内存不足：" + subject); }

} // namespace velmora
