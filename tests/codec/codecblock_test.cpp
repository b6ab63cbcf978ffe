// Codec command blocks byte for byte as they reach the box: every encoder and decoder block,
// the worked examples, the standard code and the reduction of the audio flags.
#include <gtest/gtest.h>

#include <functional>

#include "functional/codec/codecblock.h"
#include "tests/codec/codec_fixture.h"

namespace {

using namespace codec_test;

// Calls the driver's block senders and compares what reaches the box with bytes written out by
// hand. The case tables pair a call with a whole block, and ExpectBlock makes the call and
// compares the trace; tests that vary a device field read single words back through
// LastBlockArgument instead. A block is five bytes, the last of them a word count, then big-endian
// words: a target, a command whose low byte counts its arguments, and those arguments. Some blocks
// take their values from the DeviceContext and a start also needs a programmed chip, so that state
// must be set before the call.
constexpr ULONG All = 0xFFFFFFFF;

struct BlockCase {
  const char* Name;
  std::function<NTSTATUS(DeviceContext*)> Send;
  Bytes Expected;
};

// clang-format off
const Bytes CbrExample = {0x01, 0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xA0, 0x0D, 0x00, 0x01, 0x00, 0x40, 0x16, 0x40};
// Two commands share one block, and each repeats the target in front of it: 0x100, 0x80010000,
// 0x100, 0x80010100. Four words make 5 + 4 * 4 = 21 bytes.
const Bytes Mpeg1StartExample = {0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x80, 0x01,
                                 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x80, 0x01, 0x01, 0x00};
const Bytes StopExample = {0x00, 0x00, 0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x80,
                           0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                           0xFF, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00};
// Nine words: the target, command 0x000D0107 and its seven arguments. Counting arguments from 0,
// number 2 is 00 00 BB 80, the 48000 Hz, and number 3 is 00 00 01 40, or 320.
const Bytes Audio48kExample = {0x00, 0x00, 0x00, 0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x0D,
                               0x01, 0x07, 0x04, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                               0x00, 0xBB, 0x80, 0x00, 0x00, 0x01, 0x40, 0x00, 0x01, 0x00, 0x01,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes Stop3Example = {0x00, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x9F, 0x0F, 0x00};
// clang-format on

NTSTATUS Fixed(DeviceContext* d, CodecBlockId id) { return SendCodecBlock(d, id); }

// The standard and audio entries pass no value: their words come from the DeviceContext, so the
// expected bytes hold only with the fixture's defaults. The start blocks are left out because the
// box refuses them until an encoder is programmed.
std::vector<BlockCase> EncoderCases() {
  using Id = CodecBlockId;
  // clang-format off
  return {
      {"0x0004", [](DeviceContext* d) { return Fixed(d, Id::Encoder0004); }, Words(0, {All, 0x00040001, All})},
      {"0xB115", [](DeviceContext* d) { return Fixed(d, Id::EncoderB115); }, Words(1, {All, 0xB1150004, 0, 0, 0, 1})},
      {"0xC119", [](DeviceContext* d) { return Fixed(d, Id::EncoderC119); }, Words(1, {All, 0xC1190002, 0, 0})},
      {"0xC11A", [](DeviceContext* d) { return Fixed(d, Id::EncoderC11A); }, Words(1, {All, 0xC11A0002, 0, 0})},
      {"0xA004", [](DeviceContext* d) { return Fixed(d, Id::EncoderA004); }, Words(1, {All, 0xA0040001, 0})},
      {"0xA002", [](DeviceContext* d) { return Fixed(d, Id::EncoderA002); }, Words(1, {All, 0xA0020001, 1})},
      {"0xA00E", [](DeviceContext* d) { return Fixed(d, Id::EncoderA00E); }, Words(1, {All, 0xA00E0001, 0})},
      {"0xA001", [](DeviceContext* d) { return Fixed(d, Id::EncoderA001); }, Words(1, {All, 0xA0010001, 2})},
      {"0xA106 NTSC-M", SendEncoderStandardBlock, Words(1, {All, 0xA1060002, 4, 1})},
      {"multiplexer, delay 0x1234", [](DeviceContext* d) { return SendMultiplexerBlock(d, 0x1234); },
       Words(1, {All, 0x91030008, 1, 0x0099CF00, 0x00017700, 2, 1, 0, 0, 0x1234})},
      {"audio 48 kHz", SendEncoderAudioBlock, Audio48kExample},
      {"0xA035", [](DeviceContext* d) { return Fixed(d, Id::EncoderA035); }, Words(0, {All, 0xA0350101, 1})},
      {"picture width code 7", [](DeviceContext* d) { return SendPictureWidthBlock(d, 7); },
       Words(1, {All, 0xB1130002, 7, 4})},
      {"constant bit rate 4,200,000", [](DeviceContext* d) { return SendConstantBitRateBlock(d, 4200000); },
       CbrExample},
      {"variable bit rate, peak below the rate",
       [](DeviceContext* d) { return SendVariableBitRateBlock(d, 3000000, 5000000); },
       Words(1, {All, 0xA1300008, 1, 3000000, 1, 1, 1, 5000000, All, 0x000000FF})},
      {"0x8011", [](DeviceContext* d) { return Fixed(d, Id::Encoder8011); }, Words(0, {All, 0x80110001, 0})},
      {"stop", SendStopBlock, StopExample},
  };
  // clang-format on
}

// Like the encoder table, this one leans on the fixture's default standard and sampling rate. A
// block may join commands of different lengths: in "stop 1", 0x009E0000 has no argument, while
// 0x00990301 behind the second target word has one.
std::vector<BlockCase> DecoderCases() {
  using Id = CodecBlockId;
  // clang-format off
  return {
      {"init 1", [](DeviceContext* d) { return Fixed(d, Id::DecoderInit1); }, Words(0, {All, 0x00030E01, 0x1C})},
      {"init 2", [](DeviceContext* d) { return Fixed(d, Id::DecoderInit2); }, Words(0, {All, 0x00030201, All})},
      {"init 3", [](DeviceContext* d) { return Fixed(d, Id::DecoderInit3); }, Words(0, {All, 0x00030301, All})},
      {"0x0090 525-line", SendDecoder0090Block, Words(0, {All, 0x00900F05, 0x01020000, 0, 0, 0x00008080, 0})},
      {"decoder audio 48 kHz", SendDecoderAudioBlock,
       Words(0, {All, 0x000D0307, 0x04010000, 0x01000100, 48000, 320, 0x00000100, 0, 0})},
      {"0x0093", [](DeviceContext* d) { return Fixed(d, Id::Decoder0093); }, Words(0, {All, 0x00930004, All, All, 0, 0})},
      {"0x0098", [](DeviceContext* d) { return Fixed(d, Id::Decoder0098); }, Words(0, {All, 0x00980304, All, 0, 0, 0})},
      {"stop 1", [](DeviceContext* d) { return Fixed(d, Id::DecoderStop1); }, Words(0, {All, 0x009E0000, All, 0x00990301, 1})},
      {"stop 2", [](DeviceContext* d) { return Fixed(d, Id::DecoderStop2); }, Words(0, {All, 0x009F0000, All, 0x009F0300})},
      {"stop 3", [](DeviceContext* d) { return Fixed(d, Id::DecoderStop3); }, Stop3Example},
  };
  // clang-format on
}

class CodecBlockTest : public CodecTest {
 protected:
  // Sends one block and checks that exactly it reached the box, whole and accepted.
  void ExpectBlock(const BlockCase& c) {
    // Keeps the commands a test sent to prepare the chip, and the blocks of earlier cases, out of
    // the comparison below.
    Mark();
    EXPECT_EQ(c.Send(Device()), STATUS_SUCCESS) << c.Name;
    EXPECT_TRUE(Traced({Block(c.Expected)})) << c.Name;
    // Checks the expected bytes themselves, so that a mistyped example shows up as such. For
    // CbrExample the count is 3 and the size 5 + 4 * 3 = 17.
    EXPECT_EQ(c.Expected.size(), 5 + 4 * size_t{c.Expected[4]}) << c.Name;
  }

  // The 32-bit argument `index` of the first command of the last block sent.
  ULONG LastBlockArgument(size_t index) {
    // The last entry since the latest Mark is taken as the block, so nothing else may be sent
    // between the block and this call.
    const std::vector<box::TraceEntry> trace = TracedEntries();
    // Argument `index` ends after index + 3 words, since the target and the command come first. A
    // missing or short block gives a marker that equals none of the expected values, so the
    // caller's comparison fails instead of reading past the data.
    if (trace.empty() || trace.back().Data.size() < 5 + 4 * (index + 3)) return 0xDEADBEEF;
    // Argument 2 of the audio block starts at byte 5 + 4 * 4 = 21.
    const UCHAR* p = trace.back().Data.data() + 5 + 4 * (2 + index);
    // Widening to ULONG comes before the shift, because a top byte of 0x80 or more would not fit a
    // signed int when moved up by 24 bits.
    return ULONG{p[0]} << 24 | ULONG{p[1]} << 16 | ULONG{p[2]} << 8 | p[3];
  }
};

TEST_F(CodecBlockTest, EveryEncoderBlockByteForByte) {
  for (const BlockCase& c : EncoderCases()) ExpectBlock(c);
}

TEST_F(CodecBlockTest, StartBlocksCarryTheirTargetInBothCommands) {
  // A start is accepted only from matching, programmed microcode with a rate set, so the chip is
  // prepared again for the other MPEG version before the second start.
  BoxEncoderReady(1);
  ExpectBlock({"MPEG-1 start", [](DeviceContext* d) { return SendStartBlock(d, CodecTargetMpeg1Start); },
               Mpeg1StartExample});
  BoxEncoderReady(2);
  ExpectBlock({"MPEG-2 start", [](DeviceContext* d) { return SendStartBlock(d, CodecTargetMpeg2Start); },
               Words(1, {0x300, 0x80010000, 0x300, 0x80010100})});
}

TEST_F(CodecBlockTest, EveryDecoderBlockByteForByte) {
  for (const BlockCase& c : DecoderCases()) ExpectBlock(c);
}

TEST_F(CodecBlockTest, StandardCodeIsThreeForThePalFamilyOnly) {
  struct Case {
    ULONG Standard;
    ULONG Code;
  };
  // Of these values 0x10 to 0x800 give 3. Those below and above, 0x100000 included, give 4.
  const Case cases[] = {{0x1, 4},   {0x4, 4},   {0x10, 3},    {0x200, 3},  {0x400, 3},
                        {0x800, 3}, {0x1000, 4}, {0x80000, 4}, {0x100000, 4}};
  for (const Case& c : cases) {
    Device()->VideoStandard = c.Standard;
    Mark();
    EXPECT_EQ(SendEncoderStandardBlock(Device()), STATUS_SUCCESS);
    EXPECT_EQ(LastBlockArgument(0), c.Code) << std::hex << c.Standard;
    EXPECT_EQ(LastBlockArgument(1), 1u);
  }
}

TEST_F(CodecBlockTest, AudioFlagsAreReducedToOneBit) {
  struct Case {
    UCHAR FlagA, FlagB;
    ULONG Frequency;
    ULONG EncoderWordA, EncoderWordB, DecoderWordB;
  };
  // The flags count as set when they are nonzero, not by their lowest bit: 0x80 has that bit clear
  // and still turns 0x01000100 into 0x01010100. Flag A lands in argument 1 of both blocks, flag B
  // in argument 4, whose base value differs between encoder and decoder.
  const Case cases[] = {
      {0x00, 0x00, 48000, 0x01000100, 0x00010001, 0x00000100},
      {0x01, 0x00, 32000, 0x01010100, 0x00010001, 0x00000100},
      {0x80, 0xFF, 44100, 0x01010100, 0x01010001, 0x01000100},
  };
  for (const Case& c : cases) {
    Device()->AudioFlagA = c.FlagA;
    Device()->AudioFlagB = c.FlagB;
    Device()->AudioSamplingFrequency = c.Frequency;
    Mark();
    ASSERT_EQ(SendEncoderAudioBlock(Device()), STATUS_SUCCESS);
    EXPECT_EQ(LastBlockArgument(1), c.EncoderWordA);
    EXPECT_EQ(LastBlockArgument(2), c.Frequency);
    EXPECT_EQ(LastBlockArgument(4), c.EncoderWordB);
    // Without a new mark an encoder block would still be in the trace, and LastBlockArgument could
    // read it if the decoder block never arrived.
    Mark();
    ASSERT_EQ(SendDecoderAudioBlock(Device()), STATUS_SUCCESS);
    EXPECT_EQ(LastBlockArgument(1), c.EncoderWordA);
    EXPECT_EQ(LastBlockArgument(2), c.Frequency);
    EXPECT_EQ(LastBlockArgument(4), c.DecoderWordB);
  }
}

TEST_F(CodecBlockTest, DecoderDisplayWordFollowsTheLineClass) {
  struct Case {
    ULONG Standard;
    ULONG Word;
  };
  // The line class is not the standard code of the test above: 0x200 has code 3 there but shares
  // the 525-line word with 0x1 here. In the mixed value 0x11 the 525-line bit wins over 0x10.
  const Case cases[] = {{0x1, 0x01020000}, {0x200, 0x01020000}, {0x10, 0x01020001}, {0x1000, 0x01020001},
                        {0x11, 0x01020000}};
  for (const Case& c : cases) {
    Device()->VideoStandard = c.Standard;
    Mark();
    ASSERT_EQ(SendDecoder0090Block(Device()), STATUS_SUCCESS);
    EXPECT_EQ(LastBlockArgument(0), c.Word) << std::hex << c.Standard;
  }
}

TEST_F(CodecBlockTest, ABlockIsSentWholeOrNotAtAll) {
  // Values that do not match the block are refused before anything goes out.
  const ULONG one = 1;
  // The picture width block needs a value and gets none, 0x0004 takes none and gets one, and Count
  // lies past the last block.
  EXPECT_EQ(SendCodecBlock(Device(), CodecBlockId::EncoderPictureWidth), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SendCodecBlock(Device(), CodecBlockId::Encoder0004, &one, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SendCodecBlock(Device(), CodecBlockId::Count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TracedCount(), 0u);
  // No memory for the request: nothing sent.
  PoolFailAllocation(1, VorskaPoolTag);
  // The failure hits one allocation only, so the start below gets its memory and fails for the
  // box's reason, with a different status.
  EXPECT_EQ(SendStopBlock(Device()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(TracedCount(), 0u);
  // The box refuses a start of an encoder that was never programmed: the transfer fails.
  EXPECT_EQ(SendStartBlock(Device(), CodecTargetMpeg2Start), STATUS_UNSUCCESSFUL);
}

}  // namespace
