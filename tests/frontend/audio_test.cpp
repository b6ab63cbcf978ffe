// The audio path: codec start-up failure handling, volume and mute bytes on the L3 commands and
// their stored state, and the audio clock writes for every rate on both line classes.
#include "frontend_fixture.h"
#include "functional/adapter/controls.h"
#include "functional/chips/audiocodec.h"
#include "functional/chips/videodecoder.h"

namespace frontend_test {
namespace {

// Drives the codec and audio clock functions against the simulated box and checks three places:
// the commands sent, the state the box ends up with, and what the driver keeps in its context and
// stored settings. Codec changes go out as an address command followed by a data command, so
// faults are scripted on either half to show what has been updated by then. The clock tests expect
// a single decoder write per rate instead.
TEST_F(FrontEndTest, CodecStartupLeavesTheCodecPoweredAtFullVolume) {
  InitializeAudioCodec(Device());
  const box::AudioCodecState& codec = box_.Audio().State();
  EXPECT_EQ(codec.Status, 0x21);
  EXPECT_EQ(codec.Volume(), 0x00);
  EXPECT_FALSE(codec.Muted());
  EXPECT_TRUE(codec.DacPowered() && codec.AdcPowered());
  EXPECT_EQ(Device()->AudioCodecShadow[3], 0x03);
}

TEST_F(FrontEndTest, CodecStartupStopsAtTheFirstFailure) {
  box_.ScriptFault(FailCommand(L3DataCommand, 2));  // the volume byte
  InitializeAudioCodec(Device());
  // The trace has to end with the stalled command: the status byte got through, the volume byte
  // did not, and nothing is sent after it.
  EXPECT_TRUE(Traced({L3Address(0x16), L3Data(0x21), L3Address(0x14), Stalled(L3Data(0x00))}));
}

struct VolumeCase {
  LONG Level;
  NTSTATUS Status;
  // For negative levels the byte is -Level - 1, so -2 gives 1 and -50 gives 49 (0x31). Levels 0
  // and -1 both give 0.
  int Byte;           // data byte sent, -1 for none
  LONG StoredLevel;   // AudioVolumeLevel afterwards
};

class Volume : public FrontEndTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(Volume, SendsTheCodecByteAndStoresTheLevel) {
  const VolumeCase& c = GetParam();
  // A start value that no accepted case uses shows whether the level was overwritten or, for a
  // rejected one, left alone.
  Device()->AudioVolumeLevel = -7;
  EXPECT_EQ(SetAudioVolume(Device(), c.Level), c.Status);
  if (c.Byte < 0) {
    EXPECT_EQ(TracedCount(), 0u);
    EXPECT_FALSE(Has(u"AudioVolumeLevel"));
  } else {
    EXPECT_TRUE(Traced({L3Address(0x14), L3Data(static_cast<UCHAR>(c.Byte))}));
    EXPECT_EQ(box_.Audio().State().Volume(), c.Byte);
    EXPECT_EQ(static_cast<LONG>(Stored(u"AudioVolumeLevel")), c.StoredLevel);
  }
  EXPECT_EQ(Device()->AudioVolumeLevel, c.StoredLevel);
}

// Only the low byte of the level counts, read as signed, once the range check has passed: 0xCE
// becomes -50, and -50 is also what gets stored. The cases 1 and -51 lie just outside the range of
// 0 to -50.
INSTANTIATE_TEST_SUITE_P(Levels, Volume,
                         ::testing::Values(VolumeCase{0, STATUS_SUCCESS, 0x00, 0},
                                           VolumeCase{-1, STATUS_SUCCESS, 0x00, -1},
                                           VolumeCase{-2, STATUS_SUCCESS, 0x01, -2},
                                           VolumeCase{-50, STATUS_SUCCESS, 0x31, -50},
                                           VolumeCase{0x000000CE, STATUS_SUCCESS, 0x31, -50},  // low byte -50
                                           VolumeCase{1, STATUS_INVALID_PARAMETER, -1, -7},
                                           VolumeCase{-51, STATUS_INVALID_PARAMETER, -1, -7}));

// The shadow is preset to a value that -10 would not produce, since that level gives 9. Finding 5
// afterwards proves that the shadow is not touched before the address command succeeds.
TEST_F(FrontEndTest, VolumeAddressFailureSendsNoByteAndStoresNothing) {
  Device()->AudioCodecShadow[1] = 0x05;
  box_.ScriptFault(FailCommand(L3AddressCommand));
  EXPECT_LT(SetAudioVolume(Device(), -10), 0);
  EXPECT_EQ(TracedCount(), 1u);
  EXPECT_EQ(Device()->AudioCodecShadow[1], 0x05);
  EXPECT_EQ(Device()->AudioVolumeLevel, 0);
  EXPECT_FALSE(Has(u"AudioVolumeLevel"));
}

// The shadow is written between the two commands. After this failure it holds 9 for level -10,
// although the data command failed, while the level and its stored copy change only after both
// commands succeed.
TEST_F(FrontEndTest, VolumeDataFailureKeepsTheNewShadowButNotTheLevel) {
  box_.ScriptFault(FailCommand(L3DataCommand));
  EXPECT_LT(SetAudioVolume(Device(), -10), 0);
  EXPECT_EQ(Device()->AudioCodecShadow[1], 9);
  EXPECT_EQ(Device()->AudioVolumeLevel, 0);
  EXPECT_FALSE(Has(u"AudioVolumeLevel"));
}

// Mute and unmute bytes differ in bit 0x04. A flag of 0x100 has a zero low byte and so unmutes,
// while 0xFF mutes and reads back as 1, not as the flag passed in.
TEST_F(FrontEndTest, MuteFollowsTheLowByteAndReadsBackFromTheShadow) {
  const struct {
    ULONG Flag;
    UCHAR Byte;
    ULONG Muted;
  } cases[] = {{1, 0x84, 1}, {0, 0x80, 0}, {0x100, 0x80, 0}, {0xFF, 0x84, 1}};
  for (const auto& c : cases) {
    // Restarts the trace, so each pass is compared with its own two commands only.
    Mark();
    EXPECT_EQ(SetAudioMute(Device(), c.Flag), STATUS_SUCCESS);
    EXPECT_TRUE(Traced({L3Address(0x14), L3Data(c.Byte)})) << "flag " << c.Flag;
    EXPECT_EQ(GetAudioMute(Device()), c.Muted) << "flag " << c.Flag;
    EXPECT_EQ(box_.Audio().State().Muted(), c.Muted != 0);
  }
}

// The exact status matters here, whereas the volume tests accept any failure code. The mute state
// still reads 0 because the shadow was not changed.
TEST_F(FrontEndTest, MuteAddressFailureIsInvalidParameter) {
  box_.ScriptFault(FailCommand(L3AddressCommand));
  EXPECT_EQ(SetAudioMute(Device(), 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TracedCount(), 1u);
  EXPECT_EQ(GetAudioMute(Device()), 0u);
}

struct ClockCase {
  ULONG Standard;
  ULONG Rate;
  // First the start register, then the data: three bytes of clocks per field, low byte first, a
  // zero, and three bytes of increment.
  Bytes Write;
};

class AudioClock : public FrontEndTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(AudioClock, WritesClocksPerFieldAndIncrement) {
  const ClockCase& c = GetParam();
  Device()->VideoStandard = c.Standard;
  EXPECT_EQ(SetAudioClock(Device(), c.Rate), STATUS_SUCCESS);
  EXPECT_TRUE(Traced({DecoderWrite(c.Write)}));
  // Starts at 1 to skip the register number, so data byte 1 is looked up in register 0x30 and byte
  // 7 in 0x36.
  for (size_t i = 1; i < c.Write.size(); ++i)
    EXPECT_EQ(box_.Decoder().Registers()[0x30 + i - 1], c.Write[i]);
  EXPECT_EQ(Device()->AudioSamplingFrequency, 48000u);  // the caller stores the rate
}

// Clocks per field are 256 times the rate divided by the field rate. At 48000 Hz and 50 fields
// this is 245760, or 0x03C000, sent as 00 C0 03. The increment depends on the rate alone, so it is
// the same for both line classes.
INSTANTIATE_TEST_SUITE_P(
    Rates, AudioClock,
    ::testing::Values(ClockCase{0x1, 32000, {0x30, 0xDE, 0x15, 0x02, 0x00, 0xDF, 0xA7, 0x20}},
                      ClockCase{0x1, 44100, {0x30, 0xBC, 0xDF, 0x02, 0x00, 0xF2, 0x00, 0x2D}},
                      ClockCase{0x1, 48000, {0x30, 0xCD, 0x20, 0x03, 0x00, 0xCE, 0xFB, 0x30}},
                      ClockCase{0x200, 44100, {0x30, 0xBC, 0xDF, 0x02, 0x00, 0xF2, 0x00, 0x2D}},  // PAL-M
                      ClockCase{0x10, 32000, {0x30, 0x00, 0x80, 0x02, 0x00, 0xDF, 0xA7, 0x20}},
                      ClockCase{0x10, 44100, {0x30, 0x00, 0x72, 0x03, 0x00, 0xF2, 0x00, 0x2D}},
                      ClockCase{0x1000, 48000, {0x30, 0x00, 0xC0, 0x03, 0x00, 0xCE, 0xFB, 0x30}}));

// Rates must match exactly: 47999 is refused, not rounded to 48000.
TEST_F(FrontEndTest, UnsupportedAudioRateSendsNothing) {
  for (ULONG rate : {0u, 22050u, 47999u, 96000u}) EXPECT_EQ(SetAudioClock(Device(), rate), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(TracedCount(), 0u);
}

}  // namespace
}  // namespace frontend_test
