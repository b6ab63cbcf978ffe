// The video front end after start-up: standard changes on both chips byte for byte with the
// resolution repair, the register 0x08 rule of the family setups, input modes, playback and
// capture routing, blanking across a standard change, and the picture controls.
#include "frontend_fixture.h"
#include "functional/adapter/bringup.h"
#include "functional/adapter/controls.h"
#include "functional/chips/outputencoder.h"
#include "functional/chips/videodecoder.h"
#include "functional/settings.h"

namespace frontend_test {
namespace {

// Runs the front-end functions against simulated chips and compares the bus traffic they cause,
// entry by entry, with scripts of expected reads and writes. A typical test brings the device up
// with StartUp, which ends by clearing the settings store and marking the trace, so later checks
// see just the traffic and stored values of the call under test. Tests of a read-modify-write rule
// load a register with PresetDecoder instead. Scripted faults make a chosen bus command fail, to
// show which failures end a sequence and which are passed over.
class VideoTest : public FrontEndTest {
 protected:
  // A device whose chips went through the start-up for `standard`, trace window after it.
  void StartUp(ULONG standard) {
    // Has to be set before the bring-up, which programs the chips for the standard it finds in the
    // device.
    Device()->VideoStandard = standard;
    InitializePeripherals(Device());
    // Drops whatever the start-up stored, because the tests compare StoredNames() with exact
    // lists, some of them empty.
    store_.Clear();
    Mark();
  }
  // Hands the register number and value straight to the simulated decoder, without going through
  // the driver. Callers that go on to compare a trace call Mark() afterwards, so that it begins
  // with the driver's own access.
  void PresetDecoder(UCHAR reg, UCHAR value) {
    const UCHAR write[] = {reg, value};
    box_.Decoder().Write(write, 2);
  }
};

// Each inner list becomes one bus write with the register number first, so the grouping of bytes
// matters as well as their order.
Script DecoderWrites(std::initializer_list<Bytes> writes) {
  Script script;
  for (const Bytes& w : writes) script.push_back(DecoderWrite(w));
  return script;
}

// Ten writes in the order the driver must send them. The two parameters are the registers whose
// values depend on more than the line count: 0x62 carries the routing in bit 7, and 0x61 carries
// the blanking in bit 6.
Script EncoderStandard525(UCHAR outputControl, UCHAR standardControl) {
  return {EncoderWrite({0x62, outputControl}), EncoderWrite({0x28, 0x19}),
          EncoderWrite({0x29, 0x1D}),          EncoderWrite({0x5A, 0x67}),
          EncoderWrite({0x61, standardControl}), EncoderWrite({0x5D, 0x6A}),
          EncoderWrite({0x5E, 0x2E}),          EncoderWrite({0x63, 0x1F, 0x7C, 0xF0, 0x21}),
          EncoderWrite({0x6C, 0xF9, 0x00}),    EncoderWrite({0x7A, 0x18, 0x38})};
}
// Same ten registers in the same order as for 525 lines. 0x29, 0x6C and 0x7A also carry the same
// bytes; the rest change with the line count.
Script EncoderStandard625(UCHAR outputControl, UCHAR standardControl) {
  return {EncoderWrite({0x62, outputControl}), EncoderWrite({0x28, 0x21}),
          EncoderWrite({0x29, 0x1D}),          EncoderWrite({0x5A, 0x3F}),
          EncoderWrite({0x61, standardControl}), EncoderWrite({0x5D, 0x20}),
          EncoderWrite({0x5E, 0x02}),          EncoderWrite({0x63, 0xCB, 0x8A, 0x09, 0x2A}),
          EncoderWrite({0x6C, 0xF9, 0x00}),    EncoderWrite({0x7A, 0x18, 0x38})};
}
// One eight-byte write starting at register 0x30. The two line counts differ in the first two data
// bytes alone; a different sampling frequency changes later bytes too, as the 44100 test shows.
const Bytes kClock48k525 = {0x30, 0xCD, 0x20, 0x03, 0x00, 0xCE, 0xFB, 0x30};
const Bytes kClock48k625 = {0x30, 0x00, 0xC0, 0x03, 0x00, 0xCE, 0xFB, 0x30};

struct StandardChange {
  const char* Name;
  ULONG Standard;
  // Affects the expected 0x09 value: the rows with input 1 expect 0x80, those with input 0 expect
  // 0x40, or 0x0B for SECAM.
  LONG Input;
  Script Setup;  // after the 0x08 read (0xF8 after an NTSC-M start-up)
  Bytes Clock;
  Script Encoder;
};

class StandardChangeWire : public VideoTest, public ::testing::WithParamInterface<StandardChange> {};

TEST_P(StandardChangeWire, ProgramsBothChipsAndPersistsTheStandard) {
  const StandardChange& c = GetParam();
  Device()->VideoInputIndex = c.Input;
  StartUp(0x1);
  ASSERT_EQ(SetVideoStandard(Device(), c.Standard), STATUS_SUCCESS);
  // The order is part of the expectation: the 0x08 read, the decoder setup, the audio clock, then
  // the encoder.
  Script expected = DecoderRead(0x08, 0xF8);
  Append(expected, c.Setup);
  expected.push_back(DecoderWrite(c.Clock));
  Append(expected, c.Encoder);
  EXPECT_TRUE(Traced(expected));
  EXPECT_EQ(Device()->VideoStandard, c.Standard);
  EXPECT_EQ(Stored(u"VideoCaptureStandard"), c.Standard);
}

// Every row starts from 0x08 = 0xF8, and only PAL-M rewrites that register, to 0x98. PAL-M and
// PAL-N write 0x0E twice, first 0x00 and then the final value, and both writes are required. Bit 7
// of the encoder's 0x62 is clear for PAL-M, PAL-N and SECAM (0x3F, 0x2D) and set for the other
// rows (0xBF, 0xAD).
INSTANTIATE_TEST_SUITE_P(
    Standards, StandardChangeWire,
    ::testing::Values(
        StandardChange{"NtscM", 0x1, 0,
                       DecoderWrites({{0x09, 0x40}, {0x0E, 0x89}, {0x0F, 0x2A}, {0x10, 0x0E}, {0x5A, 0x0A}, {0x5B, 0x03}}),
                       kClock48k525, EncoderStandard525(0xBF, 0x15)},
        StandardChange{"PalM", 0x200, 0,
                       DecoderWrites({{0x08, 0x98}, {0x09, 0x40}, {0x0E, 0x00}, {0x0E, 0xB9}, {0x0F, 0x2A},
                                      {0x10, 0x0E}, {0x5A, 0x0A}, {0x5B, 0x03}}),
                       kClock48k525, EncoderStandard525(0x3F, 0x15)},
        StandardChange{"PalN", 0x400, 0,
                       DecoderWrites({{0x09, 0x40}, {0x0E, 0x00}, {0x0E, 0xA1}, {0x0F, 0x2A}, {0x10, 0x06},
                                      {0x5A, 0x03}, {0x5B, 0x03}}),
                       kClock48k625, EncoderStandard625(0x2D, 0x02)},
        StandardChange{"SecamB", 0x1000, 0,
                       DecoderWrites({{0x09, 0x0B}, {0x0E, 0xD0}, {0x0F, 0x80}, {0x10, 0x00}, {0x5A, 0x03}, {0x5B, 0x03}}),
                       kClock48k625, EncoderStandard625(0x2D, 0x02)},
        StandardChange{"PalBSVideo", 0x10, 1,
                       DecoderWrites({{0x09, 0x80}, {0x0E, 0x80}, {0x0F, 0x2A}, {0x10, 0x06}, {0x5A, 0x03}, {0x5B, 0x03}}),
                       kClock48k625, EncoderStandard625(0xAD, 0x02)},
        StandardChange{"NtscJSVideo", 0x2, 1,
                       DecoderWrites({{0x09, 0x80}, {0x0E, 0xC8}, {0x0F, 0x2A}, {0x10, 0x0E}, {0x5A, 0x0A}, {0x5B, 0x03}}),
                       kClock48k525, EncoderStandard525(0xBF, 0x15)},
        StandardChange{"Ntsc443", 0x4, 0,
                       DecoderWrites({{0x09, 0x40}, {0x0E, 0xA9}, {0x0F, 0x2A}, {0x10, 0x0E}, {0x5A, 0x0A}, {0x5B, 0x03}}),
                       kClock48k525, EncoderStandard525(0xBF, 0x15)}),
    [](const ::testing::TestParamInfo<StandardChange>& param) { return std::string(param.param.Name); });

TEST_F(VideoTest, StandardChangeProgramsTheStoredAudioRate) {
  StartUp(0x1);
  Device()->AudioSamplingFrequency = 44100;
  // Calls the decoder half alone, so the clock block is the last trace entry; SetVideoStandard
  // would put the encoder writes after it.
  ASSERT_EQ(ApplyInputDecoderStandard(Device(), 0x10), STATUS_SUCCESS);
  const std::vector<box::TraceEntry> trace = box_.Trace();
  EXPECT_EQ(box::RenderTraceEntry(trace.back()), DecoderWrite({0x30, 0x00, 0x72, 0x03, 0x00, 0xF2, 0x00, 0x2D}));
}

TEST_F(VideoTest, RefusedStandardsTouchNothing) {
  StartUp(0x1);
  // Exactly one supported bit is needed. 0x11 and 0x3 combine bits that are accepted singly (0x10
  // with 0x1, 0x2 with 0x1), so a mere test for a known bit would let them through. The refusal
  // has to come before any bus access or store.
  for (ULONG standard : {0x0u, 0x8u, 0x800u, 0x100000u, 0x11u, 0x3u}) {
    EXPECT_EQ(SetVideoStandard(Device(), standard), STATUS_UNSUCCESSFUL) << standard;
  }
  EXPECT_EQ(TracedCount(), 0u);
  EXPECT_EQ(Device()->VideoStandard, 0x1u);
  EXPECT_TRUE(StoredNames().empty());
}

TEST_F(VideoTest, StandardChangeRepairsTheResolutionForTheNewLineCount) {
  // The height must fit both the capture mode and the line count: 480 or 576 in mode 0, 240 or 288
  // in mode 1. If it does not, width and height are both replaced. For example 352x240 in mode 1
  // under 0x10 needs 288 lines and becomes 480x288, losing its valid width, while 544x576 under
  // 0x1000 already fits and stays.
  const struct {
    ULONG CaptureMode;
    ULONG Width, Height;
    ULONG Standard;
    ULONG NewWidth, NewHeight;
    bool Repaired;
  } cases[] = {
      {0, 720, 480, 0x10, 720, 576, true},  {0, 704, 576, 0x1, 720, 480, true},
      {1, 352, 240, 0x1, 352, 240, false},  {1, 352, 240, 0x10, 480, 288, true},
      {1, 320, 288, 0x200, 480, 240, true}, {0, 544, 576, 0x1000, 544, 576, false},
  };
  // One start-up serves the whole table, so each later row changes from the standard that the row
  // before it left behind.
  StartUp(0x1);
  for (const auto& c : cases) {
    store_.Clear();
    Device()->CaptureMode = c.CaptureMode;
    Device()->HorzResolution = c.Width;
    Device()->VertResolution = c.Height;
    ASSERT_EQ(SetVideoStandard(Device(), c.Standard), STATUS_SUCCESS);
    EXPECT_EQ(Device()->HorzResolution, c.NewWidth);
    EXPECT_EQ(Device()->VertResolution, c.NewHeight);
    if (c.Repaired)
      EXPECT_EQ(StoredNames(), (std::vector<std::u16string>{u"VideoCaptureStandard", u"HorzResolution", u"VertResolution"}));
    else
      EXPECT_EQ(StoredNames(), std::vector<std::u16string>{u"VideoCaptureStandard"});
  }
}

TEST_F(VideoTest, ChipFailureKeepsTheStandardAndResolution) {
  StartUp(0x1);
  // The count includes the register pointer write of the 0x08 read. That is write 1; 0x08 itself
  // is not rewritten, so 0x09 is write 2. The six setup writes end at 7, the clock block is 8, and
  // the encoder's ten writes run from 9 to 18. Adding or removing a write shifts these numbers.
  for (ULONG nth : {2u, 18u}) {  // the input decoder's 0x09 write; the output encoder's last write
    box_.ClearFaults();
    box_.ScriptFault(FailCommand(BusWrite, nth));
    // Failing NTSTATUS codes are negative, so this accepts any error without fixing which one.
    EXPECT_LT(SetVideoStandard(Device(), 0x10), 0) << nth;
    // Standard, resolution and stored settings may change only after both chips have succeeded;
    // even a failure in the very last write leaves them as they were.
    EXPECT_EQ(Device()->VideoStandard, 0x1u);
    EXPECT_EQ(Device()->VertResolution, 480u);
    EXPECT_TRUE(StoredNames().empty());
  }
}

TEST_F(VideoTest, OutputEncoderChangeSendsEveryWriteDespiteFailures) {
  box_.ScriptFault(FailCommand(BusWrite, 1));
  EXPECT_EQ(ApplyOutputEncoderStandard(Device(), 0x10), STATUS_SUCCESS);  // only the last counts
  // The failed first write is traced like the others, so ten entries mean that the sequence ran to
  // its end.
  EXPECT_EQ(TracedCount(), 10u);
  // The count starts when the fault is scripted, so this hits the tenth write of the next call,
  // whose status is the one returned.
  box_.ScriptFault(FailCommand(BusWrite, 10));
  EXPECT_LT(ApplyOutputEncoderStandard(Device(), 0x10), 0);
}

// Written is an int so that -1 stays distinct from every possible register value.
struct SyncRuleCase {
  ULONG Standard;
  UCHAR Before;
  int Written;  // value written to 0x08, -1 for none
};

class SyncControlRule : public VideoTest, public ::testing::WithParamInterface<SyncRuleCase> {};

TEST_P(SyncControlRule, DecidesFromTheReadValue) {
  const SyncRuleCase& c = GetParam();
  PresetDecoder(0x08, c.Before);
  Mark();
  ApplyInputDecoderStandard(Device(), c.Standard);
  Script head = DecoderRead(0x08, c.Before);
  if (c.Written >= 0) head.push_back(DecoderWrite({0x08, static_cast<UCHAR>(c.Written)}));
  const std::vector<box::TraceEntry> trace = box_.Trace();
  // Guards the iterator range below, which would run past the end of a shorter trace.
  ASSERT_GE(trace.size(), head.size());
  // Compares just the read and the optional 0x08 write; the setup that follows is covered by
  // StandardChangeWire.
  const std::vector<box::TraceEntry> first(trace.begin(), trace.begin() + static_cast<long>(head.size()));
  EXPECT_TRUE(box::TraceMatches(first, head));
  // Also catches a later setup step that touches 0x08 again.
  EXPECT_EQ(box_.Decoder().Registers()[0x08], c.Written >= 0 ? c.Written : c.Before);
}

// For 0x1, bit 6 is set when bits 7 and 6 are both clear: 0x12 becomes 0x52, while 0x40 and 0x80
// stay. For 0x200, 0x00 likewise becomes 0x40, but a value with bit 6 set is replaced whole by
// 0x98. For the 625-line standards 0x10 and 0x1000, bit 6 is cleared when it is set and bit 7 is
// clear: 0x7F becomes 0x3F, and 0xC0 stays.
INSTANTIATE_TEST_SUITE_P(Values, SyncControlRule,
                         ::testing::Values(SyncRuleCase{0x1, 0x00, 0x40}, SyncRuleCase{0x1, 0x12, 0x52},
                                           SyncRuleCase{0x1, 0x40, -1}, SyncRuleCase{0x1, 0x80, -1},
                                           SyncRuleCase{0x200, 0x00, 0x40}, SyncRuleCase{0x200, 0x40, 0x98},
                                           SyncRuleCase{0x200, 0xC0, 0x98}, SyncRuleCase{0x10, 0x40, 0x00},
                                           SyncRuleCase{0x10, 0x7F, 0x3F}, SyncRuleCase{0x10, 0xC0, -1},
                                           SyncRuleCase{0x10, 0x00, -1}, SyncRuleCase{0x1000, 0x55, 0x15},
                                           SyncRuleCase{0x1000, 0x95, -1}));

TEST_F(VideoTest, UnreadableSyncRegisterSkipsTheRule) {
  box_.ScriptFault(FailCommand(BusRead));
  ASSERT_EQ(ApplyInputDecoderStandard(Device(), 0x1), STATUS_SUCCESS);
  const std::vector<box::TraceEntry> trace = box_.Trace();
  ASSERT_GE(trace.size(), 3u);
  // Entries 0 and 1 are the pointer write and the failed read, so the setup follows directly.
  // Treating the unread value as 0x00 would have put a write of 0x40 to register 0x08 here.
  EXPECT_EQ(box::RenderTraceEntry(trace[2]), DecoderWrite({0x09, 0x40}));
}

TEST_F(VideoTest, InputModesWriteBothRegisters) {
  const struct {
    ULONG Mode;
    UCHAR Input, Luma;
  } cases[] = {{VideoInputModeComposite, 0xC0, 0x0F}, {VideoInputModeSVideo, 0xC9, 0x9F}, {VideoInputModePlayback, 0xC3, 0x0F}};
  for (const auto& c : cases) {
    Mark();
    EXPECT_EQ(SelectInputMode(Device(), c.Mode), STATUS_SUCCESS);
    EXPECT_TRUE(Traced({DecoderWrite({0x02, c.Input}), DecoderWrite({0x09, c.Luma})}));
  }
  Mark();
  // An unknown mode is refused before the first write.
  EXPECT_EQ(SelectInputMode(Device(), 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TracedCount(), 0u);
  // Only the second write decides.
  box_.ScriptFault(FailCommand(BusWrite));
  EXPECT_EQ(SelectInputMode(Device(), VideoInputModeComposite), STATUS_SUCCESS);
}

TEST_F(VideoTest, PlaybackRoutingOnAndOff) {
  StartUp(0x1);
  SetPlaybackRouting(Device(), TRUE);
  // The input mode comes before the standard setup, which overwrites 0x09, so the register ends at
  // 0x40 and not 0x0F.
  Script on = {DecoderWrite({0x02, 0xC3}), DecoderWrite({0x09, 0x0F})};
  Append(on, DecoderRead(0x08, 0xF8));
  Append(on, DecoderWrites({{0x09, 0x40}, {0x0E, 0x89}, {0x0F, 0x2A}, {0x10, 0x0E}, {0x5A, 0x0A}, {0x5B, 0x03},
                            {0x30, 0xCD, 0x20, 0x03, 0x00, 0xCE, 0xFB, 0x30}}));
  // This setup writes 0x62 as 0xBF with bit 7 set. The write that clears the bit must therefore
  // come after it, or the encoder would be back on the capture path.
  Append(on, EncoderStandard525(0xBF, 0x15));
  // Playback sync clears bit 7 and sets bit 2 of the value read, so 0xF8 becomes 0x7C; capture
  // sync reverses both bits.
  Append(on, DecoderRead(0x08, 0xF8));
  on.push_back(DecoderWrite({0x08, 0x7C}));  // playback sync
  Append(on, DecoderRead(0x13, 0x80));
  on.push_back(DecoderWrite({0x13, 0x00}));  // decoder output off
  on.push_back(EncoderWrite({0x62, 0x3F}));  // encoder off the capture path
  EXPECT_TRUE(Traced(on));

  Mark();
  SetPlaybackRouting(Device(), FALSE);
  // Continues from the chip state playback left behind, which is why the reads below expect 0x7C
  // and 0x00.
  Script off = {DecoderWrite({0x02, 0xC0}), DecoderWrite({0x09, 0x0F})};
  Append(off, DecoderRead(0x08, 0x7C));  // bit 6 set: the 525-line rule writes nothing
  Append(off, DecoderWrites({{0x09, 0x40}, {0x0E, 0x89}, {0x0F, 0x2A}, {0x10, 0x0E}, {0x5A, 0x0A}, {0x5B, 0x03},
                             {0x30, 0xCD, 0x20, 0x03, 0x00, 0xCE, 0xFB, 0x30}}));
  Append(off, EncoderStandard525(0xBF, 0x15));
  Append(off, DecoderRead(0x08, 0x7C));
  off.push_back(DecoderWrite({0x08, 0xF8}));  // capture sync
  Append(off, DecoderRead(0x13, 0x00));
  off.push_back(DecoderWrite({0x13, 0x80}));
  off.push_back(EncoderWrite({0x62, 0xBF}));
  EXPECT_TRUE(Traced(off));
  EXPECT_EQ(Stored(u"VideoInputConnected"), 0u);
}

TEST_F(VideoTest, CaptureRoutingKeepsTheEncoderOffForSomeStandards) {
  for (ULONG standard : {0x200u, 0x400u, 0x4000u, 0x1u, 0x100u}) {
    StartUp(standard);
    SetPlaybackRouting(Device(), FALSE);
    const bool routed = standard == 0x1u || standard == 0x100u;
    // Bit 7 of 0x62 must stay clear for 0x200, 0x400 and 0x4000 even when routing returns to
    // capture.
    EXPECT_EQ((box_.OutputEncoder().Register(0x62) & 0x80) != 0, routed) << standard;
  }
}

TEST_F(VideoTest, PlaybackRoutingStopsAtTheFirstFailure) {
  StartUp(0x1);
  box_.ScriptFault(FailCommand(BusWrite, 2));  // register 0x09 of the playback input mode
  SetPlaybackRouting(Device(), TRUE);
  // The 0x02 write and the failed 0x09 write; the standard setup must not begin after that.
  EXPECT_EQ(TracedCount(), 2u);
}

TEST_F(VideoTest, BlankingSurvivesAnOutputEncoderStandardChange) {
  StartUp(0x1);
  ASSERT_EQ(BlankVideoOutput(Device(), TRUE), STATUS_SUCCESS);
  // Bit 6 of 0x61 blanks the output: 0x15 becomes 0x55. The trace holds a single write and no
  // read, so the value comes from what the driver knows and not from the chip.
  EXPECT_TRUE(Traced({EncoderWrite({0x61, 0x55})}));
  Mark();
  ASSERT_EQ(ApplyOutputEncoderStandard(Device(), 0x10), STATUS_SUCCESS);
  // The standard's own value 0x02 is sent with the blanking bit already in it, as 0x42, so the
  // picture does not reappear during the change.
  EXPECT_TRUE(Traced(EncoderStandard625(0xAD, 0x42)));
  EXPECT_EQ(box_.OutputEncoder().Register(0x61), 0x42);
  ASSERT_EQ(BlankVideoOutput(Device(), FALSE), STATUS_SUCCESS);
  EXPECT_EQ(box_.OutputEncoder().Register(0x61), 0x02);
  // Once blanking is lifted, a further change must not bring bit 6 back.
  ASSERT_EQ(SetVideoStandard(Device(), 0x1), STATUS_SUCCESS);
  EXPECT_EQ(box_.OutputEncoder().Register(0x61), 0x15);
}

TEST_F(VideoTest, RoutingBitsReadModifyWrite) {
  PresetDecoder(0x08, 0xFF);
  PresetDecoder(0x13, 0x7F);
  Mark();
  // From 0xFF only bit 7 changes, because bit 2, which playback sync sets, is set already.
  EXPECT_EQ(SetInputDecoderSyncMode(Device(), TRUE), STATUS_SUCCESS);
  EXPECT_EQ(SetInputDecoderOutputBit(Device(), TRUE), STATUS_SUCCESS);
  Script expected = DecoderRead(0x08, 0xFF);
  expected.push_back(DecoderWrite({0x08, 0x7F}));
  Append(expected, DecoderRead(0x13, 0x7F));
  expected.push_back(DecoderWrite({0x13, 0xFF}));
  EXPECT_TRUE(Traced(expected));

  Mark();
  box_.ScriptFault(FailCommand(BusRead));
  // Without the old value the other bits would be lost, so a failed read ends the call with an
  // error. WriteSharpness behaves differently and writes anyway.
  EXPECT_LT(SetInputDecoderSyncMode(Device(), FALSE), 0);
  EXPECT_EQ(TracedCount(), 2u);  // pointer and failed read, no write
}

// ---- picture controls ------------------------------------------------------------------------

TEST_F(VideoTest, PictureWritersRefuseOutOfRangeWithoutTraffic) {
  EXPECT_EQ(WriteBrightness(Device(), 256), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteContrast(Device(), 128), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteSaturation(Device(), 128), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteHue(Device(), 0x100), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteSharpness(Device(), 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteSharpness(Device(), 16), STATUS_INVALID_PARAMETER);
  // Checked before the accepted values below, which do cause traffic.
  EXPECT_EQ(TracedCount(), 0u);
  EXPECT_EQ(WriteBrightness(Device(), 255), STATUS_SUCCESS);
  EXPECT_EQ(WriteContrast(Device(), 127), STATUS_SUCCESS);
  EXPECT_EQ(WriteSaturation(Device(), 0), STATUS_SUCCESS);
  EXPECT_EQ(WriteHue(Device(), 127), STATUS_SUCCESS);
  EXPECT_TRUE(Traced({DecoderWrite({0x0A, 0xFF}), DecoderWrite({0x0B, 0x7F}), DecoderWrite({0x0C, 0x00}),
                      DecoderWrite({0x0D, 0x7F})}));
}

TEST_F(VideoTest, SharpnessKeepsTheUpperNibble) {
  PresetDecoder(0x09, 0x9F);
  Mark();
  EXPECT_EQ(WriteSharpness(Device(), 7), STATUS_SUCCESS);
  Script expected = DecoderRead(0x09, 0x9F);
  // The low nibble takes the sharpness and the upper one is kept, since input mode selection
  // writes there too: 0x9F with 7 gives 0x97.
  expected.push_back(DecoderWrite({0x09, 0x97}));
  EXPECT_TRUE(Traced(expected));

  box_.ScriptFault(FailCommand(BusRead));
  EXPECT_EQ(WriteSharpness(Device(), 3), STATUS_SUCCESS);
  EXPECT_EQ(box_.Decoder().Registers()[0x09], 0x03);  // unreadable: upper nibble 0
}

TEST_F(VideoTest, PictureReadersDeliverOnlyASuccessfulRead) {
  // Four different values, so a reader that used a neighbour's register would show up.
  PresetDecoder(0x0A, 0x81);
  PresetDecoder(0x0B, 0x42);
  PresetDecoder(0x0C, 0x43);
  PresetDecoder(0x0D, 0x05);
  UCHAR values[4] = {};
  EXPECT_EQ(ReadBrightness(Device(), &values[0]), STATUS_SUCCESS);
  EXPECT_EQ(ReadContrast(Device(), &values[1]), STATUS_SUCCESS);
  EXPECT_EQ(ReadSaturation(Device(), &values[2]), STATUS_SUCCESS);
  EXPECT_EQ(ReadHue(Device(), &values[3]), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(values, values + 4), (Bytes{0x81, 0x42, 0x43, 0x05}));

  box_.ScriptFault(FailCommand(BusRead));
  // A marker value unlike the preset 0x05, to show that a failed read leaves the caller's byte
  // alone.
  UCHAR untouched = 0xEE;
  EXPECT_LT(ReadHue(Device(), &untouched), 0);
  EXPECT_EQ(untouched, 0xEE);
}

}  // namespace
}  // namespace frontend_test
