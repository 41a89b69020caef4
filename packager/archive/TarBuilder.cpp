#include "archive/TarBuilder.h"

#include "archive/Tar.h"
#include "platform/DirSearch.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <algorithm>
#include <sys/stat.h>
#include <vector>

namespace velmora::archive {

namespace {

// A large file is copied in pieces of this size, with the pump called between them.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

// Makes room for `extra` more bytes at once, so a big file does not regrow the stream chunk by chunk.
void reserveFor(Bytes& stream, std::uint64_t extra)
{
    const std::uint64_t needed = stream.size() + extra;
    if (needed > stream.capacity())
        stream.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(needed, 2 * stream.capacity())));
}

// The directories from the walk's root down to the one being listed: a link back to any of them
// would make the walk endless, so such a link is left out.
void walk(Bytes& stream, const std::string& dir, const std::string& tarPrefix, const Pump& pump,
          std::vector<DirId>& onPath)
{
    const std::string base = path::includeTrailingDelimiter(dir);
    DirSearch search(base);
    if (!search.ok())
        return;
    DirEntry e;
    while (search.next(e)) {
        if (e.name == "." || e.name == "..")
            continue;
        const std::string fullPath = base + e.name;
        const std::string tarName = tarPrefix + e.name;
        if (e.kind == EntryKind::Directory) {
            const DirId id {e.st.st_dev, e.st.st_ino};
            if (std::find(onPath.begin(), onPath.end(), id) == onPath.end()) {
                AddDirEntry(stream, tarName);
                onPath.push_back(id);
                walk(stream, fullPath, tarName + "/", pump, onPath);
                onPath.pop_back();
            }
        } else if (e.kind == EntryKind::File) {
            if (path::asciiLower(path::extension(fullPath)) != ".deb")
                AddFileToTar(stream, fullPath, tarName, pump);
        }
        // FIFOs, sockets and device nodes are skipped: opening one blocks or reads a device.
        velmora::pump(pump);
    }
}

} // namespace

Bytes CreateDataTar(const std::string& sourceDir, const std::string& prefix, const Pump& pump)
{
    Bytes stream;
    AddParentDirs(stream, prefix);
    AddDirToTar(stream, sourceDir, prefix, pump);
    return stream;
}

void AddDirToTar(Bytes& stream, const std::string& dir, const std::string& tarPrefix, const Pump& pump)
{
    std::vector<DirId> onPath;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        onPath.push_back({st.st_dev, st.st_ino});
    walk(stream, dir, tarPrefix, pump, onPath);
}

void AddParentDirs(Bytes& stream, const std::string& tarName)
{
    std::string parent = path::directory(tarName);
    if (parent.empty())
        return;
    parent.pop_back();
    for (std::size_t i = 0; i < parent.size(); ++i) {
        if (parent[i] != '/' && i + 1 != parent.size())
            continue;
        std::string ancestor = parent.substr(0, i + 1);
        if (!path::isSeparator(ancestor.back()))
            ancestor += '/';
        AddDirEntry(stream, ancestor);
    }
}

void AddDirEntry(Bytes& stream, const std::string& tarName)
{
    std::string name = tarName;
    if (!name.empty() && name.back() != '/')
        name += '/';
    WriteTarHeader(stream, name, 0, 0755, true, nowSeconds());
}

void AddFileToTar(Bytes& stream, const std::string& fileName, const std::string& tarName, const Pump& pump)
{
    FileReader in(fileName);
    const std::int32_t mode = GetFileMode(fileName);
    const std::int64_t time = in.mtime();
    const std::uint64_t size = in.size();
    WriteTarHeader(stream, tarName, static_cast<std::int64_t>(size), mode, false, time);
    reserveFor(stream, size + kTarBlock);

    // Read straight into the stream's tail.
    std::uint64_t left = size;
    while (left > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
        const std::size_t at = stream.size();
        stream.resize(at + chunk);
        std::size_t got = 0;
        while (got < chunk) {
            const std::size_t n = in.read(stream.data() + at + got, chunk - got);
            if (n == 0) {
                stream.resize(at + got);
                throw Error("Unable to read file \"" + fileName + "\": the file became shorter while it was read");
            }
            got += n;
        }
        left -= chunk;
        if (left > 0)
            velmora::pump(pump);
    }
    WriteTarPadding(stream, size);
}

std::int32_t GetFileMode(const std::string& fileName)
{
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0)
        return 0644;
    return static_cast<std::int32_t>(st.st_mode & 017777);
}

void AddStreamToTar(Bytes& stream, const std::string& tarName, const Bytes& source, std::int32_t mode,
                    std::int64_t time)
{
    AddParentDirs(stream, tarName);
    WriteTarHeader(stream, tarName, static_cast<std::int64_t>(source.size()), mode, false, time);
    append(stream, source.data(), source.size());
    WriteTarPadding(stream, source.size());
}

} // namespace velmora::archive
