// MPEG decoder control: the preparation check, preparation, unit set-up, start and stop with
// their blocks, failures and the codec state they leave.
#include <gtest/gtest.h>

#include <functional>

#include "functional/chips/audiocodec.h"
#include "functional/chips/outputencoder.h"
#include "functional/chips/videodecoder.h"
#include "functional/codec/decoder.h"
#include "functional/transport/vendorcmd.h"
#include "tests/codec/codec_fixture.h"

namespace {

using namespace codec_test;

// In the expected blocks this value stands before each command word, and a few commands also carry
// it as an argument. The low byte of a command word counts the argument words after it: 0x00030E01
// takes one, 0x1C.
constexpr ULONG All = 0xFFFFFFFF;
// The erase has a load of its own, so a full preparation shows two loads: the one in here and the
// one for the decoder image after it.
const Script EraseSteps = {"chip:2c", "load", "chip:25", "word", "poll", "poll", "poll", "chip:23"};
// The position matters: entry 0 is the chip command and entry n is the nth block, which lets the
// failure test use the index as the number of the block to refuse.
const Script StartSteps = {"chip:22", "blk:0090", "blk:000d", "blk:0093", "blk:0098"};

// The helpers bring the decoder to a known state and then call Mark, so that a test's trace checks
// cover only the commands it sends afterwards.
class DecoderTest : public CodecTest {
 protected:
  // The playback run of the stream state handling: prepared, started, units set up, ready.
  void Ready() {
    // A fatal assertion inside RunDecoder returns from RunDecoder alone. The macro makes this
    // helper return too, before Mark moves the start of the trace past the failed run.
    ASSERT_NO_FATAL_FAILURE(RunDecoder());
    Mark();
  }
  void Decoding() {
    Ready();
    ASSERT_EQ(StartDecoder(Device()), STATUS_SUCCESS);
    Mark();
  }
  // The trace lines a piece of work sends, for sequences that embed other parts' commands.
  Script LinesOf(const std::function<void()>& work) {
    // Taking the size first limits the result to the lines this work adds. The work really runs
    // against the box, so any state it changes stays changed for the caller.
    const size_t from = box_.TraceSize();
    work();
    Script lines;
    for (const box::TraceEntry& e : box_.Trace(from)) lines.push_back(box::RenderTraceEntry(e));
    return lines;
  }
};

TEST_F(DecoderTest, PreparationCheckSaysNoOnlyForAPreparedDecoder) {
  struct Case {
    ULONG Family, Loaded, CodecMode;
    bool Needs;
  };
  // Only a decoder family with the decoder image in any mode but unprepared gives false. The
  // third, fourth and fifth rows each break one of these conditions, and the last breaks both
  // family and image.
  const Case cases[] = {
      {MicrocodeFamilyDecoder, LoadedMicrocodeDecoder, CodecModeReady, false},
      {MicrocodeFamilyDecoder, LoadedMicrocodeDecoder, CodecModeRunning, false},
      {MicrocodeFamilyDecoder, LoadedMicrocodeDecoder, CodecModeUnprepared, true},
      {MicrocodeFamilyEncoder, LoadedMicrocodeDecoder, CodecModeReady, true},
      {MicrocodeFamilyDecoder, LoadedMicrocodeMpeg2_525, CodecModeReady, true},
      {MicrocodeFamilyNone, LoadedMicrocodeNone, CodecModeReady, true},
  };
  for (const Case& c : cases) {
    Device()->MicrocodeFamily = c.Family;
    Device()->LoadedMicrocode = c.Loaded;
    Device()->CodecMode = c.CodecMode;
    EXPECT_EQ(DecoderNeedsPreparation(Device()), c.Needs);
  }
  // The check has to answer from the device context alone, without a transfer.
  EXPECT_EQ(TracedCount(), 0u);
}

TEST_F(DecoderTest, PreparationErasesAndLoadsTheDecoder) {
  // Starting from ready makes the final unprepared visible as a change. Preparation loads the
  // image but does not make the decoder ready.
  Device()->CodecMode = CodecModeReady;
  EXPECT_EQ(PrepareDecoder(Device()), STATUS_SUCCESS);
  Script expected = EraseSteps;
  expected.push_back("load");
  EXPECT_EQ(TracedSteps(), expected);
  EXPECT_EQ(Device()->LoadedMicrocode, LoadedMicrocodeDecoder);
  EXPECT_EQ(Device()->CodecMode, CodecModeUnprepared);
  EXPECT_EQ(box_.Codec().ReadMemory(0, 8), (Bytes{'V', 'S', 'K', 'M', 0x03, 0, 0, 0}));
}

TEST_F(DecoderTest, AFailedPreparationKeepsTheLoadedImage) {
  struct Case {
    const char* Name;
    std::function<void()> Break;
    NTSTATUS Status;
  };
  // Each row fails at another point: the erase command, the lookup of the file, and the third 0x10
  // command. The file status reaches the caller as it is, while a refused transfer becomes
  // STATUS_UNSUCCESSFUL.
  const Case cases[] = {
      {"erase", [&] { box_.ScriptFault(FailCommand(0x2C)); }, STATUS_UNSUCCESSFUL},
      {"image missing", [&] { store_.SetString(u"MpegDecoderMicrocode", u"missing.ux"); },
       STATUS_OBJECT_NAME_NOT_FOUND},
      {"record fails", [&] { box_.ScriptFault(FailCommand(0x10, 3)); }, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    // An encoder image and the ready mode are seeded so both outcomes show: the image id must
    // survive the failure while the mode must drop to unprepared.
    Device()->LoadedMicrocode = LoadedMicrocodeMpeg2_525;
    Device()->CodecMode = CodecModeReady;
    c.Break();
    EXPECT_EQ(PrepareDecoder(Device()), c.Status) << c.Name;
    EXPECT_EQ(Device()->LoadedMicrocode, LoadedMicrocodeMpeg2_525) << c.Name;
    EXPECT_EQ(Device()->CodecMode, CodecModeUnprepared) << c.Name;
    PoolClearFault();
    box_.ClearFaults();
    // The registry value outlives the iteration, so without this the row after the missing image
    // would look for missing.ux as well.
    store_.DeleteValue(u"MpegDecoderMicrocode");
  }
}

TEST_F(DecoderTest, LoadWithoutMemoryForThePathSendsNothing) {
  // The loader needs this memory before its first transfer, so a refused allocation must leave the
  // trace empty.
  PoolFailAllocation(1, VorskaPoolTag);
  EXPECT_EQ(LoadDecoderMicrocode(Device()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(TracedCount(), 0u);
}

TEST_F(DecoderTest, ANameTooLongForThe520BytePathFallsBackToTheDefault) {
  // 240 characters fit the encoders' 1024-byte buffers but not the decoder's 520 bytes.
  std::u16string name(236, u'd');
  name += u".ux";
  ASSERT_EQ(store_.SetString(u"MpegDecoderMicrocode", name), STATUS_SUCCESS);
  // Success here means the default name was used. A name that fits but has no file is not
  // replaced: it ends with STATUS_OBJECT_NAME_NOT_FOUND, as the failed preparation test shows.
  EXPECT_EQ(LoadDecoderMicrocode(Device()), STATUS_SUCCESS);
  EXPECT_EQ(box_.Codec().ReadMemory(0, 8), (Bytes{'V', 'S', 'K', 'M', 0x03, 0, 0, 0}));
}

TEST_F(DecoderTest, UnitsAreSetUpByTheThreeInitBlocks) {
  // Zero is the run without a fault; 1 to 3 refuse the block of that number.
  for (ULONG failing = 0; failing <= 3; ++failing) {
    ASSERT_EQ(PrepareDecoder(Device()), STATUS_SUCCESS);
    // PrepareDecoder ends with the load of the image, so the test sends 0x25 itself before the
    // units are set up.
    ASSERT_EQ(SendChipCommand(Device(), 0x25), STATUS_SUCCESS);
    if (failing != 0) box_.ScriptFault(FailCommand(CodecBlockCommand, failing));
    Mark();
    const NTSTATUS status = InitializeDecoderUnits(Device());
    Script expected = {Block(Words(0, {All, 0x00030E01, 0x1C})), Block(Words(0, {All, 0x00030201, All})),
                       Block(Words(0, {All, 0x00030301, All}))};
    if (failing != 0) {
      // For failing = 2 the list keeps two lines: the first block as sent and the second replaced
      // by its refused form. The third must not appear, because set-up ends at the first failure.
      expected.resize(failing);
      // Each of the three blocks is 17 bytes long, five bytes followed by three words of four, so
      // one refused line serves for all of them.
      expected.back() = Control(0x41, 0, 0, 0x20, 17, {}) + " ! c0000004";
      EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    } else {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_TRUE(box_.Codec().Decoder().UnitsReady());
    }
    EXPECT_TRUE(Traced(expected)) << failing;
    box_.ClearFaults();
  }
}

TEST_F(DecoderTest, StartSendsItsBlocksAndRuns) {
  Ready();
  EXPECT_EQ(StartDecoder(Device()), STATUS_SUCCESS);
  EXPECT_EQ(TracedSteps(), StartSteps);
  EXPECT_EQ(Device()->CodecMode, CodecModeRunning);
  EXPECT_TRUE(box_.Codec().Decoder().Running);
}

TEST_F(DecoderTest, StartTakesLineClassAndAudioFromTheContext) {
  struct Case {
    ULONG Standard, Frequency;
    UCHAR FlagA, FlagB;
    ULONG DisplayWord;
  };
  // The low bit of the display word follows the line class: 0x10 sets it, 0x1 and 0x200 leave it
  // clear. The flags 0x40 and 0x02 must reach the box as 1, since any nonzero value counts as set.
  const Case cases[] = {
      {0x1, 48000, 0, 0, 0x01020000},
      {0x10, 44100, 0, 0, 0x01020001},
      {0x200, 32000, 0x40, 0x02, 0x01020000},
  };
  for (const Case& c : cases) {
    Device()->VideoStandard = c.Standard;
    Device()->AudioSamplingFrequency = c.Frequency;
    Device()->AudioFlagA = c.FlagA;
    Device()->AudioFlagB = c.FlagB;
    Ready();
    ASSERT_EQ(StartDecoder(Device()), STATUS_SUCCESS);
    const box::DecoderState& d = box_.Codec().Decoder();
    EXPECT_EQ(d.DisplayWord.value_or(0), c.DisplayWord);
    ASSERT_TRUE(d.Audio.has_value());
    EXPECT_EQ(d.Audio->SamplingFrequency, c.Frequency);
    EXPECT_EQ(d.Audio->FlagA, c.FlagA != 0 ? 1 : 0);
    EXPECT_EQ(d.Audio->FlagB, c.FlagB != 0 ? 1 : 0);
  }
  // 44.1 kHz with both flags clear, as the block carries it.
  Device()->AudioSamplingFrequency = 44100;
  Device()->AudioFlagA = Device()->AudioFlagB = 0;
  Device()->VideoStandard = 0x10;
  Ready();
  ASSERT_EQ(StartDecoder(Device()), STATUS_SUCCESS);
  // Here the exact words are compared, not just the opcodes. 0x0000AC44 is 44100, and the lowest
  // bit of 0x01020001 comes from the standard 0x10.
  EXPECT_TRUE(Traced({Chip(0x22), Block(Words(0, {All, 0x00900F05, 0x01020001, 0, 0, 0x00008080, 0})),
                      Block(Words(0, {All, 0x000D0307, 0x04010000, 0x01000100, 0x0000AC44, 320,
                                      0x00000100, 0, 0})),
                      Block(Words(0, {All, 0x00930004, All, All, 0, 0})),
                      Block(Words(0, {All, 0x00980304, All, 0, 0, 0}))}));
}

TEST_F(DecoderTest, StartOnlyFromReady) {
  // Starting a running decoder succeeds without sending anything, while an unprepared one is
  // refused. Neither call may change the mode, and the trace count at the end covers both.
  Device()->CodecMode = CodecModeRunning;
  EXPECT_EQ(StartDecoder(Device()), STATUS_SUCCESS);
  EXPECT_EQ(Device()->CodecMode, CodecModeRunning);
  Device()->CodecMode = CodecModeUnprepared;
  EXPECT_EQ(StartDecoder(Device()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Device()->CodecMode, CodecModeUnprepared);
  EXPECT_EQ(TracedCount(), 0u);
}

TEST_F(DecoderTest, StartEndsAtTheFirstFailure) {
  for (size_t failing = 0; failing < StartSteps.size(); ++failing) {
    Ready();
    // Block faults count from one and the chip command is entry 0, so the index serves directly:
    // failing = 2 refuses blk:000d, the second block.
    box_.ScriptFault(failing == 0 ? FailCommand(0x22) : FailCommand(CodecBlockCommand, static_cast<ULONG>(failing)));
    EXPECT_EQ(StartDecoder(Device()), STATUS_UNSUCCESSFUL) << StartSteps[failing];
    Script expected(StartSteps.begin(), StartSteps.begin() + static_cast<std::ptrdiff_t>(failing + 1));
    expected.back() = failing == 0 ? "chip:22!" : "blk!";
    EXPECT_EQ(TracedSteps(), expected);
    // The mode changes to running only after the last block, so a failed start leaves the decoder
    // ready for another attempt.
    EXPECT_EQ(Device()->CodecMode, CodecModeReady);
    box_.ClearFaults();
  }
}

TEST_F(DecoderTest, TheBoxRefusesToDecodeBeforeItsUnitsAreSetUp) {
  ASSERT_EQ(PrepareDecoder(Device()), STATUS_SUCCESS);
  ASSERT_EQ(SendChipCommand(Device(), 0x25), STATUS_SUCCESS);
  ASSERT_EQ(SendChipCommand(Device(), 0x26), STATUS_SUCCESS);
  // StartDecoder goes by the mode in the context, so this lets its first command through to the
  // box, which must then refuse it by its own state.
  Device()->CodecMode = CodecModeReady;  // as if the units were set up
  Mark();
  EXPECT_EQ(StartDecoder(Device()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(TracedSteps(), (Script{"chip:22!"}));
  EXPECT_FALSE(box_.Codec().Decoder().Running);
}

TEST_F(DecoderTest, StopMutesAndBlanksAroundTheLastBlocks) {
  Decoding();
  // The mute and blanking lines are recorded by really running those calls. They run in the order
  // the stop uses, which leaves the picture and sound on again before the stop itself.
  const Script muteOn = LinesOf([&] { SetAudioMute(Device(), 1); });
  const Script blankOn = LinesOf([&] { BlankVideoOutput(Device(), TRUE); });
  const Script blankOff = LinesOf([&] { BlankVideoOutput(Device(), FALSE); });
  const Script muteOff = LinesOf([&] { SetAudioMute(Device(), 0); });
  // One block can hold two commands: 0x009E0000 without arguments, then 0x00990301 with the
  // argument 1.
  Script expected = {Block(Words(0, {All, 0x009E0000, All, 0x00990301, 1}))};
  expected.insert(expected.end(), muteOn.begin(), muteOn.end());
  expected.insert(expected.end(), blankOn.begin(), blankOn.end());
  expected.push_back(Block(Words(0, {All, 0x009F0000, All, 0x009F0300})));
  expected.push_back(Block(Words(0, {All, 0x009F0F00})));
  expected.insert(expected.end(), blankOff.begin(), blankOff.end());
  expected.insert(expected.end(), muteOff.begin(), muteOff.end());

  // Drops the recorded rehearsal from the trace, which would otherwise stand in front of the
  // stop's own lines.
  Mark();
  EXPECT_EQ(StopDecoder(Device()), STATUS_SUCCESS);
  EXPECT_TRUE(Traced(expected));
  EXPECT_EQ(Device()->CodecMode, CodecModeReady);
  EXPECT_FALSE(box_.Codec().Decoder().Running);
  EXPECT_FALSE(box_.Audio().State().Muted());
}

TEST_F(DecoderTest, StopOfADecoderThatIsNotRunningOnlyMakesItReady) {
  // Even an unprepared decoder is ready after a stop, so ready by itself does not prove that a
  // preparation took place.
  for (ULONG mode : {CodecModeReady, CodecModeUnprepared}) {
    Device()->CodecMode = mode;
    EXPECT_EQ(StopDecoder(Device()), STATUS_SUCCESS);
    EXPECT_EQ(Device()->CodecMode, CodecModeReady);
  }
  EXPECT_EQ(TracedCount(), 0u);
}

TEST_F(DecoderTest, StopFailures) {
  struct Case {
    const char* Name;
    ULONG Nth;  // failing block
    NTSTATUS Status;
    ULONG CodecMode;
    size_t Blocks;  // stop blocks sent
    bool Muted;     // mute and blanking touched at all
  };
  // A refused first block ends the stop before the mute. A refused second block is ignored and the
  // third is still sent. A refused third block is reported and leaves the mode running, but only
  // after blanking and mute have been lifted.
  const Case cases[] = {
      {"stop 1", 1, STATUS_UNSUCCESSFUL, CodecModeRunning, 1, false},
      {"stop 2", 2, STATUS_SUCCESS, CodecModeReady, 3, true},
      {"stop 3", 3, STATUS_UNSUCCESSFUL, CodecModeRunning, 3, true},
  };
  for (const Case& c : cases) {
    Decoding();
    box_.ScriptFault(FailCommand(CodecBlockCommand, c.Nth));
    EXPECT_EQ(StopDecoder(Device()), c.Status) << c.Name;
    EXPECT_EQ(Device()->CodecMode, c.CodecMode) << c.Name;
    size_t blocks = 0, others = 0;
    // Index 0x20 marks the codec blocks, refused ones included; whatever else is in the trace
    // belongs to the mute and blanking.
    for (const box::TraceEntry& e : TracedEntries()) (e.Setup.wIndex == 0x20 ? blocks : others)++;
    EXPECT_EQ(blocks, c.Blocks) << c.Name;
    EXPECT_EQ(others != 0, c.Muted) << c.Name;
    EXPECT_FALSE(box_.Audio().State().Muted()) << c.Name << ": the mute is always lifted again";
    box_.ClearFaults();
    // Two of the rows leave the mode running, and StartDecoder sends nothing in that mode, so each
    // row begins again from unprepared.
    Device()->CodecMode = CodecModeUnprepared;
  }
}

}  // namespace
