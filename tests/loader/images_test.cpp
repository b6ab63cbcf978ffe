// The shapes of the four built-in images, and that the simulated controller recognises each
// main image as the firmware of its variants only.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "box/bootfirmware.h"
#include "loader/firmware.h"

namespace {

using vorskaboot::FirmwareImage;
using vorskaboot::HexRecord;

// Checks the four built-in firmware images as plain data, with no driver loaded. The first test
// walks each record array and compares its totals and address ranges with a table of these shapes,
// the second compares images a and b record by record, and the third lays each image into memory
// and follows the jump at address 0 to its identification block. Addresses up to 0x1B3F count as
// internal. An empty InternalAddresses marks the loader stage, which has internal records only and
// is not held to 3 bytes a record.
struct Shape {
  const char* Name;
  const FirmwareImage* Image;
  ULONG DataRecords;
  ULONG DataBytes;
  std::vector<USHORT> InternalAddresses;  // sorted; every internal record has 3 bytes but the loader's
  USHORT InternalLast;                    // highest internal byte
  USHORT ExternalFirst, ExternalLast;     // 0, 0: no external records
};

// 0x000B to 0x0063 gives 12 addresses, 14 with the two in `more`. `last` must not exceed 0xFFF7,
// or the 16-bit counter could wrap and the loop not end.
std::vector<USHORT> EveryEight(USHORT first, USHORT last, std::vector<USHORT> more) {
  for (USHORT a = first; a <= last; a = static_cast<USHORT>(a + 8)) more.push_back(a);
  std::sort(more.begin(), more.end());
  return more;
}

TEST(BuiltInImages, HaveTheirShapes) {
  // The numbers of a main image hang together: 14 internal records of 3 bytes leave 12916 - 42 =
  // 12874 bytes, exactly the size of 0x2500 to 0x5749. Change them together.
  const Shape shapes[] = {
      {"loaderhex", &vorskaboot::loaderhex, 59, 796, {}, 0x0403, 0, 0},
      {"mainhex_a", &vorskaboot::mainhex_a, 896, 12916, EveryEight(0x000B, 0x0063, {0x0000, 0x0003}),
       0x0065, 0x2500, 0x5749},
      {"mainhex_b", &vorskaboot::mainhex_b, 896, 12916, EveryEight(0x000B, 0x0063, {0x0000, 0x0003}),
       0x0065, 0x2500, 0x5749},
      {"mainhex_c", &vorskaboot::mainhex_c, 710, 9957, {0x0000, 0x0043, 0x004B, 0x0053}, 0x0055,
       0x2000, 0x46D8},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.Name);
    const FirmwareImage& image = *s.Image;
    // Count includes the end record, which the table leaves out.
    ASSERT_EQ(image.Count, s.DataRecords + 1);
    const HexRecord& end = image.Records[image.Count - 1];
    EXPECT_EQ(end.Type, 1);
    EXPECT_EQ(USHORT{end.Length}, 0);
    EXPECT_EQ(USHORT{end.Address}, 0);

    ULONG bytes = 0;
    std::vector<USHORT> internal;
    ULONG internalLast = 0, externalFirst = 0xFFFF, externalLast = 0;
    bool sorted = true;
    for (ULONG i = 0; i + 1 < image.Count; ++i) {
      const HexRecord& r = image.Records[i];
      ASSERT_EQ(r.Type, 0);
      ASSERT_LE(USHORT{r.Length}, 16);
      // A length of 0 would put `last` below before the record's own address.
      ASSERT_GE(USHORT{r.Length}, 1);
      for (ULONG k = r.Length; k < 16; ++k) EXPECT_EQ(r.Data[k], 0) << "unused data is 0";
      const ULONG last = r.Address + r.Length - 1u;
      // The two sides differ only for a record that straddles the limit: 3 bytes at 0x1B3E end at
      // 0x1B40, giving true and false. The harness sorts records into passes by start address
      // alone, so none may straddle it.
      EXPECT_EQ(r.Address <= 0x1B3F, last <= 0x1B3F) << "no record crosses 0x1B3F";
      bytes += r.Length;
      if (last <= 0x1B3F) {
        internal.push_back(USHORT{r.Address});
        internalLast = std::max(internalLast, last);
        if (!s.InternalAddresses.empty()) {
          EXPECT_EQ(USHORT{r.Length}, 3);
        }
      } else {
        externalFirst = std::min<ULONG>(externalFirst, r.Address);
        externalLast = std::max(externalLast, last);
      }
      // One step down in address is enough to clear the flag.
      if (i > 0 && r.Address < image.Records[i - 1].Address) sorted = false;
    }
    EXPECT_EQ(bytes, s.DataBytes);
    EXPECT_EQ(internalLast, s.InternalLast);
    EXPECT_FALSE(sorted) << "records stand in link order";
    if (s.InternalAddresses.empty()) {
      EXPECT_EQ(internal.size(), s.DataRecords) << "internal records only";
      EXPECT_EQ(*std::min_element(internal.begin(), internal.end()), 0x0000);
    } else {
      // The table lists addresses in ascending order, the image does not.
      std::sort(internal.begin(), internal.end());
      EXPECT_EQ(internal, s.InternalAddresses);
      EXPECT_EQ(externalFirst, s.ExternalFirst);
      EXPECT_EQ(externalLast, s.ExternalLast);
    }
  }
}

TEST(BuiltInImages, MainBDiffersFromMainAInTheDataOf13Records) {
  const FirmwareImage& a = vorskaboot::mainhex_a;
  const FirmwareImage& b = vorskaboot::mainhex_b;
  ASSERT_EQ(a.Count, b.Count);
  ULONG differing = 0;
  for (ULONG i = 0; i < a.Count; ++i) {
    const HexRecord& ra = a.Records[i];
    const HexRecord& rb = b.Records[i];
    ASSERT_EQ(USHORT{ra.Address}, USHORT{rb.Address});
    ASSERT_EQ(USHORT{ra.Length}, USHORT{rb.Length});
    ASSERT_EQ(ra.Type, rb.Type);
    // Compares all 16 bytes, unused ones included, and counts a record once however many of its
    // bytes differ.
    if (!std::equal(ra.Data, ra.Data + 16, rb.Data)) ++differing;
  }
  EXPECT_EQ(differing, 13u);
}

// Each image, laid into memory, carries an identification block at its reset target whose CRC
// covers its code and whose variant bits name the boxes it is for.
TEST(BuiltInImages, IdentifyThemselvesToTheController) {
  struct Case {
    const FirmwareImage* Image;
    UCHAR Program;
    UCHAR Variants;
  };
  // Bit n - 1 stands for variant n, so 0x09 is variants 1 and 4. The three main masks do not
  // overlap and together make 0x0F: each variant has exactly one main image.
  const Case cases[] = {
      {&vorskaboot::loaderhex, bootfw::ProgramLoaderStage, 0x0F},
      {&vorskaboot::mainhex_a, bootfw::ProgramMain, 0x09},  // variants 1 and 4
      {&vorskaboot::mainhex_b, bootfw::ProgramMain, 0x02},
      {&vorskaboot::mainhex_c, bootfw::ProgramMain, 0x04},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> memory(0x10000, 0);
    // Has no bound on Count, so it relies on the end record to stop.
    for (ULONG i = 0; c.Image->Records[i].Type == 0; ++i)
      std::copy_n(c.Image->Records[i].Data, c.Image->Records[i].Length,
                  memory.begin() + c.Image->Records[i].Address);
    ASSERT_EQ(memory[0], bootfw::Ljmp);
    // The jump holds its target high byte first, while the block's own fields below are low byte
    // first.
    const ULONG entry = ULONG{memory[1]} << 8 | memory[2];
    const UCHAR* block = memory.data() + entry;
    EXPECT_TRUE(std::equal(block + 3, block + 7, "VSKF"));
    EXPECT_EQ(block[bootfw::IdentProgramOffset], c.Program);
    EXPECT_EQ(block[bootfw::IdentBoardsOffset], c.Variants);
    const ULONG last = block[10] | ULONG{block[11]} << 8;
    const ULONG crc = block[12] | ULONG{block[13]} << 8 | ULONG{block[14]} << 16 | ULONG{block[15]} << 24;
    // `last` is inclusive and the CRC starts behind the 16-byte block, so it does not cover
    // itself: entry 0x0100 and last 0x01FF give 240 bytes from 0x0110.
    EXPECT_EQ(bootfw::Crc32(memory.data() + entry + 16, last - entry - 16 + 1), crc);
  }
}

}  // namespace
