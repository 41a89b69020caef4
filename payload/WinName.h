#pragma once
// What Windows keeps as a file name: the one rule for the names an installer carries, used by
// the tool before it writes them and by the stub before it uses them.
// Freestanding: no exceptions, no allocation, usable by the stub.
#include <cstddef>

namespace velmora::payload {

// Why `name` (one path component, UTF-8, no terminator needed) is not a file name Windows keeps
// as given, or nullptr when it is. Freestanding (usable by the stub).
const char* windowsNameRefusal(const char* name, std::size_t length);

// Why a RelativeName ("/" between its components) is not a file path that Windows keeps as given
// below the extraction root, or nullptr when it is: every component by windowsNameRefusal, no
// empty component, no leading "/", at most kMaxNameLength bytes.
const char* relativeNameRefusal(const char* name, std::size_t length);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const char* s, std::size_t length);

} // namespace velmora::payload
