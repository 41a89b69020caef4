/*
 * Loads a ".kvt" settings file into a list of sections holding entries, answers look-ups, applies
 * writes in memory, and writes the whole file back. The constructor reads the file once: a
 * byte-order mark sets the encoding, UTF-16 is converted to UTF-8, and parse() fills sections_.
 * Writes only change sections_; nothing reaches disk until save(), which serializes through text()
 * and re-encodes to the encoding read. encodeSettingsValue and decodeSettingsValue are a pair:
 * every value written through writeString comes back unchanged from readString.
 */
#include "SettingsFile.h"

#include "platform/AtomicFile.h"
#include "platform/Errors.h"
#include "platform/FileReader.h"
#include "platform/Paths.h"

#include <cerrno>
#include <sys/stat.h>

namespace velmora {

namespace {

// Prefix of an escaped stored value; decodeSettingsValue unescapes only values that start with it.
constexpr std::string_view kEscapeMark = "\\:";

std::string_view trim(std::string_view s)
{
    std::size_t b = 0, e = s.size();
    // Every byte up to 0x20 counts as blank, including CR, so CRLF files read like LF files; bytes
    // from 0x80 up are kept, so UTF-8 sequences are never cut.
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20)
        --e;
    return s.substr(b, e - b);
}

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only ASCII letters fold, so non-ASCII names must match byte for byte.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

void putUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// Unpaired surrogates and a dangling odd byte become U+FFFD.
std::string utf16ToUtf8(const std::uint8_t* p, std::size_t n, bool bigEndian)
{
    std::string out;
    out.reserve(n);
    auto unit = [&](std::size_t i) -> char32_t {
        // One 16-bit unit from the two bytes at i, in the file's byte order.
        return bigEndian ? char32_t(p[i] << 8 | p[i + 1]) : char32_t(p[i + 1] << 8 | p[i]);
    };
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        const char32_t u = unit(i);
        // A high surrogate pairs only when a whole second unit follows; e.g. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
            const char32_t l = unit(i + 2);
            if (l >= 0xDC00 && l <= 0xDFFF) {
                putUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
                // Together with the loop's own step this skips both units of the pair.
                i += 2;
                continue;
            }
        }
        // A low surrogate, or a high one without its partner, is replaced rather than encoded.
        putUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    if (i < n)
        putUtf8(out, kReplacement);
    return out;
}

// Invalid UTF-8 bytes become U+FFFD, one each.
Bytes utf8ToUtf16(std::string_view s, bool bigEndian)
{
    Bytes out;
    // Each input byte yields at most two output bytes (a four-byte sequence gives four), so this
    // reserve covers the whole result.
    out.reserve(s.size() * 2);
    auto put = [&](char32_t u) {
        const auto hi = static_cast<std::uint8_t>(u >> 8), lo = static_cast<std::uint8_t>(u);
        out.push_back(bigEndian ? hi : lo);
        out.push_back(bigEndian ? lo : hi);
    };
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t b = p[i];
        std::size_t len = 0;
        char32_t c = 0, min = 0;
        if (b < 0x80) {
            len = 1, c = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07, min = 0x10000;
        }
        // A lead byte from 0x80 to 0xBF or from 0xF8 up leaves len at 0, and a sequence cut off by
        // the end fails here too.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Rejects overlong forms (e.g. C0 80 decodes to 0, below min 0x80), values above U+10FFFF
        // and UTF-8-encoded surrogates.
        if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            ok = false;
        if (!ok) {
            put(kReplacement);
            // Only the lead byte is consumed, so the bytes after it are examined again; E4 41
            // gives U+FFFD then "A".
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            // U+1F600 becomes 0xF600 here, then D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(c);
        }
        i += len;
    }
    return out;
}

// mkdir -p for the directory part of fileName (up to its last "/").
void createDirectories(const std::string& fileName)
{
    const auto slash = fileName.rfind('/');
    // A name without a directory part, or one directly under "/", needs nothing created.
    if (slash == std::string::npos || slash == 0)
        return;
    const std::string dir = fileName.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    // Tries each prefix ending just before a "/", and then the whole path; "a/b/c" tries "a",
    // "a/b", "a/b/c". Starting at 1 keeps a leading "/" from giving an empty prefix.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        if (dir[pos - 1] == '/')
            continue; // "//" or a trailing "/"
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0777) == 0)
            continue;
        // An existing name is accepted only when it is a directory; the error then names the whole
        // directory, not the failing prefix.
        if (errno == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        throw Error("Could not create directory \"" + dir + "\"");
    }
}

} // namespace

std::string encodeSettingsValue(std::string_view value)
{
    // Stored as given exactly when reading gives it back: nothing to trim, one line, and
    // neither the escape mark nor quotes for the reader to take off (both only shorten it).
    if (trim(value).size() == value.size() && value.find('\n') == std::string_view::npos &&
        decodeSettingsValue(value) == value)
        return std::string(value);
    // E.g. " x" trims to a shorter string, so it is stored as "\: x"; "a\b" on a line with an LF
    // gets "\\" for its backslash.
    std::string out(kEscapeMark);
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    // The mark keeps leading blanks; a blank or control byte at the very end would be trimmed.
    if (const auto last = static_cast<unsigned char>(out.back()); last <= 0x20) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        // The last byte is overwritten in place: "a " becomes "\:a\x20". It can't be part of an
        // escape, as "\\" ends in a backslash and "\n" ends in "n".
        out.back() = '\\';
        out += 'x';
        out += kHex[last >> 4];
        out += kHex[last & 0xF];
    }
    return out;
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string decodeSettingsValue(std::string_view stored)
{
    // Unmarked values lose one pair of equal quotes at most: "'x'" reads as x, while a single
    // quote character stays as it is.
    if (!stored.starts_with(kEscapeMark)) {
        const std::size_t n = stored.size();
        if (n >= 2 && (stored[0] == '"' || stored[0] == '\'') && stored[n - 1] == stored[0])
            return std::string(stored.substr(1, n - 2));
        return std::string(stored);
    }
    std::string out;
    const std::string_view s = stored.substr(kEscapeMark.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // At the end next is NUL, so a final lone backslash falls through and is kept.
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (s[i] == '\\' && (next == '\\' || next == 'n')) {
            out += next == 'n' ? '\n' : '\\';
            ++i;
        } else if (s[i] == '\\' && next == 'x' && i + 3 < s.size() && hexDigit(s[i + 2]) >= 0 &&
                   hexDigit(s[i + 3]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 2]) << 4 | hexDigit(s[i + 3]));
            i += 3;
        } else {
            out += s[i]; // an unknown escape is kept as it stands
        }
    }
    return out;
}

SettingsFile::SettingsFile(std::string fileName) : fileName_(std::move(fileName))
{
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0) {
        // A missing file leaves sections_ empty with UTF-8 and no mark, so save() creates it
        // plain.
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        throwOpenError(fileName_, errno);
    }
    // Judged by its status alone: opening a FIFO or a device could block or reach the device.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        throwOpenError(fileName_, kNotRegularFile);
    const Bytes data = readWholeFile(fileName_);
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    // A UTF-8 mark only sets bom_; encoding_ keeps its UTF-8 default. Files without any mark are
    // parsed as raw bytes, unchecked.
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        bom_ = true;
        parse(std::string_view(reinterpret_cast<const char*>(p) + 3, n - 3));
    } else if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        bom_ = true;
        const bool be = p[0] == 0xFE;
        encoding_ = be ? Encoding::Utf16BE : Encoding::Utf16LE;
        parse(utf16ToUtf8(p + 2, n - 2, be));
    } else {
        parse(std::string_view(reinterpret_cast<const char*>(p), n));
    }
}

void SettingsFile::parse(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty())
            continue;
        // The name between the brackets is not trimmed: "[ a ]" names " a ", and "[]" names an
        // empty section.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections_.push_back({std::string(line.substr(1, line.size() - 2)), {}, false});
            continue;
        }
        if (sections_.empty()) {
            // Only the first ";" line opens the comment section; after it sections_ is no longer
            // empty, so later lines up to a header fall through as its entries.
            if (line.front() == ';')
                sections_.push_back({std::string(line), {}, true});
            continue;
        }
        auto& entries = sections_.back().entries;
        if (line.front() == ';') {
            entries.push_back({std::string(line), {}, true});
        } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
            // Splits at the first "=": "a==b" gives name "a" and value "=b".
            entries.push_back({std::string(trim(line.substr(0, eq))),
                               std::string(trim(line.substr(eq + 1))), false});
        } else {
            // The whole line is kept as the value; text() writes it back as "=" followed by the
            // line.
            entries.push_back({{}, std::string(line), false});
        }
    }
}

const SettingsFile::Entry* SettingsFile::findEntry(std::string_view section,
                                                   std::string_view name) const
{
    for (const auto& s : sections_) {
        // Only the first non-comment section with a matching name is searched; a later one of the
        // same name is never reached.
        if (s.comment || !sameName(s.name, section))
            continue;
        for (const auto& e : s.entries)
            if (!e.comment && sameName(e.name, name))
                return &e;
        return nullptr;
    }
    return nullptr;
}

std::string SettingsFile::readString(std::string_view section, std::string_view name,
                                     std::string_view def) const
{
    const Entry* e = findEntry(section, name);
    // A stored value is decoded; def is returned as given.
    return e ? decodeSettingsValue(e->value) : std::string(def);
}

bool SettingsFile::readBool(std::string_view section, std::string_view name, bool def) const
{
    const std::string v = readString(section, name);
    // "1", "10" and "1x" are true; "0" and "true" are false.
    return v.empty() ? def : v[0] == '1';
}

void SettingsFile::writeString(std::string_view section, std::string_view name,
                               std::string_view value)
{
    Section* target = nullptr;
    // The same first-match rule as findEntry, so a value written here is the one read back.
    for (auto& s : sections_)
        if (!s.comment && sameName(s.name, section)) {
            target = &s;
            break;
        }
    if (!target)
        target = &sections_.emplace_back(Section{std::string(section), {}, false});
    std::string stored = encodeSettingsValue(value);
    for (auto& e : target->entries)
        if (!e.comment && sameName(e.name, name)) {
            e.value = std::move(stored);
            return;
        }
    target->entries.push_back({std::string(name), std::move(stored), false});
}

void SettingsFile::writeBool(std::string_view section, std::string_view name, bool value)
{
    writeString(section, name, value ? "1" : "0");
}

std::string SettingsFile::text() const
{
    std::string out;
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        const Section& s = sections_[i];
        // A comment section prints its first line as its name, then its other lines as entries,
        // with no header.
        if (s.comment)
            out.append(s.name).append("\n");
        else
            out.append("[").append(s.name).append("]\n");
        for (const auto& e : s.entries) {
            if (e.comment)
                out.append(e.name).append("\n");
            else
                out.append(e.name).append("=").append(e.value).append("\n");
        }
        if (!s.comment && i + 1 < sections_.size())
            out.append("\n");
    }
    return out;
}

void SettingsFile::save(const Pump& pump) const
{
    // Directories are made before the temporary file is opened in them.
    createDirectories(fileName_);
    const std::string body = text();
    AtomicFile out(fileName_);
    switch (encoding_) {
    case Encoding::Utf8:
        // A UTF-8 mark is written back only when the file read had one.
        if (bom_)
            out.write("\xEF\xBB\xBF", 3);
        out.write(body);
        break;
    case Encoding::Utf16LE:
    case Encoding::Utf16BE: {
        const bool be = encoding_ == Encoding::Utf16BE;
        out.write(be ? "\xFE\xFF" : "\xFF\xFE", 2);
        // The body is converted from UTF-8; UTF-16 files were read with a mark, so one is always
        // written.
        out.write(utf8ToUtf16(body, be));
        break;
    }
    }
    out.commit(pump);
}

} // namespace velmora
