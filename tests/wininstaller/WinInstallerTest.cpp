// The Windows tab's search and the installer writer. Installers are read back with a parser
// written here from the layout table, and every record is inflated by zlib itself.
#include "../archive/ArchiveTestUtil.h"
#include "WinInstaller.h"
#include "WinNames.h"
#include "platform/Errors.h"
#include "platform/Streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <locale.h>
#include <wctype.h>
#include <zlib.h>

namespace fs = std::filesystem;
using velmora::Bytes;
using velmora::win::FindAllFiles;
using velmora::win::InstallerSettings;
using velmora::win::WriteInstaller;

namespace {

using velmora::test::noise;
using velmora::test::TempDir;
using velmora::test::writeFile;

Bytes readFile(const std::string& p) { return velmora::test::readFileBytes(p); }
std::string text(const Bytes& b) { return velmora::test::toString(b); }

// 3000 seeded bytes that begin with "MZ". The size shows up in the first log line and as
// MetaOffset, and the bytes let a test compare the stub part of an installer byte for byte.
Bytes fakeStub()
{
    Bytes b = noise(3000, 7);
    b[0] = 'M';
    b[1] = 'Z';
    return b;
}

// Names of the entries directly in dir. The failure tests use it to show that no temporary is left
// beside an output.
std::vector<std::string> dirNames(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    return out;
}

// --- the layout, read independently -------------------------------------------------------

std::uint64_t le(const Bytes& b, std::size_t at, int width)
{
    // A truncated installer throws here instead of reading past its end. Bytes are little-endian:
    // B8 0B 00 00 00 00 00 00 read with width 8 give 3000.
    if (at + static_cast<std::size_t>(width) > b.size())
        throw std::runtime_error("read past the end");
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= static_cast<std::uint64_t>(b[at + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}

// One packed file as parse reads it: the NameLength field, the name, the original size and the
// compressed bytes.
struct Record {
    std::int32_t nameLength = 0;
    std::string name;
    std::int64_t original = 0;
    Bytes data;
};

// settingsSize runs from "META" through the target's text. The stub is every byte before
// MetaOffset.
struct Installer {
    Bytes stub;
    std::size_t settingsSize = 0;
    std::string program, shortcut, target;
    std::int32_t flags = 0;
    std::vector<Record> records;
};

// The trailer is the last 12 bytes: an 8-byte MetaOffset and then "LSFX". At MetaOffset come
// "META", the program's text, 4 bytes of flags, the shortcut's text and the target's text, each
// text being a 4-byte length and its bytes. Records follow up to the trailer and must end exactly
// where it begins.
Installer parse(const Bytes& f)
{
    Installer r;
    if (f.size() < 12 || text(Bytes(f.end() - 4, f.end())) != "LSFX")
        throw std::runtime_error("no LSFX trailer");
    // MetaOffset is also where the stub ends, so it equals the stub's size.
    const auto meta = static_cast<std::size_t>(le(f, f.size() - 12, 8));
    if (meta + 4 > f.size() || text(Bytes(f.begin() + static_cast<long>(meta), f.begin() + static_cast<long>(meta) + 4)) != "META")
        throw std::runtime_error("no META at MetaOffset");
    r.stub.assign(f.begin(), f.begin() + static_cast<long>(meta));
    std::size_t pos = meta + 4;
    // A length of zero or below yields an empty string and consumes only the 4 length bytes.
    auto textField = [&] {
        const auto n = static_cast<std::int32_t>(le(f, pos, 4));
        pos += 4;
        if (n <= 0)
            return std::string();
        if (pos + static_cast<std::size_t>(n) > f.size())
            throw std::runtime_error("text past the end");
        std::string s(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos) + n);
        pos += static_cast<std::size_t>(n);
        return s;
    };
    r.program = textField();
    r.flags = static_cast<std::int32_t>(le(f, pos, 4));
    pos += 4;
    r.shortcut = textField();
    r.target = textField();
    // 4 for "META", plus four 4-byte fields, plus the three texts: 20 bytes more than the texts'
    // lengths.
    r.settingsSize = pos - meta;
    while (pos < f.size() - 12) {
        Record rec;
        // pos does not move here. textField then reads the same 4 bytes as the name's length, so a
        // record is its NameLength directly followed by the name.
        rec.nameLength = static_cast<std::int32_t>(le(f, pos, 4));
        rec.name = textField();
        // After the name come an 8-byte original size and an 8-byte compressed size, then the
        // compressed bytes.
        rec.original = static_cast<std::int64_t>(le(f, pos, 8));
        const auto compressed = static_cast<std::size_t>(le(f, pos + 8, 8));
        pos += 16;
        // A compressed size that runs into the trailer means the record chain is broken.
        if (pos + compressed > f.size() - 12)
            throw std::runtime_error("record data reaches into the trailer");
        rec.data.assign(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + compressed));
        pos += compressed;
        r.records.push_back(std::move(rec));
    }
    // The loop stops once pos reaches the trailer. Landing past it means a record header overran
    // the trailer.
    if (pos != f.size() - 12)
        throw std::runtime_error("records overlap the trailer");
    return r;
}

Bytes inflateRecord(const Record& rec)
{
    Bytes out(static_cast<std::size_t>(rec.original) + 1); // one spare byte shows an overlong stream
    // When the stream inflates to more than the original size, the spare byte fills, n ends one
    // above original, and the comparison with the source fails. A stream longer still makes
    // uncompress return an error.
    uLongf n = out.size();
    const int rc = uncompress(out.data(), &n, rec.data.data(), rec.data.size());
    if (rc != Z_OK)
        throw std::runtime_error("uncompress failed: " + std::to_string(rc));
    out.resize(n);
    return out;
}

struct Build {
    std::vector<std::string> log;
    Bytes bytes;
};

// Runs WriteInstaller while collecting its log lines and counting pumps, then reads the output
// back.
Build build(const std::string& out, const Bytes& stub, const InstallerSettings& s,
            const std::vector<std::string>& files, const std::string& root)
{
    Build b;
    int pumps = 0;
    WriteInstaller(out, stub, s, files, root, [&](const std::string& l) { b.log.push_back(l); }, [&] { ++pumps; });
    // Besides one line per packed file, the log holds the stub line and the success line. For
    // example, 6 files give 8 lines, so at least 6 pumps.
    EXPECT_GE(pumps, static_cast<int>(b.log.size()) - 2); // at least once per packed file
    b.bytes = readFile(out);
    return b;
}

} // namespace

// --- layout ------------------------------------------------------------------------------

TEST(WinInstaller, DirectoryWithoutFilesIsStubSettingsAndTrailer)
{
    TempDir t;
    fs::create_directories(t / "src/empty/sub");
    // The empty folders contribute nothing, and the hidden folder is skipped, so its file is not
    // listed.
    fs::create_directories(t / "src/.hidden");
    writeFile(t / "src/.hidden/x", "x");
    const auto files = FindAllFiles(t / "src/");
    EXPECT_TRUE(files.empty());

    const Bytes stub = fakeStub();
    const std::string out = t / "MyArchive.exe";
    const Build b = build(out, stub, {}, files, t / "src/");

    Bytes expected = stub;
    // META; four zero 4-byte fields (program length, flags, shortcut length, target length);
    // MetaOffset 3000 as 8 bytes; LSFX. That makes 20 bytes of settings and a 12-byte trailer.
    const unsigned char tail[] = {'M', 'E', 'T', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  0xB8, 0x0B, 0, 0, 0, 0, 0, 0, 'L', 'S', 'F', 'X'}; // 3000 = 0x0BB8
    expected.insert(expected.end(), std::begin(tail), std::end(tail));
    EXPECT_EQ(b.bytes, expected);
    EXPECT_EQ(b.log, (std::vector<std::string> {"写入内置 Stub 完成，大小: 3000", "自解压文件生成成功: " + out}));
    // The folder holds only src and the output.
    EXPECT_EQ(dirNames(t.str()).size(), 2u) << "no temporary file is left beside the output";
}

TEST(WinInstaller, SettingsBlockFieldsAndFlags)
{
    struct Case {
        InstallerSettings s;
        std::int32_t flags;
    };
    // The first bool sets flag 1, the second 2 and the third 4. The texts are stored as given.
    const Case cases[] = {
        {{"", false, false, false, "", ""}, 0},
        {{"app.exe", true, true, true, "我的应用", "C:\\Program Files\\应用"}, 7},
        {{"app.exe", false, true, false, "", ""}, 2},
        {{"", true, false, false, "x", ""}, 1},
        {{"", false, false, true, "", "D:\\t"}, 4},
    };
    TempDir t;
    const std::string root = t / "src/";
    // The program names a packed file here, so the cases that use it are not refused.
    writeFile(root + "app.exe", "MZ"); // the program that shortcuts and the run after extraction use
    for (const Case& c : cases) {
        const Build b = build(t / "o.exe", fakeStub(), c.s, {root + "app.exe"}, root);
        const Installer in = parse(b.bytes);
        EXPECT_EQ(in.flags, c.flags);
        EXPECT_EQ(in.program, c.s.programName);
        EXPECT_EQ(in.shortcut, c.s.shortcutName);
        EXPECT_EQ(in.target, c.s.targetDir);
        EXPECT_EQ(in.settingsSize, 20 + c.s.programName.size() + c.s.shortcutName.size() + c.s.targetDir.size());
        EXPECT_EQ(in.records.size(), 1u);
    }
    // Lengths count bytes: "我的应用" is 12.
    const Build b = build(t / "o.exe", Bytes {'M', 'Z'}, cases[1].s, {root + "app.exe"}, root);
    // With the 2-byte stub: META (4), program length (4), "app.exe" (7) and flags (4). The byte
    // after them is the low byte of the shortcut's length, 12 since each of the four characters
    // takes 3 UTF-8 bytes.
    EXPECT_EQ(b.bytes[2 + 4 + 4 + 7 + 4], 12);
}

TEST(WinInstaller, RecordsInflateToTheSourceFiles)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + "empty.bin", "");
    writeFile(root + "sub/dir/a.txt", "hello");
    writeFile(root + "中文名.txt", "zh");
    // On Linux the backslash is part of the name. The record stores it as "/", as the loop below
    // expects.
    writeFile(root + "back\\slash.txt", "bs");
    const Bytes big = noise(300000, 3); // several read chunks, hardly compressible
    std::ofstream(root + "sub/big.bin", std::ios::binary).write(reinterpret_cast<const char*>(big.data()),
                                                               static_cast<std::streamsize>(big.size()));
    writeFile(root + "sub/zeros.bin", std::string(200000, '\0'));

    const auto files = FindAllFiles(root);
    ASSERT_EQ(files.size(), 6u);
    const Bytes stub = fakeStub();
    const std::string out = t / "out.exe";
    // No flag is set, so nothing uses the program and its name is only stored.
    const Build b = build(out, stub, {"a.txt", false, false, false, "", ""}, files, root);
    const Installer in = parse(b.bytes);

    EXPECT_EQ(in.stub, stub);
    EXPECT_EQ(le(b.bytes, b.bytes.size() - 12, 8), stub.size());
    ASSERT_EQ(in.records.size(), files.size());
    // Records come in the order of the given list, so record i belongs to files[i].
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Record& r = in.records[i];
        SCOPED_TRACE(r.name);
        std::string rel = files[i].substr(root.size());
        for (char& c : rel)
            if (c == '\\')
                c = '/';
        EXPECT_EQ(r.name, rel);
        EXPECT_EQ(r.nameLength, static_cast<std::int32_t>(rel.size()));
        const Bytes source = readFile(files[i]);
        EXPECT_EQ(r.original, static_cast<std::int64_t>(source.size()));
        EXPECT_EQ(inflateRecord(r), source);
        // zlib's own one-shot compression at the default level gives the same stream.
        Bytes ref(compressBound(source.size()));
        uLongf n = ref.size();
        ASSERT_EQ(compress2(ref.data(), &n, source.data(), source.size(), Z_DEFAULT_COMPRESSION), Z_OK);
        ref.resize(n);
        EXPECT_EQ(r.data, ref);
        // Index i + 1 because the first log line reports the stub.
        EXPECT_EQ(b.log[i + 1], "打包: " + rel + " (原始: " + std::to_string(source.size()) +
                                    ", 压缩: " + std::to_string(r.data.size()) + ")");
    }
    auto find = [&](const std::string& name) -> const Record& {
        for (const Record& r : in.records)
            if (r.name == name)
                return r;
        throw std::runtime_error("no record " + name);
    };
    EXPECT_EQ(find("sub/dir/a.txt").nameLength, 13);
    // The stored length counts UTF-8 bytes, not characters.
    EXPECT_EQ(find("中文名.txt").nameLength, 13); // three characters of three bytes each
    EXPECT_NO_THROW(find("back/slash.txt"));

    const Record& empty = find("empty.bin");
    EXPECT_EQ(empty.original, 0);
    ASSERT_GE(empty.data.size(), 6u);
    // Even an empty file gets a full stream. Its zlib header (CMF * 256 + FLG divisible by 31,
    // method 8) is followed by the Adler-32 of no data, which is 1 stored big-endian.
    EXPECT_EQ((empty.data[0] << 8 | empty.data[1]) % 31, 0) << "zlib header";
    EXPECT_EQ(empty.data[0] & 0x0F, 8) << "deflate";
    const auto adler = Bytes(empty.data.end() - 4, empty.data.end());
    EXPECT_EQ(adler, (Bytes {0, 0, 0, 1}));
    EXPECT_EQ(b.log.back(), "自解压文件生成成功: " + out);
}

TEST(WinInstaller, LargeFilePumpsEventsWhileItIsCompressed)
{
    TempDir t;
    const std::string root = t / "src/";
    // 3 MiB and 100 bytes take four 1 MiB reads, the last one 100 bytes long.
    writeFile(root + "big.bin", std::string(3 * 1024 * 1024 + 100, 'x'));
    int pumps = 0;
    WriteInstaller(t / "out.exe", fakeStub(), {}, FindAllFiles(root), root, {}, [&] { ++pumps; });
    EXPECT_GE(pumps, 4); // every MiB read, and once after the file
}

// The output grows by at most one 1 MiB piece (and a record header) between two pumps.
TEST(WinInstaller, LargeRecordIsWrittenInPiecesWithPumpsBetween)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + "big.bin", noise((5u << 20) + 100, 3)); // deflate cannot shrink it
    fs::create_directory(t / "out");
    std::uintmax_t last = 0, largestStep = 0;
    // At each pump, this takes the size of every file open in out (the output being written) and
    // keeps the largest growth since the last look.
    const auto pump = [&] {
        for (const std::string& open : velmora::test::filesOpenIn(t / "out")) {
            const std::uintmax_t size = fs::file_size(open);
            largestStep = std::max(largestStep, size - last);
            last = size;
        }
    };
    WriteInstaller(t / "out/setup.exe", fakeStub(), {}, FindAllFiles(root), root, {}, pump);
    // The last look saw nearly all of the incompressible 5 MiB, so the pump did run while the
    // record was written.
    EXPECT_GT(last, 5u << 20);
    EXPECT_LE(largestStep, (1u << 20) + 8192);
}

TEST(WinInstaller, OutputListedInThePackedDirectoryIsNotPackedIntoItself)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + "a.txt", "a");
    const std::string out = root + "MyArchive.exe";
    // The first build runs before the output exists, so only a.txt is packed. The second build
    // then meets the output and a link to it in its own list.
    build(out, fakeStub(), {}, FindAllFiles(root), root); // first build: only a.txt listed
    std::error_code ec;
    fs::create_symlink(out, root + "link.exe", ec);
    ASSERT_FALSE(ec);

    const auto files = FindAllFiles(root); // now lists the installer and a link to it
    ASSERT_EQ(files.size(), 3u);
    const Installer in = parse(build(out, fakeStub(), {}, files, root).bytes);
    ASSERT_EQ(in.records.size(), 1u);
    EXPECT_EQ(in.records[0].name, "a.txt");
}

// --- the search --------------------------------------------------------------------------

namespace {

// The expected order, from the system's listing: files, then each subdirectory's subtree.
void listingOrder(const std::string& dir, std::vector<std::string>& out)
{
    // For each directory, readdir's order is used, with files listed before the subtrees of its
    // folders. Hidden entries are not skipped here, and the test's tree has none.
    std::vector<std::string> subdirs;
    DIR* d = ::opendir(dir.c_str());
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (fs::is_directory(dir + name))
            subdirs.push_back(name);
        else
            out.push_back(dir + name);
    }
    ::closedir(d);
    for (const auto& s : subdirs)
        listingOrder(dir + s + "/", out);
}

} // namespace

TEST(WinInstallerSearch, FilesComeBeforeSubdirectoriesInListingOrder)
{
    TempDir t;
    const std::string root = t / "src/";
    for (const char* p : {"m/1", "z", "b/c/2", "a", "b/3", "y", "b/d/4", "k/5", "q"})
        writeFile(root + p, p);
    std::vector<std::string> expected;
    listingOrder(root, expected);
    EXPECT_EQ(FindAllFiles(root), expected);
    // Without the trailing "/", items still begin with root + "/".
    EXPECT_EQ(FindAllFiles(t / "src"), expected);
}

TEST(WinInstallerSearch, HiddenSubdirectoriesSkippedHiddenFilesListed)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + ".hidden", "h");
    writeFile(root + ".git/config", "g");
    writeFile(root + "sub/.cache/x", "c");
    // "..odd" and the file ".hidden" are listed. The folders ".git" and "sub/.cache" are not
    // searched.
    writeFile(root + "..odd/y", "o"); // second character is a dot: not hidden
    writeFile(root + "sub/z", "z");
    auto got = FindAllFiles(root);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string> {root + "..odd/y", root + ".hidden", root + "sub/z"}));
}

TEST(WinInstallerSearch, Links)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + "f.txt", "f");
    writeFile(root + "inside/g.txt", "g");
    writeFile(t / "outside/o.txt", "o");
    writeFile(t / "outside/deep/p.txt", "p");
    writeFile(t / "real.txt", "r");
    fs::create_directories(root + "sub");
    fs::create_symlink(t / "real.txt", root + "tofile");
    // Links to folders below the root, above it or at the root itself add nothing. Their files are
    // listed once by their own paths, if at all.
    fs::create_symlink(root + "inside", root + "sub/toinside"); // below the root
    fs::create_symlink(t.str(), root + "sub/toancestor");      // above the root
    fs::create_symlink(root, root + "sub/toroot");
    fs::create_symlink(t / "missing", root + "dangling");
    // A folder link outside the root is followed, and its files are listed under the link's name.
    // Inside it, "back" and "tosrc" lead to folders already on the way, and neither is listed
    // again.
    fs::create_symlink(t / "outside", root + "toout");                 // followed
    fs::create_symlink(t / "outside", t / "outside/deep/back");      // would loop
    fs::create_symlink(t.str() + "/src", t / "outside/deep/tosrc"); // back to the root
    // The FIFO and the dangling link are left out, as the expected list shows.
    ASSERT_EQ(::mkfifo((root + "fifo").c_str(), 0600), 0);

    auto got = FindAllFiles(root);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string> {root + "f.txt", root + "inside/g.txt", root + "tofile",
                                              root + "toout/deep/p.txt", root + "toout/o.txt"}));
}

// The search tells of each entry it leaves out for a reason the user may not expect, once; a
// hidden directory, a link to a directory below the root and an output temporary are left out
// without a word, as the platform's search does.
TEST(WinInstallerSearch, SkippedEntriesAreToldOnceEach)
{
    TempDir t;
    const std::string root = t / "src";
    const std::vector<std::string> expected = velmora::test::makeSkippedEntries(root);
    // A FIFO inside a hidden folder is never seen, since that folder is not opened.
    fs::create_directories(root + "/.hidden");
    ASSERT_EQ(::mkfifo((root + "/.hidden/fifo").c_str(), 0644), 0);
    fs::create_directory_symlink(root + "/d", root + "/below");
    writeFile(root + "/.out.exe.velmora-tmp-Ab12Cd", "t");

    std::vector<std::string> told;
    auto got = FindAllFiles(root + "/", {}, [&](const std::string& p, velmora::SkipReason why) {
        // Each left-out entry is told at most once, so the sorted messages must equal the expected
        // list exactly, with no duplicates.
        told.push_back(velmora::skipMessage(p, why));
    });
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, expected);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string> {root + "/d/f.txt", root + "/keep.txt"}));
}

TEST(WinInstallerSearch, MissingOrPlainFileRootListsNothing)
{
    TempDir t;
    writeFile(t / "file", "x");
    // A missing root or a root that is a plain file lists nothing and throws no error.
    EXPECT_TRUE(FindAllFiles(t / "nothing/").empty());
    EXPECT_TRUE(FindAllFiles(t / "file/").empty());
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(WinInstallerSearch, BackslashIsPartOfAName)
{
    TempDir t;
    const std::string root = t / "src/";
    // "a\\" is a folder whose name ends in a backslash. Searched as a root, it gets a "/" before
    // its items, since the backslash is no separator.
    writeFile(root + "a\\/x", "child");  // the directory "a\" holds x
    writeFile(root + "a\\x", "sibling"); // a file beside it
    const std::string dir = root + "a\\";
    EXPECT_EQ(FindAllFiles(dir), std::vector<std::string> {dir + "/x"});
    const Installer in = parse(build(t / "out.exe", fakeStub(), {}, FindAllFiles(dir), dir).bytes);
    ASSERT_EQ(in.records.size(), 1u);
    EXPECT_EQ(in.records[0].name, "x");
    EXPECT_EQ(text(inflateRecord(in.records[0])), "child");

    // From the parent, the folder and the file with the look-alike name are both listed.
    EXPECT_EQ(sorted(FindAllFiles(root)), (std::vector<std::string> {root + "a\\/x", root + "a\\x"}));
}

TEST(WinInstallerSearch, TemporariesOfOutputsBeingWrittenAreNotListed)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + "a.txt", "a");
    // Both the temporary left by a killed build and the one an open AtomicFile is writing are left
    // out. ".notes.velmora-tmp-1" is listed, so not every name that holds the marker counts as a
    // temporary.
    writeFile(root + "out/.MyArchive.exe.velmora-tmp-Q3xZ9k", "left by a killed build");
    velmora::AtomicFile concurrent(root + "out/MyArchive.exe"); // a build writing there now
    concurrent.write(std::string("partial"));
    writeFile(root + "out/.notes.velmora-tmp-1", "a user's own file");
    EXPECT_EQ(sorted(FindAllFiles(root)), (std::vector<std::string> {root + "a.txt", root + "out/.notes.velmora-tmp-1"}));
}

namespace {

// Creates the directories names below dir, each opened relative to the one before (their paths
// may outgrow PATH_MAX), with the file "f" in the first; the file last (if given) in the deepest.
void deepTree(const std::string& dir, const std::vector<std::string>& names, const std::string& last)
{
    // Each mkdirat and openat takes a single component relative to an open descriptor, so creating
    // the tree never needs the full path.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(::mkdirat(fd, names[i].c_str(), 0755), 0) << i;
        const int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        if (i == 0)
            ::close(::openat(fd, "f", O_WRONLY | O_CREAT, 0644));
    }
    if (!last.empty())
        ::close(::openat(fd, last.c_str(), O_WRONLY | O_CREAT, 0644));
    ::close(fd);
}

} // namespace

// The writer opens every item by its path, so a tree whose paths outgrow PATH_MAX is refused
// whole, never listed in part.
TEST(WinInstallerSearch, PathsLongerThanTheSystemTakesAreRefused)
{
    TempDir t;
    const std::string root = t / "src/";
    fs::create_directories(root + "deep");
    fs::create_directories(root + "wide");

    // 200 folders of 30 characters: the paths of the deeper folders pass PATH_MAX, so opening a
    // folder fails first.
    deepTree(root + "deep", std::vector<std::string>(200, std::string(30, 'd')), "");
    std::vector<std::string> long200;
    std::string at = root + "wide/";
    // Folders of 200 characters are added while the next one's path stays under PATH_MAX. Every
    // folder still opens, and only the 250-byte file name pushes the file's path over the limit.
    while (at.size() + 201 < PATH_MAX - 1) {
        long200.push_back(std::string(200, 'w'));
        at += long200.back() + "/";
    }
    const std::string fileName(250, 'f');
    deepTree(root + "wide", long200, fileName);

    for (const char* which : {"deep", "wide"}) {
        SCOPED_TRACE(which);
        fs::rename(root + which, t / which);
        fs::create_directories(root);
        fs::rename(t / which, root + which);
        try {
            // The search must throw. Listing any part of the tree fails the test.
            const auto got = FindAllFiles(root + which);
            ADD_FAILURE() << "listed " << got.size() << " files";
        } catch (const velmora::Error& e) {
            const std::string what = e.what();
            if (std::string(which) == "wide") {
                // The error names the file at the bottom of the wide tree.
                EXPECT_EQ(what, "Unable to open file \"" + at + fileName + "\": File name too long");
            } else {
                // In the deep tree, some folder's path is the first to grow too long. Only the
                // error's start and end are fixed.
                EXPECT_TRUE(what.starts_with("Unable to open directory \"" + root + "deep/ddd")) << what;
                EXPECT_TRUE(what.ends_with("\": File name too long")) << what;
            }
        }
    }
    // remove_all cannot take such paths; GNU rm walks by descriptors.
    EXPECT_EQ(velmora::test::run("rm -rf " + velmora::test::shellQuote(root)).status, 0);
}

// What a search of root gives, printed by a child process for EXPECT_EXIT to read.
[[noreturn]] void printSearchOutcome(const std::string& root)
{
    try {
        // The child reports either the count or the error's text on stderr, the stream EXPECT_EXIT
        // matches.
        std::fprintf(stderr, "listed %zu\n", FindAllFiles(root).size());
    } catch (const velmora::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    std::fflush(stderr);
    ::_exit(0);
}

void leaveNoFreeDescriptor()
{
    // open returns the lowest free descriptor. With the limit set to that number, every descriptor
    // below it is taken and none above is allowed. For example, with 0 to 4 open, the limit
    // becomes 5 and the next open fails with EMFILE.
    const int lowest = ::open("/dev/null", O_RDONLY);
    ::close(lowest);
    rlimit lim {};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(WinInstallerSearch, NoFreeDescriptorStopsTheSearch)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + "a.txt", "a");
    // The child process takes the lowered limit, so the test process keeps its descriptors.
    EXPECT_EXIT(
        {
            leaveNoFreeDescriptor();
            printSearchOutcome(root);
        },
        ::testing::ExitedWithCode(0), "Unable to open directory \"" + root + "\": Too many open files");
}

// Root reads any directory, so these run as "nobody" in a child process, in /tmp, which nobody
// can reach whatever TMPDIR says.
TEST(WinInstallerSearch, UnreadableDirectoryOrStatusStopsTheSearchNamingIt)
{
    struct Case {
        const char* dir;
        fs::perms perms;
        std::string error; // a regular expression; "" when the search succeeds
    };
    const std::vector<Case> cases {
        {"locked", fs::perms::none, "Unable to open directory \"%s/locked/\": Permission denied"},
        {"nosearch", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
         "Unable to read the status of \"%s/nosearch/[^\"]+\": Permission denied"}, // "." may come first
        {".hidden", fs::perms::none, ""}, // skipped unopened
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        TempDir t("/tmp");
        // The TempDir is opened to everyone so that user 65534 can reach the tree.
        fs::permissions(t.path(), fs::perms::all);
        const std::string root = t / "src";
        writeFile(root + "/a.txt", "a");
        writeFile(root + "/" + c.dir + "/f", "f");
        fs::permissions(root + "/" + c.dir, c.perms);
        // The root's path replaces "%s". An empty error means the search must list one file.
        std::string expected = c.error.empty() ? "listed 1" : c.error;
        if (const auto at = expected.find("%s"); at != std::string::npos)
            expected.replace(at, 2, root);
        EXPECT_EXIT(
            {
                if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                    ::_exit(2);
                printSearchOutcome(root);
            },
            ::testing::ExitedWithCode(0), expected);
    }
}

// --- failures ----------------------------------------------------------------------------

namespace {

// f must throw a velmora::Error whose text contains name. Returning normally adds a failure, and
// other exception types pass through.
void expectErrorNaming(const std::function<void()>& f, const std::string& name)
{
    try {
        f();
        ADD_FAILURE() << "no error";
    } catch (const velmora::Error& e) {
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
}

} // namespace

TEST(WinInstallerFailure, ListedFileGoneOrOutputUnwritableLeavesTheTargetAlone)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + "a.txt", "a");
    writeFile(root + "b.txt", "b");
    const auto files = FindAllFiles(root);
    // b.txt is listed and then removed, so the build fails only when it comes to read it.
    fs::remove(root + "b.txt");
    const std::string out = t / "out/MyArchive.exe";
    writeFile(out, "OLD");

    std::vector<std::string> log;
    const auto logTo = [&](const std::string& l) { log.push_back(l); };
    expectErrorNaming([&] { WriteInstaller(out, fakeStub(), {}, files, root, logTo, {}); }, root + "b.txt");
    EXPECT_EQ(text(readFile(out)), "OLD");
    EXPECT_EQ(dirNames(t / "out"), std::vector<std::string> {"MyArchive.exe"});
    const auto gone = std::find(files.begin(), files.end(), root + "b.txt") - files.begin();
    // The stub line and one line per file packed before b.txt come before the error. With a.txt
    // listed first, that is 2 lines.
    EXPECT_EQ(log.size(), static_cast<std::size_t>(1 + gone)) << "the lines before the failure were given";

    // An output in a missing folder, and one below a plain file, must fail with the output's path
    // in the error.
    expectErrorNaming([&] { WriteInstaller(t / "no/such/dir.exe", fakeStub(), {}, {}, root, {}, {}); },
                      t / "no/such/dir.exe");
    expectErrorNaming([&] { WriteInstaller(root + "a.txt/x.exe", fakeStub(), {}, {}, root, {}, {}); },
                      root + "a.txt/x.exe");
}

TEST(WinInstallerFailure, FullDiskLeavesNoPartialInstaller)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + "a.bin", text(noise(100000, 5)));
    const std::string out = t / "out/MyArchive.exe";
    writeFile(out, "OLD");

    // The file-size limit and the ignored signal go into a child, which reports through its exit
    // status.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // process.
        std::signal(SIGXFSZ, SIG_IGN);
        // 50000 bytes is less than the 3000-byte stub plus 100000 bytes of noise that deflate
        // cannot shrink, so writing the output must fail.
        const rlimit lim {50000, 50000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        try {
            WriteInstaller(out, fakeStub(), {}, FindAllFiles(root), root, {}, {});
            ::_exit(2);
        } catch (const velmora::Error& e) {
            ::_exit(std::string(e.what()).find(out) != std::string::npos ? 0 : 3);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no error; 3: the error does not name the output";
    EXPECT_EQ(text(readFile(out)), "OLD");
    EXPECT_EQ(dirNames(t / "out"), std::vector<std::string> {"MyArchive.exe"});
}

TEST(WinInstallerFailure, FileThatShrinksStopsTheBuildOneThatGrowsIsPackedAsOpened)
{
    TempDir t;
    const std::string root = t / "src/";
    const std::string f = root + "f.bin";
    const Bytes content = noise(3u << 20, 9);
    writeFile(f, content);
    const std::string out = t / "MyArchive.exe";
    writeFile(out, "OLD");

    // The first pump cuts the 3 MiB file to 100 bytes while it is being read. The read then ends
    // early, and the build must stop with this error.
    expectErrorNaming([&] { WriteInstaller(out, fakeStub(), {}, {f}, root, {}, [&] { fs::resize_file(f, 100); }); },
                      "Unable to read file \"" + f + "\": the file became shorter while it was read");
    EXPECT_EQ(text(readFile(out)), "OLD");
    // After the failure, the old output holds its bytes and no temporary stands beside it.
    EXPECT_EQ(sorted(dirNames(t.str())), (std::vector<std::string> {"MyArchive.exe", "src"}));

    writeFile(f, content);
    bool grown = false;
    // The pump appends 1 MiB once, in the middle of the read. The record still holds the size and
    // bytes the file had when it was opened.
    WriteInstaller(out, fakeStub(), {}, {f}, root, {}, [&] {
        if (!grown)
            std::ofstream(f, std::ios::app) << std::string(1u << 20, 'g');
        grown = true;
    });
    const Installer in = parse(readFile(out));
    ASSERT_EQ(in.records.size(), 1u);
    EXPECT_EQ(in.records[0].original, static_cast<std::int64_t>(content.size()));
    EXPECT_TRUE(inflateRecord(in.records[0]) == content);
}

TEST(WinInstallerFailure, NamesWindowsWouldNotKeepStopTheBuildBeforeAnythingIsWritten)
{
    const struct {
        std::vector<std::string> files; // below the packed directory; "\\" is part of a Linux name
        std::string reason;             // empty: packed
    } cases[] = {
        {{"src/aux.c", "src/main.c"}, "it names a reserved device"},
        {{"README", "readme"}, "\" in one folder differ only in letter case"},
        {{"Ärger.txt", "ärger.txt"}, "\" in one folder differ only in letter case"},
        {{"Docs/a.txt", "docs/b.txt"}, "\" in one folder differ only in letter case"},
        {{"a\\b", "a/b"}, "both are packed as \"a/b\""},
        {{"x", "x\\y"}, "\"x\" would be both a file and a folder"},
        {{"..\\evil"}, "it has a \".\" or \"..\" component"},
        {{"x:y"}, "it names a drive or a stream"},
        {{"a<b"}, "it contains a character that Windows does not allow"},
        {{"ctl\x01"}, "it contains a control character"},
        {{"dir./f"}, "it ends in a dot or a space"},
        {{"trail "}, "it ends in a dot or a space"},
        {{"sub/COM\xc2\xb9.txt"}, "it names a reserved device"},
        {{"bad\xff"}, "it is not valid UTF-8"},
        {{"..x", "a..b/com10", "console.txt", ".hidden", "目录/中文.txt", "straße", "STRASSE", "Docs/a", "Docs/b"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.front());
        TempDir t;
        const std::string root = t / "src/";
        for (const std::string& f : c.files)
            writeFile(root + f, f);
        const auto files = FindAllFiles(root);
        ASSERT_EQ(files.size(), c.files.size());
        const std::string old = t / "out/old.exe";
        writeFile(old, "OLD");
        std::vector<std::string> log;
        const auto logTo = [&](const std::string& l) { log.push_back(l); };
        // Each case is tried over an existing output and a new one. Neither must be touched: no
        // log line, the old bytes kept and no new file.
        for (const std::string& out : {old, t / "out/new.exe"}) {
            if (c.reason.empty()) {
                EXPECT_EQ(parse(build(out, fakeStub(), {}, files, root).bytes).records.size(), c.files.size());
                continue;
            }
            try {
                WriteInstaller(out, fakeStub(), {}, files, root, logTo, {});
                ADD_FAILURE() << "no error";
            } catch (const velmora::Error& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find(c.reason), std::string::npos) << what;
                // A collision's message, which begins "Windows does not keep both", names both
                // paths. Any other names only the first.
                const bool namesBoth = c.files.size() == 2 && what.find("Windows does not keep both") == 0;
                for (const std::string& f : namesBoth ? c.files : std::vector<std::string> {c.files.front()})
                    EXPECT_NE(what.find("\"" + root + f + "\""), std::string::npos) << what;
            }
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(text(readFile(old)), "OLD");
            EXPECT_EQ(dirNames(t / "out"), std::vector<std::string> {"old.exe"});
        }
    }

    // A name too long for the installer's name field, and the existing output, whatever its
    // name, which is never packed.
    TempDir t;
    const std::string root = t / "src/";
    std::string deep;
    while (deep.size() <= 4096)
        deep += "folder/";
    // The over-long path is never created, so the length check comes before any reading.
    expectErrorNaming([&] { WriteInstaller(t / "o.exe", fakeStub(), {}, {root + deep + "f"}, root, {}, {}); },
                      "it is longer than 4096 bytes");
    writeFile(root + "a.txt", "a");
    writeFile(root + "CON.exe", "OLD");
    // The output's own name names a reserved device. It is still written because it is left out of
    // the packing, as a.txt alone shows.
    const Installer in = parse(build(root + "CON.exe", fakeStub(), {}, FindAllFiles(root), root).bytes);
    ASSERT_EQ(in.records.size(), 1u);
    EXPECT_EQ(in.records[0].name, "a.txt");

    // Letter case is folded as the C library's UTF-8 locale upper-cases, for every code point.
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(utf8, nullptr);
    int differences = 0;
    // Surrogates are skipped since they are no code points of their own. All differences are
    // counted, but only the first five are reported.
    for (char32_t c = 0; c < 0x110000; ++c)
        if ((c < 0xD800 || c > 0xDFFF) && velmora::win::upperCase(c) != static_cast<char32_t>(::towupper_l(c, utf8)) &&
            ++differences <= 5)
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(differences, 0);
    ::freelocale(utf8);
}

// The program and shortcut names by the stub's own rule, wherever a shortcut or the run after
// extraction uses them, and the program one of the packed files: what the stub would refuse, or
// whose shortcut would lead nowhere, is refused before anything is written.
TEST(WinInstallerFailure, ProgramAndShortcutNamesTheStubWouldRefuseStopTheBuild)
{
    TempDir t;
    const std::string root = t / "src/";
    writeFile(root + "app.exe", "MZ app");
    writeFile(root + "bin/tool.exe", "MZ tool");
    writeFile(root + "readme.txt", "read me");
    const auto files = FindAllFiles(root);
    const struct {
        InstallerSettings s;
        std::string error; // its beginning; empty: written
    } cases[] = {
        {{"app.exe", true, false, false, "Is it done?", ""},
         "Refused shortcut name \"Is it done?\": it contains a character that Windows does not allow"},
        {{"app.exe", false, true, false, "CON", ""}, "Refused shortcut name \"CON\": it names a reserved device"},
        {{"app.exe", true, true, true, "a.", ""}, "Refused shortcut name \"a.\": it ends in a dot or a space"},
        {{"app<.exe", false, false, true, "", ""},
         "Refused program name \"app<.exe\": it contains a character that Windows does not allow"},
        {{"bin\\tool.exe", true, false, false, "", ""}, "Refused program name \"bin\\tool.exe\": it contains a \"\\\""},
        {{"bin/CON/tool.exe", false, false, true, "", ""},
         "Refused program name \"bin/CON/tool.exe\": it names a reserved device"},
        {{"typo.exe", false, false, true, "", ""}, "主程序不在待打包目录中：typo.exe"},
        {{"tool.exe", true, false, false, "", ""}, "主程序不在待打包目录中：tool.exe"}, // it is bin/tool.exe
        {{"bin", false, true, false, "", ""}, "主程序不在待打包目录中：bin"},           // a folder
        // Accepted: a program in a subfolder, in any letter case, and names nothing uses.
        {{"bin/tool.exe", true, true, true, "", "C:\\Apps"}, ""},
        {{"APP.exe", false, false, true, "", ""}, ""},
        {{"", true, true, true, "Is it done?", ""}, ""},
        {{"typo<.exe", false, false, false, "CON", ""}, ""},
        {{"app.exe", false, false, true, "CON", ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s.programName + " | " + c.s.shortcutName);
        const std::string old = t / "out/old.exe";
        writeFile(old, "OLD");
        std::vector<std::string> log;
        const auto logTo = [&](const std::string& l) { log.push_back(l); };
        for (const std::string& out : {old, t / "out/new.exe"}) {
            if (c.error.empty()) {
                const Installer in = parse(build(out, fakeStub(), c.s, files, root).bytes);
                EXPECT_EQ(in.program, c.s.programName);
                EXPECT_EQ(in.shortcut, c.s.shortcutName);
                continue;
            }
            try {
                WriteInstaller(out, fakeStub(), c.s, files, root, logTo, {});
                ADD_FAILURE() << "no error";
            } catch (const velmora::Error& e) {
                // Only the beginning of the message is fixed. The reason may be followed by more
                // text.
                EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
            }
            EXPECT_TRUE(log.empty());
            const std::string kept = text(readFile(old));
            EXPECT_TRUE(kept == "OLD") << "the old output now holds " << kept.size() << " bytes";
            EXPECT_EQ(dirNames(t / "out"), std::vector<std::string> {"old.exe"});
        }
        // An accepted case leaves new.exe behind, and the next case expects only old.exe in out.
        fs::remove_all(t / "out");
    }
}

// --- the harness -------------------------------------------------------------------------

TEST(WinBench, BuildsWithTheWindowsFieldRulesAndFailsWithTheErrorText)
{
    const char* bench = std::getenv("VELMORA_BENCH");
    ASSERT_NE(bench, nullptr);
    TempDir t;
    writeFile(t / "src/sub/a.txt", "hello");
    writeFile(t / "src/sub/Tool.exe", "MZtool");
    writeFile(t / "stub.exe", "MZfake");
    const std::string out = t / "o.exe";
    // The source is given through "src/../src", and the program as an absolute path inside it. The
    // installer still stores the program relative to the packed folder.
    const std::string cmd = std::string(bench) + " win '" + t.str() + "/src/../src' --out '" + out + "' --stub '" +
                            t.str() + "/stub.exe' --program '" + t.str() + "/src/sub/Tool.exe' --startmenu > '" +
                            t.str() + "/log' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << text(readFile(t / "log"));
    const Installer in = parse(readFile(out));
    EXPECT_EQ(text(in.stub), "MZfake");
    EXPECT_EQ(in.program, "sub/Tool.exe");
    // The shortcut name comes from the program's file name without its extension. --startmenu
    // alone gives flags 2.
    EXPECT_EQ(in.shortcut, "Tool");
    EXPECT_EQ(in.flags, 2);
    ASSERT_EQ(in.records.size(), 2u);
    std::string lines = "写入内置 Stub 完成，大小: 6\n";
    for (const Record& r : in.records)
        lines += "打包: " + r.name + " (原始: " + std::to_string(r.original) + ", 压缩: " + std::to_string(r.data.size()) + ")\n";
    EXPECT_EQ(text(readFile(t / "log")), lines + "自解压文件生成成功: " + out + "\n");
    // The two files' record order follows the listing, so they are compared sorted.
    EXPECT_EQ(sorted({in.records[0].name, in.records[1].name}), (std::vector<std::string> {"sub/Tool.exe", "sub/a.txt"}));

    // A program that is not packed is refused with the window's words.
    const std::string missing = std::string(bench) + " win '" + t.str() + "/src' --out '" + out + "' --stub '" +
                                t.str() + "/stub.exe' --program 'C:\\Apps\\Tool.exe' --run > '" + t.str() + "/log' 2>&1";
    const int refused = std::system(missing.c_str());
    EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 1);
    // A Windows path outside the packed folder is refused with its last component named, and the
    // run exits 1.
    EXPECT_EQ(text(readFile(t / "log")), "主程序不在待打包目录中：Tool.exe\n");

    // Without --stub: the embedded image, which is the stub build's i686 output.
    const char* image = std::getenv("VELMORA_STUB_I686");
    ASSERT_NE(image, nullptr);
    const std::string plain = std::string(bench) + " win '" + t.str() + "/src' --out '" + out + "' > /dev/null";
    ASSERT_EQ(std::system(plain.c_str()), 0);
    EXPECT_EQ(parse(readFile(out)).stub, readFile(image));

    // Entries the search leaves out are told among the log lines.
    const std::vector<std::string> skipped = velmora::test::makeSkippedEntries(t / "tree");
    // Every message for an entry the search left out appears as a line of its own in the output.
    const std::string told = std::string(bench) + " win '" + t.str() + "/tree' --out '" + out + "' > '" + t.str() + "/log'";
    ASSERT_EQ(std::system(told.c_str()), 0);
    for (const std::string& line : skipped)
        EXPECT_NE(text(readFile(t / "log")).find(line + "\n"), std::string::npos) << line;

    const std::string bad = std::string(bench) + " win '" + t.str() + "/src' --out '" + t.str() +
                            "/no/dir/o.exe' --stub '" + t.str() + "/stub.exe' > '" + t.str() + "/log' 2>&1";
    // An output in a missing folder makes the run exit 1, with the create error naming the path.
    const int rc = std::system(bad.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
    EXPECT_NE(text(readFile(t / "log")).find("Unable to create file \"" + t.str() + "/no/dir/o.exe\""),
              std::string::npos);
}
