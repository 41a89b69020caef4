#pragma once
// The self-extracting payload, appended by the tool behind the stub image and read back by
// the stub from the end of its own file:
//
//   [stub image: N bytes]
//   settings block  "META" | i32 len | ProgramName | i32 Flags | i32 len | ShortcutName
//                          | i32 len | DefaultTargetDir
//   file records    i32 NameLength | RelativeName | i64 OriginalSize | i64 CompressedSize | zlib data
//   trailer         i64 MetaOffset (= N) | "LSFX"            (the file's last 12 bytes)
//
// Integers are little-endian two's complement on every host; texts are UTF-8 behind their byte
// length, with no terminator. A reader takes a length of 0 or less as an empty text.
// Freestanding: no exceptions, no allocation, usable by the stub.
#include <cstdint>

namespace velmora::payload {

inline constexpr unsigned char kMetaMagic[4] = {'M', 'E', 'T', 'A'};
inline constexpr unsigned char kTrailerMagic[4] = {'L', 'S', 'F', 'X'};

inline constexpr int kSettingsFixedSize = 20; // magic + four int32
inline constexpr int kRecordFixedSize = 20;   // NameLength + OriginalSize + CompressedSize
inline constexpr int kTrailerSize = 12;       // MetaOffset + magic
inline constexpr std::int32_t kMinNameLength = 1;
inline constexpr std::int32_t kMaxNameLength = 4096;
// The smallest zlib stream: header, an empty final block, Adler-32.
inline constexpr std::int64_t kMinZlibStreamSize = 8;
// Deflate gives at most 258 bytes for a match of two bits, so no stream inflates to more than
// 1032 times its size.
inline constexpr std::int64_t kMaxInflateRatio = 1032;

enum Flag : std::int32_t {
    kDesktopShortcut = 1,   // bit 0
    kStartMenuShortcut = 2, // bit 1
    kRunProgram = 4,        // bit 2
};

inline void putI32(unsigned char* p, std::int32_t v)
{
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(u >> (8 * i));
}

inline void putI64(unsigned char* p, std::int64_t v)
{
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(u >> (8 * i));
}

inline std::int32_t getI32(const unsigned char* p)
{
    std::uint32_t u = 0;
    for (int i = 3; i >= 0; --i)
        u = (u << 8) | p[i];
    return static_cast<std::int32_t>(u);
}

inline std::int64_t getI64(const unsigned char* p)
{
    std::uint64_t u = 0;
    for (int i = 7; i >= 0; --i)
        u = (u << 8) | p[i];
    return static_cast<std::int64_t>(u);
}

inline bool isMagic(const unsigned char* p, const unsigned char (&magic)[4])
{
    return p[0] == magic[0] && p[1] == magic[1] && p[2] == magic[2] && p[3] == magic[3];
}

} // namespace velmora::payload
