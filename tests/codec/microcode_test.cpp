// Microcode containers and their download: what each record type sends, the records that are
// skipped, a record failing on the wire, and damaged containers that must send nothing and
// read nothing outside the bytes they hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "functional/codec/microcode.h"
#include "platform/byteorder.h"
#include "tests/codec/codec_fixture.h"

namespace {

using namespace codec_test;

// One record as the container builder writes it: a 16-byte header made from these fields, then the
// data. Fields are stored as given, so a test can build a record that contradicts itself.
struct Record {
  UCHAR Packing;
  UCHAR Flags;
  ULONG Address;
  Bytes Data;
  // Set to claim more bytes than Data holds, as the damage cases do with 9 for 8 bytes.
  std::optional<ULONG> Length;  // data length written in the header, if not Data's size
};

void PutLe32(Bytes& out, ULONG v) {
  // Low byte first: 0x00400000 becomes 00 00 40 00. The loop stops before a shift by 32, which
  // would be undefined for a 32-bit value.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<UCHAR>(v >> shift));
}

// Lays out a 12-byte file header (magic, count, zero) and then the records back to back without
// padding, so one byte record gives 12 + 16 + 1 = 29 bytes. A given count replaces the real one,
// to make headers that lie.
Bytes Container(const std::vector<Record>& records, std::optional<ULONG> count = {}) {
  Bytes out = {'C', '3', 'U', 'X'};
  PutLe32(out, count.value_or(static_cast<ULONG>(records.size())));
  PutLe32(out, 0);
  for (const Record& r : records) {
    out.push_back(r.Packing);
    out.push_back(r.Flags);
    out.push_back(0);
    out.push_back(0);
    PutLe32(out, r.Length.value_or(static_cast<ULONG>(r.Data.size())));
    PutLe32(out, r.Address);
    PutLe32(out, 0);
    out.insert(out.end(), r.Data.begin(), r.Data.end());
  }
  return out;
}

Record BlockRecord(ULONG address, Bytes data) { return {0, MicrocodeBlockRecord, address, std::move(data), {}}; }
// Data is a run of 5-byte groups: four address bytes, high byte first, then the value for that
// single address.
Record PackedFill(Bytes data) { return {MicrocodePackingPacked, MicrocodeFillRecord, 0, std::move(data), {}}; }
// Data is a run of 8-byte groups, a four-byte address and the four bytes stored there, which go
// out unchanged.
Record RawFill(Bytes data) { return {MicrocodePackingRaw, MicrocodeFillRecord, 0, std::move(data), {}}; }
Record ByteRecord(ULONG address, UCHAR value) { return {0, MicrocodeByteRecord, address, {value}, {}}; }
// The value is stored high byte first, unlike the little-endian header fields: 2,500,000 is
// 0x002625A0 and becomes 00 26 25 A0.
Record DelayRecord(ULONG value) {
  return {0, MicrocodeDelayRecord, 0,
          {static_cast<UCHAR>(value >> 24), static_cast<UCHAR>(value >> 16),
           static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value)},
          {}};
}

// Must end in the file name that Load() writes, since the drivers directory is redirected to the
// temporary one.
constexpr WCHAR TestPath[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\test.ux";

class MicrocodeTest : public CodecTest {
 protected:
  // Replaces test.ux on each call, so a test can load many containers in turn. Mark() comes just
  // before the load, so the trace checks that follow see this load alone.
  NTSTATUS Load(const Bytes& file) {
    directory_.Write("test.ux", file);
    UseDirectory(directory_);
    Mark();
    return LoadMicrocode(Device(), TestPath);
  }

  TempDriversDirectory directory_;
};

TEST_F(MicrocodeTest, EachRecordTypeGoesOutWithItsCommand) {
  Bytes block(256);
  // As 7 is odd, the 256 products taken modulo 256 are all different, so a lost or misplaced byte
  // changes the comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<UCHAR>(i * 7);
  EXPECT_EQ(Load(Container({BlockRecord(0x00400000, block),
                            PackedFill({0x11, 0x22, 0x33, 0x46, 0xAB, 0x00, 0x00, 0x40, 0x01, 0x5A}),
                            RawFill({0x00, 0x00, 0x50, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}),
                            ByteRecord(0x00004003, 0x07), DelayRecord(2500000)})),
            STATUS_SUCCESS);
  // The 0x11 command carries the expanded length, not the stored one: 10 packed bytes are two
  // groups and are announced as 16. Its last byte is 0 for the packed fill and 1 for the raw one.
  EXPECT_TRUE(Traced({
      Out(0x10, {0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}), BulkOut(256),
      Out(0x11, {0x00, 0x00, 0x00, 0x10, 0x00}), BulkOut(8), BulkOut(8),
      Out(0x11, {0x00, 0x00, 0x00, 0x08, 0x01}), BulkOut(8),
      Out(0x12, {0x00, 0x00, 0x40, 0x03, 0x07}),
      NoData(0x13, 0xC509), BulkIn(2),  // 2,500,000 / 1000 + 1 = 2,501, high byte first
  }));
  // Each packed group became 8 bytes with its fifth byte in lane b3 & 3.
  EXPECT_EQ(box_.Codec().FillData(),
            (Bytes{0x11, 0x22, 0x33, 0x46, 0x00, 0x00, 0xAB, 0x00,  //
                   0x00, 0x00, 0x40, 0x01, 0x00, 0x5A, 0x00, 0x00,  //
                   0x00, 0x00, 0x50, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(box_.Codec().ReadMemory(0x00400000, 256), block);
  // Two records meet in this word: the packed group for 0x4001 stored 0x5A, and the later byte
  // record changed 0x4003 without disturbing it.
  EXPECT_EQ(box_.Codec().ReadMemory(0x00004000, 4), (Bytes{0x00, 0x5A, 0x00, 0x07}));
  EXPECT_EQ(box_.Codec().ReadMemory(0x00005000, 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(MicrocodeTest, DelayCountIsValueInThousandsPlusOne) {
  struct Case {
    ULONG Value;
    USHORT WValue;  // the count, high byte first
  };
  // The division drops the remainder, so 0 and 999 both give 1, sent as 0x0100. 299,000 gives 300,
  // which is 0x012C and goes out as 0x2C01. 65,534,000 gives 65,535, the largest count 16 bits can
  // hold.
  const Case cases[] = {{0, 0x0100}, {999, 0x0100}, {1000, 0x0200}, {299000, 0x2C01},
                        {65534000, 0xFFFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(Load(Container({DelayRecord(c.Value)})), STATUS_SUCCESS) << c.Value;
    EXPECT_TRUE(Traced({NoData(0x13, c.WValue), BulkIn(2)})) << c.Value;
  }
}

TEST_F(MicrocodeTest, RecordsWithoutDataAreSkippedWhateverTheirType) {
  // Zero length is a skip and not damage, even for a delay, whose data is refused at 3 bytes. The
  // byte record at the end proves that the walk goes on past the empty ones.
  EXPECT_EQ(Load(Container({{0, MicrocodeBlockRecord, 0x100, {}, {}},
                            {MicrocodePackingPacked, MicrocodeFillRecord, 0, {}, {}},
                            {0, MicrocodeByteRecord, 0x200, {}, {}},
                            {0, MicrocodeDelayRecord, 0, {}, {}},
                            ByteRecord(0x300, 0x01)})),
            STATUS_SUCCESS);
  EXPECT_TRUE(Traced({Out(0x12, {0x00, 0x00, 0x03, 0x00, 0x01})}));
}

TEST_F(MicrocodeTest, OnlyTheTypeBitsOfTheFlagsCount) {
  // 0xF9 turns on all flag bits except 0x02 and 0x04, and the record must still go out as a byte
  // record.
  EXPECT_EQ(Load(Container({{0, static_cast<UCHAR>(0xF9 | MicrocodeByteRecord), 0x40, {0x09}, {}}})),
            STATUS_SUCCESS);
  EXPECT_TRUE(Traced({Out(0x12, {0x00, 0x00, 0x00, 0x40, 0x09})}));
}

TEST_F(MicrocodeTest, EmptyContainersSendNothing) {
  EXPECT_EQ(Load(Container({})), STATUS_SUCCESS);
  EXPECT_EQ(TracedCount(), 0u);

  // A sound record follows the bad magic, so the empty trace shows that the magic is checked
  // before anything is sent.
  Bytes wrongMagic = Container({ByteRecord(0x40, 1)});
  wrongMagic[3] = 0x59;
  EXPECT_EQ(Load(wrongMagic), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(TracedCount(), 0u);
}

TEST_F(MicrocodeTest, ARecordThatFailsOnTheWireDoesNotStopTheWalkButFailsTheLoad) {
  // Of the three records only the block uses 0x10, so the fault hits the middle one.
  box_.ScriptFault(FailCommand(0x10));
  EXPECT_EQ(Load(Container({ByteRecord(0x40, 1), BlockRecord(0x1000, Bytes(16, 0xA5)),
                            ByteRecord(0x41, 2)})),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(TracedSteps(), (Script{"load", "load!", "load"}));
  // Both bytes are stored, so the record after the failure really reached the chip, although the
  // load as a whole reports failure.
  EXPECT_EQ(box_.Codec().ReadMemory(0x40, 2), (Bytes{1, 2}));
}

TEST_F(MicrocodeTest, APackedFillWhoseGroupWriteFailsSendsNoFurtherGroups) {
  box::TransferFault fault;
  fault.Target = box::FaultTarget::Bulk;
  fault.Status = USBD_STATUS_STALL_PID;
  box_.ScriptFault(fault);
  // Fifteen bytes are three groups. The first group's write stalls, and the other two must not
  // follow it.
  EXPECT_EQ(Load(Container({PackedFill(Bytes(15, 0x01))})), STATUS_UNSUCCESSFUL);
  const std::vector<box::TraceEntry> trace = TracedEntries();
  ULONG groupWrites = 0;
  // The failed write is traced as well, so a correct run counts 1 here, not 0.
  for (const box::TraceEntry& e : trace)
    if (e.Kind == box::TraceKind::Bulk) ++groupWrites;
  EXPECT_EQ(groupWrites, 1u);
}

TEST_F(MicrocodeTest, FileFailuresAreReturnedAsTheyCame) {
  // The calls below go straight to LoadMicrocode, with no Mark() between them, so the single trace
  // check at the end covers all three failures.
  UseDirectory(directory_);
  EXPECT_EQ(LoadMicrocode(Device(), u"\\systemroot\\SYSTEM32\\DRIVERS\\missing.ux"),
            STATUS_OBJECT_NAME_NOT_FOUND);
  directory_.Write("test.ux", Container({ByteRecord(0x40, 1)}));
  FailNextFileRead(STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(LoadMicrocode(Device(), TestPath), STATUS_IO_DEVICE_ERROR);
  FailNextFileOpen(STATUS_ACCESS_DENIED);
  EXPECT_EQ(LoadMicrocode(Device(), TestPath), STATUS_ACCESS_DENIED);
  EXPECT_EQ(TracedCount(), 0u);
}

TEST_F(MicrocodeTest, OutOfMemoryAnywhereFailsTheLoadAndLeaksNothing) {
  const Bytes file = Container({BlockRecord(0x1000, Bytes(32, 1)), PackedFill(Bytes(10, 2)),
                                RawFill(Bytes(8, 3)), ByteRecord(0x40, 4), DelayRecord(1000)});
  // Taken before the first load, so that whatever the fixture already holds is not counted as a
  // leak.
  const ULONG baseline = PoolLiveCount(VorskaPoolTag);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  ULONG nth = 1;
  // Fails the first allocation, then the second, and so on until a load needs fewer than nth and
  // succeeds. The limit of 100 ends the loop if that never happens.
  for (; status == STATUS_INSUFFICIENT_RESOURCES && nth < 100; ++nth) {
    PoolFailAllocation(nth, VorskaPoolTag);
    status = Load(file);
    // The last round's fault never fires, so it has to be cleared or it would hit a later
    // allocation.
    PoolClearFault();
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), baseline) << "allocation " << nth;
  }
  EXPECT_EQ(status, STATUS_SUCCESS);
  // nth is raised once more after the successful round, so a load with N allocations leaves N + 2;
  // more than 5 means at least four allocations were failed.
  EXPECT_GT(nth, 5u);  // the buffer, the payloads, the group buffer and the copies all failed once
}

// ---- damaged containers ------------------------------------------------------------------------

struct DamageCase {
  const char* Name;
  Bytes File;
};

std::vector<DamageCase> DamageCases() {
  // The damage lies in or after the second record in both cuts made from this container or its
  // first header, so a loader that sent records while checking them would be caught by the trace.
  const Bytes good = Container({ByteRecord(0x40, 1), BlockRecord(0x1000, Bytes(64, 0x55))});
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes headerCut(good.begin(), good.begin() + 12 + 10);  // record header incomplete
  // The wrapping length is chosen to fool a 32-bit sum: data starts at 28, and 28 + 0xFFFFFFF8
  // wraps to 20, which lies inside the file. Seven bytes are no whole number of 5-byte groups.
  // 65,535,000 gives a count of 65,536, one too many for 16 bits. The oversized raw fill adds 8
  // and not 1, so its groups stay whole and its size is the only thing wrong.
  return {
      {"empty file", {}},
      {"magic only", {'C', '3', 'U', 'X'}},
      {"header cut", {'C', '3', 'U', 'X', 1, 0, 0, 0}},
      {"last data byte missing", truncated},
      {"record header cut", headerCut},
      {"count past the end", Container({ByteRecord(0x40, 1)}, 2)},
      {"absurd count", Container({ByteRecord(0x40, 1)}, 0xFFFFFFFF)},
      {"length past the end", Container({{0, MicrocodeBlockRecord, 0x1000, Bytes(8), 9}})},
      {"length that wraps", Container({{0, MicrocodeBlockRecord, 0x1000, Bytes(8), 0xFFFFFFF8}})},
      {"packed fill of 7 bytes", Container({ByteRecord(0x40, 1), PackedFill(Bytes(7, 1))})},
      {"delay of 3 bytes", Container({{0, MicrocodeDelayRecord, 0, {0, 0, 1}, {}}})},
      {"delay count above 16 bits", Container({DelayRecord(65535000)})},
      {"block above 1 MiB", Container({BlockRecord(0x0, Bytes(MicrocodeMaxTransfer + 1))})},
      {"raw fill above 1 MiB", Container({RawFill(Bytes(MicrocodeMaxTransfer + 8))})},
  };
}

TEST_F(MicrocodeTest, DamagedContainersSendNothing) {
  for (const DamageCase& c : DamageCases()) {
    EXPECT_EQ(Load(c.File), MicrocodeDamagedStatus) << c.Name;
    // An image is checked as a whole before its first record goes out, so even cases that begin
    // with a good record leave the trace empty.
    EXPECT_EQ(TracedCount(), 0u) << c.Name;
  }
}

// A packed fill whose expanded length would not fit the fill command's 32-bit length (data of
// 2.5 GiB or more) is refused before anything is announced or read.
TEST_F(MicrocodeTest, APackedFillThatExpandsPast32BitsIsRefusedUnread) {
  const UCHAR group[MicrocodePackedGroupLength] = {0x00, 0x00, 0x40, 0x00, 0x01};
  // The smallest number of groups that expands past the limit: 536,870,912 groups of 8 make 2^32
  // bytes, while their packed length of 2,684,354,560 still fits a ULONG.
  const ULONG groups = MicrocodeMaxFillLength / MicrocodeExpandedGroupLength + 1;
  // The record claims gigabytes but points at a single group, so reading on to the claimed length
  // would leave the array.
  const MicrocodeRecord record{MicrocodePackingPacked, MicrocodeFillRecord,
                               groups * MicrocodePackedGroupLength, 0, group};
  EXPECT_EQ(DownloadRecord(Device(), record), MicrocodeDamagedStatus);
  EXPECT_EQ(TracedCount(), 0u);
}

// The check reads only the bytes it is given: each case lies in an allocation of exactly its
// size (the sanitizer builds catch a read past it), and a good container cut short, as a short
// read leaves it, is damaged at every length.
TEST(MicrocodeImageCheck, StaysInsideTheBytesRead) {
  for (const DamageCase& c : DamageCases()) {
    std::unique_ptr<UCHAR[]> exact(new UCHAR[c.File.size()]);
    std::copy(c.File.begin(), c.File.end(), exact.get());
    EXPECT_EQ(CheckMicrocodeImage(exact.get(), static_cast<ULONG>(c.File.size())),
              MicrocodeDamagedStatus)
        << c.Name;
  }
  const Bytes good = Container({ByteRecord(0x40, 1), PackedFill(Bytes(10, 2)), DelayRecord(1)});
  EXPECT_EQ(CheckMicrocodeImage(good.data(), static_cast<ULONG>(good.size())), STATUS_SUCCESS);
  // The container has 12 + 17 + 26 + 20 = 75 bytes, so this tries 4 to 74. At 29 and 55 the cut
  // falls between records and what remains looks whole; only the count of 3 gives it away.
  for (ULONG length = 4; length < good.size(); ++length) {
    std::unique_ptr<UCHAR[]> exact(new UCHAR[length]);
    std::copy(good.begin(), good.begin() + length, exact.get());
    EXPECT_EQ(CheckMicrocodeImage(exact.get(), length), MicrocodeDamagedStatus) << length;
  }
}

// The shipped containers are sound and use every record type.
TEST_F(MicrocodeTest, ShippedContainersLoadWithEveryRecordType) {
  const char* const names[] = {"c3mem617.ux", "c3m1n618.ux", "c3m1p618.ux",
                               "c3m2n618.ux", "c3m2p618.ux", "c3dec015.ux"};
  for (const char* name : names) {
    directory_.CopyShipped(name);
    std::u16string path = u"\\systemroot\\SYSTEM32\\DRIVERS\\";
    for (const char* p = name; *p != 0; ++p) path += static_cast<char16_t>(*p);
    UseDirectory(directory_);
    // Restarts the trace for each file, so a record type seen in one container cannot count for
    // the next.
    Mark();
    EXPECT_EQ(LoadMicrocode(Device(), path.c_str()), STATUS_SUCCESS) << name;
    bool seen[4] = {};
    for (const box::TraceEntry& e : TracedEntries())
      if (e.Kind == box::TraceKind::Control && e.Setup.wIndex >= 0x10 && e.Setup.wIndex <= 0x13)
        seen[e.Setup.wIndex - 0x10] = true;
    EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]) << name;
    EXPECT_EQ(box_.Codec().DiscardedFillBytes(), 0u) << name;
  }
}

// Every line of a shipped encoder's raw fill reaches the chip, the continued one included:
// its description spreads the four rate-control words at 0x6000 over two lines.
TEST_F(MicrocodeTest, ShippedEncoderFillsStoreEveryRateControlWord) {
  struct Case {
    const char* Name;
    ULONG Words[4];
  };
  // The last two words differ in all four files, so loading the wrong encoder would fail the
  // comparison.
  static constexpr Case cases[] = {{"c3m1n618.ux", {0x000F4240, 0x004C4B40, 0x11, 0x12}},
                                   {"c3m1p618.ux", {0x000F4240, 0x004C4B40, 0x13, 0x14}},
                                   {"c3m2n618.ux", {0x000F4240, 0x004C4B40, 0x21, 0x22}},
                                   {"c3m2p618.ux", {0x000F4240, 0x004C4B40, 0x23, 0x24}}};
  constexpr ULONG RateControlWords = 0x6000;
  for (const Case& c : cases) {
    directory_.CopyShipped(c.Name);
    std::u16string path = u"\\systemroot\\SYSTEM32\\DRIVERS\\";
    for (const char* p = c.Name; *p != 0; ++p) path += static_cast<char16_t>(*p);
    UseDirectory(directory_);
    ASSERT_EQ(LoadMicrocode(Device(), path.c_str()), STATUS_SUCCESS) << c.Name;
    for (ULONG i = 0; i < 4; ++i) {
      UCHAR word[box::CodecWordSize] = {};
      ASSERT_TRUE(box_.Codec().ReadWord(RateControlWords + i * box::CodecWordSize, word));
      // Words are stored high byte first: 00 0F 42 40 reads as 0x000F4240. The casts come before
      // the shifts because a byte of 0x80 or more shifted by 24 would overflow a signed int.
      const ULONG stored = static_cast<ULONG>(word[0]) << 24 | static_cast<ULONG>(word[1]) << 16 |
                           static_cast<ULONG>(word[2]) << 8 | word[3];
      EXPECT_EQ(stored, c.Words[i]) << c.Name << " word " << i;
    }
  }
}

// ---- the shipped containers, damaged ------------------------------------------------------------

// Where each record of a container starts, and where its header ends.
std::vector<size_t> RecordBoundaries(const Bytes& file) {
  // Cuts after the magic, after the count and after the whole file header. The count is read from
  // bytes 4 to 7, so the caller must first make sure the file is long enough.
  std::vector<size_t> cuts = {4, 8, 12};
  const ULONG count = ReadLe32(file.data() + 4);
  size_t offset = 12;
  for (ULONG i = 0; i < count && offset + 16 <= file.size(); ++i) {
    // For each record, one cut in the middle of its header, just after the length field, and one
    // between header and data.
    cuts.push_back(offset + 8);
    cuts.push_back(offset + 16);
    offset += 16 + ReadLe32(file.data() + offset + 4);
    // The end of the last record is the end of the file. Cutting there would leave the container
    // whole, and it would load.
    if (offset < file.size()) cuts.push_back(offset);
  }
  cuts.push_back(file.size() - 1);
  return cuts;
}

TEST_F(MicrocodeTest, ShippedContainersCutAtEveryRecordBoundarySendNothing) {
  for (const char* name : {"c3mem617.ux", "c3m1n618.ux", "c3m1p618.ux", "c3m2n618.ux",
                           "c3m2p618.ux", "c3dec015.ux"}) {
    std::ifstream in(std::string(VORSKA_DRIVERS_DIR) + "/" + name, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that could not be opened reads as empty and is stopped here, before RecordBoundaries
    // reads its header.
    ASSERT_GT(file.size(), 12u) << name;
    const std::vector<size_t> cuts = RecordBoundaries(file);
    // A single record yields exactly 6 cuts, so this also demands that the walk found at least
    // two.
    ASSERT_GT(cuts.size(), 6u) << name;
    for (size_t cut : cuts) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
      EXPECT_EQ(Load(Bytes(file.begin(), file.begin() + static_cast<long>(cut))), MicrocodeDamagedStatus);
      EXPECT_EQ(TracedCount(), 0u);
      // Stops at the first bad cut; the trace message names the file and the length.
      if (HasFailure()) return;
    }
  }
}

// A container the drivers directory holds as a symbolic link is not followed: the load fails
// with the open's refusal and nothing is sent. A hard link is the file itself and loads.
TEST_F(MicrocodeTest, ShippedContainersReplacedByLinks) {
  TempDriversDirectory elsewhere;
  elsewhere.CopyShipped("c3mem617.ux");
  const std::string link = directory_.Path() + "/c3mem617.ux";
  // The link points to a sound container, so the refusal can come only from its being a link.
  std::filesystem::create_symlink(elsewhere.Path() + "/c3mem617.ux", link);
  UseDirectory(directory_);
  Mark();
  EXPECT_EQ(LoadMicrocodeFile(Device(), MicrocodeImageEraser), STATUS_ACCESS_DENIED);
  EXPECT_EQ(TracedCount(), 0u);

  // Removes the link and not its target, which the hard link below still needs.
  std::filesystem::remove(link);
  std::filesystem::create_hard_link(elsewhere.Path() + "/c3mem617.ux", link);
  Mark();
  EXPECT_EQ(LoadMicrocodeFile(Device(), MicrocodeImageEraser), STATUS_SUCCESS);
  EXPECT_GT(TracedCount(), 0u);
}

}  // namespace
