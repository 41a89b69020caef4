#pragma once
// What Windows keeps as a file name: the one rule for the names an installer carries, used by
// the tool before it writes them and by the stub before it uses them.
// Freestanding: no exceptions, no allocation, usable by the stub.
#include <cstddef>
#include <cstdint>

namespace velmora::payload {

// Why `name` (one path component, UTF-8, no terminator needed) is not a file name Windows keeps
// as given, or nullptr when it is. Freestanding (usable by the stub).
const char* windowsNameRefusal(const char* name, std::size_t length);

// Why a RelativeName ("/" between its components) is not a file path that Windows keeps as given
// below the extraction root, or nullptr when it is: every component by windowsNameRefusal, no
// empty component, no leading "/", at most kMaxNameLength bytes.
const char* relativeNameRefusal(const char* name, std::size_t length);

// Why the settings' ProgramName or ShortcutName would not serve as the flags use them, or nullptr,
// with `which` set to "program name" or "shortcut name". Whenever a shortcut or the run after
// extraction uses it, ProgramName is a file's path below the extraction root as a RelativeName
// gives one (relativeNameRefusal); whenever a shortcut is made under it, ShortcutName is one file
// name (windowsNameRefusal). Without a program name nothing uses either.
const char* settingsNameRefusal(const char* program, std::size_t programLength, const char* shortcut,
                                std::size_t shortcutLength, std::int32_t flags, const char*& which);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const char* s, std::size_t length);

} // namespace velmora::payload
