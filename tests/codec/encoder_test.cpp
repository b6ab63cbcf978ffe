// MPEG-1 and MPEG-2 encoder control: preparation order and its failures, programming, start
// with width and bit-rate repair, stop with and without flush, and the codec state each leaves.
#include <gtest/gtest.h>

#include <optional>

#include "functional/codec/encoder.h"
#include "tests/codec/codec_fixture.h"

namespace {

using namespace codec_test;

// Each standard is a single bit, so a mask can hold several. The tests expect 525 lines for NtscM
// and PalM and 625 for PalB, SecamB and SecamL1.
constexpr ULONG NtscM = 0x1;
constexpr ULONG PalB = 0x10;
constexpr ULONG PalM = 0x200;
constexpr ULONG SecamB = 0x1000;
constexpr ULONG SecamL1 = 0x80000;

// Bundles the entry points and expected blocks of one encoder type, so that the same test body can
// run for MPEG-1 and MPEG-2.
struct Mode {
  const char* Name;
  ULONG CaptureMode;
  NTSTATUS (*Prepare)(DeviceContext*);
  NTSTATUS (*Start)(DeviceContext*);
  NTSTATUS (*Stop)(DeviceContext*);
  bool (*Needs)(const DeviceContext*);
  // Programming blocks in order, and whether a failure of each stops the preparation.
  std::vector<std::pair<std::string, bool>> Program;
};

// Of these twelve blocks only a106 may fail without ending the preparation.
const Mode Mpeg1 = {"MPEG-1", CaptureModeMpeg1, PrepareMpeg1Encoder, StartMpeg1Encoder,
                    StopMpeg1Encoder, NeedsMpeg1Preparation,
                    {{"blk:0004", true}, {"blk:b115", true}, {"blk:c119", true}, {"blk:c11a", true},
                     {"blk:a004", true}, {"blk:a002", true}, {"blk:a00e", true}, {"blk:a001", true},
                     {"blk:a106", false}, {"blk:9103", true}, {"blk:000d", true}, {"blk:a035", true}}};
// MPEG-2 is more tolerant than MPEG-1: besides a106, refusals of 9103 and 000d are passed over
// too, although the same two blocks end an MPEG-1 preparation.
const Mode Mpeg2 = {"MPEG-2", CaptureModeMpeg2, PrepareMpeg2Encoder, StartMpeg2Encoder,
                    StopMpeg2Encoder, NeedsMpeg2Preparation,
                    {{"blk:0004", true}, {"blk:b115", true}, {"blk:c119", true}, {"blk:a106", false},
                     {"blk:9103", false}, {"blk:000d", false}, {"blk:a035", true}}};

// These steps come first for both encoder types. They contain a load and a 0x25 of their own, so
// the 0x25 that follows the encoder image is the second one.
const Script EraseSteps = {"chip:2c", "load", "chip:25", "word", "poll", "poll", "poll", "chip:23"};

// After the eight erase steps come load, chip:25 and chip:27, so the first programming block is at
// index 11. The failure test computes its positions from this layout.
Script PreparationSteps(const Mode& mode) {
  Script steps = EraseSteps;
  for (const char* s : {"load", "chip:25", "chip:27"}) steps.push_back(s);
  for (const auto& [block, stops] : mode.Program) steps.push_back(block);
  return steps;
}

class EncoderTest : public CodecTest {
 protected:
  // Capture mode and standard are set before the call because they decide which image is loaded
  // and what the encoder is told. Mark then hides the preparation, leaving a clean trace for what
  // follows.
  void Prepared(const Mode& mode, ULONG standard = NtscM) {
    Device()->CaptureMode = mode.CaptureMode;
    Device()->VideoStandard = standard;
    ASSERT_EQ(mode.Prepare(Device()), STATUS_SUCCESS);
    Mark();
  }
  // The first argument of the last block of this opcode sent since the mark.
  ULONG SentArgument(USHORT opcode, size_t index = 0) {
    // Returned when no matching block was sent. No test expects this value, so a missing block
    // fails the comparison instead of passing as zero.
    ULONG value = 0xDEADBEEF;
    for (const box::TraceEntry& e : TracedEntries()) {
      // The opcode is read from bytes 9 and 10, the upper half of the second word after five
      // leading bytes, so anything shorter than 13 bytes cannot hold a whole command word.
      if (e.Kind != box::TraceKind::Control || e.Setup.wIndex != 0x20 || e.Data.size() < 13) continue;
      if ((e.Data[9] << 8 | e.Data[10]) != opcode || e.Data.size() < 5 + 4 * (index + 3)) continue;
      // Arguments begin at byte 13. For index 5 the value starts at 5 + 4 * 7 = 33, and the size
      // check above asks for 5 + 4 * 8 = 37 bytes, just enough to read its four.
      const UCHAR* p = e.Data.data() + 5 + 4 * (2 + index);
      // The bytes are most significant first. The loop runs on after a match, so a later block of
      // the same opcode replaces the earlier value.
      value = ULONG{p[0]} << 24 | ULONG{p[1]} << 16 | ULONG{p[2]} << 8 | p[3];
    }
    return value;
  }
};

// ---- preparation -----------------------------------------------------------------------------

TEST_F(EncoderTest, PreparationErasesLoadsStartsAndPrograms) {
  struct Case {
    const Mode* M;
    ULONG Standard;
    ULONG Image;
    box::Microcode Runs;
    USHORT Lines;
    ULONG StandardCode;  // what the box's encoder was told
    ULONG Frequency;
    UCHAR FlagA, FlagB;
  };
  // The standard codes run opposite ways in the two types: MPEG-2 uses 4 for 525 lines and 3 for
  // 625, MPEG-1 uses 3 for 525 and 4 for 625. The rows also mix frequencies and flags to show that
  // these come from the context.
  const Case cases[] = {
      {&Mpeg2, NtscM, LoadedMicrocodeMpeg2_525, box::Microcode::Mpeg2Encoder, 525, 4, 48000, 0, 0},
      {&Mpeg2, PalB, LoadedMicrocodeMpeg2_625, box::Microcode::Mpeg2Encoder, 625, 3, 44100, 1, 0},
      {&Mpeg1, PalM, LoadedMicrocodeMpeg1_525, box::Microcode::Mpeg1Encoder, 525, 3, 32000, 0, 1},
      {&Mpeg1, SecamB, LoadedMicrocodeMpeg1_625, box::Microcode::Mpeg1Encoder, 625, 4, 48000, 1, 1},
  };
  for (const Case& c : cases) {
    Device()->CaptureMode = c.M->CaptureMode;
    Device()->VideoStandard = c.Standard;
    Device()->AudioSamplingFrequency = c.Frequency;
    Device()->AudioFlagA = c.FlagA;
    Device()->AudioFlagB = c.FlagB;
    Device()->CodecMode = CodecModeUnprepared;
    // Seeded as if an earlier encoder had been started, since a successful preparation has to
    // clear it. A stop that follows would otherwise be allowed to flush.
    Device()->EncoderStarted = 1;
    Mark();
    EXPECT_EQ(c.M->Prepare(Device()), STATUS_SUCCESS) << c.M->Name;
    EXPECT_EQ(TracedSteps(), PreparationSteps(*c.M)) << c.M->Name;
    EXPECT_EQ(Device()->LoadedMicrocode, c.Image);
    EXPECT_EQ(Device()->MicrocodeFamily, MicrocodeFamilyEncoder);
    EXPECT_EQ(Device()->CodecMode, CodecModeReady);
    EXPECT_EQ(Device()->EncoderStarted, 0);
    EXPECT_EQ(box_.Codec().Running(), c.Runs);
    EXPECT_EQ(box_.Codec().RunningLines(), c.Lines);
    const box::EncoderState& e = box_.Codec().Encoder();
    EXPECT_TRUE(e.Programmed);
    EXPECT_EQ(e.StandardCode.value_or(0), c.StandardCode);
    // The fallback is 1 so that a delay never sent to the box fails here; a delay of 0 has to
    // arrive as an explicit value.
    EXPECT_EQ(e.MuxAudioDelay.value_or(1), 0u);
    ASSERT_TRUE(e.Audio.has_value());
    EXPECT_EQ(e.Audio->SamplingFrequency, c.Frequency);
    EXPECT_EQ(e.Audio->FlagA, c.FlagA);
    EXPECT_EQ(e.Audio->FlagB, c.FlagB);
    // Ties preparation to its check: the family, image id and mode just stored must be the ones
    // that the check accepts.
    EXPECT_FALSE(c.M->Needs(Device()));
  }
}

TEST_F(EncoderTest, AFailedPreparationLeavesTheCodecUnprepared) {
  for (const Mode* m : {&Mpeg1, &Mpeg2}) {
    // No standard is set in this test, so the expected images rely on the fixture's standard being
    // of the 525-line class.
    const ULONG image = m == &Mpeg1 ? LoadedMicrocodeMpeg1_525 : LoadedMicrocodeMpeg2_525;
    const Script full = PreparationSteps(*m);
    // Steps up to and including the failing one, which is refused.
    auto upTo = [&](size_t count, std::string failed) {
      // Takes the first count steps as they are and adds the refused one. With count = 9 that is
      // the eight erase steps and the load, followed by the refused chip command.
      Script steps(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(count));
      steps.push_back(failed);
      return steps;
    };
    struct Case {
      std::string Name;
      box::TransferFault Fault;
      bool Stops;
      ULONG Loaded;  // LoadedMicrocode afterwards
      Script Steps;
    };
    // A refused erase is answered with 0x28 and keeps the old image id. The second 0x25 and the
    // 0x27 come after the load, so there the new id is already stored although the preparation
    // fails.
    std::vector<Case> cases = {
        {"erase", FailCommand(0x2C), true, LoadedMicrocodeDecoder, {"chip:2c!", "chip:28"}},
        {"0x25", FailCommand(0x25, 2), true, image, upTo(EraseSteps.size() + 1, "chip:25!")},
        {"0x27", FailCommand(0x27), true, image, upTo(EraseSteps.size() + 2, "chip:27!")},
    };
    for (size_t i = 0; i < m->Program.size(); ++i) {
      Script steps = full;
      // Program entry i sits at index 11 + i of the full list, and only the refused one changes
      // its text.
      steps[EraseSteps.size() + 3 + i] = "blk!";
      // A fatal refusal is the last step: for i = 0 the list is cut to 12 entries, index 11 being
      // the refused block. A tolerated one leaves the rest of the list in place.
      if (m->Program[i].second) steps.resize(EraseSteps.size() + 4 + i);
      // Block faults count from one, and the steps before the programming contain no block, so
      // entry i is block i + 1.
      cases.push_back({m->Program[i].first, FailCommand(CodecBlockCommand, static_cast<ULONG>(i + 1)),
                       m->Program[i].second, image, steps});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m->Name) + " " + c.Name);
      Device()->CaptureMode = m->CaptureMode;
      Device()->CodecMode = CodecModeUnprepared;
      // The decoder's family and image are seeded so that each field shows separately whether the
      // preparation replaced it.
      Device()->MicrocodeFamily = MicrocodeFamilyDecoder;
      Device()->LoadedMicrocode = LoadedMicrocodeDecoder;
      box_.ClearFaults();
      box_.ScriptFault(c.Fault);
      Mark();
      EXPECT_EQ(m->Prepare(Device()), c.Stops ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
      EXPECT_EQ(TracedSteps(), c.Steps);
      EXPECT_EQ(Device()->LoadedMicrocode, c.Loaded);
      EXPECT_EQ(Device()->CodecMode, c.Stops ? CodecModeUnprepared : CodecModeReady);
      // The family is stored only when the whole preparation succeeds, unlike the image id. After
      // a failure the check therefore still asks for a preparation, even with the right image
      // loaded.
      EXPECT_EQ(Device()->MicrocodeFamily, c.Stops ? MicrocodeFamilyDecoder : MicrocodeFamilyEncoder);
    }
  }
}

TEST_F(EncoderTest, MissingMicrocodeEndsThePreparationWithTheFileStatus) {
  ASSERT_EQ(store_.SetString(u"Mpeg2EncoderMicrocodeNTSC", u"missing.ux"), STATUS_SUCCESS);
  Device()->LoadedMicrocode = LoadedMicrocodeMpeg1_625;
  // The erase runs before the encoder file is looked up, so a missing file costs the full erase
  // sequence. The stored image id is nevertheless left at its old value.
  EXPECT_EQ(PrepareMpeg2Encoder(Device()), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(TracedSteps(), EraseSteps);
  EXPECT_EQ(Device()->LoadedMicrocode, LoadedMicrocodeMpeg1_625);
  EXPECT_EQ(Device()->CodecMode, CodecModeUnprepared);
}

TEST_F(EncoderTest, TheImageNameComesFromTheRegistryForTheLineClass) {
  TempDriversDirectory directory;
  directory.CopyShipped("c3mem617.ux");
  directory.CopyShipped("c3m2p618.ux");
  // Under its new name the image can be found only through the registry value set below, so a
  // successful load proves that the value was used.
  std::filesystem::rename(directory.Path() + "/c3m2p618.ux", directory.Path() + "/test.ux");
  UseDirectory(directory);
  ASSERT_EQ(store_.SetString(u"Mpeg2EncoderMicrocodePAL", u"test.ux"), STATUS_SUCCESS);
  // A SECAM standard reads the PAL value, because the choice goes by line class and not by colour
  // system.
  Device()->VideoStandard = SecamL1;
  EXPECT_EQ(PrepareMpeg2Encoder(Device()), STATUS_SUCCESS);
  EXPECT_EQ(Device()->LoadedMicrocode, LoadedMicrocodeMpeg2_625);
  EXPECT_EQ(box_.Codec().RunningLines(), 625);
}

TEST_F(EncoderTest, ImageTableFollowsCaptureModeAndLineClass) {
  struct Case {
    ULONG CaptureMode, Standard, Id;
    const char16_t* Value;
  };
  // A mask that holds both NtscM and PalB gets the 525-line image, so the 525-line bit decides
  // when the classes are mixed.
  const Case cases[] = {
      {CaptureModeMpeg1, NtscM, LoadedMicrocodeMpeg1_525, u"Mpeg1EncoderMicrocodeNTSC"},
      {CaptureModeMpeg1, PalM, LoadedMicrocodeMpeg1_525, u"Mpeg1EncoderMicrocodeNTSC"},
      {CaptureModeMpeg1, SecamB, LoadedMicrocodeMpeg1_625, u"Mpeg1EncoderMicrocodePAL"},
      {CaptureModeMpeg2, NtscM | PalB, LoadedMicrocodeMpeg2_525, u"Mpeg2EncoderMicrocodeNTSC"},
      {CaptureModeMpeg2, PalB, LoadedMicrocodeMpeg2_625, u"Mpeg2EncoderMicrocodePAL"},
  };
  for (const Case& c : cases) {
    const MicrocodeFile& image = EncoderImageFor(c.CaptureMode, c.Standard);
    EXPECT_EQ(image.Id, c.Id) << c.Standard;
    EXPECT_EQ(std::u16string(image.RegistryValue), c.Value);
  }
}

TEST_F(EncoderTest, PreparationCheckSaysNoOnlyForTheLoadedReadyImage) {
  struct Case {
    ULONG Family, Loaded, CodecMode, Standard;
    bool Mpeg1Needs, Mpeg2Needs;
  };
  // The loaded id is compared with the image that the current standard calls for. In the fourth
  // row the 525-line image is ready, but the standard is now PalB, so MPEG-2 needs a preparation
  // as well.
  const Case cases[] = {
      {MicrocodeFamilyEncoder, LoadedMicrocodeMpeg2_525, CodecModeReady, NtscM, true, false},
      {MicrocodeFamilyEncoder, LoadedMicrocodeMpeg2_525, CodecModeRunning, NtscM, true, false},
      {MicrocodeFamilyEncoder, LoadedMicrocodeMpeg2_525, CodecModeUnprepared, NtscM, true, true},
      {MicrocodeFamilyEncoder, LoadedMicrocodeMpeg2_525, CodecModeReady, PalB, true, true},
      {MicrocodeFamilyDecoder, LoadedMicrocodeMpeg2_525, CodecModeReady, NtscM, true, true},
      {MicrocodeFamilyEncoder, LoadedMicrocodeMpeg1_625, CodecModeReady, SecamB, false, true},
      {MicrocodeFamilyNone, LoadedMicrocodeNone, CodecModeReady, NtscM, true, true},
  };
  for (const Case& c : cases) {
    Device()->MicrocodeFamily = c.Family;
    Device()->LoadedMicrocode = c.Loaded;
    Device()->CodecMode = c.CodecMode;
    Device()->VideoStandard = c.Standard;
    EXPECT_EQ(NeedsMpeg1Preparation(Device()), c.Mpeg1Needs);
    EXPECT_EQ(NeedsMpeg2Preparation(Device()), c.Mpeg2Needs);
  }
  EXPECT_EQ(TracedCount(), 0u);
}

TEST_F(EncoderTest, MuxAudioDelayIsReadAtProgrammingTime) {
  Prepared(Mpeg2);
  EXPECT_EQ(box_.Codec().Encoder().MuxAudioDelay, 0u);  // absent
  // Both values are set to different numbers after the first preparation. The next ones must pick
  // up 40 and 7, which shows that the delay is read afresh each time and from the value of the
  // type being prepared.
  ASSERT_EQ(store_.SetDword(u"Mpeg2MuxAudioDelay", 40), STATUS_SUCCESS);
  ASSERT_EQ(store_.SetDword(u"Mpeg1MuxAudioDelay", 7), STATUS_SUCCESS);
  Prepared(Mpeg2);
  EXPECT_EQ(box_.Codec().Encoder().MuxAudioDelay, 40u);
  Prepared(Mpeg1);
  EXPECT_EQ(box_.Codec().Encoder().MuxAudioDelay, 7u);
}

// ---- start -------------------------------------------------------------------------------------

TEST_F(EncoderTest, StartSendsWidthRateAndStart) {
  Prepared(Mpeg2);
  // The rate itself is 4200000, so this peak lies below it, and start must not raise the peak to
  // match.
  Device()->PeakBitRate = 3000000;  // below the rate, passed as it is
  EXPECT_EQ(StartMpeg2Encoder(Device()), STATUS_SUCCESS);
  // The variable rate goes out as a130, where the MPEG-1 start further down sends the
  // constant-rate block a00d.
  EXPECT_EQ(TracedSteps(), (Script{"chip:21", "blk:b113", "blk:a130", "blk:8011", "blk:a004", "blk:a002", "blk:8001"}));
  EXPECT_EQ(Device()->CodecMode, CodecModeRunning);
  EXPECT_EQ(Device()->EncoderStarted, 1);
  const box::EncoderState& e = box_.Codec().Encoder();
  EXPECT_TRUE(e.Running);
  EXPECT_EQ(e.WidthCode, 0u);
  EXPECT_EQ(e.Rate, box::RateControl::Variable);
  EXPECT_EQ(e.BitRate, 4200000u);
  EXPECT_EQ(e.PeakBitRate, 3000000u);

  Device()->CodecMode = CodecModeUnprepared;
  Device()->CaptureMode = CaptureModeMpeg1;
  Device()->HorzResolution = 352;
  Device()->BitRate = 1150000;
  // Asks for a variable rate on purpose, to show that the MPEG-1 start overrides the request and
  // also clears it in the context.
  Device()->VariableBitRateSupport = 1;
  Prepared(Mpeg1);
  EXPECT_EQ(StartMpeg1Encoder(Device()), STATUS_SUCCESS);
  EXPECT_EQ(TracedSteps(), (Script{"chip:21", "blk:b113", "blk:a00d", "blk:8001"}));
  EXPECT_EQ(Device()->VariableBitRateSupport, 0u);  // MPEG-1 has constant rate only
  EXPECT_EQ(box_.Codec().Encoder().Rate, box::RateControl::Constant);
  EXPECT_EQ(box_.Codec().Encoder().WidthCode, 1u);
}

TEST_F(EncoderTest, StartOfAnEncoderThatIsNotReadyOnlyMarksItRunning) {
  // Only ready leads to a real start. From the other two modes nothing is sent, yet the mode
  // becomes running.
  for (ULONG mode : {CodecModeUnprepared, CodecModeRunning}) {
    for (NTSTATUS (*start)(DeviceContext*) : {StartMpeg1Encoder, StartMpeg2Encoder}) {
      Device()->CodecMode = mode;
      Device()->EncoderStarted = 0;
      Mark();
      EXPECT_EQ(start(Device()), STATUS_SUCCESS);
      EXPECT_EQ(TracedCount(), 0u);
      EXPECT_EQ(Device()->CodecMode, CodecModeRunning);
      // Because this stays 0, a later stop sends its stop block but does not flush.
      EXPECT_EQ(Device()->EncoderStarted, 0);
    }
  }
}

TEST_F(EncoderTest, Mpeg1StartGoesOnPastChipCommandAndWidthFailures) {
  struct Case {
    const char* Name;
    box::TransferFault Fault;
    NTSTATUS Status;
    Script Steps;
    BOOLEAN Started;
    ULONG CodecMode;
  };
  // MPEG-1 ignores refusals of 0x21 and the width block, but not of the rate. The started flag is
  // set before the start block goes out, so a refusal of that block leaves the flag at 1 while the
  // mode stays ready.
  const Case cases[] = {
      {"0x21", FailCommand(0x21), STATUS_SUCCESS, {"chip:21!", "blk:b113", "blk:a00d", "blk:8001"}, 1, CodecModeRunning},
      {"width", FailCommand(CodecBlockCommand, 1), STATUS_SUCCESS, {"chip:21", "blk!", "blk:a00d", "blk:8001"}, 1, CodecModeRunning},
      {"rate", FailCommand(CodecBlockCommand, 2), STATUS_UNSUCCESSFUL, {"chip:21", "blk:b113", "blk!"}, 0, CodecModeReady},
      {"start", FailCommand(CodecBlockCommand, 3), STATUS_UNSUCCESSFUL, {"chip:21", "blk:b113", "blk:a00d", "blk!"}, 1, CodecModeReady},
  };
  for (const Case& c : cases) {
    Device()->CodecMode = CodecModeUnprepared;
    Prepared(Mpeg1);
    Device()->HorzResolution = 480;
    box_.ScriptFault(c.Fault);
    EXPECT_EQ(StartMpeg1Encoder(Device()), c.Status) << c.Name;
    EXPECT_EQ(TracedSteps(), c.Steps) << c.Name;
    EXPECT_EQ(Device()->EncoderStarted, c.Started) << c.Name;
    EXPECT_EQ(Device()->CodecMode, c.CodecMode) << c.Name;
    box_.ClearFaults();
  }
}

TEST_F(EncoderTest, Mpeg2StartStopsAtEveryFailure) {
  const Script all = {"chip:21", "blk:b113", "blk:a130", "blk:8011", "blk:a004", "blk:a002", "blk:8001"};
  for (size_t failing = 0; failing < all.size(); ++failing) {
    Device()->CodecMode = CodecModeUnprepared;
    Prepared(Mpeg2);
    // Entry 0 is the chip command and the others are blocks counted from one, so failing = 3
    // refuses the third block, blk:8011.
    box_.ScriptFault(failing == 0 ? FailCommand(0x21) : FailCommand(CodecBlockCommand, static_cast<ULONG>(failing)));
    EXPECT_EQ(StartMpeg2Encoder(Device()), STATUS_UNSUCCESSFUL) << all[failing];
    Script expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(failing + 1));
    expected.back() = failing == 0 ? "chip:21!" : "blk!";
    EXPECT_EQ(TracedSteps(), expected);
    // Unlike MPEG-1, the flag stays 0 even when the last block, the start itself, is refused.
    EXPECT_EQ(Device()->EncoderStarted, 0);
    EXPECT_EQ(Device()->CodecMode, CodecModeReady);
    box_.ClearFaults();
  }
}

// ---- width and bit-rate repair -----------------------------------------------------------

TEST_F(EncoderTest, WidthsMapToTheirCodesAndOthersAreRepaired) {
  struct Case {
    NTSTATUS (*Set)(DeviceContext*, ULONG);
    ULONG Width, Code, Stored;
  };
  // An unknown width is not rounded to the nearest one but replaced by a fixed default: 352 for
  // MPEG-1, so 321 becomes 352 and not 320, and 720 for MPEG-2. The MPEG-2 setter treats even 320,
  // valid for MPEG-1, as unknown.
  const Case cases[] = {
      {SetMpeg1Width, 480, 0, 480}, {SetMpeg1Width, 352, 1, 352}, {SetMpeg1Width, 320, 2, 320},
      {SetMpeg1Width, 720, 1, 352}, {SetMpeg1Width, 0, 1, 352},   {SetMpeg1Width, 321, 1, 352},
      {SetMpeg2Width, 720, 0, 720}, {SetMpeg2Width, 704, 1, 704}, {SetMpeg2Width, 544, 3, 544},
      {SetMpeg2Width, 480, 4, 480}, {SetMpeg2Width, 352, 7, 352}, {SetMpeg2Width, 600, 0, 720},
      {SetMpeg2Width, 320, 0, 720},
  };
  for (const Case& c : cases) {
    Device()->CodecMode = CodecModeUnprepared;  // no state check
    // A width that neither setter accepts, so the check of the stored value cannot pass on a
    // leftover from the row before.
    Device()->HorzResolution = 1;
    Mark();
    EXPECT_EQ(c.Set(Device(), c.Width), STATUS_SUCCESS);
    EXPECT_EQ(SentArgument(0xB113), c.Code) << c.Width;
    EXPECT_EQ(SentArgument(0xB113, 1), 4u);
    EXPECT_EQ(Device()->HorzResolution, c.Stored) << c.Width;
  }
  box_.ScriptFault(FailCommand(CodecBlockCommand));
  EXPECT_EQ(SetMpeg2Width(Device(), 600), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Device()->HorzResolution, 720u);  // from the last case: unchanged
}

TEST_F(EncoderTest, StartRepairsTheStoredWidth) {
  Device()->HorzResolution = 600;
  Prepared(Mpeg2);
  ASSERT_EQ(StartMpeg2Encoder(Device()), STATUS_SUCCESS);
  EXPECT_EQ(SentArgument(0xB113), 0u);
  EXPECT_EQ(Device()->HorzResolution, 720u);

  Device()->CodecMode = CodecModeUnprepared;
  // 720 is valid for MPEG-2 but not for MPEG-1, so a width left over from one type is repaired
  // when the other starts.
  Device()->HorzResolution = 720;
  Prepared(Mpeg1);
  ASSERT_EQ(StartMpeg1Encoder(Device()), STATUS_SUCCESS);
  EXPECT_EQ(SentArgument(0xB113), 1u);
  EXPECT_EQ(Device()->HorzResolution, 352u);
}

TEST_F(EncoderTest, BitRatesAreRepairedAtAndAcrossEachBound) {
  struct Case {
    bool Mpeg1;
    BOOLEAN HighSpeed;
    ULONG Rate, Sent;
  };
  // Both bounds are inclusive. MPEG-1 accepts 1000000 to 5000000 on either bus. MPEG-2 goes up to
  // 6000000, or 8000000 at high speed, and its default also depends on the bus: 8000000 passes at
  // high speed but becomes 4200000 without it.
  const Case cases[] = {
      {true, 0, 999999, 1150000},  {true, 0, 1000000, 1000000}, {true, 0, 5000000, 5000000},
      {true, 0, 5000001, 1150000}, {true, 1, 5000001, 1150000}, {true, 1, 0, 1150000},
      {false, 0, 999999, 4200000},  {false, 0, 1000000, 1000000}, {false, 0, 6000000, 6000000},
      {false, 0, 6000001, 4200000}, {false, 0, 8000000, 4200000}, {false, 0, 8000001, 4200000},
      {false, 1, 999999, 7000000},  {false, 1, 1000000, 1000000}, {false, 1, 6000001, 6000001},
      {false, 1, 8000000, 8000000}, {false, 1, 8000001, 7000000}, {false, 1, 0xFFFFFFFF, 7000000},
  };
  for (const Case& c : cases) {
    Device()->HighSpeedBus = c.HighSpeed;
    // The setters refuse to work in any other mode, as the next test shows.
    Device()->CodecMode = CodecModeReady;
    Mark();
    // The last argument, 0, selects the constant rate, which is why the value is read back from
    // the a00d block.
    const NTSTATUS status = c.Mpeg1 ? SetMpeg1BitRate(Device(), c.Rate, 2000000, 0)
                                    : SetMpeg2BitRate(Device(), c.Rate, 2000000, 0);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(SentArgument(0xA00D), c.Sent) << (c.Mpeg1 ? "MPEG-1 " : "MPEG-2 ") << c.Rate << " high speed " << int{c.HighSpeed};
    EXPECT_EQ(Device()->BitRate, c.Sent);
    // The peak is stored as given, whether the rate sent is below it, as with 1000000, or above
    // it, as with 8000000.
    EXPECT_EQ(Device()->PeakBitRate, 2000000u);
  }
}

TEST_F(EncoderTest, BitRateNeedsAReadyEncoderAndStoresOnlyOnSuccess) {
  Device()->CodecMode = CodecModeRunning;
  EXPECT_EQ(SetMpeg1BitRate(Device(), 2000000, 0, 0), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(SetMpeg2BitRate(Device(), 2000000, 0, 0), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(TracedCount(), 0u);

  Device()->CodecMode = CodecModeReady;
  // Differs from the 2000000 requested next, so a value stored in spite of the refused block would
  // show.
  Device()->BitRate = 4200000;
  box_.ScriptFault(FailCommand(CodecBlockCommand));
  EXPECT_EQ(SetMpeg2BitRate(Device(), 2000000, 3000000, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Device()->BitRate, 4200000u);

  Mark();
  // 9000000 is above the MPEG-2 limit, so the default 4200000 is sent and stored. The last
  // argument, 1, selects the variable rate and with it the a130 block.
  EXPECT_EQ(SetMpeg2BitRate(Device(), 9000000, 1000000, 1), STATUS_SUCCESS);  // full speed
  EXPECT_EQ(SentArgument(0xA130, 1), 1000000u);  // peak unchanged, below the rate
  // In this block the peak is argument 1 and the repaired rate argument 5.
  EXPECT_EQ(SentArgument(0xA130, 5), 4200000u);
  EXPECT_EQ(Device()->BitRate, 4200000u);
  EXPECT_EQ(Device()->PeakBitRate, 1000000u);
  EXPECT_EQ(Device()->VariableBitRateSupport, 1u);
}

TEST_F(EncoderTest, StartRepairsTheStoredBitRate) {
  // Below the lower bound of 1000000, so start must send 1150000 and also write it back, keeping
  // the context in step with what the box was told.
  Device()->BitRate = 900000;
  Device()->CaptureMode = CaptureModeMpeg1;
  Prepared(Mpeg1);
  ASSERT_EQ(StartMpeg1Encoder(Device()), STATUS_SUCCESS);
  EXPECT_EQ(SentArgument(0xA00D), 1150000u);
  EXPECT_EQ(Device()->BitRate, 1150000u);
  EXPECT_EQ(box_.Codec().Encoder().BitRate, 1150000u);
}

// ---- stop --------------------------------------------------------------------------------------

TEST_F(EncoderTest, StopSendsTheStopBlockAndFlushesOnlyAfterAStart) {
  struct Case {
    const char* Name;
    ULONG CodecMode;
    BOOLEAN Started;
    std::optional<ULONG> Flush;  // "FlushEncoder"
    std::optional<box::TransferFault> Fault;
    NTSTATUS Status;
    Script Steps;
  };
  // A flush needs three things: the started flag, a nonzero switch and an accepted stop block. A
  // ready encoder needs no stop and reports success, while an unprepared one reports failure;
  // neither sends anything.
  const Case cases[] = {
      {"flush", CodecModeRunning, 1, 1, {}, STATUS_SUCCESS, {"blk:8002", "chip:2b"}},
      {"flush switch absent", CodecModeRunning, 1, {}, {}, STATUS_SUCCESS, {"blk:8002"}},
      {"flush switch off", CodecModeRunning, 1, 0, {}, STATUS_SUCCESS, {"blk:8002"}},
      {"never started", CodecModeRunning, 0, 1, {}, STATUS_SUCCESS, {"blk:8002"}},
      {"stop block fails", CodecModeRunning, 1, 1, FailCommand(CodecBlockCommand), STATUS_UNSUCCESSFUL, {"blk!"}},
      {"flush fails", CodecModeRunning, 1, 1, FailCommand(0x2B), STATUS_UNSUCCESSFUL, {"blk:8002", "chip:2b!"}},
      {"ready", CodecModeReady, 1, 1, {}, STATUS_SUCCESS, {}},
      {"unprepared", CodecModeUnprepared, 1, 1, {}, STATUS_UNSUCCESSFUL, {}},
  };
  for (const Mode* m : {&Mpeg1, &Mpeg2}) {
    for (const Case& c : cases) {
      // Removed for each row, because a row without a value tests the absent switch and must not
      // see the one set before it.
      store_.DeleteValue(u"FlushEncoder");
      if (c.Flush) store_.SetDword(u"FlushEncoder", *c.Flush);
      box_.ClearFaults();
      if (c.Fault) box_.ScriptFault(*c.Fault);
      Device()->CodecMode = c.CodecMode;
      Device()->EncoderStarted = c.Started;
      Mark();
      EXPECT_EQ(m->Stop(Device()), c.Status) << m->Name << " " << c.Name;
      EXPECT_EQ(TracedSteps(), c.Steps) << m->Name << " " << c.Name;
      // The mode is ready after every outcome, even a refused stop block or an unprepared encoder.
      // The decoder differs: its refused first or third stop block leaves the mode running.
      EXPECT_EQ(Device()->CodecMode, CodecModeReady) << m->Name << " " << c.Name;
      EXPECT_EQ(Device()->EncoderStarted, c.Started) << "a stop never clears it";
    }
  }
}

TEST_F(EncoderTest, RunningEncoderStopsAndFlushesOnTheBox) {
  // The started flag is set here by a real start and not by hand, so this covers the whole link
  // from preparation and start to the flush.
  store_.SetDword(u"FlushEncoder", 1);
  Prepared(Mpeg2);
  ASSERT_EQ(StartMpeg2Encoder(Device()), STATUS_SUCCESS);
  ASSERT_EQ(StopMpeg2Encoder(Device()), STATUS_SUCCESS);
  EXPECT_FALSE(box_.Codec().Encoder().Running);
  EXPECT_EQ(box_.Codec().Encoder().Stops, 1u);
  EXPECT_EQ(box_.Codec().Encoder().Flushes, 1u);
  // A start from ready again is a real start; its stop flushes again.
  ASSERT_EQ(StartMpeg2Encoder(Device()), STATUS_SUCCESS);
  ASSERT_EQ(StopMpeg2Encoder(Device()), STATUS_SUCCESS);
  // The box's count adds up over both rounds. The second start needs no new preparation, because
  // the first stop left the mode ready.
  EXPECT_EQ(box_.Codec().Encoder().Flushes, 2u);
}

}  // namespace
