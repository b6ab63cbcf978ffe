// Property requests from several threads while capture reads run: the device queue serializes
// the device properties against one another, the capture stream's control queue its stream
// properties, and the worker moves the data beside both. (The capture stream is attached in
// run with its data going straight to the worker.) Run under the thread sanitizer as well.
#include <atomic>
#include <thread>

#include "functional/settings.h"
#include "property_fixture.h"

namespace property_test {
namespace {

using PropertyConcurrencyTest = PropertyTest;
// TEST_P only defines a pattern, and googletest needs an instantiation of the suite to make
// runnable tests of it. The alias gives the suite its own name while it shares the fixture.
INSTANTIATE_OVER_COMPLETION_MODES(PropertyConcurrencyTest);

// The final expectations are computed from this count. With 40 rounds the last brightness is 139
// and the last quality 3900.
constexpr int kRounds = 40;
constexpr ULONG kCaptureBuffer = 131072;

// Each property that is set here is written by one thread only, so its final value is known
// however the threads interleave.
TEST_P(PropertyConcurrencyTest, DeviceAndStreamPropertiesRunBesideACapture) {
  Up();
  HostStream* capture = Host().AttachStream(StreamNumberCapture, ReceiveStreamControlPacket, adapter_test::QueueToWorker);
  // The stream context is filled in before a thread starts, so every thread sees these fields
  // without further locking.
  auto* context = static_cast<StreamContext*>(capture->Extension());
  context->Device = Device();
  context->StreamObject = &capture->Object;
  context->State = KSSTATE_RUN;

  // Four threads report into this counter, hence the atomic. The test judges it once, after the
  // joins.
  std::atomic<int> failures{0};
  auto check = [&](bool ok) {
    if (!ok) ++failures;
  };
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      adapter_test::DataRequest* r = Send(NewRead(capture, kCaptureBuffer));
      // Waiting here keeps one read outstanding at a time and covers the completion status, not
      // the data.
      check(r->Request->Wait() == STATUS_SUCCESS);
    }
  });
  std::thread pictures([&] {
    for (int i = 0; i < kRounds; ++i) {
      const ULONG value = static_cast<ULONG>(100 + i);
      // Offset 24 is the first field after the KSPROPERTY header.
      check(Set(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 40, WithValue(40, 24, value)).Status ==
            STATUS_SUCCESS);
      check(Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 40).Status == STATUS_SUCCESS);
    }
  });
  std::thread decoder([&] {
    for (int i = 0; i < kRounds; ++i) {
      check(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, 32).Status == STATUS_SUCCESS);
      // The value sits at 28 because the stream index comes first, at 24. Round i asks for quality
      // i * 100.
      check(Set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 32,
                WithValue(32, 28, static_cast<ULONG>(i * 100))).Status == STATUS_SUCCESS);
      check(GetPrivate(KSPROPERTY_PRIVATE_ENCODER_SETTINGS, 48).Status == STATUS_SUCCESS);
    }
  });
  std::thread stream([&] {
    for (int i = 0; i < kRounds; ++i) {
      KSPROPERTY framing{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_GET};
      KSALLOCATOR_FRAMING answer{};
      const RequestOutcome f = Host().StreamProperty(capture, &framing, sizeof framing, &answer, sizeof answer);
      check(f.Status == STATUS_SUCCESS && f.Bytes == sizeof answer && answer.Frames == 15);
      alignas(8) KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
      dropped.Property = KSPROPERTY{PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, KSPROPERTY_TYPE_GET};
      KSPROPERTY_DROPPEDFRAMES_CURRENT_S counts{};
      const RequestOutcome d = Host().StreamProperty(capture, &dropped.Property, sizeof dropped, &counts, sizeof counts);
      // The picture number must stay at 100 in each round, although reads complete meanwhile.
      check(d.Status == STATUS_SUCCESS && counts.PictureNumber == 100);
    }
  });
  // The device fields below are read without a lock, which is valid only once all four threads
  // have ended.
  reader.join();
  pictures.join();
  decoder.join();
  stream.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Device()->Brightness, static_cast<ULONG>(100 + kRounds - 1));
  EXPECT_EQ(Stored(RegBrightness), static_cast<ULONG>(100 + kRounds - 1));
  // The bit rate is 1000000 plus 500 per quality step, so quality 3900 gives 2950000.
  EXPECT_EQ(Device()->BitRate, 1000000u + 500u * 100u * (kRounds - 1));
}

}  // namespace
}  // namespace property_test
