#include "platform/Errors.h"

#include <cstring>

namespace velmora {

static std::string reason(int errnum) { return std::strerror(errnum); }

void throwOpenError(const std::string& path, int errnum)
{
    throw Error("Unable to open file \"" + path + "\": " + reason(errnum));
}

void throwCreateError(const std::string& path, int errnum)
{
    throw Error("Unable to create file \"" + path + "\": " + reason(errnum));
}

void throwWriteError(const std::string& path, int errnum)
{
    throw Error("Unable to write to file \"" + path + "\": " + reason(errnum));
}

void throwReadError(const std::string& path, int errnum)
{
    throw Error("Unable to read file \"" + path + "\": " + reason(errnum));
}

void throwDirectoryError(const std::string& path, int errnum)
{
    throw Error("Unable to open directory \"" + path + "\": " + reason(errnum));
}

void throwDirectoryReadError(const std::string& path, int errnum)
{
    throw Error("Unable to read directory \"" + path + "\": " + reason(errnum));
}

void throwStatusError(const std::string& path, int errnum)
{
    throw Error("Unable to read the status of \"" + path + "\": " + reason(errnum));
}

} // namespace velmora
