// Peripheral start-up: the wire traffic of InitializePeripherals byte for byte for the line
// standards whose tables differ, the board codes that skip it, failures part-way, and the
// output encoder's shadow.
#include <algorithm>

#include "frontend_fixture.h"
#include "functional/adapter/bringup.h"
#include "functional/chips/outputencoder.h"
#include "functional/settings.h"

namespace frontend_test {
namespace {

// Start-up blocks as the box must receive them (first byte the register).
const Bytes kDecoderMain = {0x00, 0x00, 0x08, 0xC0, 0x33, 0x00, 0x00, 0xEB, 0xE0, 0xF8, 0x47, 0x80, 0x44, 0x40, 0x00,
                            0x01, 0x00, 0x0E, 0x40, 0x11, 0x80, 0x00, 0x11, 0xFE, 0x40, 0x40, 0x80};
// One transfer fills registers 0x40 to 0x5F, 32 data bytes behind the register byte. It already
// gives 0x5A the value 0x0A and 0x5B the value 0x03; the family setup writes both again, so
// 625-line standards end with 0x03 in 0x5A.
const Bytes kDecoderData = {0x40, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
                            0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0xFF, 0xFF,
                            0xFF, 0x00, 0x5B, 0x0A, 0x03, 0x00, 0xBE, 0x00, 0x00};
// The two clock blocks cover 0x30 to 0x3A and differ in just the first two registers: 0x30 and
// 0x31 hold 0xCD, 0x20 here and 0x00, 0xC0 for 625 lines.
const Bytes kClock525 = {0x30, 0xCD, 0x20, 0x03, 0x00, 0xCE, 0xFB, 0x30, 0x00, 0x03, 0x10, 0x00};
const Bytes kClock625 = {0x30, 0x00, 0xC0, 0x03, 0x00, 0xCE, 0xFB, 0x30, 0x00, 0x03, 0x10, 0x00};
const Bytes kDecoderScaler = {0x80, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x08, 0xD0, 0x01, 0xC0};

// The count excludes the register byte, so the last register cleared is first + count - 1:
// Zeros(0x2F, 11) spans 0x2F to 0x39.
Bytes Zeros(UCHAR first, size_t count) {
  Bytes bytes(1 + count, 0);
  bytes[0] = first;
  return bytes;
}
// Covers 0x26 to 0x2E. The register byte shifts the indexes by one, so register 0x28 is element 3,
// 0xC9.
const Bytes kEncoderSync = {0x26, 0x00, 0x00, 0xC9, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kEncoderInput = {0x3A, 0x13};

// Covers 0x5A to 0x7F in 39 bytes. The output control is element 9, which is register 0x62 (0x5A +
// 9 - 1), and is a parameter because standards of the same line count differ there.
Bytes EncoderTable525(UCHAR outputControl) {
  return {0x5A, 0x67, 0x76, 0xA5, 0x6A, 0x2E, 0x2E, 0x00, 0x15, outputControl, 0x1F, 0x7C, 0xF0, 0x21,
          0x55, 0x56, 0x67, 0x58, 0x12, 0xF9, 0x00, 0x80, 0x14, 0x80, 0xE8, 0x10, 0x42, 0x03, 0x00,
          0x05, 0x16, 0x04, 0x16, 0x18, 0x38, 0x40, 0x00, 0x00, 0x00};
}
// Differs from the 525-line table at 0x5A, 0x5D, 0x61 and 0x63 to 0x66; the output control at 0x62
// again comes from the caller.
Bytes EncoderTable625(UCHAR outputControl) {
  return {0x5A, 0x3F, 0x76, 0xA5, 0x20, 0x2E, 0x2E, 0x00, 0x02, outputControl, 0xCB, 0x8A, 0x09, 0x2A,
          0x55, 0x56, 0x67, 0x58, 0x12, 0xF9, 0x00, 0x80, 0x14, 0x80, 0xE8, 0x10, 0x42, 0x03, 0x00,
          0x05, 0x16, 0x04, 0x16, 0x18, 0x38, 0x40, 0x00, 0x00, 0x00};
}

// Five bus writes in ascending register order: 0x00-0x25, 0x26-0x2E, 0x2F-0x39, 0x3A and
// 0x5A-0x7F. Registers 0x3B to 0x59 are never sent. Fault tests count these writes, so the third
// is the 0x2F block.
Script EncoderStartup(const Bytes& table) {
  return {EncoderWrite(Zeros(0x00, 38)), EncoderWrite(kEncoderSync), EncoderWrite(Zeros(0x2F, 11)),
          EncoderWrite(kEncoderInput), EncoderWrite(table)};
}

// Address 0x14 is sent once for three data bytes, with a separator between each two of them.
const Script kAudioStartup = {L3Address(0x16), L3Data(0x21), L3Address(0x14), L3Data(0x00),
                              L3Separator(),   L3Data(0x80), L3Separator(),   L3Data(0xC3)};

// Family setup writes after the 0x08 read (which answers 0xF8, the start-up block's value).
Script Writes(std::initializer_list<Bytes> writes) {
  // One trace line per register, because the setup sends each as a bus write of its own; joining
  // two registers in one transfer would not match.
  Script script;
  for (const Bytes& w : writes) script.push_back(DecoderWrite(w));
  return script;
}

// The parts of the start-up trace that depend on the standard. What is equal for these standards
// is built in the test body.
struct StartupCase {
  const char* Name;
  ULONG Standard;
  Bytes Clock;
  Script FamilySetup;  // after the 0x08 read
  Bytes EncoderTable;
};

class StartupWire : public FrontEndTest, public ::testing::WithParamInterface<StartupCase> {};

// Compares the complete trace, so an extra, missing or reordered command fails. The box answers
// the board code query with 0x1003 unless a test sets another answer, and that code lets the whole
// start-up run.
TEST_P(StartupWire, SendsEveryBlockInOrder) {
  const StartupCase& c = GetParam();
  Device()->VideoStandard = c.Standard;
  InitializePeripherals(Device());

  Script expected = {BoardCodeQuery(0x1003), ControlCommand(0x01), DecoderWrite(kDecoderMain),
                     DecoderWrite(kDecoderData), DecoderWrite(c.Clock)};
  // The answer 0xF8 is what the main block has just put in register 0x08. PAL-M writes it back as
  // 0x98, with bits 0x60 cleared; the other rows leave the register alone.
  Append(expected, DecoderRead(0x08, 0xF8));
  Append(expected, c.FamilySetup);
  // The input selection comes after the family setup and writes 0x09 again, so the value left
  // there is 0x0F and not the 0x40 or 0x0B of the setup.
  Append(expected, {DecoderWrite(kDecoderScaler), DecoderWrite({0x02, 0xC0}), DecoderWrite({0x09, 0x0F})});
  Append(expected, EncoderStartup(c.EncoderTable));
  Append(expected, kAudioStartup);
  EXPECT_TRUE(Traced(expected));
  EXPECT_EQ(Device()->BoardCode, 0x1003u);
  EXPECT_EQ(Stored(u"VideoInputConnected"), 0u);
}

// PAL-M pairs the 525-line clock and encoder table with its own decoder setup. PAL-M and PAL-N
// write 0x0E twice, first 0x00 and then the final value, and both writes must appear.
INSTANTIATE_TEST_SUITE_P(
    Standards, StartupWire,
    ::testing::Values(
        StartupCase{"NtscM", 0x1, kClock525,
                    Writes({{0x09, 0x40}, {0x0E, 0x89}, {0x0F, 0x2A}, {0x10, 0x0E}, {0x5A, 0x0A}, {0x5B, 0x03}}),
                    EncoderTable525(0xBF)},
        StartupCase{"PalM", 0x200, kClock525,
                    Writes({{0x08, 0x98}, {0x09, 0x40}, {0x0E, 0x00}, {0x0E, 0xB9}, {0x0F, 0x2A}, {0x10, 0x0E},
                            {0x5A, 0x0A}, {0x5B, 0x03}}),
                    EncoderTable525(0x3F)},
        StartupCase{"PalN", 0x400, kClock625,
                    Writes({{0x09, 0x40}, {0x0E, 0x00}, {0x0E, 0xA1}, {0x0F, 0x2A}, {0x10, 0x06}, {0x5A, 0x03},
                            {0x5B, 0x03}}),
                    EncoderTable625(0xAD)},
        StartupCase{"SecamB", 0x1000, kClock625,
                    Writes({{0x09, 0x0B}, {0x0E, 0xD0}, {0x0F, 0x80}, {0x10, 0x00}, {0x5A, 0x03}, {0x5B, 0x03}}),
                    EncoderTable625(0x2D)}),
    [](const ::testing::TestParamInfo<StartupCase>& param) { return std::string(param.param.Name); });

TEST_F(FrontEndTest, StartupWithSVideoSelectsItsInputAndFilter) {
  Device()->VideoInputIndex = 1;
  Device()->VideoStandard = 0x10;  // PAL-B
  // The comparison starts at the mark. The decoder start-up is called directly here, so no board
  // code query, encoder or audio lines belong to the trace.
  Mark();
  InitializeVideoInputDecoder(Device());
  Script expected = {DecoderWrite(kDecoderMain), DecoderWrite(kDecoderData), DecoderWrite(kClock625)};
  Append(expected, DecoderRead(0x08, 0xF8));
  // The scaler block and input selection are plain decoder writes too, so they ride in the same
  // list. Input 1 gives 0xC9 and 0x9F where input 0 gives 0xC0 and 0x0F.
  Append(expected, Writes({{0x09, 0x80}, {0x0E, 0x80}, {0x0F, 0x2A}, {0x10, 0x06}, {0x5A, 0x03}, {0x5B, 0x03},
                           kDecoderScaler, {0x02, 0xC9}, {0x09, 0x9F}}));
  EXPECT_TRUE(Traced(expected));
  EXPECT_EQ(Stored(u"VideoInputConnected"), 1u);
}

// A stored input would show that the decoder start-up had run, so its absence is checked along
// with the trace.
TEST_F(FrontEndTest, OtherBoardsGetOnlyTheBoardCodeQuery) {
  for (USHORT answer : {USHORT{0x0103}, USHORT{0x0003}, USHORT{0x0004}}) {
    box_.SetBoardCodeAnswer(answer);
    Mark();
    InitializePeripherals(Device());
    EXPECT_TRUE(Traced({BoardCodeQuery(answer)})) << "answer " << answer;
  }
  // The answer 0x0003 is kept as 0x2003, not as received. The order of the answers matters, since
  // 0x0004 must come after it to show that nothing is overwritten.
  EXPECT_EQ(Device()->BoardCode, 0x2003u);  // 0x0004 keeps what 0x0003 stored
  EXPECT_FALSE(Has(u"VideoInputConnected"));
}

// Losing the main block drops the other blocks and the family setup, but the call still reports
// success and still stores the input.
TEST_F(FrontEndTest, RejectedFirstBlockStillSelectsTheInput) {
  box_.ScriptFault(FailCommand(BusWrite));
  Mark();
  const NTSTATUS status = InitializeVideoInputDecoder(Device());
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_TRUE(Traced({Stalled(DecoderWrite(kDecoderMain)), DecoderWrite({0x02, 0xC0}), DecoderWrite({0x09, 0x0F})}));
  EXPECT_EQ(Stored(u"VideoInputConnected"), 0u);
}

TEST_F(FrontEndTest, RejectedDataBlockSkipsToTheInputButARejectedClockBlockDoesNot) {
  const Script kInput = {DecoderWrite({0x02, 0xC0}), DecoderWrite({0x09, 0x0F})};
  Script clockRejected = {DecoderWrite(kDecoderMain), DecoderWrite(kDecoderData), Stalled(DecoderWrite(kClock525))};
  Append(clockRejected, DecoderRead(0x08, 0xF8));
  Append(clockRejected, Writes({{0x09, 0x40}, {0x0E, 0x89}, {0x0F, 0x2A}, {0x10, 0x0E}, {0x5A, 0x0A}, {0x5B, 0x03},
                                kDecoderScaler}));
  Append(clockRejected, kInput);
  Script dataRejected = {DecoderWrite(kDecoderMain), Stalled(DecoderWrite(kDecoderData))};
  Append(dataRejected, kInput);

  // Write numbers count from one after the fault is scripted: 1 is the main block, 2 the data
  // block, 3 the clock block.
  const struct {
    ULONG FailedWrite;
    const Script* Expected;
  } cases[] = {{2, &dataRejected}, {3, &clockRejected}};
  for (const auto& c : cases) {
    box_.ClearFaults();
    box_.ScriptFault(FailCommand(BusWrite, c.FailedWrite));
    // Without this the input stored in the first round would satisfy the check of the second.
    store_.Clear();
    Mark();
    EXPECT_EQ(InitializeVideoInputDecoder(Device()), STATUS_SUCCESS) << "write " << c.FailedWrite;
    EXPECT_TRUE(Traced(*c.Expected)) << "write " << c.FailedWrite;
    EXPECT_EQ(Stored(u"VideoInputConnected"), 0u);
  }
}

TEST_F(FrontEndTest, FailedFamilySetupSkipsOnlyTheScalerBlock) {
  // The fifth bus write is the setup's first register (0x09), after the blocks and the pointer.
  box_.ScriptFault(FailCommand(BusWrite, 5));
  Mark();
  InitializeVideoInputDecoder(Device());
  Script expected = {DecoderWrite(kDecoderMain), DecoderWrite(kDecoderData), DecoderWrite(kClock525)};
  Append(expected, DecoderRead(0x08, 0xF8));
  // The refused register also ends the setup itself, so 0x0E to 0x5B are not sent. Register 0x09
  // still gets its value from the input selection.
  Append(expected, {Stalled(DecoderWrite({0x09, 0x40})), DecoderWrite({0x02, 0xC0}), DecoderWrite({0x09, 0x0F})});
  EXPECT_TRUE(Traced(expected));
}

TEST_F(FrontEndTest, OutputEncoderShadowMirrorsTheStartup) {
  Device()->VideoStandard = 0x1000;  // SECAM-B
  ASSERT_EQ(InitializeVideoOutputEncoder(Device()), STATUS_SUCCESS);
  UCHAR shadow[257];
  ASSERT_EQ(ReadOutputEncoderShadow(Device(), 0, 257, shadow), STATUS_SUCCESS);
  const Bytes table = EncoderTable625(0x2D);
  // The shadow has 257 entries, one more than the chip has registers, because a write starting at
  // 0xFF may run on into 0x100.
  for (ULONG reg = 0; reg < 257; ++reg) {
    UCHAR expected = 0;
    // The +1 skips the register byte of the block. For 0x62 the table index is 0x62 - 0x5A + 1 =
    // 9, the output control 0x2D.
    if (reg >= 0x26 && reg <= 0x2E) expected = kEncoderSync[reg - 0x26 + 1];
    if (reg == 0x3A) expected = 0x13;
    if (reg >= 0x5A && reg <= 0x7F) expected = table[reg - 0x5A + 1];
    EXPECT_EQ(shadow[reg], expected) << "register " << reg;
    if (reg < 256) {
      EXPECT_EQ(box_.OutputEncoder().Register(static_cast<UCHAR>(reg)), expected) << "register " << reg;
    }
  }
}

// Both standards use the 525-line table and differ only at 0x62, so a value carried over from the
// first start would show as 0x3F.
TEST_F(FrontEndTest, NtscStartAfterPalMStartWritesTheNtscOutputControl) {
  Device()->VideoStandard = 0x200;
  InitializeVideoOutputEncoder(Device());
  ASSERT_EQ(box_.OutputEncoder().Register(0x62), 0x3F);
  Device()->VideoStandard = 0x1;
  Mark();
  InitializeVideoOutputEncoder(Device());
  EXPECT_TRUE(Traced(EncoderStartup(EncoderTable525(0xBF))));
  EXPECT_EQ(Device()->OutputEncoderShadow[0x62], 0xBF);
}

TEST_F(FrontEndTest, FailedOutputEncoderWriteEndsStartupAndKeepsTheShadow) {
  box_.ScriptFault(FailCommand(BusWrite, 3));  // the 0x2F-0x39 block
  Device()->OutputEncoderShadow[0x30] = 0x55;  // a value the failed write would have cleared
  const NTSTATUS status = InitializeVideoOutputEncoder(Device());
  EXPECT_LT(status, 0);
  // The trace ends at the stalled block: neither 0x3A nor the table follows. Blocks sent earlier
  // stay mirrored, so 0x28 holds 0xC9.
  EXPECT_TRUE(Traced({EncoderWrite(Zeros(0x00, 38)), EncoderWrite(kEncoderSync), Stalled(EncoderWrite(Zeros(0x2F, 11)))}));
  EXPECT_EQ(Device()->OutputEncoderShadow[0x28], 0xC9);
  EXPECT_EQ(Device()->OutputEncoderShadow[0x30], 0x55);
  EXPECT_EQ(Device()->OutputEncoderShadow[0x3A], 0x00);
}

// The length passed counts the register byte, so three bytes write two registers.
TEST_F(FrontEndTest, OutputEncoderWritesStayInsideTheShadow) {
  const UCHAR lastTwo[] = {0xFF, 0x11, 0x22};  // registers 0xFF and 0x100: the last entries
  EXPECT_EQ(WriteOutputEncoder(Device(), sizeof lastTwo, lastTwo), STATUS_SUCCESS);
  EXPECT_EQ(Device()->OutputEncoderShadow[0xFF], 0x11);
  EXPECT_EQ(Device()->OutputEncoderShadow[0x100], 0x22);

  Mark();
  const UCHAR pastEnd[] = {0xFF, 0x01, 0x02, 0x03};
  // Three values from 0xFF would end at 0x101, one past the last entry.
  EXPECT_EQ(WriteOutputEncoder(Device(), sizeof pastEnd, pastEnd), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteOutputEncoder(Device(), 0, pastEnd), STATUS_INVALID_PARAMETER);
  // 255 values from register 0x00 would still fit the shadow, so this is refused for its length
  // alone.
  const Bytes tooLong(256, 0);
  EXPECT_EQ(WriteOutputEncoder(Device(), 256, tooLong.data()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TracedCount(), 0u);
  // A refused write changes nothing, not even the part that would have fitted: 0xFF keeps 0x11 and
  // does not become 0x01.
  EXPECT_EQ(Device()->OutputEncoderShadow[0xFF], 0x11);

  UCHAR out[2] = {0xEE, 0xEE};
  EXPECT_EQ(ReadOutputEncoderShadow(Device(), 0xFF, 2, out), STATUS_SUCCESS);
  EXPECT_EQ(out[1], 0x22);
  // Two entries from 0x100 would need index 0x101, so the range is checked by its end and not just
  // by its start.
  EXPECT_EQ(ReadOutputEncoderShadow(Device(), 0x100, 2, out), STATUS_INVALID_PARAMETER);
}

// The shadow is updated after the bus has taken the write, so it never claims a value the chip
// refused.
TEST_F(FrontEndTest, FailedOutputEncoderWriteLeavesTheShadow) {
  box_.ScriptFault(FailCommand(BusWrite));
  const UCHAR write[] = {0x61, 0x40};
  EXPECT_LT(WriteOutputEncoder(Device(), sizeof write, write), 0);
  EXPECT_EQ(Device()->OutputEncoderShadow[0x61], 0x00);
}

}  // namespace
}  // namespace frontend_test
