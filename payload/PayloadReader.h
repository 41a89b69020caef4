#pragma once
// Reading the payload back from the end of an installer file (layout in Payload.h).
// Freestanding: no exceptions, no allocation; texts are handed out as places in the file
// and read by the caller into storage of its own.
#include "payload/Payload.h"

#include <cstdint>

namespace velmora::payload {

// Random access to the installer file.
class Source {
public:
    virtual std::int64_t size() = 0;
    // Reads up to n bytes at pos into buf; returns the count read (fewer only at the end of
    // the file) or -1 when the read fails.
    virtual std::int64_t readAt(std::int64_t pos, void* buf, std::int64_t n) = 0;

protected:
    ~Source() = default;
};

// A text stored in the file: `length` bytes from `offset`; length 0 is the empty text.
struct TextRef {
    std::int64_t offset = 0;
    std::int32_t length = 0;
};

struct Settings {
    TextRef programName;
    std::int32_t flags = 0;
    TextRef shortcutName;
    TextRef defaultTargetDir;
    std::int64_t recordsBegin = 0; // the byte after the settings block
    std::int64_t recordsEnd = 0;   // where the trailer begins (F-12)
};

enum class OpenStatus {
    Ok,
    NoPayload,  // the last 4 bytes are not "LSFX" (or the file is shorter than the trailer)
    NoMetadata, // no "META" at MetaOffset, or a settings block that does not fit before the trailer
    ReadError,
};

// Finds the trailer, checks both magics and reads the settings block.
OpenStatus readSettings(Source& src, Settings& out);

// Reads the bytes of `text` into out (at least text.length bytes of room); false on a short read.
bool readText(Source& src, const TextRef& text, char* out);

struct Record {
    std::int64_t offset = 0; // of its NameLength field
    std::int32_t nameLength = 0;
    char name[kMaxNameLength + 1] = {}; // RelativeName, NUL-terminated (once read)
    std::int64_t originalSize = 0;
    std::int64_t compressedSize = 0;
    std::int64_t dataOffset = 0;
};

enum class RecordStatus {
    Ok,
    End,     // the trailer is reached, right behind the last record
    Damaged, // the record at rec.offset does not fit: a NameLength outside 1..4096, a header
             // or data field reaching into the trailer, or sizes no zlib stream has
    ReadError,
};

// Walks the file records from the settings block up to the trailer: they must tile that span
// exactly.
class RecordWalker {
public:
    RecordWalker(Source& src, const Settings& settings)
        : src_(src), pos_(settings.recordsBegin), end_(settings.recordsEnd)
    {
    }

    // Reads the next record's header into rec and moves behind its data. After anything but Ok,
    // every further call returns End.
    RecordStatus next(Record& rec);

private:
    Source& src_;
    std::int64_t pos_;
    std::int64_t end_;
};

} // namespace velmora::payload
