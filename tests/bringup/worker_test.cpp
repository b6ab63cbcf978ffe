// The transfer worker on a brought-up adapter: requests of streams that are not running and of
// a halted or failed device complete empty (DataUsed 0, the buffer untouched) with a status
// that says why; a capture read takes what the box
// delivers with its time stamps and flags cleared; a playback write goes out in full; a failed
// stage reports its status and bytes, and the reads lined up behind it are taken in their turn;
// reads lined up behind a running one do not start once their stream stops; and WorkerIdle is
// set exactly while nothing is queued or in flight, with requests completed oldest first, all on
// the one thread that ends the transfers (the bus's, or the worker's when the bus completes at
// once).
#include <algorithm>
#include <thread>
#include <utility>

#include "adapter_fixture.h"
#include "box/bulkpattern.h"
#include "functional/transport/usbdi.h"

namespace adapter_test {
namespace {

using WorkerTest = AdapterTest;
INSTANTIATE_OVER_COMPLETION_MODES(WorkerTest);

constexpr ULONG CaptureBufferSize = 131072;
constexpr ULONG PlaybackBufferSize = 614400;
constexpr ULONG StageBytes = 65536;

std::string Bulk(UCHAR endpoint, ULONG requested, ULONG moved) {
  return "B " + frontend_test::Hex({endpoint}) + " " + std::to_string(requested) + " " + std::to_string(moved);
}

// Nothing of the request changed but its status and DataUsed, which says it carries no byte.
void ExpectEmpty(const DataRequest& r, NTSTATUS status) {
  EXPECT_EQ(r.Request->Outcome().Status, status);
  EXPECT_EQ(r.Header.DataUsed, 0u);
  EXPECT_EQ(r.Header.PresentationTime.Time, PresetTime);
  EXPECT_EQ(r.Header.Duration, PresetTime);
  EXPECT_EQ(r.Header.OptionsFlags, PresetOptions);
  EXPECT_EQ(std::count(r.Buffer.begin(), r.Buffer.end(), UCHAR{0xEE}), static_cast<std::ptrdiff_t>(r.Buffer.size()));
}

// Paused (or acquiring) streams move nothing yet: an empty read loses nothing, a write fails
// rather than drop its bytes; a stopped stream's requests are cancelled.
TEST_P(WorkerTest, RequestsOfStreamsNotRunningCompleteEmptyWithTheirReason) {
  BringUp();
  struct Case {
    ULONG Stream;
    KSSTATE State;
    NTSTATUS Status;
  };
  for (const Case& c : {Case{0, KSSTATE_PAUSE, STATUS_SUCCESS}, Case{0, KSSTATE_ACQUIRE, STATUS_SUCCESS},
                        Case{0, KSSTATE_STOP, STATUS_CANCELLED},
                        Case{1, KSSTATE_PAUSE, STATUS_INVALID_DEVICE_STATE},
                        Case{1, KSSTATE_ACQUIRE, STATUS_INVALID_DEVICE_STATE},
                        Case{1, KSSTATE_STOP, STATUS_CANCELLED}}) {
    SCOPED_TRACE(c.Stream * 10 + c.State);
    HostStream* stream = AttachStream(c.Stream, c.State);
    DataRequest* r = c.Stream == 0 ? NewRead(stream, CaptureBufferSize, 77) : NewWrite(stream, 4096);
    Send(r);
    EXPECT_EQ(r->Request->Wait(), c.Status);
    ExpectEmpty(*r, c.Status);
  }
  EXPECT_EQ(Box().TraceSize(), 0u);
}

TEST_P(WorkerTest, CaptureReadTakesWhatTheBoxSentAndClearsTimeStampsAndFlags) {
  BringUp();
  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  // The box ends its stream after 1000 bytes: one short stage, then empty ones.
  Box().ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).Move(1000));
  Box().ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).At(2).Times(EmptyStageLimit).Move(0));
  DataRequest* r = Send(NewRead(capture, CaptureBufferSize));
  ASSERT_EQ(r->Request->Wait(), STATUS_SUCCESS);

  EXPECT_EQ(r->Header.DataUsed, 1000u);
  EXPECT_EQ(r->Header.PresentationTime.Time, 0);
  EXPECT_EQ(r->Header.PresentationTime.Numerator, 0u);
  EXPECT_EQ(r->Header.PresentationTime.Denominator, 0u);
  EXPECT_EQ(r->Header.Duration, 0);
  EXPECT_EQ(r->Header.OptionsFlags, 0u);
  EXPECT_EQ(r->Header.FrameExtent, CaptureBufferSize);
  EXPECT_TRUE(box::CheckBulkPattern(0, r->Buffer.data(), 1000));
  EXPECT_EQ(r->Buffer[1000], 0xEE);

  Script expected = {Bulk(box::BoxBulkInEndpoint, StageBytes, 1000)};
  for (ULONG i = 0; i < EmptyStageLimit; ++i) expected.push_back(Bulk(box::BoxBulkInEndpoint, StageBytes, 0));
  EXPECT_TRUE(Traced(expected));
  EXPECT_NE(Device()->Flags & TransferHalted, 0u);  // the empty stages halted the transfers
}

TEST_P(WorkerTest, PlaybackWriteIsSentInFull) {
  BringUp();
  HostStream* playback = AttachStream(1, KSSTATE_RUN);
  DataRequest* r = Send(NewWrite(playback, PlaybackBufferSize));
  ASSERT_EQ(r->Request->Wait(), STATUS_SUCCESS);

  EXPECT_EQ(r->Header.DataUsed, PlaybackBufferSize);
  EXPECT_EQ(Box().BulkOutReceived(box::BoxBulkOutEndpoint), PlaybackBufferSize);
  Script expected(PlaybackBufferSize / StageBytes, Bulk(box::BoxBulkOutEndpoint, StageBytes, StageBytes));
  expected.push_back(Bulk(box::BoxBulkOutEndpoint, PlaybackBufferSize % StageBytes, PlaybackBufferSize % StageBytes));
  EXPECT_TRUE(Traced(expected));
  // A write keeps its header's time stamps and flags.
  EXPECT_EQ(r->Header.PresentationTime.Time, PresetTime);
  EXPECT_EQ(r->Header.OptionsFlags, PresetOptions);
  EXPECT_EQ(Device()->Flags, 0u);
}

// A stage that fails with a transaction error is passed over after a reset of the pipe that
// the request moves its data on, in either direction.
TEST_P(WorkerTest, AFailedStageResetsThePipeOfItsOwnDirection) {
  BringUp();
  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  HostStream* playback = AttachStream(1, KSSTATE_RUN);
  const struct {
    HostStream* Stream;
    UCHAR Endpoint;
    const char* Reset;
  } cases[] = {{capture, box::BoxBulkInEndpoint, "R 82"}, {playback, box::BoxBulkOutEndpoint, "R 02"}};
  for (const auto& c : cases) {
    Mark();
    Box().ScriptFault(box::TransferFault::OnBulk(c.Endpoint).Fail(USBD_STATUS_XACT_ERROR));
    DataRequest* r = Send(c.Stream == capture ? NewRead(capture, StageBytes) : NewWrite(playback, StageBytes));
    ASSERT_EQ(r->Request->Wait(), STATUS_SUCCESS);
    std::vector<std::string> lines;
    for (const box::TraceEntry& entry : TracedEntries()) lines.push_back(box::RenderTraceEntry(entry));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.Reset), lines.end()) << c.Reset;
  }
}

TEST_P(WorkerTest, HaltedOrFailedDevicePassesRequestsBackEmpty) {
  for (auto [flag, status] : {std::pair{TransferHalted, STATUS_IO_DEVICE_ERROR},
                              std::pair{DeviceFailed, STATUS_DEVICE_NOT_CONNECTED}}) {
    SCOPED_TRACE(flag);
    NextCase();
    BringUp();
    Device()->Flags = flag;
    HostStream* capture = AttachStream(0, KSSTATE_RUN);
    DataRequest* reads[] = {NewRead(capture, CaptureBufferSize, 5), NewRead(capture, CaptureBufferSize, 6),
                            NewRead(capture, CaptureBufferSize, 7)};
    for (DataRequest* r : reads) Send(r);
    for (ULONG i = 0; i < 3; ++i) {
      EXPECT_EQ(reads[i]->Request->Wait(), status);
      ExpectEmpty(*reads[i], status);
    }
    EXPECT_EQ(Box().TraceSize(), 0u);
  }
}

TEST_P(WorkerTest, FailedStageReportsItsStatusAndTheBytesMovedThenTheWorkerPassesReadsBack) {
  BringUp();
  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  Box().ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).Move(4096));
  Box().ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).At(2).Fail(USBD_STATUS_STALL_PID));
  DataRequest* failed = Send(NewRead(capture, CaptureBufferSize));
  const NTSTATUS status = failed->Request->Wait();
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(failed->Header.DataUsed, 4096u);
  EXPECT_NE(Device()->Flags & TransferHalted, 0u);

  Mark();
  DataRequest* next = Send(NewRead(capture, CaptureBufferSize, 9));
  EXPECT_EQ(next->Request->Wait(), STATUS_IO_DEVICE_ERROR);
  ExpectEmpty(*next, STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(TracedCount(), 0u);
}

// WorkerIdle is clear from the moment a request is queued until the last one is complete, and
// set again once the worker has found its list empty. Requests complete oldest first, each
// on the worker's thread.
TEST_P(WorkerTest, WorkerIdleIsSetExactlyWhileNothingIsQueued) {
  BringUp();
  DeviceContext* device = Device();
  ASSERT_TRUE(Eventually([&] { return KeReadStateEvent(&device->WorkerIdle) != 0; }));

  struct Completion {
    HostRequest* Request;
    std::thread::id Thread;
    LONG Idle;
  };
  std::mutex lock;
  std::vector<Completion> completions;
  Host().SetCompletionHook([&](HostRequest& request) {
    std::lock_guard<std::mutex> guard(lock);
    completions.push_back({&request, std::this_thread::get_id(), KeReadStateEvent(&device->WorkerIdle)});
  });

  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  BoxGate& gate = CloseGate();
  DataRequest* first = Send(NewRead(capture, 4096));
  EXPECT_EQ(KeReadStateEvent(&device->WorkerIdle), 0);
  ASSERT_TRUE(gate.WaitUntilHolding());  // the worker is inside the first transfer
  EXPECT_EQ(KeReadStateEvent(&device->WorkerIdle), 0);
  DataRequest* second = Send(NewRead(capture, 4096));
  DataRequest* third = Send(NewRead(capture, 4096));
  EXPECT_EQ(KeReadStateEvent(&device->WorkerIdle), 0);
  EXPECT_FALSE(first->Request->IsComplete());

  gate.Release();
  for (DataRequest* r : {first, second, third}) {
    EXPECT_EQ(r->Request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(r->Header.DataUsed, 4096u);
  }
  EXPECT_TRUE(Eventually([&] { return KeReadStateEvent(&device->WorkerIdle) != 0; }));
  Host().SetCompletionHook({});

  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(completions.size(), 3u);
  const HostRequest* order[] = {first->Request.get(), second->Request.get(), third->Request.get()};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(completions[i].Request, order[i]);
    EXPECT_EQ(completions[i].Idle, 0) << "WorkerIdle set while a request was still in progress";
    EXPECT_NE(completions[i].Thread, std::this_thread::get_id());
    EXPECT_EQ(completions[i].Thread, completions[0].Thread);
  }
  // The box delivered one continuous stream across the three buffers.
  EXPECT_TRUE(box::CheckBulkPattern(0, first->Buffer.data(), 4096));
  EXPECT_TRUE(box::CheckBulkPattern(4096, second->Buffer.data(), 4096));
  EXPECT_TRUE(box::CheckBulkPattern(8192, third->Buffer.data(), 4096));
}

// Reads queued while one runs line up behind it; when their stream stops before they start, none
// of them reaches the box (a stop waits for the running one only) and each completes cancelled,
// empty, in order.
TEST_P(WorkerTest, ReadsLinedUpBehindTheRunningOneDoNotStartOnceTheirStreamStops) {
  BringUp();
  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  std::mutex lock;
  std::vector<const HostRequest*> order;
  Host().SetCompletionHook([&](HostRequest& request) {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back(&request);
  });
  BoxGate& gate = CloseGate();
  Mark();
  DataRequest* running = Send(NewRead(capture, 4096));
  ASSERT_TRUE(gate.WaitUntilHolding());
  std::vector<DataRequest*> behind;
  for (int i = 0; i < 5; ++i) behind.push_back(Send(NewRead(capture, 4096)));
  WriteStreamState(static_cast<StreamContext*>(capture->Extension()), KSSTATE_STOP);  // the stop's first step
  gate.Release();

  EXPECT_EQ(running->Request->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(running->Header.DataUsed, 4096u);
  for (DataRequest* r : behind) {
    EXPECT_EQ(r->Request->Wait(), STATUS_CANCELLED);
    ExpectEmpty(*r, STATUS_CANCELLED);
  }
  EXPECT_TRUE(Traced({Bulk(box::BoxBulkInEndpoint, 4096, 4096)}));
  EXPECT_TRUE(Eventually([&] { return KeReadStateEvent(&Device()->WorkerIdle) != 0; }));
  Host().SetCompletionHook({});
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], running->Request.get());
  for (size_t i = 0; i < behind.size(); ++i) EXPECT_EQ(order[i + 1], behind[i]->Request.get()) << i;
}

// A stage to judge ends the chain: the reads lined up behind its transfer never started, and are
// taken in their turn afterwards: empty with the halt's status after an error that halts the
// transfers, or moved in full, in order, after one that is passed over.
TEST_P(WorkerTest, AFailedStageTakesTheReadsLinedUpBehindItInTheirTurn) {
  const struct {
    USBD_STATUS Failure;
    NTSTATUS BehindStatus;
  } cases[] = {{USBD_STATUS_STALL_PID, STATUS_IO_DEVICE_ERROR}, {USBD_STATUS_XACT_ERROR, STATUS_SUCCESS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Failure);
    NextCase();
    BringUp();
    HostStream* capture = AttachStream(0, KSSTATE_RUN);
    Box().ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).At(2).Fail(c.Failure));
    BoxGate& gate = CloseGate();
    DataRequest* first = Send(NewRead(capture, 2 * StageBytes));
    ASSERT_TRUE(gate.WaitUntilHolding());
    std::vector<DataRequest*> behind;
    for (int i = 0; i < 3; ++i) behind.push_back(Send(NewRead(capture, StageBytes)));
    gate.Release();

    const NTSTATUS status = first->Request->Wait();
    for (DataRequest* r : behind) EXPECT_EQ(r->Request->Wait(), c.BehindStatus);
    ULONG bulkIn = 0;
    for (const box::TraceEntry& entry : TracedEntries())
      if (box::RenderTraceEntry(entry).rfind("B 82", 0) == 0) ++bulkIn;
    if (c.BehindStatus == STATUS_SUCCESS) {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(first->Header.DataUsed, 2 * StageBytes);  // the failed stage was asked for again
      for (DataRequest* r : behind) EXPECT_EQ(r->Header.DataUsed, StageBytes);
      EXPECT_EQ(bulkIn, 6u);  // the first's two stages, the failed one, and one for each behind
    } else {
      EXPECT_FALSE(NT_SUCCESS(status));
      EXPECT_EQ(first->Header.DataUsed, StageBytes);
      for (DataRequest* r : behind) ExpectEmpty(*r, STATUS_IO_DEVICE_ERROR);
      EXPECT_EQ(bulkIn, 2u);  // nothing went out for the reads behind
    }
  }
}

}  // namespace
}  // namespace adapter_test
