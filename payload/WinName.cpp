/*
 * Decides whether names carried by an installer would survive Windows unchanged, giving a reason
 * text or nullptr. isValidUtf8 checks encoding strictly; windowsNameRefusal judges one path
 * component; relativeNameRefusal splits a path on "/" and runs each component through
 * windowsNameRefusal; settingsNameRefusal picks which of those checks apply from the flags. Every
 * reason is a static string, so callers may keep the pointer.
 */
#include "payload/WinName.h"

#include "payload/Payload.h"

#include <cstdint>
#include <cstring>

namespace velmora::payload {

namespace {

// relativeNameRefusal compares a returned reason with kDots by address, so the component check
// must return these arrays themselves.
const char kEmpty[] = "it is empty";
const char kNotUtf8[] = "it is not valid UTF-8";
const char kNul[] = "it contains a NUL character";
const char kSlash[] = "it contains a \"/\"";
const char kBackslash[] = "it contains a \"\\\"";
const char kColon[] = "it names a drive or a stream (\":\")";
const char kForbidden[] = "it contains a character that Windows does not allow in a name (< > \" | ? *)";
const char kControl[] = "it contains a control character";
const char kDots[] = "it is \".\" or \"..\"";
const char kTrailing[] = "it ends in a dot or a space, which Windows drops";
const char kDevice[] = "it names a reserved device";

// ASCII letters only; bytes of multibyte UTF-8 pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(const char* s, std::size_t n, const char* word)
{
    // The whole base must match, so "con" matches "CON" but not "console".
    if (n != std::strlen(word))
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(s[i]) != lower(word[i]))
            return false;
    return true;
}

// Windows opens these names as devices in any folder, with any extension and with spaces
// before the extension.
bool isDeviceName(const char* name, std::size_t n)
{
    // The base is the part before the first dot with spaces before that dot trimmed; for example
    // "nul .txt" gives base "nul", a device.
    std::size_t base = 0;
    while (base < n && name[base] != '.')
        ++base;
    while (base > 0 && name[base - 1] == ' ')
        --base;
    static const char* const fixed[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* word : fixed)
        if (equalsNoCase(name, base, word))
            return true;
    // base of at least 4 excludes a bare "com"; what follows the three letters must be exactly one
    // digit 1 to 9, so "COM0" and "COM10" are not devices.
    if (base < 4 || !(equalsNoCase(name, 3, "com") || equalsNoCase(name, 3, "lpt")))
        return false;
    const auto* digit = reinterpret_cast<const unsigned char*>(name + 3);
    const std::size_t rest = base - 3;
    if (rest == 1)
        return digit[0] >= '1' && digit[0] <= '9';
    // The superscript digits 1, 2 and 3 count as well.
    return rest == 2 && digit[0] == 0xC2 && (digit[1] == 0xB9 || digit[1] == 0xB2 || digit[1] == 0xB3);
}

} // namespace

bool isValidUtf8(const char* s, std::size_t length)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = p + length;
    while (p < end) {
        const unsigned char c = *p++;
        if (c < 0x80)
            continue;
        int more;
        std::uint32_t cp;
        // Continuation bytes, C0, C1 and bytes above F4 fall to the else branch and are refused as
        // lead bytes.
        if (c >= 0xC2 && c <= 0xDF)
            more = 1, cp = c & 0x1Fu;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2, cp = c & 0x0Fu;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3, cp = c & 0x07u;
        else
            return false;
        // A sequence cut off by the end of the text is refused.
        if (end - p < more)
            return false;
        for (int i = 0; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3Fu);
        }
        p += more;
        // Overlong forms, surrogates and values above U+10FFFF.
        if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
    }
    return true;
}

const char* windowsNameRefusal(const char* name, std::size_t length)
{
    if (length == 0)
        return kEmpty;
    if (!isValidUtf8(name, length))
        return kNotUtf8;
    // NUL, "/", "\\" and ":" return at their first occurrence; forbidden and control characters
    // are only noted and reported after the scan, forbidden first, so "a" then a control byte then
    // "?" gives kForbidden.
    bool control = false, forbidden = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (c == '\0')
            return kNul;
        if (c == '/')
            return kSlash;
        if (c == '\\')
            return kBackslash;
        if (c == ':')
            return kColon;
        control = control || static_cast<unsigned char>(c) < 0x20;
        // This relies on the NUL check above: strchr would find the string's own terminator for c
        // equal to '\0'.
        forbidden = forbidden || std::strchr("<>\"|?*", c) != nullptr;
    }
    if (forbidden)
        return kForbidden;
    if (control)
        return kControl;
    // Windows drops trailing dots and spaces, so ". ." or "..." leave the folder like "..".
    std::size_t kept = length;
    // "a. " keeps 1 of 3 bytes and gives kTrailing; "..." keeps none and gives kDots.
    while (kept > 0 && (name[kept - 1] == '.' || name[kept - 1] == ' '))
        --kept;
    if (kept == 0)
        return kDots;
    if (kept < length)
        return kTrailing;
    // Only reached with no trailing dot or space left, so isDeviceName sees the name as Windows
    // would.
    if (isDeviceName(name, length))
        return kDevice;
    return nullptr;
}

const char* relativeNameRefusal(const char* name, std::size_t length)
{
    if (length == 0)
        return kEmpty;
    if (length > static_cast<std::size_t>(kMaxNameLength))
        return "it is longer than 4096 bytes";
    if (!isValidUtf8(name, length))
        return kNotUtf8;
    if (std::memchr(name, '\0', length))
        return kNul;
    // Only the first byte is checked here; a "/" elsewhere is split on below.
    if (name[0] == '/')
        return "it is an absolute path";
    if (std::memchr(name, '\\', length))
        return kBackslash;
    if (std::memchr(name, ':', length))
        return kColon;
    // start <= length lets a trailing "/" yield an empty last component: "a/" has length 2, and
    // after "a" start is 2, so stop equals start.
    for (std::size_t start = 0; start <= length;) {
        std::size_t stop = start;
        while (stop < length && name[stop] != '/')
            ++stop;
        if (stop == start)
            return "it has an empty component";
        if (const char* why = windowsNameRefusal(name + start, stop - start))
            return why == kDots ? "it has a \".\" or \"..\" component" : why;
        start = stop + 1;
    }
    return nullptr;
}

const char* settingsNameRefusal(const char* program, std::size_t programLength, const char* shortcut,
                                std::size_t shortcutLength, std::int32_t flags, const char*& which)
{
    // Without a program name nothing is checked, the shortcut name included.
    if (programLength == 0)
        return nullptr;
    const bool shortcuts = (flags & (kDesktopShortcut | kStartMenuShortcut)) != 0;
    if (shortcuts || (flags & kRunProgram)) {
        // which is set before each check, so on a refusal it names the field; when nullptr is
        // returned it may still hold the last field checked.
        which = "program name";
        if (const char* why = relativeNameRefusal(program, programLength))
            return why;
    }
    // An empty shortcut name is not checked.
    if (shortcuts && shortcutLength > 0) {
        which = "shortcut name";
        return windowsNameRefusal(shortcut, shortcutLength);
    }
    return nullptr;
}

} // namespace velmora::payload
