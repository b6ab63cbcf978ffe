// The codec's two streams against the platform clock: the encoder fills its bounded output
// buffer at the programmed rate whether or not anyone reads, drops whole packs that do not fit
// and counts them, and stops producing at a stop; the decoder drains its bounded input buffer
// at the stream's mux rate, and a write that finds it full waits as a NAKing endpoint does.
// Everything runs in virtual time, where the clock moves with the stream.
#include <gtest/gtest.h>

#include "box/mpegstream.h"
#include "functional/transport/usbdi.h"
#include "functional/codec/encoder.h"
#include "tests/codec/codec_fixture.h"

namespace {

using namespace codec_test;

constexpr ULONG Rate = 4200000;  // what BoxEncoderReady programs
constexpr ULONG BytesPerSecond = Rate / 8;
constexpr ULONG Pack = box::ProgramStreamPackSize;
constexpr LONGLONG Second = 10000000;

// Ticks until pack `n` (from 0) is complete at the test rate.
LONGLONG PackDone(ULONGLONG n) { return box::TicksForBytes((n + 1) * Pack, BytesPerSecond); }

class StreamTest : public CodecTest {
 protected:
  void SetUp() override {
    CodecTest::SetUp();
    box_.SetStreamSource(box::StreamSourceKind::Pattern);
  }
  void StartEncoder() {
    BoxEncoderReady(2);
    BoxCommand(0x20, Words(1, {0x300, 0x80010000, 0x300, 0x80010100}));
    ASSERT_TRUE(box_.Codec().Encoder().Running);
  }
  void StopEncoder() { BoxCommand(0x20, Words(0, {0xFFFFFFFF, 0x80020001, 0, 0xFFFFFFFF, 0x80020101, 0})); }
  std::vector<UCHAR> Read(ULONG length) {
    std::vector<UCHAR> data(length);
    const UsbTransferResult r = box_.BulkTransfer(box::BoxBulkInEndpoint, data.data(), length);
    EXPECT_TRUE(USBD_SUCCESS(r.UrbStatus));
    data.resize(r.Transferred);
    return data;
  }
  UsbTransferResult Write(std::vector<UCHAR> data) {
    return box_.BulkTransfer(box::BoxBulkOutEndpoint, data.data(), static_cast<ULONG>(data.size()));
  }
  static std::vector<UCHAR> Stream(ULONGLONG offset, ULONG length, ULONG rate = Rate) {
    std::vector<UCHAR> data(length);
    box::FillProgramStream({box::MpegSystem::Mpeg2, rate}, offset, data.data(), length);
    return data;
  }
};

TEST_F(StreamTest, NobodyReadsTheBufferFillsAndWholePacksAreDroppedAndCounted) {
  StartEncoder();
  const LONGLONG start = VirtualClockNow();
  VirtualClockAdvance(3 * Second);
  const ULONGLONG packs = 3ull * BytesPerSecond / Pack;  // complete after three seconds
  ASSERT_LE(PackDone(packs - 1), 3 * Second);
  ASSERT_GT(PackDone(packs), 3 * Second);

  box::CodecStreamStatus s = box_.StreamStatus();
  EXPECT_EQ(s.EncoderBufferSize, box::EncoderOutputBufferSize);
  EXPECT_EQ(s.EncoderBufferFill, box::EncoderOutputBufferSize);
  EXPECT_EQ(s.EncoderProduced, packs * Pack);
  EXPECT_EQ(s.EncoderDropped, packs * Pack - box::EncoderOutputBufferSize);
  EXPECT_EQ(s.EncoderDroppedPacks, packs - box::EncoderOutputBufferSize / Pack);
  EXPECT_EQ(s.EncoderDelivered, 0u);

  // The buffer kept the oldest packs: a reader gets the stream from its start, at once.
  const std::vector<UCHAR> first = Read(box::EncoderOutputBufferSize);
  EXPECT_TRUE(first == Stream(0, box::EncoderOutputBufferSize));
  EXPECT_EQ(VirtualClockNow() - start, 3 * Second);
  // Then the stream resumes at the next pack made after the reader made room.
  const std::vector<UCHAR> next = Read(Pack);
  EXPECT_TRUE(next == Stream(packs * Pack, Pack));
  EXPECT_EQ(VirtualClockNow() - start, PackDone(packs));
  s = box_.StreamStatus();
  EXPECT_EQ(s.EncoderDelivered, box::EncoderOutputBufferSize + Pack);
  EXPECT_EQ(s.EncoderBufferFill, 0u);
}

TEST_F(StreamTest, ThePeakFillIsTheLargestFillSinceTheStartAndARestartClearsIt) {
  StartEncoder();
  VirtualClockAdvance(Second / 4);
  const ULONG high = box_.StreamStatus().EncoderBufferFill;
  ASSERT_GT(high, 0u);
  EXPECT_EQ(box_.StreamStatus().EncoderBufferPeak, high);
  Read(high);  // the reader drains it: the fill drops, the peak stays
  EXPECT_EQ(box_.StreamStatus().EncoderBufferFill, 0u);
  EXPECT_EQ(box_.StreamStatus().EncoderBufferPeak, high);
  VirtualClockAdvance(Second / 8);
  EXPECT_EQ(box_.StreamStatus().EncoderBufferPeak, high) << "a lower fill leaves the peak";
  StopEncoder();
  BoxCommand(0x20, Words(1, {0x300, 0x80010000, 0x300, 0x80010100}));
  EXPECT_EQ(box_.StreamStatus().EncoderBufferPeak, 0u);
}

TEST_F(StreamTest, AStopHaltsProductionAndWhatWasMadeStaysReadableUntilAFlush) {
  StartEncoder();
  VirtualClockAdvance(Second / 2);
  StopEncoder();
  const box::CodecStreamStatus stopped = box_.StreamStatus();
  const ULONGLONG made = BytesPerSecond / 2 / Pack * Pack;
  EXPECT_EQ(stopped.EncoderProduced, made);
  VirtualClockAdvance(5 * Second);
  EXPECT_EQ(box_.StreamStatus().EncoderProduced, made) << "nothing after the stop";
  EXPECT_EQ(box_.StreamStatus().EncoderBufferFill, made);

  // A read for more than is left ends short at once, with the stream's last bytes.
  const LONGLONG before = VirtualClockNow();
  const std::vector<UCHAR> tail = Read(static_cast<ULONG>(made) + 4 * Pack);
  EXPECT_TRUE(tail == Stream(0, static_cast<ULONG>(made)));
  EXPECT_EQ(VirtualClockNow(), before);

  // A flush empties what a stopped encoder left.
  StartEncoder();
  VirtualClockAdvance(Second / 10);
  StopEncoder();
  const ULONG left = box_.StreamStatus().EncoderBufferFill;
  EXPECT_GT(left, 0u);
  BoxCommand(0x2B);
  EXPECT_EQ(box_.StreamStatus().EncoderBufferFill, 0u);
  EXPECT_EQ(box_.StreamStatus().EncoderFlushed, left);
}

TEST_F(StreamTest, ARestartBeginsANewStreamWithAnEmptyBuffer) {
  StartEncoder();
  VirtualClockAdvance(3 * Second);
  StopEncoder();
  BoxCommand(0x20, Words(1, {0x300, 0x80010000, 0x300, 0x80010100}));
  const box::CodecStreamStatus s = box_.StreamStatus();
  EXPECT_EQ(s.EncoderBufferFill, 0u);
  EXPECT_EQ(s.EncoderProduced, 0u);
  EXPECT_EQ(s.EncoderDroppedPacks, 0u);
  EXPECT_TRUE(Read(2 * Pack) == Stream(0, 2 * Pack));
}

TEST_F(StreamTest, TenSecondsOfCaptureMoveTheVirtualClockTenSeconds) {
  // Through the driver's encoder start and staged reads, as the transfer worker reads.
  box_.Codec().SetRecordOutput(true);
  ASSERT_EQ(PrepareMpeg2Encoder(Device()), STATUS_SUCCESS);
  Device()->VariableBitRateSupport = 0;
  ASSERT_EQ(StartMpeg2Encoder(Device()), STATUS_SUCCESS);
  const LONGLONG start = VirtualClockNow();
  constexpr ULONG BufferSize = 131072;
  const ULONG buffers = 10 * BytesPerSecond / BufferSize;
  std::vector<UCHAR> received(buffers * BufferSize);
  Device()->RecoveryPipe = Device()->BulkInPipe;
  for (ULONG i = 0; i < buffers; ++i) {
    ULONG moved = 0;
    ASSERT_EQ(StagedBulkTransfer(Device(), Device()->BulkInPipe, BufferSize, &moved, CaptureTransferFlags,
                                 received.data() + i * BufferSize),
              STATUS_SUCCESS);
    ASSERT_EQ(moved, BufferSize);
  }
  const double seconds = static_cast<double>(VirtualClockNow() - start) / Second;
  EXPECT_NEAR(seconds, static_cast<double>(received.size()) / BytesPerSecond, 0.01);
  EXPECT_GT(seconds, 9.9);
  const box::CodecStreamStatus s = box_.StreamStatus();
  EXPECT_EQ(s.EncoderDroppedPacks, 0u) << "reads kept up";
  EXPECT_EQ(s.EncoderDelivered, received.size());
  const std::vector<UCHAR>& made = box_.Codec().RecordedOutput();
  ASSERT_GE(made.size(), received.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), made.begin()));
  EXPECT_TRUE(received == Stream(0, static_cast<ULONG>(received.size())));
}

TEST_F(StreamTest, AWriteToAFullDecoderWaitsUntilItHasDrainedEnough) {
  BoxDecoderReady();
  BoxCommand(0x22);
  // A stream whose packs say 4.2 Mbit/s drains at 525,000 bytes/s.
  constexpr ULONG Size = 4 * box::DecoderInputBufferSize;
  const LONGLONG before = VirtualClockNow();
  const UsbTransferResult r = Write(Stream(0, Size));
  EXPECT_TRUE(USBD_SUCCESS(r.UrbStatus));
  EXPECT_EQ(r.Transferred, Size);
  const LONGLONG waited = VirtualClockNow() - before;
  const LONGLONG needed = box::TicksForBytes(Size - box::DecoderInputBufferSize, BytesPerSecond);
  EXPECT_GE(waited, needed);
  EXPECT_LE(waited, needed + box::TicksForBytes(16 * Pack, BytesPerSecond));
  box::CodecStreamStatus s = box_.StreamStatus();
  EXPECT_EQ(s.DecoderDrainRate, BytesPerSecond);
  EXPECT_EQ(s.DecoderReceived, Size);
  EXPECT_EQ(box_.Codec().Decoder().BytesTaken, Size);
  EXPECT_EQ(s.DecoderReceived, s.DecoderConsumed + s.DecoderBufferFill);
  EXPECT_LE(s.DecoderBufferFill, box::DecoderInputBufferSize);

  // Left alone, the decoder drains its input at the stream's rate, and a write then fits at once.
  VirtualClockAdvance(Second);
  s = box_.StreamStatus();
  EXPECT_EQ(s.DecoderBufferFill, 0u);
  EXPECT_EQ(s.DecoderConsumed, Size);
  const LONGLONG idle = VirtualClockNow();
  EXPECT_EQ(Write(Stream(Size, 64 * Pack)).Transferred, 64 * Pack);
  EXPECT_EQ(VirtualClockNow(), idle);
}

TEST_F(StreamTest, WithoutPackHeadersTheDecoderDrainsAtTheMultiplexersTopRate) {
  BoxDecoderReady();
  BoxCommand(0x22);
  const LONGLONG before = VirtualClockNow();
  const ULONG size = box::DecoderInputBufferSize + 1260000;
  EXPECT_EQ(Write(std::vector<UCHAR>(size, 0x47)).Transferred, size);
  EXPECT_EQ(box_.StreamStatus().DecoderDrainRate, box::DecoderDefaultDrainRate);
  EXPECT_NEAR(static_cast<double>(VirtualClockNow() - before) / Second, 1.0, 0.03);
}

// A write that ends just after a pack start code: the header's rest comes with the next
// write, and the scan must not read past what it has (it read the byte after the code).
TEST_F(StreamTest, APackHeaderSplitRightAfterItsStartCodeIsReadWhole) {
  BoxDecoderReady();
  BoxCommand(0x22);
  const std::vector<UCHAR> stream = Stream(0, 4 * Pack, 2 * Rate);
  EXPECT_EQ(Write({stream.begin(), stream.begin() + 4}).Transferred, 4u);
  EXPECT_EQ(box_.StreamStatus().DecoderDrainRate, box::DecoderDefaultDrainRate);
  EXPECT_EQ(Write({stream.begin() + 4, stream.end()}).Transferred, 4 * Pack - 4);
  EXPECT_EQ(box_.StreamStatus().DecoderDrainRate, 2 * BytesPerSecond);
}

// Pack headers that claim a mux rate of 1 (50 bytes/s) do not slow the decoder below what its
// pictures need: those of the display standard, or of the stream's sequence header.
TEST_F(StreamTest, AMuxRateBelowWhatThePicturesNeedIsLiftedToIt) {
  struct Case {
    const char* Name;
    std::vector<UCHAR> SequenceHeader;
    ULONG Rate;  // 2 bytes a macroblock, each picture at its frame rate
  };
  const Case cases[] = {
      {"display standard, 720x480 at 30000/1001", {}, 1350 * 2 * 30000 / 1001},
      {"sequence header, 352x240 at 25", {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0x13}, 330 * 2 * 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    BoxDecoderReady();
    BoxCommand(0x22);
    std::vector<UCHAR> stream = Stream(0, 2 * box::DecoderInputBufferSize, 400);
    // In the first pack's payload, after its pack and packet headers.
    std::copy(c.SequenceHeader.begin(), c.SequenceHeader.end(), stream.begin() + 64);
    const LONGLONG before = VirtualClockNow();
    EXPECT_EQ(Write(stream).Transferred, stream.size());
    EXPECT_EQ(box_.StreamStatus().DecoderDrainRate, c.Rate);
    const LONGLONG needed = box::TicksForBytes(box::DecoderInputBufferSize, c.Rate);
    EXPECT_NEAR(static_cast<double>(VirtualClockNow() - before), static_cast<double>(needed),
                static_cast<double>(box::TicksForBytes(Pack, c.Rate)));
    BoxCommand(0x20, Words(0, {0xFFFFFFFF, 0x009F0F00}));  // the last stop block
  }
}

TEST_F(StreamTest, AStoppedDecoderDropsItsInputAndTakesWritesWithoutWaiting) {
  box_.SetRecordDecoderInput(true);
  BoxDecoderReady();
  BoxCommand(0x22);
  Write(Stream(0, box::DecoderInputBufferSize));
  EXPECT_EQ(box_.StreamStatus().DecoderBufferFill, box::DecoderInputBufferSize);
  BoxCommand(0x20, Words(0, {0xFFFFFFFF, 0x009F0F00}));  // the last stop block
  EXPECT_EQ(box_.StreamStatus().DecoderBufferFill, 0u);
  const LONGLONG before = VirtualClockNow();
  EXPECT_EQ(Write(Stream(0, 4 * box::DecoderInputBufferSize)).Transferred, 4 * box::DecoderInputBufferSize);
  EXPECT_EQ(VirtualClockNow(), before);
  EXPECT_EQ(box_.Codec().Decoder().BytesTaken, box::DecoderInputBufferSize);
  // The recorded input is what the running decoder took, not what it was sent afterwards.
  EXPECT_TRUE(box_.RecordedDecoderInput() == Stream(0, box::DecoderInputBufferSize));
}

TEST_F(StreamTest, TheRecordedDecoderInputIsEveryWriteInOrderSinceTheDecodersStart) {
  box_.SetRecordDecoderInput(true);
  BoxDecoderReady();
  BoxCommand(0x22);
  Write(Stream(0, 5 * Pack));
  BoxCommand(0x20, Words(0, {0xFFFFFFFF, 0x009F0F00}));  // the last stop block
  EXPECT_EQ(box_.RecordedDecoderInput().size(), 5 * Pack);
  BoxCommand(0x22);  // a new start: a new stream
  ASSERT_TRUE(box_.Codec().Decoder().Running);
  EXPECT_TRUE(box_.RecordedDecoderInput().empty());
  // Writes of odd sizes, one larger than the buffer so that it waits for room part way.
  ULONG offset = 0;
  for (ULONG length : {1000u, 3 * Pack + 7, box::DecoderInputBufferSize + 5000, 1u}) {
    const UsbTransferResult r = Write(Stream(offset, length));
    EXPECT_EQ(r.Transferred, length);
    offset += length;
  }
  EXPECT_EQ(box_.StreamStatus().DecoderReceived, offset);
  EXPECT_TRUE(box_.RecordedDecoderInput() == Stream(0, offset));
}

}  // namespace
