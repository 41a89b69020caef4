#include "archive/TarBuilder.h"

#include "archive/Tar.h"
#include "platform/DirSearch.h"
#include "platform/Errors.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <algorithm>
#include <cerrno>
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

// Makes room for `extra` more bytes at once, so a big file does not regrow the stream chunk by
// chunk. Only a stream that was not sized beforehand (or a tree that grew since) gets here.
void reserveFor(Bytes& stream, std::uint64_t extra)
{
    const std::uint64_t needed = stream.size() + extra;
    if (needed > stream.capacity())
        stream.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(needed, 2 * stream.capacity())));
}

// A listed name is one file name: a backslash in it is an ordinary character.
bool isDebName(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && path::asciiLower(name.substr(dot)) == ".deb";
}

std::vector<std::string> parentDirNames(const std::string& tarName)
{
    std::vector<std::string> names;
    std::string parent = path::directory(tarName);
    if (parent.empty())
        return names;
    parent.pop_back();
    for (std::size_t i = 0; i < parent.size(); ++i) {
        if (parent[i] != '/' && i + 1 != parent.size())
            continue;
        std::string ancestor = parent.substr(0, i + 1);
        if (!path::isSeparator(ancestor.back()))
            ancestor += '/';
        names.push_back(std::move(ancestor));
    }
    return names;
}

// The mode a file entry carries: the permission and special bits, less write for group and
// others. A program under /opt that anyone may rewrite is root's code for anyone once root runs
// it; set-uid, set-gid and sticky stay (a sandbox helper may need 4755).
std::int32_t packedMode(mode_t mode)
{
    return static_cast<std::int32_t>(mode & 017777 & ~mode_t {022});
}

std::string dirEntryName(const std::string& tarName)
{
    return !tarName.empty() && tarName.back() != '/' ? tarName + '/' : tarName;
}

void addFileData(Bytes& stream, FileReader& in, const std::string& tarName, const Pump& pump)
{
    // The opened file's own status: the path may be longer than PATH_MAX.
    const std::int32_t mode = packedMode(in.mode());
    const std::uint64_t size = in.size();
    WriteTarHeader(stream, tarName, static_cast<std::int64_t>(size), mode, false, in.mtime());
    reserveFor(stream, TarPadded(size));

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
                throw Error("Unable to read file \"" + in.path() + "\": the file became shorter while it was read");
            }
            got += n;
        }
        left -= chunk;
        if (left > 0)
            velmora::pump(pump);
    }
    WriteTarPadding(stream, size);
}

// A stream that was not sized beforehand grows for the file: memory may run out on it.
void addFile(Bytes& stream, FileReader& in, const std::string& tarName, const Pump& pump)
{
    namingOutOfMemory(in.path(), [&] { addFileData(stream, in, tarName, pump); });
}

// One walk over the tree, depth first in listing order. Without a stream it only adds up the
// bytes the archive will take, from the entries' status; with one it writes them. Every
// directory below the root is opened relative to its parent, so no path is ever longer than
// one name. The directories from the root down to the one being listed are kept: a link back
// to any of them would make the walk endless, so such a link is left out.
class TreeWalk {
public:
    // Only the writing walk tells of what it skips.
    TreeWalk(Bytes* stream, const Pump& pump, const SkipFn* onSkip = nullptr)
        : stream_(stream), pump_(pump), onSkip_(onSkip)
    {
    }

    void run(const std::string& dir, const std::string& tarPrefix)
    {
        DirSearch root(dir.ends_with('/') ? dir : dir + "/", onSkip_ ? *onSkip_ : SkipFn {});
        // A missing source directory contributes nothing (its package cannot be written there
        // either); one that exists and cannot be listed stops the build.
        if (!root.ok() && root.error() == ENOENT)
            return;
        root.requireOk();
        struct stat st {};
        if (::fstat(root.fd(), &st) == 0)
            onPath_.push_back({st.st_dev, st.st_ino});
        walk(root, tarPrefix);
    }

    std::uint64_t size() const { return size_; }

private:
    void walk(DirSearch& search, const std::string& tarPrefix)
    {
        DirEntry e;
        while (search.next(e)) {
            if (e.name == "." || e.name == "..")
                continue;
            const std::string tarName = tarPrefix + e.name;
            if (e.kind == EntryKind::Directory) {
                const DirId id {e.st.st_dev, e.st.st_ino};
                if (std::find(onPath_.begin(), onPath_.end(), id) != onPath_.end()) {
                    skip(search.path() + e.name, SkipReason::LinkLoop);
                } else {
                    if (stream_)
                        AddDirEntry(*stream_, tarName);
                    else
                        size_ += TarHeaderSize(tarName.size() + 1);
                    DirSearch sub(search, e.name);
                    sub.requireOk();
                    onPath_.push_back(id);
                    walk(sub, tarName + "/");
                    onPath_.pop_back();
                }
            } else if (e.kind == EntryKind::File && !isDebName(e.name) && !isOutputTemporaryName(e.name)) {
                if (stream_) {
                    FileReader in(search.fd(), e.name, search.path() + e.name);
                    addFile(*stream_, in, tarName, pump_);
                } else {
                    size_ += TarHeaderSize(tarName.size()) + TarPadded(static_cast<std::uint64_t>(e.st.st_size));
                }
            } else if (e.kind == EntryKind::Special) {
                // Opening a FIFO, socket or device node blocks or reads a device.
                skip(search.path() + e.name, SkipReason::NotRegularFile);
            }
            velmora::pump(pump_);
        }
    }

    void skip(const std::string& path, SkipReason why)
    {
        if (onSkip_ && *onSkip_)
            (*onSkip_)(path, why);
    }

    Bytes* stream_;
    const Pump& pump_;
    const SkipFn* onSkip_;
    std::vector<DirId> onPath_;
    std::uint64_t size_ = 0;
};

} // namespace

Bytes CreateDataTar(const std::string& sourceDir, const std::string& prefix, const Pump& pump,
                    std::uint64_t reserveExtra, const SkipFn& onSkip)
{
    TreeWalk sizing(nullptr, pump);
    sizing.run(sourceDir, prefix);
    std::uint64_t total = sizing.size() + reserveExtra;
    for (const std::string& name : parentDirNames(prefix))
        total += TarHeaderSize(name.size());

    // The whole archive is held in memory: when it does not fit, its size tells why.
    Bytes stream;
    namingOutOfMemory("data.tar（" + std::to_string(total) + " 字节）", [&] { reserveLarge(stream, total); });
    AddParentDirs(stream, prefix);
    AddDirToTar(stream, sourceDir, prefix, pump, onSkip);
    return stream;
}

void AddDirToTar(Bytes& stream, const std::string& dir, const std::string& tarPrefix, const Pump& pump,
                 const SkipFn& onSkip)
{
    TreeWalk(&stream, pump, &onSkip).run(dir, tarPrefix);
}

void AddParentDirs(Bytes& stream, const std::string& tarName)
{
    for (const std::string& name : parentDirNames(tarName))
        AddDirEntry(stream, name);
}

void AddDirEntry(Bytes& stream, const std::string& tarName)
{
    WriteTarHeader(stream, dirEntryName(tarName), 0, 0755, true, nowSeconds());
}

void AddFileToTar(Bytes& stream, const std::string& fileName, const std::string& tarName, const Pump& pump)
{
    FileReader in(fileName);
    addFile(stream, in, tarName, pump);
}

std::int32_t GetFileMode(const std::string& fileName)
{
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0)
        return 0644;
    return packedMode(st.st_mode);
}

void AddStreamToTar(Bytes& stream, const std::string& tarName, const Bytes& source, std::int32_t mode,
                    std::int64_t time)
{
    AddParentDirs(stream, tarName);
    WriteTarHeader(stream, tarName, static_cast<std::int64_t>(source.size()), mode, false, time);
    append(stream, source.data(), source.size());
    WriteTarPadding(stream, source.size());
}

std::uint64_t StreamEntrySize(const std::string& tarName, std::uint64_t size)
{
    std::uint64_t total = TarHeaderSize(tarName.size()) + TarPadded(size);
    for (const std::string& name : parentDirNames(tarName))
        total += TarHeaderSize(name.size());
    return total;
}

} // namespace velmora::archive
