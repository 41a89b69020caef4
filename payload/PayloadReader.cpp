/*
 * Finds and checks the payload at the end of an installer file through a caller's Source, handing
 * back texts as places in the file rather than bytes. readSettings reads the 12-byte trailer,
 * follows its MetaOffset to the settings block and records where the file records begin and end; a
 * RecordWalker built from those Settings then reads one record header at a time. Every read goes
 * through readExact, which keeps each read before a limit, and its three outcomes map to a format
 * status (Short) or ReadError (Failed).
 */
#include "payload/PayloadReader.h"

#include <cstdint>

namespace velmora::payload {

namespace {

// Short covers both a request that would pass the limit and a source that returned fewer bytes;
// Failed is only a readAt result below zero.
enum class Read { Ok, Short, Failed };

// Reads exactly n bytes at pos, all of them before limit.
Read readExact(Source& src, std::int64_t pos, std::int64_t limit, void* buf, std::int64_t n)
{
    // Written as n > limit - pos so that a huge pos or n taken from the file cannot overflow; a
    // negative pos, such as a MetaOffset with its top bit set, is Short as well.
    if (pos < 0 || n > limit - pos)
        return Read::Short;
    const std::int64_t got = src.readAt(pos, buf, n);
    if (got < 0)
        return Read::Failed;
    return got == n ? Read::Ok : Read::Short;
}

// A length field followed by its text; a length of 0 or less is the empty text with no bytes.
Read readTextRef(Source& src, std::int64_t& pos, std::int64_t limit, TextRef& out)
{
    unsigned char b[4];
    const Read r = readExact(src, pos, limit, b, 4);
    if (r != Read::Ok)
        return r;
    pos += 4;
    // For example, pos 100 after the field, limit 110 and length 20 is Short before any text byte
    // is read.
    const std::int32_t length = getI32(b);
    out = {};
    if (length <= 0)
        return Read::Ok;
    if (length > limit - pos)
        return Read::Short;
    // Only the place is kept; readText copies the bytes later into the caller's storage.
    out.offset = pos;
    out.length = length;
    pos += length;
    return Read::Ok;
}

} // namespace

OpenStatus readSettings(Source& src, Settings& out)
{
    out = {};
    const std::int64_t fileSize = src.size();
    if (fileSize < 0)
        return OpenStatus::ReadError;
    // A file shorter than 12 bytes cannot hold the trailer, so it has no payload rather than a
    // damaged one.
    if (fileSize < kTrailerSize)
        return OpenStatus::NoPayload;

    unsigned char trailer[kTrailerSize];
    switch (readExact(src, fileSize - kTrailerSize, fileSize, trailer, kTrailerSize)) {
    case Read::Ok: break;
    case Read::Short: return OpenStatus::NoPayload;
    case Read::Failed: return OpenStatus::ReadError;
    }
    if (!isMagic(trailer + 8, kTrailerMagic))
        return OpenStatus::NoPayload;

    // The settings block must lie wholly before the trailer; anything else is unusable.
    const std::int64_t limit = fileSize - kTrailerSize;
    // MetaOffset is not checked here; readExact refuses it when negative or when the magic would
    // reach into the trailer.
    std::int64_t pos = getI64(trailer);
    unsigned char b[4];
    auto fail = [](Read r) { return r == Read::Failed ? OpenStatus::ReadError : OpenStatus::NoMetadata; };

    Read r = readExact(src, pos, limit, b, 4);
    if (r != Read::Ok)
        return fail(r);
    if (!isMagic(b, kMetaMagic))
        return OpenStatus::NoMetadata;
    pos += 4;
    if ((r = readTextRef(src, pos, limit, out.programName)) != Read::Ok)
        return fail(r);
    if ((r = readExact(src, pos, limit, b, 4)) != Read::Ok)
        return fail(r);
    out.flags = getI32(b);
    pos += 4;
    if ((r = readTextRef(src, pos, limit, out.shortcutName)) != Read::Ok)
        return fail(r);
    if ((r = readTextRef(src, pos, limit, out.defaultTargetDir)) != Read::Ok)
        return fail(r);
    // The records must fill exactly the span from here up to the trailer; RecordWalker walks that
    // span.
    out.recordsBegin = pos;
    out.recordsEnd = limit;
    return OpenStatus::Ok;
}

bool readText(Source& src, const TextRef& text, char* out)
{
    if (text.length <= 0)
        return true;
    // A read that returns fewer than text.length bytes, or -1, gives false.
    return src.readAt(text.offset, out, text.length) == text.length;
}

RecordStatus RecordWalker::next(Record& rec)
{
    if (pos_ >= end_)
        return RecordStatus::End;
    rec = {};
    rec.offset = pos_;
    const std::int64_t start = pos_;
    // Every early return below leaves pos_ at end_, so the next call returns End; only the Ok path
    // moves pos_ to the following record.
    pos_ = end_; // whatever happens below, a failed or final record ends the walk

    auto fail = [](Read r) { return r == Read::Failed ? RecordStatus::ReadError : RecordStatus::Damaged; };
    unsigned char b[8];
    std::int64_t pos = start;
    Read r = readExact(src_, pos, end_, b, 4);
    if (r != Read::Ok)
        return fail(r);
    pos += 4;
    rec.nameLength = getI32(b);
    if (rec.nameLength < kMinNameLength || rec.nameLength > kMaxNameLength)
        return RecordStatus::Damaged;
    if ((r = readExact(src_, pos, end_, rec.name, rec.nameLength)) != Read::Ok) {
        // The name is otherwise NUL-terminated without a further step: rec = {} cleared all 4097
        // bytes and nameLength is at most 4096.
        rec.name[0] = '\0';
        return fail(r);
    }
    pos += rec.nameLength;
    if ((r = readExact(src_, pos, end_, b, 8)) != Read::Ok)
        return fail(r);
    rec.originalSize = getI64(b);
    pos += 8;
    if ((r = readExact(src_, pos, end_, b, 8)) != Read::Ok)
        return fail(r);
    rec.compressedSize = getI64(b);
    pos += 8;
    rec.dataOffset = pos;
    // compressedSize above end_ - pos means the data would reach into the trailer.
    if (rec.originalSize < 0 || rec.compressedSize < kMinZlibStreamSize || rec.compressedSize > end_ - pos)
        return RecordStatus::Damaged;
    // The first test keeps compressedSize * 1032 from overflowing; with compressedSize 8, an
    // originalSize of 8256 passes and 8257 is Damaged.
    if (rec.compressedSize <= INT64_MAX / kMaxInflateRatio && rec.originalSize > rec.compressedSize * kMaxInflateRatio)
        return RecordStatus::Damaged;
    pos_ = pos + rec.compressedSize;
    return RecordStatus::Ok;
}

} // namespace velmora::payload
