// The HEX reader: the grammar it accepts (files written by binutils, by hand, with long
// records, lower-case digits, lenient fields), the checksums and where they may be missing,
// where an image ends and which records it passes over, the files it refuses and why, and what
// a release file's records become on the wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "box/trace.h"
#include "loader/vorskaboot.h"
#include "platform/files.h"
#include "tests/loader/harness.h"

namespace loadertest {
namespace {

using vorskaboot::HexFileProblem;
using vorskaboot::HexParseResult;
using vorskaboot::HexRecord;

struct Parsed {
  NTSTATUS Status;
  std::vector<HexRecord> Records;
  HexParseResult Result;
};

// Counts first, then fills an array of exactly that size, as the reader does.
Parsed Parse(const std::string& text) {
  const ULONG length = static_cast<ULONG>(text.size());
  HexParseResult result = {};
  NTSTATUS status = vorskaboot::ParseHexRecords(text.data(), length, nullptr, 0, &result);
  std::vector<HexRecord> records;
  if (NT_SUCCESS(status)) {
    records.resize(result.Count);
    status = vorskaboot::ParseHexRecords(text.data(), length, records.data(), result.Count,
                                         &result);
    records.resize(NT_SUCCESS(status) ? result.Count : 0);
  }
  return {status, records, result};
}

std::vector<UCHAR> DataOf(const HexRecord& r) { return {r.Data, r.Data + r.Length}; }

// One Intel HEX line with its checksum (`damage` is added to the checksum byte).
std::string HexLine(UCHAR type, USHORT address, const std::vector<UCHAR>& data, int damage = 0) {
  std::vector<UCHAR> bytes = {static_cast<UCHAR>(data.size()), static_cast<UCHAR>(address >> 8),
                              static_cast<UCHAR>(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  UCHAR sum = 0;
  std::string line = ":";
  for (UCHAR b : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    line += text;
    sum = static_cast<UCHAR>(sum + b);
  }
  char text[8];
  std::snprintf(text, sizeof text, "%02X\r\n", static_cast<UCHAR>(0x100 - sum + damage));
  return line + text;
}

// `bytes` as data records of `perRecord` bytes from `address` on, with an end record.
std::string HexLines(const std::vector<UCHAR>& bytes, USHORT address, size_t perRecord) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += perRecord) {
    const size_t n = std::min(perRecord, bytes.size() - at);
    out += HexLine(0, static_cast<USHORT>(address + at),
                   std::vector<UCHAR>(bytes.begin() + static_cast<long>(at),
                                      bytes.begin() + static_cast<long>(at + n)));
  }
  return out + ":00000001FF\r\n";
}

std::vector<UCHAR> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<UCHAR> bytes(n);
  for (UCHAR& b : bytes) b = static_cast<UCHAR>(random());
  return bytes;
}

// The bytes the data records put in memory, in order, each record where the last one ended.
std::vector<UCHAR> Loaded(const std::vector<HexRecord>& records, unsigned address) {
  std::vector<UCHAR> loaded;
  for (const HexRecord& r : records) {
    if (r.Type != 0) break;
    EXPECT_EQ(USHORT{r.Address}, address + loaded.size());
    EXPECT_LE(USHORT{r.Length}, vorskaboot::HexRecordMaxData);
    loaded.insert(loaded.end(), r.Data, r.Data + r.Length);
  }
  return loaded;
}

TEST(HexParse, TheFieldsOfARecord) {
  struct Case {
    const char* Text;
    USHORT Length;
    USHORT Address;
    UCHAR Type;
    std::vector<UCHAR> Data;
  };
  // Each behind a data record without checksum, so that the file has something to load and
  // its checksums are not used.
  const std::string lead = ":0100000000\r\n";
  const Case cases[] = {
      {":0300000002003B58\r\n", 3, 0x0000, 0, {0x02, 0x00, 0x3B}},
      {":03abcd00fe0a3b00\n", 3, 0xABCD, 0, {0xFE, 0x0A, 0x3B}},      // lower case
      {":0300000002003BFF\n", 3, 0x0000, 0, {0x02, 0x00, 0x3B}},      // wrong checksum
      {":020x1F00a5 5\n", 2, 0x001F, 0, {0xA5, 0x05}},                // 0x prefix, blank
      {":01 1F0-1zz", 1, 0x01F0, 0xFF, {0x00}},                       // sign, no digits
      {":00000001FF", 0, 0x0000, 1, {}},                              // end record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    Parsed p = Parse(lead + c.Text);
    ASSERT_EQ(p.Status, STATUS_SUCCESS);
    ASSERT_EQ(p.Records.size(), 2u);
    EXPECT_EQ(USHORT{p.Records[1].Length}, c.Length);
    EXPECT_EQ(USHORT{p.Records[1].Address}, c.Address);
    EXPECT_EQ(p.Records[1].Type, c.Type);
    EXPECT_EQ(DataOf(p.Records[1]), c.Data);
  }
}

TEST(HexParse, WhereTheImageEndsAndWhatItPassesOver) {
  struct Case {
    const char* Name;
    std::string Text;
    std::vector<USHORT> Addresses;  // of the records parsed, in order
    bool EndsWithEndRecord;
  };
  const std::string data = ":02200000AABB79\r\n:02200200CCDD33\r\n";
  const std::string more = ":02300000EEFFE1\r\n";
  const Case cases[] = {
      {"end record", data + ":00000001FF\r\n" + more, {0x2000, 0x2002, 0}, true},
      {"zero extended linear base first",
       ":020000040000FA\r\n" + data + ":00000001FF\r\n", {0x2000, 0x2002, 0}, true},
      {"zero extended linear base in the middle", data + ":020000040000FA\r\n" + more,
       {0x2000, 0x2002, 0x3000}, false},
      {"zero extended segment base", data + ":020000020000FC\r\n" + more,
       {0x2000, 0x2002, 0x3000}, false},
      {"start segment address", data + ":0400000300002000D9\r\n" + more,
       {0x2000, 0x2002, 0x3000}, false},
      {"start linear address", data + ":0400000500002000D7\r\n" + more,
       {0x2000, 0x2002, 0x3000}, false},
      {"no end record", data, {0x2000, 0x2002}, false},
      {"trailing fragment", data + ":0001", {0x2000, 0x2002}, false},
      {"junk after the end record", data + ":00000001FF\r\n:1", {0x2000, 0x2002, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Parsed p = Parse(c.Text);
    ASSERT_EQ(p.Status, STATUS_SUCCESS);
    std::vector<USHORT> addresses;
    for (const HexRecord& r : p.Records) addresses.push_back(USHORT{r.Address});
    EXPECT_EQ(addresses, c.Addresses);
    EXPECT_EQ(p.Records.back().Type == vorskaboot::HexRecordTypeEnd, c.EndsWithEndRecord);
  }
}

TEST(HexParse, LongRecordsBecomeRecordsOfAtMostSixteenBytes) {
  for (size_t perRecord : {17u, 32u, 255u}) {
    SCOPED_TRACE(perRecord);
    const std::vector<UCHAR> bytes = RandomBytes(1000, 7);
    Parsed p = Parse(HexLines(bytes, 0x2000, perRecord));
    ASSERT_EQ(p.Status, STATUS_SUCCESS);
    EXPECT_EQ(Loaded(p.Records, 0x2000), bytes);
    const size_t pieces = (perRecord + 15) / 16;
    const size_t full = bytes.size() / perRecord, rest = bytes.size() % perRecord;
    EXPECT_EQ(p.Records.size(), full * pieces + (rest + 15) / 16 + 1);
  }
}

// Checksums: verified when the file has them; a file written without them loads as before.
TEST(HexParse, ChecksumsAreVerifiedUnlessTheFileHasNone) {
  const std::vector<UCHAR> bytes = RandomBytes(64, 11);
  const std::string good = HexLines(bytes, 0x2000, 16);
  std::string allWrong;  // every record's checksum off by one, the end record's too
  std::string none;      // no checksums at all, but the usual end line
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const std::vector<UCHAR> piece(bytes.begin() + static_cast<long>(at),
                                   bytes.begin() + static_cast<long>(at + 16));
    allWrong += HexLine(0, static_cast<USHORT>(0x2000 + at), piece, 1);
    std::string line = HexLine(0, static_cast<USHORT>(0x2000 + at), piece);
    none += line.substr(0, line.size() - 4) + "\r\n";
  }
  allWrong += ":00000001FE\r\n";
  none += ":00000001FF\r\n";
  for (const std::string& text : {good, allWrong, none}) {
    SCOPED_TRACE(text);
    Parsed p = Parse(text);
    ASSERT_EQ(p.Status, STATUS_SUCCESS);
    EXPECT_EQ(Loaded(p.Records, 0x2000), bytes);
  }

  // One damaged data byte in a file with checksums: refused at its line.
  std::string damaged = good;
  const size_t third = damaged.find(':', damaged.find(':', 1) + 1);
  damaged[third + 12] = damaged[third + 12] == '0' ? '1' : '0';
  Parsed p = Parse(damaged);
  EXPECT_EQ(p.Status, STATUS_FILE_INVALID);
  EXPECT_EQ(p.Result.Problem, vorskaboot::HexFileBadChecksum);
  EXPECT_EQ(p.Result.Line, 3u);
  // A damaged end record among correct data records is damage too.
  p = Parse(good.substr(0, good.rfind(':')) + ":00000001FE\r\n");
  EXPECT_EQ(p.Result.Problem, vorskaboot::HexFileBadChecksum);
  EXPECT_EQ(p.Result.Line, 5u);
}

TEST(HexParse, RefusedFilesSayWhyAndWhere) {
  struct Case {
    const char* Name;
    std::string Text;
    HexFileProblem Problem;
    ULONG Line;
  };
  const std::string data = ":02200000AABB79\r\n";
  const Case cases[] = {
      {"empty", "", vorskaboot::HexFileNothingToLoad, 1},
      {"no records", "no records here\r\n", vorskaboot::HexFileNothingToLoad, 1},
      {"blank lines only", "\r\n\r\n   \r\n", vorskaboot::HexFileNothingToLoad, 3},
      {"a mark alone", ":\r\n", vorskaboot::HexFileNothingToLoad, 1},
      {"an end record alone", ":00000001FF\r\n", vorskaboot::HexFileNothingToLoad, 1},
      {"data only after the end", ":00000001FF\r\n" + data, vorskaboot::HexFileNothingToLoad, 1},
      {"empty data records", ":0000000000\r\n:0020000000\r\n:00000001FF\r\n",
       vorskaboot::HexFileNothingToLoad, 3},
      {"length above 255", ":-1000000\r\n", vorskaboot::HexFileRecordTooLong, 1},
      {"data past the end of the file", data + ":10000000010203",
       vorskaboot::HexFileDataPastLineEnd, 2},
      {"data past the end of its line", ":04000000AABB\r\n:0300000002003B58\r\n",
       vorskaboot::HexFileDataPastLineEnd, 1},
      {"data past the end of a LF line", data + "\n\n:04000000AABB\n:0300000002003B58\n",
       vorskaboot::HexFileDataPastLineEnd, 4},
      {"non-zero extended linear base", data + ":020000040001F9\r\n" + data,
       vorskaboot::HexFileUnsupportedBase, 2},
      {"non-zero extended segment base", ":020000021000EC\r\n" + data,
       vorskaboot::HexFileUnsupportedBase, 1},
      {"base without two bytes", data + ":0100000400FB\r\n",
       vorskaboot::HexFileMalformedBase, 2},
      {"data past address 0xFFFF", data + HexLine(0, 0xFFF8, std::vector<UCHAR>(9, 1)),
       vorskaboot::HexFileDataPastAddressSpace, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Parsed p = Parse(c.Text);
    EXPECT_EQ(p.Status, STATUS_FILE_INVALID);
    EXPECT_EQ(p.Result.Problem, c.Problem);
    EXPECT_EQ(p.Result.Line, c.Line);
  }
  // The last byte a 16-bit address reaches is still fine.
  EXPECT_EQ(Parse(HexLine(0, 0xFFF8, std::vector<UCHAR>(8, 1))).Status, STATUS_SUCCESS);
}

// Writes `bytes` to a file, lets binutils turn it into Intel HEX at `address`, returns the text.
bool ObjcopyHex(const std::string& dir, const std::vector<UCHAR>& bytes, unsigned address,
                std::string* text) {
  const std::string bin = dir + "/random.bin", hex = dir + "/random.hex";
  {
    std::ofstream out(bin, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  char command[512];
  std::snprintf(command, sizeof command,
                "objcopy -I binary -O ihex --change-addresses 0x%x %s %s", address, bin.c_str(),
                hex.c_str());
  if (std::system(command) != 0) return false;
  std::ifstream in(hex, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

class HexFileTest : public LoaderTest {
 protected:
  // Plugs a new box with `file` as the release file; the box's traffic after the loader stage.
  std::vector<box::TraceEntry> PlugWithReleaseFile(const std::string& file, NTSTATUS* started,
                                                   box::UnprogrammedBox** plugged = nullptr) {
    WriteDriversFile("VORSKA.HEX", file);
    box::UnprogrammedBox& box = NewBox();
    DbgPrintClear();
    PnpDevice* node = Plug(box);
    *started = node->StartStatus;
    if (plugged != nullptr) *plugged = &box;
    const std::vector<box::TraceEntry> traffic = LoaderTraffic(box);
    const size_t mainStart = 1 + LoaderStageScript().size();
    EXPECT_GE(traffic.size(), mainStart);
    manager_->Unplug(node);
    return std::vector<box::TraceEntry>(
        traffic.begin() + static_cast<long>(std::min(mainStart, traffic.size())), traffic.end());
  }
};

// What binutils and other tool chains write: 16-byte records, a leading zero base, 32-byte
// records; each reaches the box as writes of at most 16 bytes, in file order.
TEST_F(HexFileTest, FilesOfToolChainsLoadTheBytesTheyWereMadeFrom) {
  if (std::system("objcopy --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "objcopy (binutils) is not installed; .ci/run installs it";
  const std::vector<UCHAR> bytes = RandomBytes(1000, 20261218);
  constexpr unsigned Address = 0x2345;
  std::string objcopy;
  ASSERT_TRUE(ObjcopyHex(driversDir_, bytes, Address, &objcopy));
  struct Case {
    const char* Name;
    std::string File;
  };
  const Case cases[] = {
      {"objcopy", objcopy},
      {"objcopy behind a zero extended linear base", ":020000040000FA\r\n" + objcopy},
      {"32-byte records", ":020000040000FA\r\n" + HexLines(bytes, Address, 32)},
      {"255-byte records", HexLines(bytes, Address, 255)},
  };
  LoadLoader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Parsed p = Parse(c.File);
    ASSERT_EQ(p.Status, STATUS_SUCCESS);
    EXPECT_EQ(Loaded(p.Records, Address), bytes);

    NTSTATUS started = STATUS_PENDING;
    box::UnprogrammedBox* box = nullptr;
    const std::vector<box::TraceEntry> traffic = PlugWithReleaseFile(c.File, &started, &box);
    EXPECT_EQ(started, STATUS_SUCCESS);
    const vorskaboot::FirmwareImage image = {p.Records.data(),
                                             static_cast<ULONG>(p.Records.size())};
    EXPECT_EQ(box::CompareTraceScript(MainImageScript(image), traffic), "");
    // One write per 16 bytes (the last one shorter): the wire keeps the loader's size.
    EXPECT_EQ(traffic.size(), (bytes.size() + 15) / 16 + 6);
    EXPECT_EQ(box->Memory(Address, static_cast<ULONG>(bytes.size())), bytes);
  }
}

TEST_F(HexFileTest, OnlyTheRecordsBeforeTheImageEndReachTheBox) {
  const std::string before = ":03300000A1A2A3E7\r\n:0100000002FD\r\n";
  const std::string after = ":02310000B1B26A\r\n";
  struct Case {
    const char* Name;
    std::string File;
    std::vector<std::string> Main;
  };
  const UCHAR a[] = {0xA1, 0xA2, 0xA3}, b[] = {0xB1, 0xB2}, v[] = {0x02};
  auto passes = [&](bool withAfter) {
    std::vector<std::string> out = {ExternalWriteLine(0x3000, a, 3)};
    if (withAfter) out.push_back(ExternalWriteLine(0x3100, b, 2));
    Append(&out, CpuResetLines(1));
    out.push_back(FirmwareLoadLine(0x0000, v, 1));
    Append(&out, CpuResetLines(1));
    Append(&out, CpuResetLines(0));
    return out;
  };
  const Case cases[] = {
      {"end record", before + ":00000001FF\r\n" + after, passes(false)},
      {"zero extended address", before + ":020000040000FA\r\n" + after, passes(true)},
      {"start address", before + ":0400000500003000C7\r\n" + after, passes(true)},
      {"no end record", before + after, passes(true)},
      {"wrong checksums", ":03300000A1A2A30000\r\n:010000000200\r\n:02310000B1B200\r\n",
       passes(true)},
      {"no checksums", ":03300000A1A2A3\r\n:0100000002\r\n:02310000B1B2\r\n:00000001FF\r\n",
       passes(true)},
  };
  LoadLoader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    NTSTATUS started = STATUS_PENDING;
    const std::vector<box::TraceEntry> traffic = PlugWithReleaseFile(c.File, &started);
    EXPECT_EQ(started, STATUS_SUCCESS);
    EXPECT_EQ(box::CompareTraceScript(c.Main, traffic), "");
    EXPECT_EQ(DbgPrintCaptured(), "");
  }
}

// A refused file fails the start before anything of it is sent, and the loader's debug output
// names the file, the line and the cause.
TEST_F(HexFileTest, ARefusedFileFailsTheStartSendsNothingAndSaysWhy) {
  const std::string good = HexLines(RandomBytes(48, 3), 0x3000, 16);
  std::string damaged = good;  // one data byte of the second record changed
  const size_t second = damaged.find(':', 1);
  damaged[second + 10] = damaged[second + 10] == '0' ? '1' : '0';
  struct Case {
    const char* Name;
    std::string File;
    const char* Said;
  };
  const Case cases[] = {
      {"blank lines", "\r\n\r\n", "line 2: nothing to load"},
      {"end record alone", ":00000001FF\r\n", "line 1: nothing to load"},
      {"damaged data byte", damaged, "line 2: bad checksum"},
      {"non-zero base", good.substr(0, second) + ":020000040001F9\r\n" + good.substr(second),
       "line 2: unsupported base (extended address not 0)"},
      {"data past the end of its line", ":03300000A1A2A3E7\r\n:10310000B1B2",
       "line 2: data past the end of the line"},
  };
  LoadLoader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    NTSTATUS started = STATUS_PENDING;
    const std::vector<box::TraceEntry> traffic = PlugWithReleaseFile(c.File, &started);
    EXPECT_EQ(started, STATUS_FILE_INVALID);
    EXPECT_TRUE(traffic.empty()) << "nothing of the main image was sent";
    // The refusal, then the failed start it causes.
    EXPECT_EQ(DbgPrintCaptured(), std::string(vorskaboot::HexFileRefusedMessage) +
                                      "\\systemroot\\SYSTEM32\\DRIVERS\\VORSKA.HEX " + c.Said +
                                      "\nvorskaboot: IRP_MN_START_DEVICE failed C0000098\n");
  }
}

TEST_F(HexFileTest, AnAddressAboveTheControllersIsRefused) {
  if (std::system("objcopy --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "objcopy (binutils) is not installed; .ci/run installs it";
  std::string text;
  ASSERT_TRUE(ObjcopyHex(driversDir_, RandomBytes(100, 5), 0x12345, &text));
  Parsed p = Parse(text);
  EXPECT_EQ(p.Status, STATUS_FILE_INVALID);
  EXPECT_EQ(p.Result.Problem, vorskaboot::HexFileUnsupportedBase);
  EXPECT_EQ(p.Result.Line, 1u);
}

// The reader's own failures, before anything is downloaded.
TEST_F(HexFileTest, ReadHexFileFailures) {
  vorskaboot::LoaderDeviceExtension extension = {};  // no device below: nothing may be sent
  vorskaboot::Wdm10Only = FALSE;
  const std::u16string path = u"\\systemroot\\SYSTEM32\\DRIVERS\\TEST.HEX";
  struct Case {
    const char* Name;
    const char* Contents;  // nullptr: no file
    ULONG FailAllocation;  // nth loader allocation fails; 0: none
    NTSTATUS FailRead;
    NTSTATUS Expected;
  };
  const Case cases[] = {
      {"missing", nullptr, 0, STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND},
      {"empty", "", 0, STATUS_SUCCESS, STATUS_FILE_INVALID},
      {"no marks", "0300000002003B58\r\n", 0, STATUS_SUCCESS, STATUS_FILE_INVALID},
      {"read fails", ":00000001FF\r\n", 0, STATUS_IO_DEVICE_ERROR, STATUS_IO_DEVICE_ERROR},
      {"no text buffer", ":00000001FF\r\n", 1, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES},
      {"no record buffer", ":0100000002FD\r\n:00000001FF\r\n", 2, STATUS_SUCCESS,
       STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::remove((driversDir_ + "/TEST.HEX").c_str());
    if (c.Contents != nullptr) WriteDriversFile("TEST.HEX", c.Contents);
    if (c.FailAllocation != 0) PoolFailAllocation(c.FailAllocation, vorskaboot::LoaderPoolTag);
    if (c.FailRead != STATUS_SUCCESS) FailNextFileRead(c.FailRead);
    EXPECT_EQ(vorskaboot::ReadHexFile(&extension, path.c_str()), c.Expected);
    PoolClearFault();
    FailNextFileRead(STATUS_SUCCESS);
    EXPECT_EQ(OpenFileCount(), 0u);
    EXPECT_EQ(PoolLiveCount(vorskaboot::LoaderPoolTag), 0u);
  }
}

}  // namespace
}  // namespace loadertest
