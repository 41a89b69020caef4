/*
 * Checks the bytes WriteTarHeader produces for one entry: the fixed field offsets of a 512-byte
 * header, its octal number fields and checksum, and the extra long-name entry it writes ahead of
 * names over 100 bytes. Each test writes into a Bytes buffer and reads fields back with field and
 * nul. Where it matters, the bytes then go to listEntries or tarList to check that a reader
 * recovers the same name, mode and time.
 */
#include "ArchiveTestUtil.h"

#include "archive/Tar.h"
#include "platform/Errors.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::archive;
using namespace velmora::test;

TEST(TarHeader, WorkedExampleBytes)
{
    Bytes s;
    WriteTarHeader(s, "a", 0, 0644, false, 0);
    ASSERT_EQ(s.size(), kTarBlock);
    EXPECT_EQ(field(s, 0, 100), "a" + nul(99));
    EXPECT_EQ(field(s, 100, 8), std::string("0000644\0", 8));
    EXPECT_EQ(field(s, 108, 8), std::string("0000000\0", 8));
    EXPECT_EQ(field(s, 116, 8), std::string("0000000\0", 8));
    EXPECT_EQ(field(s, 124, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(field(s, 136, 12), std::string("00000000000\0", 12));
    // The checksum, 4022 decimal, is octal 7666, written as six digits followed by a NUL and a
    // space.
    EXPECT_EQ(field(s, 148, 8), std::string("007666\0 ", 8));
    EXPECT_EQ(s[156], '0');
    EXPECT_EQ(field(s, 157, 100), nul(100));
    EXPECT_EQ(field(s, 257, 6), std::string("ustar\0", 6));
    EXPECT_EQ(field(s, 263, 2), " 0");
    EXPECT_EQ(field(s, 265, 32), "root" + nul(28));
    EXPECT_EQ(field(s, 297, 32), "root" + nul(28));
    EXPECT_EQ(field(s, 329, 183), nul(183));

    // The checksum sums every byte of the block, with the checksum field counted as eight spaces:
    // 'a' 97, mode 350, uid 336, gid 336, size 528, mtime 528, the spaces 256, type 48, magic 559,
    // version 80 and two owner names of 452 each total 4022.
    unsigned sum = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        sum += (i >= 148 && i < 156) ? ' ' : s[i];
    EXPECT_EQ(sum, 4022u);
}

TEST(TarHeader, DirectoryModesAndTimes)
{
    Bytes s;
    WriteTarHeader(s, "d/", 0, 0755, true, 1600000000);
    EXPECT_EQ(s[156], '5');
    EXPECT_EQ(field(s, 100, 8), std::string("0000755\0", 8));
    EXPECT_EQ(field(s, 124, 12), std::string("00000000000\0", 12));
    // 1600000000 is octal 13727410000.
    EXPECT_EQ(field(s, 136, 12), std::string("13727410000\0", 12));

    // Before the Epoch: written as 0.
    for (const std::int64_t t : {std::int64_t{-1}, std::int64_t{-86400} * 365 * 30}) {
        Bytes p;
        WriteTarHeader(p, "old", 3, 0644, false, t);
        EXPECT_EQ(field(p, 136, 12), std::string("00000000000\0", 12)) << t;
    }

    const auto entries = listEntries(s);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].perms, "drwxr-xr-x");
    EXPECT_EQ(entries[0].time, "2020-09-13 12:26:40");
    EXPECT_EQ(entries[0].name, "d/");
}

TEST(TarHeader, FieldLimits)
{
    // 2^33 - 1 is the largest value eleven octal digits can hold, 77777777777.
    const std::int64_t max = (std::int64_t{1} << 33) - 1; // 8 GiB - 1
    Bytes s;
    WriteTarHeader(s, "big", max, 0644, false, 0);
    EXPECT_EQ(field(s, 124, 12), std::string("77777777777\0", 12));
    Bytes t;
    // One byte more cannot be stored, so the size is refused with an Error instead of being cut.
    EXPECT_THROW(WriteTarHeader(t, "huge", max + 1, 0644, false, 0), Error);
    // A time past the field's range (the year 2242) is held at the largest value.
    Bytes late;
    WriteTarHeader(late, "late", 0, 0644, false, max + 1);
    EXPECT_EQ(field(late, 136, 12), std::string("77777777777\0", 12));
}

TEST(TarHeader, LongNames)
{
    struct Case {
        std::size_t length;
        std::size_t total;    // bytes written
        std::size_t longData; // bytes of long-name data (0: no long-name entry)
    };
    // A name of 100 bytes fills the field with no long-name entry. 101 bytes need 102 bytes of
    // data with the NUL, padded to 512, so header, data and header make 1536. 512 bytes need 513,
    // padded to 1024, giving 2048.
    const Case cases[] = {{100, 512, 0}, {101, 1536, 512}, {511, 1536, 512}, {512, 2048, 1024}};

    Bytes all;
    std::string expectedList;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The last character is the length's final digit, so the names of different cases end
        // differently.
        const std::string name = std::string(c.length - 1, 'n') + static_cast<char>('0' + c.length % 10);
        // The long-name header carries the current time, so it is checked against bounds taken
        // around the call.
        const std::int64_t before = nowSeconds();
        Bytes s;
        WriteTarHeader(s, name, 0, 0644, false, 0);
        const std::int64_t after = nowSeconds();
        ASSERT_EQ(s.size(), c.total);

        // The real entry's header is the last block written.
        const std::size_t entry = c.total - kTarBlock;
        EXPECT_EQ(field(s, entry, 100), name.substr(0, 100));
        if (c.longData == 0) {
            EXPECT_EQ(s[100], '0'); // the name field has no NUL of its own
        } else {
            EXPECT_EQ(field(s, 0, 100), "././@LongLink" + nul(87));
            EXPECT_EQ(s[156], 'L');
            EXPECT_EQ(field(s, 100, 8), std::string("0000644\0", 8));
            // The long-name entry's size counts the name plus its terminating NUL.
            EXPECT_EQ(octalValue(field(s, 124, 12)), static_cast<std::int64_t>(c.length + 1));
            const std::int64_t t = octalValue(field(s, 136, 12));
            EXPECT_GE(t, before);
            EXPECT_LE(t, after);
            EXPECT_EQ(field(s, 257, 8), std::string("ustar\0 0", 8));
            EXPECT_EQ(field(s, 265, 4), "root");
            EXPECT_EQ(field(s, kTarBlock, c.longData), name + nul(c.longData - c.length));
        }
        EXPECT_EQ(field(s, entry + 257, 8), std::string("ustar\0 0", 8));
        all.insert(all.end(), s.begin(), s.end());
        expectedList += name + "\n";
    }
    // Listing the concatenated entries must give back each full name, not its first 100 bytes.
    EXPECT_EQ(tarList(all, false), expectedList);

    Bytes s;
    WriteTarHeader(s, std::string(101, 'x'), 0, 0644, false, 0);
    // 102 is octal 146: 1*64 + 4*8 + 6.
    EXPECT_EQ(field(s, 124, 12), std::string("00000000146\0", 12)); // 102 bytes of long-name data
}

TEST(TarHeader, Utf8CharacterAcrossByte100)
{
    // 99 ASCII bytes, then "é" (C3 A9) in bytes 99 and 100.
    const std::string name = std::string(99, 'a') + "\xC3\xA9" + "z";
    Bytes s;
    WriteTarHeader(s, name, 0, 0644, false, 0);
    ASSERT_EQ(s.size(), 1536u);
    // The header's name field keeps the first 100 bytes and so cuts the two-byte character after
    // its first byte; the whole name travels in the long-name data.
    EXPECT_EQ(field(s, 1024, 100), std::string(99, 'a') + "\xC3");
    EXPECT_EQ(field(s, 512, name.size() + 1), name + nul(1));
    EXPECT_EQ(tarList(s, false), name + "\n");
}
