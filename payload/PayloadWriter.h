/*
 * Builds the payload's byte blocks in the same field order and little-endian encoding that
 * PayloadReader reads back. The tool writes settingsBlock right after the stub image, then each
 * recordHeader followed by its zlib data, then trailer with the offset where the settings block
 * begins.
 */
#pragma once
// Building blocks of the payload for the tool's writer (see Payload.h for the layout).
#include "payload/Payload.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::payload {

using Buffer = std::vector<unsigned char>;

inline void appendI32(Buffer& out, std::int32_t v)
{
    unsigned char b[4];
    putI32(b, v);
    out.insert(out.end(), b, b + 4);
}

inline void appendI64(Buffer& out, std::int64_t v)
{
    unsigned char b[8];
    putI64(b, v);
    out.insert(out.end(), b, b + 8);
}

inline void appendText(Buffer& out, std::string_view s)
{
    // The length field is the byte count of s, with no terminator after the text; an empty s
    // writes length 0, which the reader takes as the empty text.
    appendI32(out, static_cast<std::int32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

inline Buffer settingsBlock(std::string_view programName, std::int32_t flags, std::string_view shortcutName,
                            std::string_view defaultTargetDir)
{
    // The META magic comes first; readSettings checks it at MetaOffset before reading the fields
    // below in this order.
    Buffer out(kMetaMagic, kMetaMagic + 4);
    appendText(out, programName);
    appendI32(out, flags);
    appendText(out, shortcutName);
    appendText(out, defaultTargetDir);
    return out;
}

// Everything of a file record before its zlib data.
inline Buffer recordHeader(std::string_view relativeName, std::int64_t originalSize, std::int64_t compressedSize)
{
    Buffer out;
    appendText(out, relativeName);
    appendI64(out, originalSize);
    appendI64(out, compressedSize);
    return out;
}

// Twelve bytes, matching kTrailerSize: the offset first, then the magic that readSettings looks
// for in the file's last four bytes.
inline Buffer trailer(std::int64_t metaOffset)
{
    Buffer out;
    appendI64(out, metaOffset);
    out.insert(out.end(), kTrailerMagic, kTrailerMagic + 4);
    return out;
}

} // namespace velmora::payload
