// Data end to end through the host, as an application drives it, in virtual time: ten seconds
// of capture with several buffers always outstanding arrive byte for byte and in order at the
// programmed rate, and a playback's every byte reaches the box's decoder, in order, with the
// stop waiting for the worker.
#include <algorithm>
#include <cstring>
#include <deque>

#include "box/mpegstream.h"
#include "tests/streams/streams_fixture.h"

namespace streams_test {
namespace {

using DataFlowTest = StreamTest;
INSTANTIATE_OVER_COMPLETION_MODES(DataFlowTest);

constexpr ULONG Outstanding = 4;

TEST_P(DataFlowTest, TenSecondsOfCaptureArriveWholeAndInOrder) {
  for (ULONG mode : {CaptureModeMpeg2, CaptureModeMpeg1}) {
    SCOPED_TRACE(mode);
    NextCase();
    Start();
    Device()->CaptureMode = mode;
    HostStream* capture = Open(StreamNumberCapture);
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
    const box::ProgramStreamFormat format = Box().Codec().StreamFormat();
    EXPECT_EQ(format.BitRate, Device()->BitRate);
    ASSERT_EQ(SetState(capture, KSSTATE_RUN).Status, STATUS_SUCCESS);
    const LONGLONG start = VirtualClockNow();

    std::vector<UCHAR> received;
    std::deque<DataRequest*> inFlight;
    std::vector<DataRequest*> all;
    auto sendOne = [&] {
      DataRequest* r = Send(NewRead(capture, CaptureBufferSize));
      inFlight.push_back(r);
      all.push_back(r);
    };
    for (ULONG i = 0; i < Outstanding; ++i) sendOne();
    while (VirtualClockNow() - start < 10 * Second) {
      DataRequest* r = inFlight.front();
      inFlight.pop_front();
      ASSERT_EQ(r->Request->Wait(), STATUS_SUCCESS);
      received.insert(received.end(), r->Buffer.begin(), r->Buffer.begin() + r->Header.DataUsed);
      sendOne();
    }
    ASSERT_EQ(SetState(capture, KSSTATE_STOP).Status, STATUS_SUCCESS);
    // The stop waited for the worker: every read is complete; those the stop overtook are
    // cancelled and empty, in order after the last one that carried data.
    bool cancelled = false;
    for (DataRequest* r : inFlight) {
      ASSERT_TRUE(r->Request->IsComplete());
      const NTSTATUS status = r->Request->Outcome().Status;
      if (status == STATUS_CANCELLED) {
        cancelled = true;
        EXPECT_EQ(r->Header.DataUsed, 0u);
      } else {
        EXPECT_FALSE(cancelled) << "a read with data after a cancelled one";
        EXPECT_TRUE(NT_SUCCESS(status));
        received.insert(received.end(), r->Buffer.begin(), r->Buffer.begin() + r->Header.DataUsed);
      }
    }
    ASSERT_EQ(Close(capture), STATUS_SUCCESS);

    const box::CodecStreamStatus box = Box().StreamStatus();
    EXPECT_EQ(box.EncoderDropped, 0u);
    EXPECT_EQ(box.EncoderDelivered, received.size());
    std::vector<UCHAR> expected(received.size());
    box::FillProgramStream(format, 0, expected.data(), static_cast<ULONG>(expected.size()));
    EXPECT_TRUE(received == expected) << "the captured bytes differ from the encoder's stream";
    // Ten seconds at the programmed rate, give or take the reads outstanding at the end.
    const double seconds = static_cast<double>(VirtualClockNow() - start) / Second;
    const double rate = static_cast<double>(received.size()) * 8 / seconds;
    EXPECT_NEAR(rate, format.BitRate, format.BitRate * 0.02);
    EXPECT_GE(received.size(), 10ull * format.BitRate / 8 - Outstanding * CaptureBufferSize);
    for (DataRequest* r : all) {
      if (r->Header.DataUsed != 0) {
        EXPECT_EQ(r->Header.OptionsFlags, 0u);  // captured buffers carry no flags
      }
    }
  }
}

TEST_P(DataFlowTest, PlaybackDeliversEveryByteToTheDecoderInOrder) {
  Start();
  Box().SetRecordDecoderInput(true);
  HostStream* playback = Open(StreamNumberPlayback);
  ASSERT_NE(playback, nullptr);
  ASSERT_EQ(SetState(playback, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  ASSERT_EQ(SetState(playback, KSSTATE_RUN).Status, STATUS_SUCCESS);
  const ULONGLONG outAtStart = Box().BulkOutReceived(box::BoxBulkOutEndpoint);

  DataRequest* format = NewWrite(playback, sizeof(PlaybackDataFormat));
  PlaybackDataFormat block = PlaybackRange;
  block.DataFormat.FormatSize = sizeof block;
  block.Block.LineStandard = PlaybackLineStandard525;
  std::memcpy(format->Buffer.data(), &block, sizeof block);
  format->Header.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TYPECHANGED;
  ASSERT_EQ(Send(format)->Request->Wait(), STATUS_SUCCESS);
  ASSERT_TRUE(Box().Codec().Decoder().Running);

  // A file's worth: three seconds of a 4 Mbit/s program stream in allocator-sized writes.
  const box::ProgramStreamFormat stream{box::MpegSystem::Mpeg2, 4000000};
  const ULONG total = 3 * stream.BitRate / 8 / box::ProgramStreamPackSize * box::ProgramStreamPackSize;
  std::vector<DataRequest*> writes;
  for (ULONG offset = 0; offset < total; offset += PlaybackBufferSize) {
    const ULONG length = std::min(PlaybackBufferSize, total - offset);
    DataRequest* w = NewWrite(playback, length);
    box::FillProgramStream(stream, offset, w->Buffer.data(), length);
    writes.push_back(Send(w));
  }
  for (DataRequest* w : writes) {
    ASSERT_EQ(w->Request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(w->Header.DataUsed, w->Buffer.size());
  }
  EXPECT_EQ(Box().StreamStatus().DecoderReceived, total);
  std::vector<UCHAR> sentBytes;
  for (DataRequest* w : writes) sentBytes.insert(sentBytes.end(), w->Buffer.begin(), w->Buffer.end());
  EXPECT_TRUE(Box().RecordedDecoderInput() == sentBytes) << "the decoder's input differs from the writes";

  // Two more, and the stop at once: it returns only once the worker is done with them; each
  // either went out whole or says it carried nothing.
  DataRequest* last[2];
  for (ULONG i = 0; i < 2; ++i) {
    last[i] = NewWrite(playback, PlaybackBufferSize);
    box::FillProgramStream(stream, total + i * PlaybackBufferSize, last[i]->Buffer.data(), PlaybackBufferSize);
    Send(last[i]);
  }
  EXPECT_EQ(SetState(playback, KSSTATE_STOP).Status, STATUS_SUCCESS);
  ULONGLONG sent = total;
  for (DataRequest* w : last) {
    ASSERT_TRUE(w->Request->IsComplete());
    if (w->Request->Outcome().Status == STATUS_SUCCESS) {
      EXPECT_EQ(w->Header.DataUsed, PlaybackBufferSize);
      sent += w->Header.DataUsed;
      sentBytes.insert(sentBytes.end(), w->Buffer.begin(), w->Buffer.end());
    } else {
      EXPECT_EQ(w->Request->Outcome().Status, STATUS_CANCELLED);
      EXPECT_EQ(w->Header.DataUsed, 0u);
    }
  }
  EXPECT_EQ(Box().StreamStatus().DecoderReceived, sent);
  EXPECT_EQ(Box().BulkOutReceived(box::BoxBulkOutEndpoint) - outAtStart, sent);
  const std::vector<UCHAR> decoded = Box().RecordedDecoderInput();
  EXPECT_EQ(decoded.size(), sent);
  EXPECT_TRUE(decoded == sentBytes) << "the decoder's input differs from the writes";
  EXPECT_EQ(Close(playback), STATUS_SUCCESS);
}

}  // namespace
}  // namespace streams_test
