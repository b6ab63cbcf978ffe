// Whole runs against the box: a capture start (erase, load, program, start) leaves the box's
// codec chip running the right encoder with the programmed width and bit rate, and what it
// produces arrives byte for byte at its bit rate; playback feeds a running decoder. Over both
// bus speeds and both completion modes of the bus.
#include <gtest/gtest.h>

#include "box/mpegstream.h"
#include "functional/transport/usbdi.h"
#include "functional/transport/vendorcmd.h"
#include "functional/codec/decoder.h"
#include "functional/codec/encoder.h"
#include "tests/codec/codec_fixture.h"

namespace {

using namespace codec_test;

struct CaptureCase {
  const char* Name;
  CodecFixtureOptions Options;
  ULONG CaptureMode, Standard, Width, BitRate, VariableBitRate;
  box::Microcode Runs;
  USHORT Lines;
  ULONG WidthCode;
  box::RateControl Rate;
  ULONG EncodedBitRate;
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.Name; }

const CaptureCase CaptureCases[] = {
    {"Mpeg2NtscVariableRate", {}, CaptureModeMpeg2, 0x1, 720, 4200000, 1,
     box::Microcode::Mpeg2Encoder, 525, 0, box::RateControl::Variable, 4200000},
    {"Mpeg1PalConstantRate", {}, CaptureModeMpeg1, 0x10, 352, 1150000, 0,
     box::Microcode::Mpeg1Encoder, 625, 1, box::RateControl::Constant, 1150000},
    {"Mpeg2SecamHighSpeedTopRate", {box::BusSpeed::High, UsbCompletionMode::Synchronous},
     CaptureModeMpeg2, 0x1000, 544, 8000000, 0, box::Microcode::Mpeg2Encoder, 625, 3,
     box::RateControl::Constant, 8000000},
    {"Mpeg2RateRepairedOnAPendingBus", {box::BusSpeed::Full, UsbCompletionMode::Pending},
     CaptureModeMpeg2, 0x200, 480, 8000000, 0, box::Microcode::Mpeg2Encoder, 525, 4,
     box::RateControl::Constant, 4200000},
};

class CaptureScenario : public CodecTest, public ::testing::WithParamInterface<CaptureCase> {
 protected:
  CaptureScenario() : CodecTest(GetParam().Options) {}

  // The capture start of the stream state handling, without its video routing.
  NTSTATUS StartCapture() {
    const bool mpeg1 = Device()->CaptureMode != CaptureModeMpeg2;
    SendControlCommand(Device(), 0x02);
    Device()->CodecMode = CodecModeUnprepared;
    SendChipCommand(Device(), 0x23);
    if (mpeg1 ? NeedsMpeg1Preparation(Device()) : NeedsMpeg2Preparation(Device())) {
      NTSTATUS status = mpeg1 ? PrepareMpeg1Encoder(Device()) : PrepareMpeg2Encoder(Device());
      if (!NT_SUCCESS(status)) return status;
    }
    SendControlCommand(Device(), 0x04);
    return mpeg1 ? StartMpeg1Encoder(Device()) : StartMpeg2Encoder(Device());
  }
};

TEST_P(CaptureScenario, TheBoxEncodesWhatWasProgrammedAndEveryByteArrives) {
  const CaptureCase& c = GetParam();
  box_.SetStreamSource(box::StreamSourceKind::Pattern);  // proves byte order and count
  Device()->CaptureMode = c.CaptureMode;
  Device()->VideoStandard = c.Standard;
  Device()->HorzResolution = c.Width;
  Device()->BitRate = c.BitRate;
  Device()->PeakBitRate = c.BitRate;
  Device()->VariableBitRateSupport = c.VariableBitRate;
  ASSERT_EQ(StartCapture(), STATUS_SUCCESS);

  const box::CodecChip& chip = box_.Codec();
  EXPECT_EQ(chip.Running(), c.Runs);
  EXPECT_EQ(chip.RunningLines(), c.Lines);
  EXPECT_TRUE(chip.Encoder().Programmed);
  EXPECT_TRUE(chip.Encoder().Running);
  EXPECT_EQ(chip.Encoder().WidthCode, c.WidthCode);
  EXPECT_EQ(chip.Encoder().Rate, c.Rate);
  EXPECT_EQ(chip.Encoder().BitRate, c.EncodedBitRate);
  EXPECT_EQ(Device()->CodecMode, CodecModeRunning);

  // Three capture buffers as the transfer worker reads them.
  constexpr ULONG BufferSize = 131072;
  constexpr ULONG Buffers = 3;
  std::vector<UCHAR> received(BufferSize * Buffers);
  const LONGLONG before = VirtualClockNow();
  Device()->RecoveryPipe = Device()->BulkInPipe;
  for (ULONG i = 0; i < Buffers; ++i) {
    ULONG moved = 0;
    ASSERT_EQ(StagedBulkTransfer(Device(), Device()->BulkInPipe, BufferSize, &moved,
                                 CaptureTransferFlags, received.data() + i * BufferSize),
              STATUS_SUCCESS);
    ASSERT_EQ(moved, BufferSize);
  }
  EXPECT_EQ(Device()->Flags & TransferHalted, 0u);

  // Exactly the stream from its first byte: nothing lost, repeated or reordered.
  std::vector<UCHAR> expected(received.size());
  box::FillProgramStream(chip.StreamFormat(), 0, expected.data(), static_cast<ULONG>(expected.size()));
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(received[0], 0x00);
  EXPECT_EQ(received[3], 0xBA);  // a pack header
  EXPECT_EQ(chip.StreamFormat().System,
            c.CaptureMode == CaptureModeMpeg1 ? box::MpegSystem::Mpeg1 : box::MpegSystem::Mpeg2);

  // At the programmed rate: the bytes took their time on the (virtual) clock.
  const double seconds = static_cast<double>(VirtualClockNow() - before) / 1e7;
  const double expectedSeconds = static_cast<double>(received.size()) * 8 / c.EncodedBitRate;
  EXPECT_NEAR(seconds, expectedSeconds, expectedSeconds * 0.01);

  SendControlCommand(Device(), 0x03);
  EXPECT_EQ(c.CaptureMode == CaptureModeMpeg1 ? StopMpeg1Encoder(Device()) : StopMpeg2Encoder(Device()),
            STATUS_SUCCESS);
  EXPECT_FALSE(box_.Codec().Encoder().Running);
  EXPECT_EQ(Device()->CodecMode, CodecModeReady);
}

INSTANTIATE_TEST_SUITE_P(Codec, CaptureScenario, ::testing::ValuesIn(CaptureCases),
                         [](const ::testing::TestParamInfo<CaptureCase>& param) { return param.param.Name; });

class PlaybackScenario : public CodecTest {};

TEST_F(PlaybackScenario, AfterCaptureTheDecoderReplacesTheEncoderAndTakesTheData) {
  // A capture first, so the decoder has to replace the encoder image.
  ASSERT_EQ(PrepareMpeg2Encoder(Device()), STATUS_SUCCESS);
  ASSERT_EQ(StartMpeg2Encoder(Device()), STATUS_SUCCESS);
  ASSERT_EQ(StopMpeg2Encoder(Device()), STATUS_SUCCESS);
  EXPECT_TRUE(DecoderNeedsPreparation(Device()));

  // Preparation, the run, and the first buffer with a format.
  SendControlCommand(Device(), 0x02);
  SendChipCommand(Device(), 0x23);
  Device()->CodecMode = CodecModeUnprepared;
  ASSERT_NO_FATAL_FAILURE(RunDecoder());
  EXPECT_FALSE(DecoderNeedsPreparation(Device()));
  EXPECT_EQ(box_.Codec().Running(), box::Microcode::Decoder);
  ASSERT_EQ(StartDecoder(Device()), STATUS_SUCCESS);

  std::vector<UCHAR> data(100000, 0x47);
  ULONG moved = 0;
  Device()->RecoveryPipe = Device()->BulkOutPipe;
  ASSERT_EQ(StagedBulkTransfer(Device(), Device()->BulkOutPipe, static_cast<ULONG>(data.size()), &moved,
                               PlaybackTransferFlags, data.data()),
            STATUS_SUCCESS);
  EXPECT_EQ(moved, data.size());
  EXPECT_EQ(box_.Codec().Decoder().BytesTaken, data.size());

  SendControlCommand(Device(), 0x03);
  ASSERT_EQ(StopDecoder(Device()), STATUS_SUCCESS);
  EXPECT_FALSE(box_.Codec().Decoder().Running);
  EXPECT_EQ(Device()->CodecMode, CodecModeReady);
}

}  // namespace
