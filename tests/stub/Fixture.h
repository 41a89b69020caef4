/*
 * Builds installer bytes in memory for the payload tests. zlibCompress and record make well-formed
 * compressed file records from the writer's header. rawRecord lets every header field be chosen
 * freely. Installer concatenates the stub image, settings block, records and a trailer that gives
 * the settings block's offset. MemorySource hands those bytes to the reader by position and can be
 * made to fail every read.
 */
#pragma once
// Installer bytes for the tests, laid out field by field so that a test can damage any of them.
#include "payload/PayloadReader.h"
#include "payload/PayloadWriter.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace stubtest {

using velmora::payload::Buffer;

inline Buffer zlibCompress(const std::string& data)
{
    // compressBound gives the largest possible output; compress2 then lowers n to the real size,
    // and the buffer is cut to it.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Buffer out(n);
    // A failed compression throws instead of returning a partial record.
    if (compress2(out.data(), &n, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(n);
    return out;
}

inline void add(Buffer& out, const Buffer& b) { out.insert(out.end(), b.begin(), b.end()); }

// A file record holding `content`; sizes may be overridden to damage it.
inline Buffer record(const std::string& name, const std::string& content)
{
    // Both sizes written into the header match the data that follows, so the record is consistent.
    const Buffer z = zlibCompress(content);
    Buffer out = velmora::payload::recordHeader(name, static_cast<std::int64_t>(content.size()),
                                                static_cast<std::int64_t>(z.size()));
    add(out, z);
    return out;
}

// The name length is passed apart from the name, and the data is appended unchanged, so lengths
// and sizes can be made to disagree with what follows.
inline Buffer rawRecord(std::int32_t nameLength, const std::string& name, std::int64_t originalSize,
                        std::int64_t compressedSize, const Buffer& data)
{
    Buffer out;
    velmora::payload::appendI32(out, nameLength);
    out.insert(out.end(), name.begin(), name.end());
    velmora::payload::appendI64(out, originalSize);
    velmora::payload::appendI64(out, compressedSize);
    add(out, data);
    return out;
}

// stub image + settings block + records + trailer pointing at the settings block.
struct Installer {
    // With this default image of 300 bytes, the settings block starts at offset 300.
    Buffer image = Buffer(300, 0x90);
    std::string programName, shortcutName, targetDir;
    std::int32_t flags = 0;
    std::vector<Buffer> records;

    // Where record i begins in bytes().
    std::int64_t recordOffset(std::size_t i) const
    {
        // The settings block is rebuilt from the current fields, so offsets stay right after any
        // field changes.
        std::size_t at = image.size() + velmora::payload::settingsBlock(programName, flags, shortcutName, targetDir).size();
        for (std::size_t k = 0; k < i; ++k)
            at += records[k].size();
        return static_cast<std::int64_t>(at);
    }

    Buffer bytes() const
    {
        Buffer out = image;
        add(out, velmora::payload::settingsBlock(programName, flags, shortcutName, targetDir));
        for (const Buffer& r : records)
            add(out, r);
        // The trailer holds the image size, which is where the settings block begins.
        add(out, velmora::payload::trailer(static_cast<std::int64_t>(image.size())));
        return out;
    }
};

// The installer file in memory; fails reads on demand.
class MemorySource : public velmora::payload::Source {
public:
    explicit MemorySource(Buffer bytes) : bytes_(std::move(bytes)) {}
    std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }
    std::int64_t readAt(std::int64_t pos, void* buf, std::int64_t n) override
    {
        // With failReads set, every read fails with -1, before the range is checked.
        if (failReads)
            return -1;
        const auto size = static_cast<std::int64_t>(bytes_.size());
        // A position past the end reads nothing; pos == size also gives 0 through k below.
        if (pos < 0 || pos > size)
            return 0;
        // Reads are clipped to the end: size 10, pos 8, n 5 gives k = 2.
        const std::int64_t k = n < size - pos ? n : size - pos;
        std::memcpy(buf, bytes_.data() + pos, static_cast<std::size_t>(k));
        return k;
    }
    bool failReads = false;

private:
    Buffer bytes_;
};

} // namespace stubtest
