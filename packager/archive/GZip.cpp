/*
 * Writes one gzip member for a buffer. zlib only produces the raw deflate stream; the 10-byte
 * header and the CRC-32 and length trailer are written here. The source is taken in 16 KiB chunks.
 * Each chunk goes to crc32 and deflate, with output drained through a 16 KiB buffer into the sink.
 * A Z_FINISH flush and the trailer follow. GZipBound gives the most bytes this can append, for
 * reserving the sink.
 */
#include "archive/GZip.h"

#include <algorithm>
#include <array>
#include <new>
#include <zlib.h>

namespace velmora::archive {

namespace {

constexpr std::size_t kChunk = 16384;
// Negative window bits stop zlib from adding its own wrapper, so the gzip framing written here is
// the only one.
constexpr int kWindowBits = -15; // raw deflate, 32 KiB window
constexpr int kMemLevel = 8;
constexpr std::array<std::uint8_t, 10> kHeader {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

void putLE32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

bool GZipStream(std::span<const std::uint8_t> source, Sink& dest, const Pump& pump)
{
    // Zeroed fields leave zalloc, zfree and opaque null, so zlib uses its default allocator.
    z_stream zs {};
    const int init = ::deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
    // Running out of memory is raised as std::bad_alloc rather than reported as a compression
    // failure.
    if (init == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (init != Z_OK)
        return false;
    // Ends the stream on every exit after a good init, the rethrown exceptions and the false
    // returns included.
    struct End {
        z_stream& zs;
        ~End() { ::deflateEnd(&zs); }
    } end {zs};

    try {
        dest.write(kHeader.data(), kHeader.size());
        std::array<std::uint8_t, kChunk> out;

        // One pass: each chunk is read in place and goes to crc32 and deflate while it is in
        // the cache. Feeding deflate in chunks gives the same bytes as feeding it at once.
        uLong crc = ::crc32(0L, nullptr, 0);
        for (std::size_t pos = 0;;) {
            // n becomes 0 once pos reaches the end. An empty source goes straight to the pump and
            // the break.
            const std::size_t n = std::min(kChunk, source.size() - pos);
            if (n > 0) {
                crc = ::crc32(crc, source.data() + pos, static_cast<uInt>(n));
                // zlib only reads through next_in, so dropping const here is required by its
                // non-const field type.
                zs.next_in = const_cast<Bytef*>(source.data() + pos);
                zs.avail_in = static_cast<uInt>(n);
                pos += n;
                // Loops while input remains or the last pass filled the buffer completely, since a
                // full buffer can leave output still pending.
                do {
                    zs.next_out = out.data();
                    zs.avail_out = kChunk;
                    if (::deflate(&zs, Z_NO_FLUSH) < 0)
                        return false;
                    const std::size_t produced = kChunk - zs.avail_out;
                    if (produced > 0)
                        dest.write(out.data(), produced);
                } while (zs.avail_in > 0 || zs.avail_out == 0);
            }
            velmora::pump(pump);
            if (n == 0)
                break;
        }

        int rc = Z_OK;
        do {
            zs.next_out = out.data();
            zs.avail_out = kChunk;
            rc = ::deflate(&zs, Z_FINISH);
            if (rc < 0)
                return false;
            const std::size_t produced = kChunk - zs.avail_out;
            if (produced > 0)
                dest.write(out.data(), produced);
            velmora::pump(pump);
        } while (rc != Z_STREAM_END);

        std::array<std::uint8_t, 8> trailer;
        putLE32(trailer.data(), static_cast<std::uint32_t>(crc));
        // putLE32 writes the least significant byte first: 0x12345678 gives 78 56 34 12.
        putLE32(trailer.data() + 4, static_cast<std::uint32_t>(source.size())); // ISIZE: length mod 2^32
        dest.write(trailer.data(), trailer.size());
        return true;
    } catch (const BuildAbandoned&) {
        throw; // a closed window and exhausted memory are no compression failures
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return false;
    }
}

// deflateBound needs a stream started with the same settings as GZipStream. If zlib cannot start
// one, the estimate above stands. For 1,000,000 bytes that estimate is 1,005,096, plus 18 for
// header and trailer.
std::uint64_t GZipBound(std::uint64_t sourceSize)
{
    z_stream zs {};
    std::uint64_t bound = sourceSize + sourceSize / 1000 + 4096; // should zlib refuse to start
    if (::deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK) {
        bound = ::deflateBound(&zs, static_cast<uLong>(sourceSize));
        ::deflateEnd(&zs);
    }
    return kHeader.size() + bound + 8;
}

} // namespace velmora::archive
