#include "WinInstaller.h"

#include "WinNames.h"
#include "payload/PayloadWriter.h"
#include "platform/DirSearch.h"
#include "platform/Errors.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/Streams.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <sys/stat.h>
#include <utility>
#include <zlib.h>

namespace velmora::win {

namespace {

bool isHiddenDirName(const std::string& name)
{
    return name.size() >= 2 && name[0] == '.' && name[1] != '.';
}

// True when p is a or lies below it (both canonical, without trailing "/" except "/").
bool isAtOrBelow(const std::string& p, const std::string& a)
{
    if (a == "/")
        return true;
    return p == a || (p.size() > a.size() && p.compare(0, a.size(), a) == 0 && p[a.size()] == '/');
}

std::string realPath(const std::string& p)
{
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r)
        return {};
    std::string out(r);
    std::free(r);
    return out;
}

struct Searcher {
    std::string rootReal;
    std::vector<std::string> stack; // canonical paths of the directories being walked
    std::vector<std::string> out;
    const KeepGoing* keepGoing = nullptr;
    const SkipFn* onSkip = nullptr;
    bool abandoned = false;

    void skip(const std::string& path, SkipReason why) const
    {
        if (*onSkip)
            (*onSkip)(path, why);
    }

    bool goOn()
    {
        if (!abandoned && *keepGoing && !(*keepGoing)())
            abandoned = true;
        return !abandoned;
    }

    // A list of a million paths regrown at once would hold the window while its new memory is
    // faulted in and the paths moved over: the bigger list takes them in pieces, asking
    // keepGoing between.
    void add(std::string item)
    {
        constexpr std::size_t kPiece = 4096;
        if (out.size() == out.capacity() && out.size() >= kPiece) {
            std::vector<std::string> bigger;
            bigger.reserve(2 * out.capacity());
            for (std::size_t at = 0; at < out.size(); ++at) {
                bigger.push_back(std::move(out[at]));
                if ((at + 1) % kPiece == 0)
                    goOn(); // the walk stops at its next entry when told to
            }
            out.swap(bigger);
        }
        out.push_back(std::move(item));
    }

    void walk(const std::string& dir) // dir ends with "/"
    {
        std::vector<std::pair<std::string, bool>> subdirs; // name, is a link
        {
            DirSearch search(dir, *onSkip);
            search.requireOk();
            DirEntry e;
            while (search.next(e)) {
                if (!goOn())
                    return;
                if (e.name == "." || e.name == "..")
                    continue;
                if (e.kind == EntryKind::File) {
                    if (isOutputTemporaryName(e.name))
                        continue; // an output being written, or left by a killed build
                    std::string item = dir + e.name;
                    // The writer opens items by their path: one the system cannot take is
                    // refused now rather than packed partly later.
                    if (item.size() >= PATH_MAX)
                        throwOpenError(item, ENAMETOOLONG);
                    add(std::move(item));
                } else if (e.kind == EntryKind::Directory && !isHiddenDirName(e.name)) {
                    subdirs.emplace_back(e.name, e.isLink);
                } else if (e.kind == EntryKind::Special) {
                    skip(dir + e.name, SkipReason::NotRegularFile); // opening one blocks or reads a device
                }
            }
        }
        for (const auto& [name, isLink] : subdirs) {
            if (!goOn())
                return;
            std::string real;
            if (!isLink) {
                real = (stack.back() == "/" ? "" : stack.back()) + "/" + name;
            } else {
                real = realPath(dir + name);
                if (real.empty()) {
                    if (errno == ENOENT)
                        continue; // gone since it was listed
                    throwStatusError(dir + name, errno);
                }
                if (leadsBack(real))
                    skip(dir + name, SkipReason::LinkLoop);
                if (!mayFollow(real))
                    continue;
            }
            stack.push_back(real);
            walk(dir + name + "/");
            stack.pop_back();
        }
    }

    // A link below the root leads where the walk goes anyway; one to the root, above it or
    // above a directory on the way would loop.
    bool mayFollow(const std::string& target) const { return !isAtOrBelow(target, rootReal) && !leadsBack(target); }
    bool leadsBack(const std::string& target) const
    {
        if (isAtOrBelow(rootReal, target))
            return true;
        for (const std::string& s : stack)
            if (isAtOrBelow(s, target))
                return true;
        return false;
    }
};

struct FileId {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool is(std::uint64_t d, std::uint64_t i) const { return valid && dev == d && ino == i; }
    bool operator==(const FileId& o) const { return valid && o.valid && dev == o.dev && ino == o.ino; }
};

FileId identity(const std::string& p)
{
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino};
}

[[noreturn]] void throwCompressError(const std::string& path, int rc)
{
    throw Error("Unable to compress file \"" + path + "\": zlib error " + std::to_string(rc));
}

// The whole file as one zlib-format stream at the default level; only the compressed
// bytes are held. original receives the file's size when it was opened: a file that grows
// meanwhile is packed as it was then (the record's size says so), one that shrinks is an
// error. Events are pumped while it is compressed so a large file does not freeze the window.
Bytes compressFile(const std::string& path, std::int64_t& original, const Pump& pump)
{
    FileReader in(path);
    z_stream z {};
    int rc = deflateInit(&z, Z_DEFAULT_COMPRESSION);
    if (rc == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (rc != Z_OK)
        throwCompressError(path, rc);
    struct End {
        z_stream& z;
        ~End() { deflateEnd(&z); }
    } end {z};

    const std::uint64_t size = in.size();
    Bytes out;
    out.reserve(static_cast<std::size_t>(deflateBound(&z, static_cast<uLong>(size))));
    std::vector<unsigned char> inBuf(65536);
    std::vector<unsigned char> outBuf(65536);
    std::uint64_t left = size;
    std::uint64_t pumpedAt = 0;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        std::size_t n = 0;
        if (left > 0) {
            n = in.read(inBuf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, inBuf.size())));
            if (n == 0)
                throw Error("Unable to read file \"" + path + "\": the file became shorter while it was read");
            left -= n;
        }
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = inBuf.data();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = outBuf.data();
            z.avail_out = static_cast<uInt>(outBuf.size());
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR)
                throwCompressError(path, rc);
            append(out, outBuf.data(), outBuf.size() - z.avail_out);
        } while (z.avail_out == 0);
        // A MiB of hard-to-compress input takes close to 100 ms to deflate: pump every 256 KiB.
        if (size - left - pumpedAt >= (std::uint64_t {1} << 18)) {
            pumpedAt = size - left;
            velmora::pump(pump);
        }
    }
    if (rc != Z_STREAM_END)
        throwCompressError(path, rc);
    original = static_cast<std::int64_t>(size);
    return out;
}

// In pieces of at most 1 MiB with the pump between them, so a large record never holds the
// window for longer than one piece takes to write.
void writeInPieces(AtomicFile& out, const std::uint8_t* data, std::size_t n, const Pump& pump)
{
    constexpr std::size_t kPiece = std::size_t {1} << 20;
    for (std::size_t at = 0; at < n; at += kPiece) {
        if (at > 0)
            velmora::pump(pump);
        out.write(data + at, std::min(kPiece, n - at));
    }
}

} // namespace

std::vector<std::string> FindAllFiles(const std::string& root, const KeepGoing& keepGoing, const SkipFn& onSkip)
{
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        throwStatusError(root, errno);
    }
    if (!S_ISDIR(st.st_mode))
        return {};
    Searcher s;
    s.keepGoing = &keepGoing;
    s.onSkip = &onSkip;
    s.rootReal = realPath(root);
    if (s.rootReal.empty())
        throwStatusError(root, errno);
    s.stack.push_back(s.rootReal);
    // "/" joins a directory and its entries; a "\" is part of a Linux name.
    s.walk(root.ends_with('/') ? root : root + "/");
    return std::move(s.out);
}

std::string programFieldText(const std::string& text, const std::string& packRoot)
{
    const std::string name = path::fileName(text);
    if (name == text || packRoot.empty() || packRoot == "/")
        return name;
    const bool fromRoot = text[0] != '/' && text[0] != '~';
    const std::string full = path::expand(fromRoot ? packRoot + text : text);
    if (full.size() > packRoot.size() && full.compare(0, packRoot.size(), packRoot) == 0 && path::fileExists(full))
        return relativeName(full, packRoot);
    return name;
}

std::int32_t installerFlags(const InstallerSettings& s)
{
    std::int32_t flags = 0;
    if (s.desktopShortcut)
        flags |= payload::kDesktopShortcut;
    if (s.startMenuShortcut)
        flags |= payload::kStartMenuShortcut;
    if (s.runApp)
        flags |= payload::kRunProgram;
    return flags;
}

namespace {

void writeInstaller(const std::string& outputPath, const Bytes& stub, const InstallerSettings& s,
                    const std::vector<std::string>& files, const std::string& packRoot, const LogFn& log,
                    const Pump& pump)
{
    // The output that a build replaces may be listed (it lies in the packed tree): it is never
    // packed, so its name is not checked either. A list of a million files takes seconds to
    // read the status of: the pump goes on meanwhile.
    std::vector<const std::string*> packed;
    std::vector<FileId> ids;
    namingOutOfMemory("待打包文件列表", [&] {
        PacedPump paced(pump);
        const FileId previous = identity(outputPath);
        packed.reserve(files.size());
        ids.reserve(files.size());
        for (const std::string& item : files) {
            paced();
            const FileId id = identity(item);
            if (id == previous)
                continue;
            packed.push_back(&item);
            ids.push_back(id);
        }
        checkRecordNames(packed, packRoot, pump);
        checkSettingsNames(s.programName, s.shortcutName, installerFlags(s), packed, packRoot, pump);
    });
    const auto say = [&](const std::string& line) {
        if (log)
            log(line);
    };
    AtomicFile out(outputPath);

    writeInPieces(out, stub.data(), stub.size(), pump);
    say("写入内置 Stub 完成，大小: " + std::to_string(stub.size()));

    const payload::Buffer settings =
        payload::settingsBlock(s.programName, installerFlags(s), s.shortcutName, s.targetDir);
    out.write(settings.data(), settings.size());

    for (std::size_t i = 0; i < packed.size(); ++i) {
        const std::string& item = *packed[i];
        if (ids[i].is(out.device(), out.inode()))
            continue; // the temporary being written, reached through a link
        const std::string rel = relativeName(item, packRoot);
        std::int64_t original = 0;
        Bytes data = namingOutOfMemory(item, [&] { return compressFile(item, original, pump); });
        const auto compressed = static_cast<std::int64_t>(data.size());
        const payload::Buffer header = payload::recordHeader(rel, original, compressed);
        out.write(header.data(), header.size());
        writeInPieces(out, data.data(), data.size(), pump);
        releaseInPieces(data, pump);
        say("打包: " + rel + " (原始: " + std::to_string(original) + ", 压缩: " + std::to_string(compressed) + ")");
        velmora::pump(pump);
    }

    const payload::Buffer trailer = payload::trailer(static_cast<std::int64_t>(stub.size()));
    out.write(trailer.data(), trailer.size());
    out.commit(pump);
    say("自解压文件生成成功: " + outputPath);
}

} // namespace

void WriteInstaller(const std::string& outputPath, const Bytes& stub, const InstallerSettings& s,
                    const std::vector<std::string>& files, const std::string& packRoot, const LogFn& log,
                    const Pump& pump)
{
    // The list and each packed file are named where memory runs out on them; anything else,
    // the installer.
    namingOutOfMemory(outputPath, [&] { writeInstaller(outputPath, stub, s, files, packRoot, log, pump); });
}

} // namespace velmora::win
