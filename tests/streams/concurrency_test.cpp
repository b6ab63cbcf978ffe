// A real capture (opened as an application opens it, its encoder started by the pause) with
// reads always outstanding while other threads send device and stream property requests and
// change the capture's state, and a surprise removal from its own thread in the middle of all
// that. Every request completes exactly once and the fixture's end checks find nothing left. Meant for the thread sanitizer as much as for the others.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/streams/streams_fixture.h"

namespace streams_test {
namespace {

constexpr int Rounds = 25;
constexpr ULONG ReadsAtOnce = 3;

class ConcurrencyTest : public StreamTest {
 protected:
  // One device property request with a value structure of `size` bytes, Value at 24 or 28.
  NTSTATUS DeviceSet(const GUID& set, ULONG id, ULONG size, ULONG offset, ULONG value) {
    std::vector<ULONGLONG> words(size / 8 + 1);
    auto* bytes = reinterpret_cast<UCHAR*>(words.data());
    const KSPROPERTY header{set, id, KSPROPERTY_TYPE_SET};
    std::memcpy(bytes, &header, sizeof header);
    std::memcpy(bytes + offset, &value, sizeof value);
    return Host().DeviceProperty(reinterpret_cast<KSPROPERTY*>(bytes), size, bytes, size).Status;
  }
  NTSTATUS DeviceGet(const GUID& set, ULONG id, ULONG size) {
    std::vector<ULONGLONG> words(size / 8 + 1);
    auto* bytes = reinterpret_cast<UCHAR*>(words.data());
    const KSPROPERTY header{set, id, KSPROPERTY_TYPE_GET};
    std::memcpy(bytes, &header, sizeof header);
    return Host().DeviceProperty(reinterpret_cast<KSPROPERTY*>(bytes), size, bytes, size).Status;
  }

  // Keeps ReadsAtOnce reads outstanding until `stop` (or MaxReads were sent); every one is
  // accounted for.
  void ReadUntil(HostStream* capture, const std::atomic<bool>& stop, std::atomic<int>* failures) {
    constexpr size_t MaxReads = 120;
    std::vector<DataRequest*> sent;
    std::vector<DataRequest*> window;
    while (!stop.load() && sent.size() < MaxReads) {
      while (window.size() < ReadsAtOnce) {
        window.push_back(Send(NewRead(capture, CaptureBufferSize)));
        sent.push_back(window.back());
      }
      window.front()->Request->Wait();
      window.erase(window.begin());
    }
    // A read the pause overtook passes back empty with success; one with data holds no more
    // than its buffer, and a failed one says so.
    for (DataRequest* r : sent) {
      r->Request->Wait();
      if (r->Header.DataUsed > CaptureBufferSize) ++*failures;
    }
  }

  std::vector<std::thread> PropertyStorm(HostStream* capture, std::atomic<int>* failures) {
    std::vector<std::thread> threads;
    // Their outcomes depend on where the box is by then; what counts is that each completes.
    threads.emplace_back([this] {
      for (int i = 0; i < Rounds; ++i) {
        (void)DeviceSet(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 40, 24,
                        static_cast<ULONG>(i));
        (void)DeviceGet(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 40);
        (void)DeviceGet(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, 32);
      }
    });
    threads.emplace_back([this] {
      for (int i = 0; i < Rounds; ++i) {
        (void)DeviceSet(PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 32, 28,
                        static_cast<ULONG>(i * 100));
        (void)DeviceSet(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, 32, 24,
                        i % 2 == 0 ? KS_AnalogVideo_NTSC_M : KS_AnalogVideo_PAL_B);
        (void)DeviceGet(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_ENCODER_SETTINGS, 48);
      }
    });
    threads.emplace_back([this, capture, failures] {
      for (int i = 0; i < Rounds; ++i) {
        KSPROPERTY framing{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_GET};
        KSALLOCATOR_FRAMING answer{};
        const RequestOutcome f = Host().StreamProperty(capture, &framing, sizeof framing, &answer, sizeof answer);
        if (f.Status == STATUS_SUCCESS && answer.Frames != 15) ++*failures;
      }
    });
    return threads;
  }
};
INSTANTIATE_OVER_COMPLETION_MODES(ConcurrencyTest);

TEST_P(ConcurrencyTest, PropertiesAndStateChangesFromSeveralThreadsDuringACapture) {
  Start();
  HostStream* capture = Open(StreamNumberCapture);
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  ASSERT_EQ(SetState(capture, KSSTATE_RUN).Status, STATUS_SUCCESS);

  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] { ReadUntil(capture, stop, &failures); });
  std::vector<std::thread> storm = PropertyStorm(capture, &failures);
  // State changes from two threads: run and pause, and now and then a stop and a new start.
  std::thread states([&] {
    for (int i = 0; i < Rounds / 5; ++i) {
      (void)SetState(capture, KSSTATE_PAUSE);
      (void)SetState(capture, KSSTATE_RUN);
    }
  });
  std::thread restarts([&] {
    for (int i = 0; i < 2; ++i) {
      (void)SetState(capture, KSSTATE_STOP);
      (void)SetState(capture, KSSTATE_PAUSE);
      (void)SetState(capture, KSSTATE_RUN);
    }
  });
  states.join();
  restarts.join();
  for (std::thread& t : storm) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(SetState(capture, KSSTATE_STOP).Status, STATUS_SUCCESS);
  EXPECT_EQ(Close(capture), STATUS_SUCCESS);
}

TEST_P(ConcurrencyTest, SurpriseRemovalWithReadsOutstandingAndPropertiesInFlight) {
  Start();
  HostStream* capture = Open(StreamNumberCapture);
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(SetState(capture, KSSTATE_PAUSE).Status, STATUS_SUCCESS);
  ASSERT_EQ(SetState(capture, KSSTATE_RUN).Status, STATUS_SUCCESS);

  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] { ReadUntil(capture, stop, &failures); });
  std::vector<std::thread> storm = PropertyStorm(capture, &failures);
  // The box goes off the bus while all of it runs, and the stream class tells the driver.
  std::thread removal([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Bus().Detach();
    EXPECT_EQ(Host().SurpriseRemoval(), STATUS_SUCCESS);
  });
  removal.join();
  for (std::thread& t : storm) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(SetState(capture, KSSTATE_STOP).Status, STATUS_SUCCESS);
  EXPECT_EQ(Close(capture), STATUS_SUCCESS);
}

}  // namespace
}  // namespace streams_test
