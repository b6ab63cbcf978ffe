// The stream requests and state transitions of the three streams as the box sees them, over
// both bus completion modes: the steps each transition sends, in order (see Steps() for the
// spelling), what each request answers, and which requests touch nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "functional/adapter/streamstate.h"
#include "functional/transport/usbdi.h"
#include "tests/streams/streams_fixture.h"

namespace streams_test {
namespace {

using WireTest = StreamTest;
INSTANTIATE_OVER_COMPLETION_MODES(WireTest);

// The output blanked and both video chips routed for playback, and the way back; the erase.
#define RouteOn "cmd:72*4 cmd:71 cmd:72*18 cmd:71 cmd:72*2 cmd:71 cmd:72*2"
// Both routings hold 26 cmd:72 and three cmd:71 and differ only at the ends: 3 and 3 here, 4 and 2
// in RouteOn. These are macros because only string literals join at compile time into the longer
// sequences below.
#define RouteOff "cmd:72*3 cmd:71 cmd:72*18 cmd:71 cmd:72*2 cmd:71 cmd:72*3"
// Steps() puts one space between entries and folds equal neighbours, so a piece carries no outer
// spaces, and two pieces that met on the same step would have to be written as one count.
#define Erase "chip:2c load chip:25 word poll*3 chip:23"

// The capture start: codec prepare, chip reset, output blanked and routed for playback, erase,
// encoder microcode, start and programming, routing back and output shown, encode begin, the
// encoder's start.
constexpr const char* Mpeg2CaptureStart = "ctl:02 chip:23 " RouteOn " " Erase " load chip:25 chip:27 blk:0004 blk:b115 blk:c119 blk:a106 blk:9103 blk:000d blk:a035 " RouteOff " ctl:04 chip:21 blk:b113 blk:a130 blk:8011 blk:a004 blk:a002 blk:8001";
// Against the MPEG-2 start, blk:c11a and blk:a00e and blk:a001 are extra, and blk:a004 and
// blk:a002 come before the routing back instead of after it. Between blk:b113 and blk:8001 a
// single blk:a00d stands in for blk:a130, blk:8011, blk:a004 and blk:a002.
constexpr const char* Mpeg1CaptureStart = "ctl:02 chip:23 " RouteOn " " Erase " load chip:25 chip:27 blk:0004 blk:b115 blk:c119 blk:c11a blk:a004 blk:a002 blk:a00e blk:a001 blk:a106 blk:9103 blk:000d blk:a035 " RouteOff " ctl:04 chip:21 blk:b113 blk:a00d blk:8001";
// The capture stop: codec idle, the encoder's stop block.
constexpr const char* CaptureStop = "ctl:03 blk:8002";
// PreparePlayback: codec prepare, chip reset, blanked and routed, erase and decoder microcode,
// the picture shown again.
constexpr const char* PlaybackPrepare = "ctl:02 chip:23 " RouteOn " " Erase " load cmd:72";
// The first run after a prepare sends chip:25 ahead of chip:26; a run after a pause leaves chip:25
// out, which is how the two starts are told apart.
constexpr const char* PlaybackFirstStart = "chip:25 chip:26 blk:0003*3";
// The stop of a decoder that never started decoding: codec idle, nothing to stop.
constexpr const char* PlaybackStop = "ctl:03";
constexpr const char* PlaybackResume = "chip:26 blk:0003*3";

// Walks one capture stream through pause, run and stop, once for each capture mode, with a fresh
// trace window before each transition so that each step list is compared whole. The pause carries
// the entire start; the run adds nothing on the wire.
TEST_P(WireTest, CaptureStopPauseRunStartsTheEncoderOfTheCaptureModeAtThePause) {
  struct Case {
    ULONG Mode;
    const char* Start;
  };
  for (const Case& c : {Case{CaptureModeMpeg2, Mpeg2CaptureStart}, Case{CaptureModeMpeg1, Mpeg1CaptureStart}}) {
    SCOPED_TRACE(c.Mode);
    NextCase();
    Start();
    // Must come before Open(), which reads CaptureMode to choose the MPEG-1 or MPEG-2 range; set
    // later, the stream would be opened with the format of the other mode.
    Device()->CaptureMode = c.Mode;
    HostStream* capture = Open(StreamNumberCapture);
    ASSERT_NE(capture, nullptr);
    Mark();
    EXPECT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
    EXPECT_EQ(Steps(), c.Start);
    EXPECT_EQ(Device()->CodecMode, CodecModeRunning);
    EXPECT_TRUE(Box().Codec().Encoder().Running);

    // Raised by hand so that the check after the run proves the run clears it; otherwise a flag
    // that was never set would pass too.
    SetDeviceFlags(Device(), TransferHalted);
    Mark();
    EXPECT_EQ(SetState(capture, KSSTATE_RUN).Status, STATUS_SUCCESS);
    EXPECT_EQ(Steps(), "");
    EXPECT_EQ(ReadDeviceFlags(Device()) & TransferHalted, 0u);

    Mark();
    EXPECT_EQ(SetState(capture, KSSTATE_STOP).Status, STATUS_SUCCESS);
    EXPECT_EQ(Steps(), CaptureStop);
    EXPECT_FALSE(Box().Codec().Encoder().Running);
  }
}

// One window spans both the pause and the second run, so a stop at the pause made good by a
// restart at the run would show up as well. The encoder keeps running while the stream is paused.
TEST_P(WireTest, CaptureRunPauseRunTouchesNoEncoder) {
  Start();
  HostStream* capture = Open(StreamNumberCapture);
  ASSERT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  ASSERT_EQ(SetState(capture, KSSTATE_RUN).Status, STATUS_SUCCESS);
  Mark();
  EXPECT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  EXPECT_EQ(SetState(capture, KSSTATE_RUN).Status, STATUS_SUCCESS);
  EXPECT_EQ(TracedCount(), 0u);
  EXPECT_TRUE(Box().Codec().Encoder().Running);
}

// Follows a single playback stream through its phases: prepared, running, paused, running again,
// stopped. The order matters, since each expected step list depends on what the transition before
// it left in the device.
TEST_P(WireTest, PlaybackPrepareStartStopAndResume) {
  Start();
  HostStream* playback = Open(StreamNumberPlayback);
  ASSERT_NE(playback, nullptr);
  Mark();
  EXPECT_EQ(SetState(playback, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  EXPECT_EQ(Steps(), PlaybackPrepare);
  EXPECT_EQ(Device()->PlaybackPhase, PlaybackPhasePrepared);
  EXPECT_EQ(Device()->DecoderPrimed, 1u);

  Mark();
  EXPECT_EQ(SetState(playback, KSSTATE_RUN).Status, STATUS_SUCCESS);
  EXPECT_EQ(Steps(), PlaybackFirstStart);  // 0x25 and 0x26
  // Ready, not running: the run only brings the decoder up to the point where it waits for a
  // format. The type change tests below show a format taking it to CodecModeRunning.
  EXPECT_EQ(Device()->CodecMode, CodecModeReady);
  EXPECT_EQ(Device()->MicrocodeFamily, MicrocodeFamilyDecoder);
  EXPECT_EQ(Device()->PlaybackPhase, PlaybackPhaseRunning);

  Mark();
  EXPECT_EQ(SetState(playback, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  // No format has arrived in this test, so decoding never began and the pause has only the codec
  // to idle.
  EXPECT_EQ(Steps(), PlaybackStop);
  EXPECT_EQ(Device()->PlaybackPhase, PlaybackPhasePaused);

  Mark();
  EXPECT_EQ(SetState(playback, KSSTATE_RUN).Status, STATUS_SUCCESS);
  EXPECT_EQ(Steps(), PlaybackResume);  // 0x26 only
  EXPECT_EQ(Device()->PlaybackPhase, PlaybackPhaseRunning);

  Mark();
  EXPECT_EQ(SetState(playback, KSSTATE_STOP).Status, STATUS_SUCCESS);
  EXPECT_EQ(Device()->DecoderPrimed, 0u);
}

TEST_P(WireTest, PauseAfterTheDecoderPreloadPreparesNothing) {
  Start();
  HostStream* playback = Open(StreamNumberPlayback);
  ASSERT_EQ(PreparePlayback(Device()), STATUS_SUCCESS);  // as the preload property runs it
  // No Mark() has been called since Start(), so this exact match also shows that opening the
  // playback stream sends nothing to the box.
  EXPECT_EQ(Steps(), PlaybackPrepare);
  Mark();
  EXPECT_EQ(SetState(playback, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  EXPECT_EQ(TracedCount(), 0u);
  EXPECT_EQ(Device()->PlaybackPhase, PlaybackPhasePrepared);
}

// A failed prepare still moves the phase to prepared but leaves DecoderPrimed at 0. The phase
// alone therefore does not tell that the decoder was set up; DecoderPrimed does.
TEST_P(WireTest, FailedPreparePlaybackStillLetsTheRunTryTheStart) {
  Start();
  HostStream* playback = Open(StreamNumberPlayback);
  Box().ScriptFault(codec_test::FailCommand(0x2C));  // the erase does not begin
  const RequestOutcome pause = SetState(playback, KSSTATE_PAUSE);
  EXPECT_FALSE(NT_SUCCESS(pause.Status));
  EXPECT_EQ(Device()->PlaybackPhase, PlaybackPhasePrepared);
  EXPECT_EQ(Device()->DecoderPrimed, 0u);
  Mark();
  // The outcome is left unchecked because the prepare broke off before its end; what counts is
  // that the start was attempted.
  SetState(playback, KSSTATE_RUN);
  const Script steps = TracedSteps();
  ASSERT_FALSE(steps.empty());
  // chip:25 in front shows the run took the path of a first start, not that of a resume, which
  // begins with chip:26.
  EXPECT_EQ(steps.front(), "chip:25");
  EXPECT_EQ(Device()->PlaybackPhase, PlaybackPhaseRunning);
}

// 7 lies outside the KSSTATE values, which end at KSSTATE_RUN (3). The request fails, yet the
// value is stored and a later get returns it, so a failed set does not mean the old state still
// holds.
TEST_P(WireTest, UnknownStateFailsAndIsKept) {
  Start();
  HostStream* capture = Open(StreamNumberCapture);
  EXPECT_EQ(SetState(capture, 7).Status, STATUS_UNSUCCESSFUL);
  const RequestOutcome state = GetState(capture);
  EXPECT_EQ(state.Status, STATUS_SUCCESS);
  EXPECT_EQ(static_cast<ULONG>(state.Block.CommandData.StreamState), 7u);
  EXPECT_EQ(TracedCount(), 0u);
}

// This status has warning severity, so NT_SUCCESS() is false for it although the answer is
// complete: the state and its byte count are filled in as for a success.
TEST_P(WireTest, GetStateInPauseAnswersNoDataDetected) {
  Start();
  HostStream* capture = Open(StreamNumberCapture);
  ASSERT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  const RequestOutcome state = GetState(capture);
  EXPECT_EQ(state.Status, STATUS_NO_DATA_DETECTED);
  EXPECT_EQ(state.Block.CommandData.StreamState, KSSTATE_PAUSE);
  EXPECT_EQ(state.Block.ActualBytesTransferred, sizeof(KSSTATE));
}

TEST_P(WireTest, AnalogVideoStreamAlwaysAnswersStop) {
  Start();
  HostStream* video = Open(StreamNumberAnalogVideo);
  ASSERT_NE(video, nullptr);
  // The run is accepted but leaves no mark: the get that follows still answers stop, and the write
  // completes with its 100 bytes counted although none goes to the box.
  EXPECT_EQ(SetState(video, KSSTATE_RUN).Status, STATUS_SUCCESS);
  const RequestOutcome state = GetState(video);
  EXPECT_EQ(state.Status, STATUS_SUCCESS);
  EXPECT_EQ(state.Block.CommandData.StreamState, KSSTATE_STOP);
  DataRequest* write = Send(NewWrite(video, 100));
  EXPECT_EQ(write->Request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(write->Header.DataUsed, 100u);
  EXPECT_EQ(TracedCount(), 0u);
}

// A read of a stopped stream is cancelled, one of a paused stream passes back empty; neither
// reaches the box, and DataUsed tells that no byte came.
TEST_P(WireTest, ReadsInStopAndPauseCompleteEmpty) {
  Start();
  HostStream* capture = Open(StreamNumberCapture);
  Mark();
  DataRequest* stopped = Send(NewRead(capture, CaptureBufferSize, 55));
  EXPECT_EQ(stopped->Request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(stopped->Header.DataUsed, 0u);
  // Checked besides DataUsed, since a count of 0 alone would not show that the buffer was left
  // untouched.
  EXPECT_EQ(stopped->Buffer[0], 0xEE);
  EXPECT_EQ(TracedCount(), 0u);

  ASSERT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  // The pause has just sent the whole capture start, so the window is opened again to count the
  // read alone.
  Mark();
  DataRequest* paused = Send(NewRead(capture, CaptureBufferSize, 56));
  EXPECT_EQ(paused->Request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(paused->Header.DataUsed, 0u);
  EXPECT_EQ(paused->Buffer[0], 0xEE);
  EXPECT_EQ(TracedCount(), 0u);
}

class TypeChangeTest : public StreamTest {
 protected:
  // The playback stream paused and run: the decoder ready for the first format.
  HostStream* ReadyPlayback() {
    Start();
    HostStream* playback = Open(StreamNumberPlayback);
    EXPECT_EQ(SetState(playback, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
    EXPECT_EQ(SetState(playback, KSSTATE_RUN).Status, STATUS_SUCCESS);
    return playback;
  }
  DataRequest* NewFormat(HostStream* stream, UCHAR lineStandard, ULONG formatSize = sizeof(PlaybackDataFormat)) {
    DataRequest* r = NewWrite(stream, sizeof(PlaybackDataFormat));
    PlaybackDataFormat format = PlaybackRange;
    format.DataFormat.FormatSize = formatSize;
    format.Block.LineStandard = lineStandard;
    std::memcpy(r->Buffer.data(), &format, sizeof format);
    r->Header.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TYPECHANGED;
    return r;
  }
  DataRequest* SendFormat(HostStream* stream, UCHAR lineStandard, ULONG formatSize = sizeof(PlaybackDataFormat)) {
    return Send(NewFormat(stream, lineStandard, formatSize));
  }
};
INSTANTIATE_OVER_COMPLETION_MODES(TypeChangeTest);

TEST_P(TypeChangeTest, LineStandardOfTheMaterialAndTheDecoderStarts) {
  struct Case {
    ULONG Before;
    UCHAR Line;
    ULONG After;
  };
  // Line standard 1 selects NTSC-M. With 0 a 625-line standard results, and the family is kept
  // where there is one: SECAM-L becomes SECAM-B, PAL-B stays, and NTSC-M, which has 525 lines,
  // turns into PAL-B.
  for (const Case& c : {Case{KS_AnalogVideo_PAL_B, 1, KS_AnalogVideo_NTSC_M},
                        Case{KS_AnalogVideo_SECAM_L, 0, KS_AnalogVideo_SECAM_B},
                        Case{KS_AnalogVideo_NTSC_M, 0, KS_AnalogVideo_PAL_B},
                        Case{KS_AnalogVideo_PAL_B, 0, KS_AnalogVideo_PAL_B}}) {
    SCOPED_TRACE(c.Before);
    NextCase();
    HostStream* playback = ReadyPlayback();
    // Set after ReadyPlayback(), whose bring-up belongs to this case, and before the format is
    // sent, because the result depends on the standard in force at that moment.
    Device()->VideoStandard = c.Before;
    Mark();
    DataRequest* r = SendFormat(playback, c.Line);
    EXPECT_EQ(r->Request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(r->Header.DataUsed, sizeof(PlaybackDataFormat));  // left as it came
    EXPECT_EQ(Device()->VideoStandard, c.After);
    EXPECT_EQ(Device()->CodecMode, CodecModeRunning);
    EXPECT_TRUE(Box().Codec().Decoder().Running);
    const Script steps = TracedSteps();
    // Only the presence of these two steps is required, not their order or what else is sent, so
    // the full sequence of a decoder start is not fixed here.
    EXPECT_NE(std::find(steps.begin(), steps.end(), "ctl:05"), steps.end());
    EXPECT_NE(std::find(steps.begin(), steps.end(), "chip:22"), steps.end());
  }
}

TEST_P(TypeChangeTest, TouchesNothingUnlessTheDecoderIsReadyAndTheFormatCarriesTheBlock) {
  HostStream* playback = ReadyPlayback();
  Mark();
  DataRequest* shortFormat = SendFormat(playback, 1, sizeof(KSDATAFORMAT));  // 64 bytes
  EXPECT_EQ(shortFormat->Request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(TracedCount(), 0u);

  // Forced by hand so that the next format, now of full size, can be passed over only because of
  // the codec mode. The window stays open from before the short format, so the second count covers
  // both requests.
  Device()->CodecMode = CodecModeUnprepared;
  DataRequest* notReady = SendFormat(playback, 1);
  EXPECT_EQ(notReady->Request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(TracedCount(), 0u);
  EXPECT_EQ(Device()->VideoStandard, KS_AnalogVideo_NTSC_M);
}

// A client that sends its format from the completion of the write before it (on the
// worker's thread) gets it applied in its turn; nothing waits for itself, and the stop after
// it ends at once.
TEST_P(TypeChangeTest, AFormatSentFromAWritesCompletionTakesItsTurn) {
  HostStream* playback = ReadyPlayback();
  ASSERT_EQ(SendFormat(playback, 1)->Request->Wait(), STATUS_SUCCESS);  // decoding
  DataRequest* write = NewWrite(playback, 4096);
  DataRequest* format = NewFormat(playback, 1);
  HostRequest* first = write->Request.get();
  Host().SetCompletionHook([this, first, format](HostRequest& done) {
    if (&done == first) Host().Send(*format->Request);
  });
  Send(write);
  EXPECT_EQ(write->Request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(write->Header.DataUsed, 4096u);
  ASSERT_TRUE(Eventually([&] { return format->Request->IsComplete(); }));
  EXPECT_EQ(format->Request->Outcome().Status, STATUS_SUCCESS);
  Host().SetCompletionHook(nullptr);
  const LONGLONG before = VirtualClockNow();
  EXPECT_EQ(SetState(playback, KSSTATE_STOP).Status, STATUS_SUCCESS);
  EXPECT_LT(VirtualClockNow() - before, -TransferStallBound) << "the stop waited out a bound";
}

// A format queued behind healthy writes that take longer than one wait's bound (here the
// real time a timed wait gets is cut to 20 ms, and each write's stages take 20 ms) is applied
// after them, and no bound passes meanwhile (one passing would abort the write in progress):
// no bound covers the queue.
TEST_P(TypeChangeTest, AFormatBehindSlowHealthyWritesAbortsNothing) {
  HostStream* playback = ReadyPlayback();
  ASSERT_EQ(SendFormat(playback, 1)->Request->Wait(), STATUS_SUCCESS);
  constexpr ULONG Writes = 3;
  constexpr ULONG WriteSize = 2 * 65536;  // two stages
  SetVirtualWaitGrace(20000);
  auto slowStages = std::make_shared<std::atomic<ULONG>>(Writes * 2);
  Box().SetTransferLatency(1);
  Box().SetLatencyWaiter([slowStages](ULONG) {
    if (slowStages->load() > 0 && slowStages->fetch_sub(1) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  std::vector<DataRequest*> writes;
  const LONGLONG before = VirtualClockNow();
  for (ULONG i = 0; i < Writes; ++i) writes.push_back(Send(NewWrite(playback, WriteSize)));
  DataRequest* format = SendFormat(playback, 1);
  EXPECT_EQ(format->Request->Wait(), STATUS_SUCCESS);
  EXPECT_LT(VirtualClockNow() - before, -TransferStallBound) << "a wait's bound passed";
  for (DataRequest* w : writes) {
    EXPECT_EQ(w->Request->Outcome().Status, STATUS_SUCCESS);
    EXPECT_EQ(w->Header.DataUsed, WriteSize);
    EXPECT_LT(w->Request->CompletionOrder(), format->Request->CompletionOrder());
  }
  SetVirtualWaitGrace(WaitGraceMicroseconds);
  EXPECT_EQ(SetState(playback, KSSTATE_STOP).Status, STATUS_SUCCESS);
}

// A format waiting behind a write the box no longer takes when the stop comes: the stop
// aborts the write and the format, checked again when its turn comes, finds the stream
// stopped: cancelled, and the decoder is not started after the stop.
TEST_P(TypeChangeTest, AFormatThatMeetsTheStopIsCancelled) {
  HostStream* playback = ReadyPlayback();
  Box().ScriptFault(box::TransferFault::OnBulk(box::BoxBulkOutEndpoint).Move(1000).Hang());
  const ULONGLONG before = Box().BulkOutReceived(box::BoxBulkOutEndpoint);
  DataRequest* stalled = Send(NewWrite(playback, PlaybackBufferSize));
  ASSERT_TRUE(Eventually([&] { return Box().BulkOutReceived(box::BoxBulkOutEndpoint) - before == 1000; }));
  // Sent from a thread of its own, as a client's streaming thread would.
  DataRequest* format = NewFormat(playback, 1);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    Send(format);
    sent = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (!sent && std::chrono::steady_clock::now() < limit) std::this_thread::yield();

  EXPECT_EQ(SetState(playback, KSSTATE_STOP).Status, STATUS_SUCCESS);
  sender.join();
  EXPECT_EQ(stalled->Request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(format->Request->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(format->Header.DataUsed, 0u);
  EXPECT_NE(Device()->CodecMode, CodecModeRunning);
  EXPECT_FALSE(Box().Codec().Decoder().Running);
}

// Requests of a stopped stream are cancelled and carry no byte, so a client sees at once that
// they were not served (not an empty buffer it might wait out): reads, writes and formats.
TEST_P(TypeChangeTest, RequestsOfAStoppedStreamAreCancelledEmpty) {
  Start();
  HostStream* playback = Open(StreamNumberPlayback);
  Mark();
  DataRequest* write = Send(NewWrite(playback, 4096));
  DataRequest* format = SendFormat(playback, 1);
  for (DataRequest* r : {write, format}) {
    EXPECT_EQ(r->Request->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(r->Header.DataUsed, 0u);
  }
  EXPECT_EQ(TracedCount(), 0u);
  EXPECT_EQ(Device()->VideoStandard, KS_AnalogVideo_NTSC_M);
}

// A write while the playback stream pauses (prepared, or paused after playing) is not sent and
// says so; nothing reaches the box. A format still applies in pause.
TEST_P(TypeChangeTest, WritesInPauseFailUnsent) {
  Start();
  HostStream* playback = Open(StreamNumberPlayback);
  ASSERT_EQ(SetState(playback, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  const ULONGLONG before = Box().BulkOutReceived(box::BoxBulkOutEndpoint);
  DataRequest* prepared = Send(NewWrite(playback, 4096));
  EXPECT_EQ(prepared->Request->Wait(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(prepared->Header.DataUsed, 0u);

  ASSERT_EQ(SetState(playback, KSSTATE_RUN).Status, STATUS_SUCCESS);
  ASSERT_EQ(SendFormat(playback, 1)->Request->Wait(), STATUS_SUCCESS);
  DataRequest* played = Send(NewWrite(playback, 4096));
  EXPECT_EQ(played->Request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(played->Header.DataUsed, 4096u);
  ASSERT_EQ(SetState(playback, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  DataRequest* paused = Send(NewWrite(playback, 4096));
  EXPECT_EQ(paused->Request->Wait(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(paused->Header.DataUsed, 0u);
  EXPECT_EQ(Box().BulkOutReceived(box::BoxBulkOutEndpoint) - before, 4096u);
}

TEST_P(WireTest, FlushIsServedOnlyWherePlaybackDataFlows) {
  Start();
  HostStream* video = Open(StreamNumberAnalogVideo);
  HostStream* capture = Open(StreamNumberCapture);
  // The answer depends on the stream addressed: capture refuses both ends of a flush, while the
  // analog video stream accepts its beginning and playback accepts both, as well as a rate
  // request.
  EXPECT_EQ(Control(capture, SRB_BEGIN_FLUSH).Status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(Control(capture, SRB_END_FLUSH).Status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(Control(video, SRB_BEGIN_FLUSH).Status, STATUS_SUCCESS);
  ASSERT_EQ(Close(capture), STATUS_SUCCESS);
  HostStream* playback = Open(StreamNumberPlayback);
  EXPECT_EQ(Control(playback, SRB_BEGIN_FLUSH).Status, STATUS_SUCCESS);
  EXPECT_EQ(Control(playback, SRB_END_FLUSH).Status, STATUS_SUCCESS);
  EXPECT_EQ(Control(playback, SRB_SET_STREAM_RATE).Status, STATUS_SUCCESS);
  Mark();
  EXPECT_EQ(TracedCount(), 0u);
}

}  // namespace
}  // namespace streams_test
