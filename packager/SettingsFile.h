#pragma once
// The ".kvt" settings file: a small INI text file.
//
// Reading: a byte-order mark (UTF-8, UTF-16 LE/BE) selects the encoding, which is kept for
// writing back; UTF-16 is held as UTF-8 in memory. Lines split at LF, trimmed of bytes 00-20
// at both ends, empty ones skipped. Before the first "[name]" header, the first ";" line
// opens a comment section (no header) that takes the lines up to the header; other lines
// there are dropped. Inside a section: ";" lines are comment entries, "name = value" splits
// at the first "=" (both sides trimmed), other lines are nameless entries. Repeated section
// names give separate sections. Look-ups fold ASCII letters only; the first match wins.
//
// Writing: a value is replaced in place or appended to its section, a new section goes to
// the end. save() writes the whole file once, through a temporary file renamed over it:
// headers, "name=value" lines, one empty line between sections (none after the last or
// after a comment section), LF after every line, in the encoding read.
//
// Escapes: every value the tool writes loads back exactly. A value that reading would change
// (one holding an LF, with a byte 00-20 at either end, beginning with "\:", or between two
// equal quotes) is stored escaped, marked by a leading "\:", with "\\" for a backslash, "\n"
// for an LF and "\xHH" for a final byte 00-20, which the line's trimming would drop. Only
// values that begin with "\:" are unescaped on read, so files without the mark load byte for
// byte as the plain rules give; every other value is stored exactly as given.
#include "platform/Types.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class SettingsFile {
public:
    enum class Encoding { Utf8, Utf16LE, Utf16BE };

    // Reads the file; a missing file starts empty. Throws "Unable to open file ..." when
    // something exists under the name that cannot be read.
    explicit SettingsFile(std::string fileName);

    std::string readString(std::string_view section, std::string_view name,
                           std::string_view def = {}) const;
    // True exactly when the value's first character is "1"; def for a missing or empty value.
    bool readBool(std::string_view section, std::string_view name, bool def = false) const;

    void writeString(std::string_view section, std::string_view name, std::string_view value);
    void writeBool(std::string_view section, std::string_view name, bool value);

    // Creates missing directories, then writes the whole file at once. On failure the
    // file on disk is as it was. The pump runs while the write is finished (its directory,
    // which may hold a great many files, is looked through for temporaries left behind).
    void save(const Pump& pump = {}) const;

    const std::string& fileName() const { return fileName_; }
    Encoding encoding() const { return encoding_; }
    bool hasByteOrderMark() const { return bom_; }

private:
    struct Entry {
        std::string name;
        std::string value;
        bool comment = false; // the whole line is in name
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        bool comment = false; // the leading comment lines: name is the first line, no header
    };

    void parse(std::string_view text);
    const Entry* findEntry(std::string_view section, std::string_view name) const;
    std::string text() const;

    std::string fileName_;
    std::vector<Section> sections_;
    Encoding encoding_ = Encoding::Utf8;
    bool bom_ = false;
};

// The stored form of a value and back (see the file comment above).
std::string encodeSettingsValue(std::string_view value);
std::string decodeSettingsValue(std::string_view stored);

} // namespace velmora
