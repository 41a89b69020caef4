/*
 * Checks the payload reader against installers built in memory. readSettings finds the trailer in
 * a file's last 12 bytes, follows its MetaOffset to the META block, and fills Settings with text
 * references, the flags and the byte range of the records. RecordWalker then steps through that
 * range, giving one Record per next() call. The Installer fixture lays out the bytes, and
 * MemorySource serves them, with failReads to make its reads fail. Settings texts are only
 * located, so text() reads them back from the same source, and every test calls readSettings
 * before building a walker from its Settings.
 */
#include "Fixture.h"

#include <gtest/gtest.h>

using namespace velmora::payload;
using stubtest::Installer;
using stubtest::MemorySource;

namespace {

// Reads the bytes a TextRef points at into a string sized from its length, and fails the calling
// test if readText does not succeed; the source must be the one the Settings came from.
std::string text(Source& src, const TextRef& t)
{
    // The stored length is used as is; a negative stored length reaches here as 0, as
    // NegativeLengthIsEmptyAndTakesNoBytes expects.
    std::string s(static_cast<std::size_t>(t.length), '\0');
    EXPECT_TRUE(readText(src, t, s.data()));
    return s;
}

// Appends a trailer naming metaOffset to hand-made bytes, so a test can point MetaOffset anywhere,
// including past the end or before the start.
Buffer withTrailer(Buffer body, std::int64_t metaOffset)
{
    stubtest::add(body, trailer(metaOffset));
    return body;
}

} // namespace

TEST(PayloadReader, ReadsSettingsAndRecordsInOrder)
{
    Installer in;
    in.programName = "app.exe";
    in.flags = 7;
    // Four Chinese characters of three UTF-8 bytes each, 12 bytes in all, which the offset check
    // below counts.
    in.shortcutName = "我的程序";
    in.targetDir = "C:\\Apps";
    // The second record has an empty body, so its OriginalSize is 0 while its zlib stream still
    // takes bytes.
    in.records = {stubtest::record("a.txt", "alpha"), stubtest::record("sub/dir/b.txt", "")};
    MemorySource src(in.bytes());

    Settings s;
    ASSERT_EQ(readSettings(src, s), OpenStatus::Ok);
    EXPECT_EQ(text(src, s.programName), "app.exe");
    EXPECT_EQ(s.flags, 7);
    EXPECT_EQ(text(src, s.shortcutName), "我的程序");
    EXPECT_EQ(text(src, s.defaultTargetDir), "C:\\Apps");
    // Worked offset: the 300-byte stub, then 20 bytes for the META magic and four 32-bit fields
    // (three text lengths and the flags), then 7 for "app.exe", 12 for the shortcut name and 7 for
    // "C:\Apps", which makes 346.
    EXPECT_EQ(s.recordsBegin, 300 + 20 + 7 + 12 + 7);
    // The records end where the 12-byte trailer begins.
    EXPECT_EQ(s.recordsEnd, src.size() - 12);

    RecordWalker walk(src, s);
    Record r;
    ASSERT_EQ(walk.next(r), RecordStatus::Ok);
    EXPECT_STREQ(r.name, "a.txt");
    EXPECT_EQ(r.originalSize, 5);
    ASSERT_EQ(walk.next(r), RecordStatus::Ok);
    EXPECT_STREQ(r.name, "sub/dir/b.txt");
    // NameLength counts the name's bytes without a terminator, while name is compared as a
    // terminated string.
    EXPECT_EQ(r.nameLength, 13);
    EXPECT_EQ(r.originalSize, 0);
    EXPECT_GT(r.compressedSize, 0);
    // The last record's data must end exactly at recordsEnd, so the records tile the range with no
    // gap.
    EXPECT_EQ(r.dataOffset + r.compressedSize, s.recordsEnd);
    EXPECT_EQ(walk.next(r), RecordStatus::End);
    // End repeats on further calls instead of walking past the range.
    EXPECT_EQ(walk.next(r), RecordStatus::End);
}

TEST(PayloadReader, EmptySettingsAndNoRecords)
{
    // An Installer with nothing set still gets a settings block: each text is empty and the record
    // range has zero length, so the first next() already gives End.
    MemorySource src(Installer{}.bytes());
    Settings s;
    ASSERT_EQ(readSettings(src, s), OpenStatus::Ok);
    EXPECT_EQ(s.programName.length, 0);
    EXPECT_EQ(s.shortcutName.length, 0);
    EXPECT_EQ(s.defaultTargetDir.length, 0);
    EXPECT_EQ(s.recordsBegin, s.recordsEnd);
    Record r;
    EXPECT_EQ(RecordWalker(src, s).next(r), RecordStatus::End);
}

TEST(PayloadReader, NegativeLengthIsEmptyAndTakesNoBytes)
{
    // Ten bytes of stub, then the META magic at offset 10, which the trailer names below.
    Buffer body(10, 0);
    stubtest::add(body, Buffer(kMetaMagic, kMetaMagic + 4));
    // A negative length counts as empty and takes no text bytes, so the next field is read as the
    // flags, 4.
    appendI32(body, -5); // ProgramName
    appendI32(body, 4);  // Flags
    appendI32(body, 0);  // ShortcutName
    // Only the target directory holds text, and recordsBegin equals recordsEnd because the trailer
    // follows it directly.
    appendText(body, "D:/x/");
    MemorySource src(withTrailer(body, 10));
    Settings s;
    ASSERT_EQ(readSettings(src, s), OpenStatus::Ok);
    EXPECT_EQ(s.programName.length, 0);
    EXPECT_EQ(s.flags, 4);
    EXPECT_EQ(text(src, s.defaultTargetDir), "D:/x/");
    EXPECT_EQ(s.recordsBegin, s.recordsEnd);
}

TEST(PayloadReader, RefusesFilesWithoutPayloadOrMetadata)
{
    // NoPayload is expected when the trailer itself is absent or wrong, NoMetadata when the
    // trailer is there but the settings block it names cannot be read inside the file, and
    // ReadError when the source fails.
    const Buffer good = Installer{}.bytes();
    Buffer noMagic = good;
    // Changes the last byte of the trailer's magic.
    noMagic.back() = 'Y';
    Buffer notMeta = good;
    // Offset 300 is where the META magic starts after the 300-byte stub; changing its first byte
    // leaves a valid trailer that points at something else.
    notMeta[300] = 'm';
    Buffer settingsPastTrailer(300, 0);
    stubtest::add(settingsPastTrailer, Buffer(kMetaMagic, kMetaMagic + 4));
    // Declares 100 bytes of program name where only the next length field and the trailer follow,
    // so the text would run into the trailer.
    appendI32(settingsPastTrailer, 100); // ProgramName longer than what is left
    appendText(settingsPastTrailer, "");
    settingsPastTrailer = withTrailer(settingsPastTrailer, 300);

    struct Case {
        const char* what;
        Buffer bytes;
        OpenStatus expected;
    } cases[] = {
        {"empty file", {}, OpenStatus::NoPayload},
        {"shorter than the trailer", Buffer{'L', 'S', 'F', 'X'}, OpenStatus::NoPayload},
        {"stub alone", Buffer(5000, 0x4d), OpenStatus::NoPayload},
        {"last byte wrong", noMagic, OpenStatus::NoPayload},
        {"MetaOffset not at META", notMeta, OpenStatus::NoMetadata},
        {"MetaOffset past the end", withTrailer(Buffer(40, 0), 1000), OpenStatus::NoMetadata},
        {"MetaOffset negative", withTrailer(Buffer(40, 0), -8), OpenStatus::NoMetadata},
        {"MetaOffset huge", withTrailer(Buffer(40, 0), INT64_MAX), OpenStatus::NoMetadata},
        {"META only in the trailer", withTrailer(Buffer{'M', 'E', 'T', 'A'}, 4), OpenStatus::NoMetadata},
        {"settings block cut by the trailer", withTrailer(Buffer{'M', 'E', 'T', 'A', 0, 0, 0, 0}, 0),
         OpenStatus::NoMetadata},
        {"text longer than the file", settingsPastTrailer, OpenStatus::NoMetadata},
    };
    // Each case is read from a fresh source, and its description is streamed into any failure
    // message.
    for (const Case& c : cases) {
        MemorySource src(c.bytes);
        Settings s;
        EXPECT_EQ(readSettings(src, s), c.expected) << c.what;
    }

    // With reads failing, even a well-formed file gives ReadError rather than NoPayload.
    MemorySource failing(good);
    failing.failReads = true;
    Settings s;
    EXPECT_EQ(readSettings(failing, s), OpenStatus::ReadError);
}

TEST(PayloadReader, NameLengthOutsideItsBoundsIsDamage)
{
    // NameLength must lie between 1 and 4096: 0, -1, 4097 and INT32_MIN are damage, and exactly
    // 4096 is accepted.
    const std::string longest(4096, 'n');
    struct Case {
        std::int32_t nameLength;
        RecordStatus second;
    } cases[] = {{0, RecordStatus::Damaged}, {-1, RecordStatus::Damaged}, {4097, RecordStatus::Damaged},
                 {INT32_MIN, RecordStatus::Damaged}, {4096, RecordStatus::Ok}};
    for (const Case& c : cases) {
        Installer in;
        in.records.push_back(stubtest::record("first", "1"));
        // Only the 4096 case carries name bytes; the others store none, so the length alone
        // decides.
        const std::string name = c.nameLength == 4096 ? longest : std::string();
        // OriginalSize 1 and CompressedSize 9 describe the stream of "2", so in the accepted case
        // this record ends where the third begins.
        in.records.push_back(stubtest::rawRecord(c.nameLength, name, 1, 9, stubtest::zlibCompress("2")));
        in.records.push_back(stubtest::record("third", "3"));
        MemorySource src(in.bytes());
        Settings s;
        ASSERT_EQ(readSettings(src, s), OpenStatus::Ok);
        RecordWalker walk(src, s);
        Record r;
        ASSERT_EQ(walk.next(r), RecordStatus::Ok);
        EXPECT_EQ(walk.next(r), c.second) << c.nameLength;
        // Even a damaged record reports the offset where it starts.
        EXPECT_EQ(r.offset, in.recordOffset(1));
        if (c.second == RecordStatus::Ok) {
            EXPECT_EQ(std::string(r.name), longest);
            ASSERT_EQ(walk.next(r), RecordStatus::Ok);
            EXPECT_STREQ(r.name, "third");
        }
        // After Damaged the walker gives End, so in those cases the third record is never reached.
        EXPECT_EQ(walk.next(r), RecordStatus::End);
    }
}

// Records must tile the payload up to the trailer, each with sizes that a zlib stream can have.
TEST(PayloadReader, RecordsThatDoNotFitAreDamage)
{
    const Buffer z = stubtest::zlibCompress("data");
    const auto zs = static_cast<std::int64_t>(z.size());
    Buffer cutInName;
    // NameLength 50 followed by only two name bytes.
    appendI32(cutInName, 50);
    cutInName.insert(cutInName.end(), {'a', 'b'});
    Buffer cutInSizes;
    // A name and its OriginalSize, with the CompressedSize missing.
    appendText(cutInSizes, "name");
    appendI64(cutInSizes, 4);

    struct Case {
        const char* what;
        Buffer record;
        RecordStatus expected;
    } cases[] = {
        {"NameLength cut", Buffer{5, 0}, RecordStatus::Damaged},
        {"name cut", cutInName, RecordStatus::Damaged},
        {"sizes cut", cutInSizes, RecordStatus::Damaged},
        {"data into the trailer", stubtest::rawRecord(1, "x", 4, zs + 1, z), RecordStatus::Damaged},
        {"CompressedSize negative", stubtest::rawRecord(1, "x", 4, -1, z), RecordStatus::Damaged},
        {"CompressedSize zero", stubtest::rawRecord(1, "x", 4, 0, z), RecordStatus::Damaged},
        {"CompressedSize 7", stubtest::rawRecord(1, "x", 0, 7, Buffer(z.begin(), z.begin() + 7)),
         RecordStatus::Damaged},
        {"CompressedSize huge", stubtest::rawRecord(1, "x", 4, INT64_MAX, z), RecordStatus::Damaged},
        {"OriginalSize negative", stubtest::rawRecord(1, "x", -4, zs, z), RecordStatus::Damaged},
        {"OriginalSize above 1032 times CompressedSize", stubtest::rawRecord(1, "x", zs * 1032 + 1, zs, z),
         RecordStatus::Damaged},
        {"OriginalSize 1032 times CompressedSize", stubtest::rawRecord(1, "x", zs * 1032, zs, z), RecordStatus::Ok},
        {"OriginalSize huge", stubtest::rawRecord(1, "x", INT64_MAX, zs, z), RecordStatus::Damaged},
    };
    // Each damaged record follows a good one, so the first next() must still succeed and the
    // second must name the damaged record's own offset before the walk ends.
    for (const Case& c : cases) {
        Installer in;
        in.records = {stubtest::record("ok", "fine"), c.record};
        MemorySource src(in.bytes());
        Settings s;
        ASSERT_EQ(readSettings(src, s), OpenStatus::Ok);
        RecordWalker walk(src, s);
        Record r;
        ASSERT_EQ(walk.next(r), RecordStatus::Ok) << c.what;
        EXPECT_EQ(walk.next(r), c.expected) << c.what;
        EXPECT_EQ(r.offset, in.recordOffset(1)) << c.what;
        EXPECT_EQ(walk.next(r), RecordStatus::End) << c.what;
    }

    // readSettings runs before reads start failing, so only the walker's own read fails.
    Installer in;
    in.records = {stubtest::record("ok", "fine")};
    MemorySource failing(in.bytes());
    Settings s;
    ASSERT_EQ(readSettings(failing, s), OpenStatus::Ok);
    failing.failReads = true;
    Record r;
    EXPECT_EQ(RecordWalker(failing, s).next(r), RecordStatus::ReadError);
}
