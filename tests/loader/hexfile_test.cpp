// The HEX reader: the grammar it accepts (files written by binutils, lower-case digits, wrong
// checksums, lenient fields), where an image ends, the files it refuses, and what a release
// file's records become on the wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "box/trace.h"
#include "platform/files.h"
#include "tests/loader/harness.h"

namespace loadertest {
namespace {

using vorskaboot::HexRecord;

struct Parsed {
  NTSTATUS Status;
  std::vector<HexRecord> Records;
};

Parsed Parse(const std::string& text) {
  std::vector<HexRecord> records(vorskaboot::CountHexRecordMarks(text.data(),
                                                                 static_cast<ULONG>(text.size())) +
                                 1);
  ULONG count = 0;
  const NTSTATUS status = vorskaboot::ParseHexRecords(
      text.data(), static_cast<ULONG>(text.size()), records.data(),
      static_cast<ULONG>(records.size()), &count);
  records.resize(NT_SUCCESS(status) ? count : 0);
  return {status, records};
}

std::vector<UCHAR> DataOf(const HexRecord& r) { return {r.Data, r.Data + r.Length}; }

TEST(HexParse, TheFieldsOfARecord) {
  struct Case {
    const char* Text;
    USHORT Length;
    USHORT Address;
    UCHAR Type;
    std::vector<UCHAR> Data;
  };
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
    Parsed p = Parse(c.Text);
    ASSERT_EQ(p.Status, STATUS_SUCCESS);
    ASSERT_EQ(p.Records.size(), 1u);
    EXPECT_EQ(USHORT{p.Records[0].Length}, c.Length);
    EXPECT_EQ(USHORT{p.Records[0].Address}, c.Address);
    EXPECT_EQ(p.Records[0].Type, c.Type);
    EXPECT_EQ(DataOf(p.Records[0]), c.Data);
  }
}

TEST(HexParse, TheImageEndsAtTheFirstRecordThatIsNotData) {
  struct Case {
    const char* Name;
    std::string Text;
    size_t Records;  // parsed, the last one the end of the image when it is not data
  };
  const std::string data = ":02200000AABB79\r\n:02200200CCDD33\r\n";
  const Case cases[] = {
      {"end record", data + ":00000001FF\r\n:02300000EEFF00\r\n", 3},
      {"extended linear address", data + ":020000040001F9\r\n:02300000EEFF00\r\n", 3},
      {"no end record", data, 2},
      {"trailing fragment", data + ":0001", 2},
      {"junk after the end record", data + ":00000001FF\r\n:1", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Parsed p = Parse(c.Text);
    ASSERT_EQ(p.Status, STATUS_SUCCESS);
    EXPECT_EQ(p.Records.size(), c.Records);
  }
}

TEST(HexParse, RecordsAHexRecordCannotHoldMakeTheFileInvalid) {
  const char* const cases[] = {
      "",
      "no records here\r\n",
      "\r\n\r\n   \r\n",                                  // blank lines only
      ":\r\n",                                            // no record at all
      ":1100000000000000000000000000000000000000000000\r\n",  // length 17
      ":-1000000\r\n",                                    // length 0xFFFF
      ":10000000010203",                                  // data past the end of the file
      ":04000000AABB\r\n:0300000002003B58\r\n",           // data past the end of its line
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Parse(text).Status, STATUS_FILE_INVALID);
  }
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

class HexFileTest : public LoaderTest {};

TEST_F(HexFileTest, AFileWrittenByBinutilsLoadsTheBytesItWasMadeFrom) {
  if (std::system("objcopy --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "objcopy (binutils) is not installed; .ci/run installs it";
  std::mt19937 random(20261218);
  std::vector<UCHAR> bytes(1000);
  for (UCHAR& b : bytes) b = static_cast<UCHAR>(random());
  constexpr unsigned Address = 0x2345;
  std::string text;
  ASSERT_TRUE(ObjcopyHex(driversDir_, bytes, Address, &text));

  Parsed p = Parse(text);
  ASSERT_EQ(p.Status, STATUS_SUCCESS);
  std::vector<UCHAR> loaded;
  for (const HexRecord& r : p.Records) {
    if (r.Type != 0) break;
    EXPECT_EQ(USHORT{r.Address}, Address + loaded.size());
    loaded.insert(loaded.end(), r.Data, r.Data + r.Length);
  }
  EXPECT_EQ(loaded, bytes);
  EXPECT_NE(p.Records.back().Type, 0) << "the image ends at a record that is not data";

  // As the release file, its records reach external memory one request each, in file order.
  LoadLoader();
  WriteDriversFile("VORSKA.HEX", text);
  box::UnprogrammedBox& box = NewBox();
  PnpDevice* node = Plug(box);
  EXPECT_EQ(node->StartStatus, STATUS_SUCCESS);
  const vorskaboot::FirmwareImage image = {p.Records.data(), static_cast<ULONG>(p.Records.size())};
  std::vector<std::string> script = {DescriptorReadLine(box.DeviceDescriptorBytes())};
  Append(&script, LoaderStageScript());
  Append(&script, MainImageScript(image));
  EXPECT_EQ(box::CompareTraceScript(script, LoaderTraffic(box)), "");
  EXPECT_EQ(box.Memory(Address, static_cast<ULONG>(bytes.size())), bytes);
}

TEST_F(HexFileTest, OnlyTheRecordsBeforeTheImageEndReachTheBox) {
  const std::string before = ":03300000A1A2A3D4\r\n:0100000002FD\r\n";
  const std::string after = ":02310000B1B22A\r\n";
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
      {"extended address record", before + ":020000040000FA\r\n" + after, passes(false)},
      {"no end record", before + after, passes(true)},
      {"wrong checksums", ":03300000A1A2A30000\r\n:010000000200\r\n:02310000B1B200\r\n",
       passes(true)},
  };
  LoadLoader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteDriversFile("VORSKA.HEX", c.File);
    box::UnprogrammedBox& box = NewBox();
    PnpDevice* node = Plug(box);
    EXPECT_EQ(node->StartStatus, STATUS_SUCCESS);
    const std::vector<box::TraceEntry> traffic = LoaderTraffic(box);
    const size_t mainStart = 1 + LoaderStageScript().size();
    ASSERT_GE(traffic.size(), mainStart);
    EXPECT_EQ(box::CompareTraceScript(
                  c.Main, std::vector<box::TraceEntry>(traffic.begin() + static_cast<long>(mainStart),
                                                       traffic.end())),
              "");
    manager_->Unplug(node);
  }
}

TEST_F(HexFileTest, AnInvalidFileFailsTheStartAndNothingOfItIsSent) {
  const std::string cases[] = {
      "\r\n\r\n",
      ":1100000000000000000000000000000000000000000000\r\n",
      ":03300000A1A2A3D4\r\n:10310000B1B2",
  };
  LoadLoader();
  for (const std::string& file : cases) {
    SCOPED_TRACE(file);
    WriteDriversFile("VORSKA.HEX", file);
    box::UnprogrammedBox& box = NewBox();
    PnpDevice* node = Plug(box);
    EXPECT_EQ(node->StartStatus, STATUS_FILE_INVALID);
    EXPECT_EQ(LoaderTraffic(box).size(), 1 + LoaderStageScript().size());
  }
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
      {"no record buffer", ":00000001FF\r\n", 2, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES},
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
