// A box that goes away or stops answering at the worst moment, over both bus modes: unplugged
// (with the surprise removal's teardown running at once on another thread) at every transfer
// of a capture start, during a capture with reads outstanding and during a stop; and a box
// that stops answering in the middle of a bulk transfer. Each ends within the stall bound,
// with every request completed exactly once, none left pending and no pool block left (the
// fixture's end checks), and under the address sanitizer nothing freed while in use.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "functional/transport/usbdi.h"
#include "tests/streams/streams_fixture.h"

namespace streams_test {
namespace {

constexpr ULONG Outstanding = 4;

class UnplugTest : public StreamTest {
 protected:
  void TearDown() override {
    JoinRemoval();
    StreamTest::TearDown();
  }

  // At the `nth` transfer the box takes from now on: the box leaves the bus inside that
  // transfer, and the stream class's surprise removal starts on a thread of its own.
  void UnplugAtTransfer(ULONG nth) {
    auto count = std::make_shared<std::atomic<ULONG>>(0);
    Box().SetTransferLatency(1);
    Box().SetLatencyWaiter([this, count, nth](ULONG) {
      if (count->fetch_add(1) + 1 != nth) return;
      Bus().Detach();
      std::lock_guard<std::mutex> guard(removalLock_);
      removal_ = std::thread([this] { EXPECT_EQ(Host().SurpriseRemoval(), STATUS_SUCCESS); });
      removalStarted_ = true;
    });
  }
  void WaitForRemoval() {
    ASSERT_TRUE(Eventually([this] { return removalStarted_.load(); }));
    JoinRemoval();
  }
  void JoinRemoval() {
    std::thread removal;
    {
      std::lock_guard<std::mutex> guard(removalLock_);
      removal = std::move(removal_);
      removalStarted_ = false;
    }
    if (removal.joinable()) removal.join();
  }

  // Capture running with `Outstanding` reads sent.
  HostStream* RunningCapture(std::vector<DataRequest*>* reads) {
    HostStream* capture = Open(StreamNumberCapture);
    EXPECT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
    EXPECT_EQ(SetState(capture, KSSTATE_RUN).Status, STATUS_SUCCESS);
    for (ULONG i = 0; i < Outstanding; ++i) reads->push_back(Send(NewRead(capture, CaptureBufferSize)));
    return capture;
  }

  // Each read completed once: with data (success, or the error that ended it) or empty with
  // a status that says why.
  static void ExpectAccounted(const std::vector<DataRequest*>& reads) {
    for (DataRequest* r : reads) {
      ASSERT_EQ(r->Request->Wait(), r->Request->Outcome().Status);
      if (r->Header.DataUsed == 0) {
        EXPECT_NE(r->Request->Outcome().Status, STATUS_SUCCESS);
      }
      EXPECT_LE(r->Header.DataUsed, CaptureBufferSize);
    }
  }

  std::mutex removalLock_;
  std::thread removal_;
  std::atomic<bool> removalStarted_{false};
};
INSTANTIATE_OVER_COMPLETION_MODES(UnplugTest);

TEST_P(UnplugTest, AtEveryTransferOfACaptureStart) {
  Start();
  HostStream* capture = Open(StreamNumberCapture);
  ASSERT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  const size_t transfers = TracedCount();
  ASSERT_GT(transfers, 50u);
  for (ULONG nth = 1; nth <= transfers; ++nth) {
    SCOPED_TRACE(nth);
    JoinRemoval();
    NextCase();
    Start();
    HostStream* stream = Open(StreamNumberCapture);
    UnplugAtTransfer(nth);
    SetState(stream, KSSTATE_PAUSE);  // its outcome depends on where the box went
    WaitForRemoval();
    DataRequest* late = Send(NewRead(stream, CaptureBufferSize));
    EXPECT_EQ(SetState(stream, KSSTATE_RUN).Status, STATUS_SUCCESS);
    EXPECT_EQ(SetState(stream, KSSTATE_STOP).Status, STATUS_SUCCESS);
    EXPECT_NE(late->Request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(late->Header.DataUsed, 0u);
    EXPECT_EQ(Close(stream), STATUS_SUCCESS);
    if (HasFailure()) break;
  }
}

TEST_P(UnplugTest, DuringACaptureWithReadsOutstanding) {
  for (ULONG nth : {1u, 2u, 5u}) {
    SCOPED_TRACE(nth);
    JoinRemoval();
    NextCase();
    Start();
    std::vector<DataRequest*> reads;
    HostStream* capture = RunningCapture(&reads);
    UnplugAtTransfer(nth);
    for (ULONG i = 0; i < Outstanding; ++i) reads.push_back(Send(NewRead(capture, CaptureBufferSize)));
    WaitForRemoval();
    ExpectAccounted(reads);
    EXPECT_EQ(SetState(capture, KSSTATE_STOP).Status, STATUS_SUCCESS);
    EXPECT_EQ(Close(capture), STATUS_SUCCESS);
  }
}

// A stop sends at least the codec idle and the encoder's stop block: the box goes at either.
TEST_P(UnplugTest, DuringAStop) {
  for (ULONG nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    JoinRemoval();
    NextCase();
    Start();
    std::vector<DataRequest*> reads;
    HostStream* capture = RunningCapture(&reads);
    UnplugAtTransfer(nth);
    EXPECT_EQ(SetState(capture, KSSTATE_STOP).Status, STATUS_SUCCESS);
    WaitForRemoval();
    ExpectAccounted(reads);
    EXPECT_EQ(Close(capture), STATUS_SUCCESS);
  }
}

class StalledBoxTest : public StreamTest {
 protected:
  // `number` (capture or playback) started and running, and one data request the box stops
  // answering once it has moved `moved` bytes (a read of a capture buffer, a write of a
  // playback buffer); returns when the box has them.
  DataRequest* StalledRequest(ULONG number, ULONG moved, HostStream** stream) {
    *stream = Open(number);
    EXPECT_EQ(SetState(*stream, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
    EXPECT_EQ(SetState(*stream, KSSTATE_RUN).Status, STATUS_SUCCESS);
    const bool capture = number == StreamNumberCapture;
    const UCHAR endpoint = capture ? box::BoxBulkInEndpoint : box::BoxBulkOutEndpoint;
    auto bytes = [this, capture, endpoint] {
      return capture ? Box().BulkInDelivered(endpoint) : Box().BulkOutReceived(endpoint);
    };
    Box().ScriptFault(box::TransferFault::OnBulk(endpoint).Move(moved).Hang());
    const ULONGLONG before = bytes();
    DataRequest* stalled =
        Send(capture ? NewRead(*stream, CaptureBufferSize) : NewWrite(*stream, PlaybackBufferSize));
    EXPECT_TRUE(Eventually([&] { return bytes() - before == moved; }));
    return stalled;
  }

  // The paused capture runs again after the stall: a whole buffer arrives, and it stops.
  void ExpectARunThatCaptures(HostStream* capture) {
    ASSERT_EQ(SetState(capture, KSSTATE_RUN).Status, STATUS_SUCCESS);
    DataRequest* next = Send(NewRead(capture, CaptureBufferSize));
    EXPECT_EQ(next->Request->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(next->Header.DataUsed, CaptureBufferSize);
    EXPECT_EQ(SetState(capture, KSSTATE_STOP).Status, STATUS_SUCCESS);
  }
};
INSTANTIATE_OVER_COMPLETION_MODES(StalledBoxTest);

// The box stops answering a capture read after 4096 bytes: the stop waits the bound, aborts
// the read, which completes with a cancelled status and every byte it moved, and then
// completes; the next capture start works.
TEST_P(StalledBoxTest, CaptureStopAbortsTheTransferAndTheNextStartWorks) {
  Start();
  HostStream* capture = Open(StreamNumberCapture);
  ASSERT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  ASSERT_EQ(SetState(capture, KSSTATE_RUN).Status, STATUS_SUCCESS);
  Box().ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).At(2).Move(4096).Hang());
  Mark();
  DataRequest* stalled = Send(NewRead(capture, CaptureBufferSize));
  DataRequest* queued = Send(NewRead(capture, CaptureBufferSize));
  ASSERT_TRUE(Eventually([&] { return TracedCount() >= 1; }));  // the first stage is through

  const LONGLONG before = VirtualClockNow();
  EXPECT_EQ(SetState(capture, KSSTATE_STOP).Status, STATUS_SUCCESS);
  const LONGLONG took = VirtualClockNow() - before;
  EXPECT_GE(took, -TransferStallBound);
  EXPECT_LT(took, -2 * TransferStallBound) << "the stop outlasted one bound and its abort";

  ASSERT_TRUE(stalled->Request->IsComplete());
  EXPECT_EQ(stalled->Request->Outcome().Status, STATUS_CANCELLED);
  EXPECT_EQ(stalled->Header.DataUsed, 65536u + 4096u);  // the first stage and the stalled one's part
  ASSERT_TRUE(queued->Request->IsComplete());
  EXPECT_EQ(queued->Request->Outcome().Status, STATUS_CANCELLED);
  EXPECT_EQ(queued->Header.DataUsed, 0u);

  ASSERT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  ExpectARunThatCaptures(capture);
}

TEST_P(StalledBoxTest, PlaybackStopAbortsAWriteTheBoxNoLongerTakes) {
  Start();
  HostStream* playback = nullptr;
  DataRequest* stalled = StalledRequest(StreamNumberPlayback, 1000, &playback);
  EXPECT_EQ(SetState(playback, KSSTATE_STOP).Status, STATUS_SUCCESS);
  ASSERT_TRUE(stalled->Request->IsComplete());
  EXPECT_EQ(stalled->Request->Outcome().Status, STATUS_CANCELLED);
  EXPECT_EQ(stalled->Header.DataUsed, 1000u);
}

// A capture that leaves run through acquire and pauses again loads the encoder afresh while
// its last read may still be in the box: the download waits for it (one bound, then the
// abort), so the shared bulk objects never serve two transfers at once, the read completes
// once with the bytes it moved, and the new start works.
TEST_P(StalledBoxTest, CaptureRestartThroughAcquireWaitsForTheStalledRead) {
  Start();
  HostStream* capture = nullptr;
  DataRequest* stalled = StalledRequest(StreamNumberCapture, 4096, &capture);

  ASSERT_EQ(SetState(capture, KSSTATE_ACQUIRE).Status, STATUS_SUCCESS);
  const LONGLONG start = VirtualClockNow();
  EXPECT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  EXPECT_GE(VirtualClockNow() - start, -TransferStallBound);
  ASSERT_TRUE(stalled->Request->IsComplete());
  EXPECT_EQ(stalled->Request->Outcome().Status, STATUS_CANCELLED);
  EXPECT_EQ(stalled->Header.DataUsed, 4096u);
  EXPECT_TRUE(Box().Codec().Encoder().Running);

  ExpectARunThatCaptures(capture);
}

// The decoder preload loads microcode too: while the playback stream runs (its writes keep
// the bulk objects busy) it is refused and sends nothing; once the stream has left run it
// waits for a write still in the box as the pause does, then prepares the decoder.
TEST_P(StalledBoxTest, DecoderPreloadNeverMeetsAPlaybackWrite) {
  Start();
  HostStream* playback = nullptr;
  DataRequest* stalled = StalledRequest(StreamNumberPlayback, 1000, &playback);
  auto preload = [this] {
    std::vector<ULONGLONG> words(private_property::DecoderPreloadSize / 8 + 1);
    auto* bytes = reinterpret_cast<UCHAR*>(words.data());
    const KSPROPERTY header{PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_DECODER_PRELOAD, KSPROPERTY_TYPE_SET};
    std::memcpy(bytes, &header, sizeof header);
    bytes[private_property::DecoderPreloadEnable] = 1;
    return Host().DeviceProperty(reinterpret_cast<KSPROPERTY*>(bytes), private_property::DecoderPreloadSize,
                                 bytes, private_property::DecoderPreloadSize).Status;
  };

  Mark();
  EXPECT_EQ(preload(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(TracedCount(), 0u);
  EXPECT_FALSE(stalled->Request->IsComplete());

  ASSERT_EQ(SetState(playback, KSSTATE_ACQUIRE).Status, STATUS_SUCCESS);
  const LONGLONG start = VirtualClockNow();
  EXPECT_EQ(preload(), STATUS_SUCCESS);
  EXPECT_GE(VirtualClockNow() - start, -TransferStallBound);
  ASSERT_TRUE(stalled->Request->IsComplete());
  EXPECT_EQ(stalled->Request->Outcome().Status, STATUS_CANCELLED);
  EXPECT_EQ(stalled->Header.DataUsed, 1000u);
  EXPECT_EQ(Device()->DecoderPrimed, 1u);
  EXPECT_EQ(Device()->LoadedMicrocode, LoadedMicrocodeDecoder);
  EXPECT_EQ(SetState(playback, KSSTATE_STOP).Status, STATUS_SUCCESS);
}

// A teardown that meets a stalled transfer aborts it too, rather than hanging the removal.
TEST_P(StalledBoxTest, RemovalWithATransferStalledEnds) {
  Start();
  HostStream* capture = nullptr;
  DataRequest* stalled = StalledRequest(StreamNumberCapture, 4096, &capture);
  ASSERT_EQ(Host().SurpriseRemoval(), STATUS_SUCCESS);
  ASSERT_TRUE(stalled->Request->IsComplete());
  EXPECT_EQ(stalled->Request->Outcome().Status, STATUS_CANCELLED);
  EXPECT_EQ(stalled->Header.DataUsed, 4096u);
  EXPECT_EQ(SetState(capture, KSSTATE_STOP).Status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace streams_test
