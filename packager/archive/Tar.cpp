/*
 * Builds ustar headers as zeroed 512-byte blocks in memory and appends them, with data padding, to
 * a byte stream. SetField copies text, cut to the field or NUL-filled. SetOctal writes zero-padded
 * octal. setCommon fills the fields every entry shares and computes the checksum last. A name over
 * 100 bytes first gets an 'L' entry whose data is the whole name with a NUL; the header that
 * follows holds only its first 100 bytes.
 */
#include "archive/Tar.h"

#include "platform/Errors.h"

#include <array>
#include <chrono>
#include <cstring>

namespace velmora::archive {

namespace {

// ustar field offsets and sizes.
constexpr std::size_t kNameOff = 0, kNameLen = kTarNameField;
constexpr std::size_t kModeOff = 100, kModeLen = 8;
constexpr std::size_t kUidOff = 108, kUidLen = 8;
constexpr std::size_t kGidOff = 116, kGidLen = 8;
constexpr std::size_t kSizeOff = 124, kSizeLen = 12;
constexpr std::size_t kMtimeOff = 136, kMtimeLen = 12;
constexpr std::size_t kChksumOff = 148, kChksumLen = 8;
constexpr std::size_t kTypeOff = 156;
constexpr std::size_t kMagicOff = 257, kMagicLen = 6;
constexpr std::size_t kVersionOff = 263, kVersionLen = 2;
constexpr std::size_t kUnameOff = 265, kUnameLen = 32;
constexpr std::size_t kGnameOff = 297, kGnameLen = 32;
// After gname come the ustar device numbers (8 and 8), the 155-byte prefix and 12 bytes of fill:
// 329 + 183 = 512.
static_assert(kGnameOff + kGnameLen + 8 + 8 + 155 + 12 == kTarBlock);

using Block = std::array<std::uint8_t, kTarBlock>;

// The largest value an octal field of len bytes holds: len - 1 digits.
constexpr std::int64_t maxOctal(std::size_t len) { return (std::int64_t{1} << (3 * (len - 1))) - 1; }

// A text of len bytes or more fills the field with no NUL after it.
void SetField(Block& b, std::size_t off, std::size_t len, const void* text, std::size_t n)
{
    std::memset(b.data() + off, 0, len);
    std::memcpy(b.data() + off, text, n < len ? n : len);
}

void SetField(Block& b, std::size_t off, std::size_t len, const std::string& text)
{
    SetField(b, off, len, text.data(), text.size());
}

// len - 1 octal digits with leading zeros, then NUL. Negative values are written as 0.
void SetOctal(Block& b, std::size_t off, std::size_t len, std::int64_t value)
{
    if (value < 0)
        value = 0;
    if (value > maxOctal(len))
        throw Error("Value " + std::to_string(value) + " does not fit a tar header field");
    auto v = static_cast<std::uint64_t>(value);
    // Fills positions len-2 down to 0, least significant digit last. Example: 0644 in the 8-byte
    // mode field gives "0000644" and a NUL. maxOctal(12) = 2^33 - 1 is why sizes of 8 GiB are
    // refused.
    for (std::size_t i = len - 1; i-- > 0;) {
        b[off + i] = static_cast<std::uint8_t>('0' + (v & 7));
        v >>= 3;
    }
    b[off + len - 1] = 0;
}

// The checksum field counts as eight spaces while summing. 512 bytes of at most 255 add up to at
// most 130,560, below 8^6, so six octal digits always hold the sum.
void CalcChecksum(Block& b)
{
    std::memset(b.data() + kChksumOff, ' ', kChksumLen);
    unsigned sum = 0;
    for (const std::uint8_t c : b)
        sum += c;
    char text[kChksumLen];
    for (int i = 5; i >= 0; --i) {
        text[i] = static_cast<char>('0' + (sum & 7));
        sum >>= 3;
    }
    text[6] = '\0';
    text[7] = ' ';
    SetField(b, kChksumOff, kChksumLen, text, sizeof text);
}

void setCommon(Block& b, std::int32_t mode, std::int64_t size, std::int64_t time, char type)
{
    SetOctal(b, kModeOff, kModeLen, mode);
    SetOctal(b, kUidOff, kUidLen, 0);
    SetOctal(b, kGidOff, kGidLen, 0);
    SetOctal(b, kSizeOff, kSizeLen, size);
    // A time past the field's range (year 2242) is held at its largest value.
    SetOctal(b, kMtimeOff, kMtimeLen, time > maxOctal(kMtimeLen) ? maxOctal(kMtimeLen) : time);
    b[kTypeOff] = static_cast<std::uint8_t>(type);
    SetField(b, kMagicOff, kMagicLen, "ustar", 6);
    SetField(b, kVersionOff, kVersionLen, " 0", 2);
    SetField(b, kUnameOff, kUnameLen, std::string("root"));
    SetField(b, kGnameOff, kGnameLen, std::string("root"));
    // The checksum covers every byte of the block, so it must come after all other fields are set.
    CalcChecksum(b);
}

void appendBlock(Bytes& stream, const Block& b) { append(stream, b.data(), b.size()); }

} // namespace

std::int64_t nowSeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void WriteTarPadding(Bytes& stream, std::uint64_t n)
{
    // Example: n = 1000 leaves 488 in the last block, so 24 zero bytes follow. Multiples of 512,
    // zero included, get none.
    const std::uint64_t rem = n % kTarBlock;
    if (rem != 0)
        stream.insert(stream.end(), kTarBlock - rem, 0);
}

void WriteTarHeader(Bytes& stream, const std::string& name, std::int64_t size, std::int32_t mode,
                    bool isDirectory, std::int64_t time)
{
    // Checked before anything is appended, so a refused entry leaves the stream unchanged.
    if (size > maxOctal(kSizeLen))
        throw Error("Entry \"" + name + "\" is too large for a tar archive (8 GiB or more)");
    // Example: a 150-byte name gives the 'L' header, 151 name bytes with NUL, 361 zeros, then the
    // main header: 1536 bytes, as TarHeaderSize(150) gives.
    if (name.size() > kNameLen) {
        Block lb {};
        SetField(lb, kNameOff, kNameLen, std::string("././@LongLink"));
        setCommon(lb, 0644, static_cast<std::int64_t>(name.size()) + 1, nowSeconds(), 'L');
        appendBlock(stream, lb);
        append(stream, name);
        stream.push_back(0);
        WriteTarPadding(stream, name.size() + 1);
    }
    Block b {};
    SetField(b, kNameOff, kNameLen, name);
    // Type '5' marks a directory, '0' a regular file.
    setCommon(b, mode, size, time, isDirectory ? '5' : '0');
    appendBlock(stream, b);
}

} // namespace velmora::archive
