// SRB_INITIALIZATION_COMPLETE: both pin-less filters with their mediums, and the input detection
// with its one-second waits on a box whose signal sits on one input, the other or neither;
// SRB_CHANGE_POWER_STATE on a running adapter.
#include "adapter_fixture.h"
#include "functional/adapter/controls.h"
#include "functional/chips/videodecoder.h"
#include "functional/chips/videodecoder_regs.h"
#include "functional/settings.h"

namespace adapter_test {
namespace {

using frontend_test::DecoderWrite;
using frontend_test::In;

using DetectionTest = AdapterTest;
INSTANTIATE_OVER_COMPLETION_MODES(DetectionTest);

constexpr LONGLONG OneSecond = 10000000;

// The mediums as graph builders look them up: the crossbar's five private ones, and the
// stream-type medium of the capture side.
constexpr GUID CrossbarMedium(UCHAR pin) {
  return {0x6B1F27E0u + pin, 0x122B, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
}
constexpr GUID StreamTypeMedium = {0xE436EB83, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

bool SameGuid(const GUID& a, const GUID& b) { return RtlEqualMemory(&a, &b, sizeof(GUID)); }

void ExpectFilter(const FilterRegistration& filter, PDEVICE_OBJECT device, const GUID& category,
                  const std::vector<BOOL>& directions, const std::vector<GUID>& mediums) {
  EXPECT_EQ(filter.Device, device);
  EXPECT_TRUE(SameGuid(filter.InterfaceClass, category));
  EXPECT_EQ(filter.PinDirections, directions);
  ASSERT_EQ(filter.Mediums.size(), mediums.size());
  for (size_t pin = 0; pin < mediums.size(); ++pin) {
    SCOPED_TRACE(pin);
    EXPECT_TRUE(SameGuid(filter.Mediums[pin].Set, mediums[pin]));
    EXPECT_EQ(filter.Mediums[pin].Id, 0u);
    EXPECT_EQ(filter.Mediums[pin].Flags, 0u);
  }
  EXPECT_FALSE(filter.CategoriesGiven);
}

TEST_P(DetectionTest, RegistersTheCrossbarAndTheCaptureSide) {
  BringUp();
  EXPECT_EQ(Host().CompleteInitialization(), STATUS_SUCCESS);
  const std::vector<FilterRegistration> filters = Host().FilterRegistrations();
  ASSERT_EQ(filters.size(), 2u);
  ExpectFilter(filters[0], Pdo(), KSCATEGORY_CROSSBAR, {FALSE, FALSE, TRUE, FALSE, TRUE},
               {CrossbarMedium(0), CrossbarMedium(1), CrossbarMedium(2), CrossbarMedium(3),
                CrossbarMedium(4)});
  ExpectFilter(filters[1], Pdo(), KSCATEGORY_CAPTURE, {TRUE}, {StreamTypeMedium});
}

TEST_P(DetectionTest, RefusedRegistrationsStillSucceedAndDetect) {
  BringUp();
  Box().SetVideoSignal(box::VideoSignalInput::SVideo);
  Host().FailNextFilterRegistration(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Host().CompleteInitialization(), STATUS_SUCCESS);
  EXPECT_EQ(Host().FilterRegistrations().size(), 2u);
  EXPECT_EQ(Device()->VideoInputIndex, 1);
}

// The routing writes of each input and the status read as the box answers it.
const Script kSelectComposite = {DecoderWrite({0x02, 0xC0}), DecoderWrite({0x09, 0x0F})};
const Script kSelectSVideo = {DecoderWrite({0x02, 0xC9}), DecoderWrite({0x09, 0x9F})};
std::string StatusRead(UCHAR status) { return In(0x1F21, 0x61, {status}); }

struct DetectionCase {
  const char* Name;
  box::VideoSignalInput Signal;
  box::LineStandard Lines;
  LONG StoredInput;        // "VideoInputConnected" before the bring-up
  Script Probes;           // selections and status reads
  bool StandardApplied;    // after the probes: the standard once more, or the start input again
  LONG FinalInput;
  ULONG Waits;             // seconds
};

TEST_P(DetectionTest, FindsTheInputThatCarriesASignal) {
  const Script composite = kSelectComposite;
  const Script svideo = kSelectSVideo;
  auto probe = [](const Script& select, UCHAR status) {
    Script s = select;
    s.push_back(StatusRead(status));
    return s;
  };
  auto join = [](Script a, const Script& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const DetectionCase cases[] = {
      {"SignalOnTheFirstInput", box::VideoSignalInput::Composite, box::LineStandard::Lines525, 0,
       probe(composite, 0x21), true, 0, 1},
      {"SignalOnlyOnTheSecondInput", box::VideoSignalInput::SVideo, box::LineStandard::Lines525, 0,
       join(probe(composite, 0x00), probe(svideo, 0x21)), true, 1, 2},
      {"SignalOnNeither", box::VideoSignalInput::None, box::LineStandard::Lines525, 0,
       join(probe(composite, 0x00), probe(svideo, 0x00)), false, 0, 2},
      {"StoredSVideoFallsBackToComposite", box::VideoSignalInput::Composite, box::LineStandard::Lines625,
       1, join(probe(svideo, 0x00), probe(composite, 0x01)), true, 0, 2},
      {"SilentStoredSVideoStaysSVideo", box::VideoSignalInput::None, box::LineStandard::Lines625, 1,
       join(probe(svideo, 0x00), probe(composite, 0x00)), false, 1, 2},
  };
  for (const DetectionCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NextCase();
    Plug();
    Store().SetDword(RegVideoInputConnected, static_cast<ULONG>(c.StoredInput));
    Box().SetVideoSignal(c.Signal, c.Lines);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(Device()->VideoInputIndex, c.StoredInput);
    const ULONG standard = Device()->VideoStandard;
    ClockResetStatistics();
    const size_t start = Box().TraceSize();

    EXPECT_EQ(Host().CompleteInitialization(), STATUS_SUCCESS);

    const std::vector<box::TraceEntry> seen = Box().Trace(start);
    ASSERT_GE(seen.size(), c.Probes.size());
    const auto split = seen.begin() + static_cast<std::ptrdiff_t>(c.Probes.size());
    EXPECT_TRUE(box::TraceMatches(std::vector<box::TraceEntry>(seen.begin(), split), c.Probes));
    const std::vector<box::TraceEntry> after(split, seen.end());
    if (c.StandardApplied) {
      // The standard once more: exactly what a standard change to the same standard sends.
      const size_t before = Box().TraceSize();
      ASSERT_EQ(SetVideoStandard(Device(), standard), STATUS_SUCCESS);
      Script reference;
      for (const box::TraceEntry& entry : Box().Trace(before)) reference.push_back(box::RenderTraceEntry(entry));
      EXPECT_FALSE(reference.empty());
      EXPECT_TRUE(box::TraceMatches(after, reference));
    } else {
      // Back to the start input, the standard untouched.
      EXPECT_TRUE(box::TraceMatches(after, c.StoredInput == 0 ? composite : svideo));
    }
    EXPECT_EQ(Device()->VideoInputIndex, c.FinalInput);
    ULONG stored = 0;
    EXPECT_TRUE(Store().GetDword(RegVideoInputConnected, &stored));
    EXPECT_EQ(stored, static_cast<ULONG>(c.FinalInput));
    EXPECT_EQ(Device()->VideoStandard, standard);
    const ClockStatistics clock = GetClockStatistics();
    EXPECT_EQ(clock.Delays, c.Waits);
    EXPECT_EQ(clock.DelayedTime, static_cast<LONGLONG>(c.Waits) * OneSecond);
  }
}

// A status read that fails is judged by the byte of the read before: here the locked byte of the
// first input, so the detection stops there although the box never answered.
TEST_P(DetectionTest, FailedStatusReadKeepsThePreviousByte) {
  BringUp();
  Device()->DecoderStatusByte = DecoderStatusLocked;
  Box().ScriptFault(frontend_test::FailCommand(0x61));
  Mark();
  EXPECT_EQ(Host().CompleteInitialization(), STATUS_SUCCESS);
  EXPECT_EQ(Device()->VideoInputIndex, 0);
  EXPECT_EQ(Device()->DecoderStatusByte, DecoderStatusLocked);
  EXPECT_EQ(GetClockStatistics().Delays, 1u);
}

TEST_P(DetectionTest, PowerStateChangeTouchesNothing) {
  BringUp();
  const ULONG flags = Device()->Flags;
  const ULONG codecMode = Device()->CodecMode;
  Mark();
  const RequestOutcome outcome = Host().DeviceRequest(SRB_CHANGE_POWER_STATE, [](HW_STREAM_REQUEST_BLOCK& srb) {
    srb.CommandData.DeviceState = PowerDeviceD3;
  });
  EXPECT_EQ(outcome.Status, STATUS_SUCCESS);
  EXPECT_EQ(TracedCount(), 0u);
  EXPECT_EQ(Device()->Flags, flags);
  EXPECT_EQ(Device()->CodecMode, codecMode);
  EXPECT_NE(Device()->WorkerThread, nullptr);
}

}  // namespace
}  // namespace adapter_test
