// The standard video-capture sets over the simulated box: proc amp, video decoder, video
// compression and crossbar, with what reaches the box and the registry.
#include "functional/chips/videodecoder_regs.h"
#include "functional/settings.h"
#include "property_fixture.h"

namespace property_test {
namespace {

using StandardSetsTest = PropertyTest;
// Runs the tests below once for each parameter; without it they would have none.
INSTANTIATE_OVER_COMPLETION_MODES(StandardSetsTest);

// These sizes include the KSPROPERTY header and the padding to 8 bytes: 40, 32, 40 and 64, as in
// the published table. The raw offset 24 used below is the first field after the header.
constexpr ULONG kProcAmp = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
constexpr ULONG kDecoderValue = sizeof(KSPROPERTY_VIDEODECODER_S);
constexpr ULONG kRoute = sizeof(KSPROPERTY_CROSSBAR_ROUTE_S);
constexpr ULONG kPinInfo = sizeof(KSPROPERTY_CROSSBAR_PININFO_S);

// Builds a route request. CanRoute starts at 0x55, neither of the two valid answers, so a handler
// that leaves the field alone cannot pass for one that wrote 0 or 1.
PropertyBytes Route(ULONG input, ULONG output) {
  PropertyBytes b(kRoute);
  b.Put(offsetof(KSPROPERTY_CROSSBAR_ROUTE_S, IndexInputPin), input);
  b.Put(offsetof(KSPROPERTY_CROSSBAR_ROUTE_S, IndexOutputPin), output);
  b.Put(offsetof(KSPROPERTY_CROSSBAR_ROUTE_S, CanRoute), 0x55);
  return b;
}

TEST_P(StandardSetsTest, ProcAmpGetsTheStoredValueAndSetsThroughTheSetter) {
  Up();
  const PropertyAnswer brightness = Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, kProcAmp);
  EXPECT_EQ(brightness.Status, STATUS_SUCCESS);
  EXPECT_EQ(brightness.Bytes, kProcAmp);
  EXPECT_EQ(brightness.Data.As<KSPROPERTY_VIDEOPROCAMP_S>().Value, 128);
  EXPECT_EQ(brightness.Data.As<KSPROPERTY_VIDEOPROCAMP_S>().Flags, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
  EXPECT_EQ(brightness.Data.As<KSPROPERTY_VIDEOPROCAMP_S>().Capabilities, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);

  // The rows share one device and build on each other. The two refused values lie just outside
  // their ranges: 256 is one above the brightness maximum, 0 one below the sharpness minimum.
  struct Case {
    ULONG Id;
    ULONG Value;
    NTSTATUS Status;
    const WCHAR* ValueName;
    // 0 means that no decoder register is compared, as for sharpness and the refused rows.
    ULONG Register;
  } cases[] = {
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 200, STATUS_SUCCESS, RegBrightness, VideoDecoderReg::Brightness},
      {KSPROPERTY_VIDEOPROCAMP_CONTRAST, 100, STATUS_SUCCESS, RegContrast, VideoDecoderReg::Contrast},
      {KSPROPERTY_VIDEOPROCAMP_HUE, 9, STATUS_SUCCESS, RegHue, VideoDecoderReg::Hue},
      {KSPROPERTY_VIDEOPROCAMP_SATURATION, 30, STATUS_SUCCESS, RegSaturation, VideoDecoderReg::Saturation},
      {KSPROPERTY_VIDEOPROCAMP_SHARPNESS, 15, STATUS_SUCCESS, RegSharpness, 0},
      {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 256, STATUS_INVALID_PARAMETER, RegBrightness, 0},
      {KSPROPERTY_VIDEOPROCAMP_SHARPNESS, 0, STATUS_INVALID_PARAMETER, RegSharpness, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Id << " = " << c.Value);
    // What a refused set must leave in place. For brightness 256 this is the 200 stored by the
    // first row, for sharpness 0 the 15 set before it.
    const ULONG before = Get(PROPSETID_VIDCAP_VIDEOPROCAMP, c.Id, kProcAmp).Data.Le32(24);
    // Placed after the first get, so the zero count for a refused value covers the set and the get
    // that reads it back.
    Mark();
    EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEOPROCAMP, c.Id, kProcAmp, WithValue(kProcAmp, 24, c.Value)).Status, c.Status);
    const ULONG expected = c.Status == STATUS_SUCCESS ? c.Value : before;
    EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEOPROCAMP, c.Id, kProcAmp).Data.Le32(24), expected);
    if (c.Status == STATUS_SUCCESS) {
      EXPECT_EQ(Stored(c.ValueName), c.Value);
      if (c.Register != 0) {
        EXPECT_EQ(Box().Decoder().Register(static_cast<UCHAR>(c.Register)), c.Value);
      }
    } else {
      EXPECT_EQ(TracedCount(), 0u) << "a refused value reaches no chip";
    }
  }
}

// The host never delivers an unpublished id; the handler's own answer to one is still full.
TEST_P(StandardSetsTest, AnUnknownProcAmpIdIsNotImplementedWithTheFlagsAndTheFullSize) {
  Up();
  EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAIN, kProcAmp).Status, STATUS_NOT_FOUND);
  // Direct hands the request to the handler without the host's table check, the only way to reach
  // the default branch for an id that is not published.
  const PropertyAnswer a = Direct(GetDevicePropertyRequest, PROPSETID_VIDCAP_VIDEOPROCAMP,
                                  KSPROPERTY_VIDEOPROCAMP_GAIN, KSPROPERTY_TYPE_GET, kProcAmp, kProcAmp);
  EXPECT_EQ(a.Status, STATUS_NOT_IMPLEMENTED);
  // The failing status still comes with the full length, so the flags checked next belong to the
  // answer.
  EXPECT_EQ(a.Bytes, kProcAmp);
  // 2 is the manual flag, the same as for a known control.
  EXPECT_EQ(a.Data.As<KSPROPERTY_VIDEOPROCAMP_S>().Flags, 2u);
  EXPECT_EQ(a.Data.As<KSPROPERTY_VIDEOPROCAMP_S>().Capabilities, 2u);
  const PropertyAnswer set = Direct(SetDevicePropertyRequest, PROPSETID_VIDCAP_VIDEOPROCAMP,
                                    KSPROPERTY_VIDEOPROCAMP_GAIN, KSPROPERTY_TYPE_SET, kProcAmp, kProcAmp);
  EXPECT_EQ(set.Status, STATUS_NOT_IMPLEMENTED);
  // A set the driver does not know.
  constexpr GUID kOther = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(Direct(GetDevicePropertyRequest, kOther, 0, KSPROPERTY_TYPE_GET, 40, 40).Status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(Direct(SetDevicePropertyRequest, kOther, 0, KSPROPERTY_TYPE_SET, 40, 40).Status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(Box().TraceSize(), 0u);
}

TEST_P(StandardSetsTest, DecoderCapsStandardAndOutputEnable) {
  Up();
  const auto caps = Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, 40)
                        .Data.As<KSPROPERTY_VIDEODECODER_CAPS_S>();
  EXPECT_EQ(caps.StandardsSupported, 0x000FF7F7u);
  EXPECT_EQ(caps.Capabilities, 7u);
  EXPECT_EQ(caps.SettlingTime, 30u);
  EXPECT_EQ(caps.HSyncPerVSync, 6u);

  EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, kDecoderValue).Data.Le32(24), 1u);
  EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, kDecoderValue,
                WithValue(kDecoderValue, 24, KS_AnalogVideo_PAL_B)).Status,
            STATUS_SUCCESS);
  EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, kDecoderValue).Data.Le32(24),
            KS_AnalogVideo_PAL_B);
  EXPECT_EQ(Stored(RegVideoCaptureStandard), KS_AnalogVideo_PAL_B);
  // The 480-line resolution did not fit PAL: repaired and persisted.
  EXPECT_EQ(Stored(RegVertResolution), 576u);

  // A standard the chips do not take fails with their status, and the old standard stays with
  // its resolution, in the field and in the key: 525 lines on a 625-line box would not match.
  Box().ScriptFault(box::TransferFault::OnControl().Times(box::FaultForever).Fail(USBD_STATUS_STALL_PID));
  EXPECT_FALSE(NT_SUCCESS(Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, kDecoderValue,
                              WithValue(kDecoderValue, 24, KS_AnalogVideo_NTSC_M)).Status));
  EXPECT_EQ(Device()->VideoStandard, KS_AnalogVideo_PAL_B);
  EXPECT_EQ(Device()->VertResolution, 576u);
  EXPECT_EQ(Stored(RegVideoCaptureStandard), KS_AnalogVideo_PAL_B);
  EXPECT_EQ(Stored(RegVertResolution), 576u);
  Box().ClearFaults();

  // A value that is not one published standard (no bit, several, one the box does not take)
  // is refused and changes nothing, on the box or in the key.
  for (ULONG value : {0x0u, 0x8u, 0x800u, 0x100000u, 0x11u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(value);
    Mark();
    EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, kDecoderValue,
                  WithValue(kDecoderValue, 24, value)).Status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Device()->VideoStandard, KS_AnalogVideo_PAL_B);
    EXPECT_EQ(TracedCount(), 0u);
  }
  EXPECT_EQ(Stored(RegVideoCaptureStandard), KS_AnalogVideo_PAL_B);

  EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE, kDecoderValue).Data.Le32(24), 1u);
  EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE, kDecoderValue,
                WithValue(kDecoderValue, 24, 0)).Status,
            STATUS_SUCCESS);
  EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE, kDecoderValue).Data.Le32(24), 0u);

  // An output enable the output encoder does not take fails with its status, and the value
  // read back is the one the output still shows.
  Box().ScriptFault(box::TransferFault::OnControl().Times(box::FaultForever).Fail(USBD_STATUS_STALL_PID));
  EXPECT_FALSE(NT_SUCCESS(Set(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE, kDecoderValue,
                              WithValue(kDecoderValue, 24, 1)).Status));
  Box().ClearFaults();
  EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE, kDecoderValue).Data.Le32(24), 0u);
}

// Status reads register 0x1F of the decoder each time; a failed read answers from the byte
// of the read before.
TEST_P(StandardSetsTest, DecoderStatusReadsTheLockAndLinesFromTheChip) {
  // Previous is planted before the read and Byte is expected after it. Bit 0 of the byte means
  // locked, and 0x20 chooses 525 lines over 625, but only under lock: 0x21 gives 525, 0x01 gives
  // 625, and 0x20 alone gives 0 lines. The last row shows that a good read replaces the old byte
  // rather than adding to it.
  struct Case {
    box::VideoSignalInput Signal;
    box::LineStandard Lines;
    bool FailRead;
    UCHAR Previous;
    UCHAR Byte;
    ULONG Locked;
    ULONG NumberOfLines;
  } cases[] = {
      {box::VideoSignalInput::Composite, box::LineStandard::Lines525, false, 0, 0x21, 1, 525},
      {box::VideoSignalInput::Composite, box::LineStandard::Lines625, false, 0, 0x01, 1, 625},
      {box::VideoSignalInput::None, box::LineStandard::Lines525, true, 0x20, 0x20, 0, 0},
      {box::VideoSignalInput::None, box::LineStandard::Lines525, false, 0x21, 0x00, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Byte);
    // Each row starts the device anew and ends with NextCase, so no status byte or fault is
    // carried over.
    Up();
    Box().SetVideoSignal(c.Signal, c.Lines);
    // Set after Up, so that nothing done at start can overwrite it.
    Device()->DecoderStatusByte = c.Previous;
    // 0x61 is the low byte of wIndex in the transfer checked below, so just the status read fails.
    if (c.FailRead) Box().ScriptFault(test_support::FailCommand(0x61));
    Mark();
    const auto s = Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, 32)
                       .Data.As<KSPROPERTY_VIDEODECODER_STATUS_S>();
    EXPECT_EQ(s.SignalLocked, c.Locked);
    EXPECT_EQ(s.NumberOfLines, c.NumberOfLines);
    EXPECT_EQ(Device()->DecoderStatusByte, c.Byte);
    const std::vector<box::TraceEntry> sent = Box().Trace();
    // One transfer even when it fails: the read is not repeated.
    ASSERT_EQ(sent.size(), 1u);
    // A vendor request to the interface, from device to host.
    EXPECT_EQ(sent[0].Setup.bmRequestType, 0xC1);
    EXPECT_EQ(sent[0].Setup.wValue, 0x1F21);  // register 0x1F of bus device 0x21
    EXPECT_EQ(sent[0].Setup.wIndex, 0x0061);
    EXPECT_EQ(sent[0].Failed(), c.FailRead);
    NextCase();
  }
}

// Quality is the bit rate on a 0..10000 scale over the mode's bounds, in unsigned truncating
// steps.
TEST_P(StandardSetsTest, CompressionInfoFollowsTheBitRateBoundsOfModeAndBus) {
  // Settings is the width of the bounds in steps of 1000, so 5000 means a span of 5000000. On a
  // high-speed bus the default lies 6000000 up a span of 7000000: 10000 * 6 / 7 is 8571.4, cut to
  // 8571.
  struct Case {
    box::BusSpeed Speed;
    ULONG CaptureMode;
    LONG DefaultQuality;
    LONG Settings;
  } cases[] = {
      {box::BusSpeed::Full, 0, 6400, 5000},
      {box::BusSpeed::High, 0, 8571, 7000},
      {box::BusSpeed::Full, 1, 375, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.DefaultQuality);
    // Bus speed and capture mode are given at start, because the bounds depend on both.
    Up(box::WorkingBoxConfig().WithSpeed(c.Speed), {{RegCaptureMode, c.CaptureMode}});
    PropertyBytes in(48);
    // Three different patterns, so that a swapped or cleared field shows.
    in.Put(24, 0x11111111);  // stream index and frame rates come back as sent
    in.Put(28, 0x22222222);
    in.Put(32, 0x33333333);
    const PropertyAnswer a = Get(PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_GETINFO, 48, in);
    ASSERT_EQ(a.Status, STATUS_SUCCESS);
    EXPECT_EQ(a.Bytes, 48u);
    const auto info = a.Data.As<KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S>();
    EXPECT_EQ(info.DefaultQuality, c.DefaultQuality);
    EXPECT_EQ(info.NumberOfQualitySettings, c.Settings);
    EXPECT_EQ(info.Capabilities, 3);
    // The fields are signed; the casts keep the comparison with the unsigned patterns in one type.
    EXPECT_EQ(static_cast<ULONG>(info.StreamIndex), 0x11111111u);
    EXPECT_EQ(static_cast<ULONG>(info.DefaultKeyFrameRate), 0x22222222u);
    EXPECT_EQ(static_cast<ULONG>(info.DefaultPFrameRate), 0x33333333u);
    NextCase();
  }
}

TEST_P(StandardSetsTest, QualitySetStoresTheBitRateOnlyAndGetReturnsIt) {
  Up();
  // The full-speed bounds are 1000000 and 6000000, so one quality point is worth 500. Quality 6400
  // gives 1000000 + 6400 * 500 = 4200000.
  struct Case {
    ULONG Quality;
    ULONG BitRate;
  } cases[] = {{10000, 6000000}, {0, 1000000}, {6400, 4200000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Quality);
    Mark();
    EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 32,
                  WithValue(32, 28, c.Quality)).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(TracedCount(), 0u) << "nothing is sent to the box";
    EXPECT_EQ(Device()->BitRate, c.BitRate);
    EXPECT_EQ(Stored(RegBitRate), c.BitRate);
    // The way back is exact here because the rates are whole multiples of 500 above the minimum.
    EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 32).Data.Le32(28),
              c.Quality);
  }
}

// A quality off the scale (above it, or negative) is refused: the bit rate it would give lies
// outside the bounds or wraps round, and the quality get would answer another point.
TEST_P(StandardSetsTest, QualityOffTheScaleIsRefusedAndChangesNothing) {
  Up();
  const ULONG bitRate = Device()->BitRate;
  // 10001 is the first value off the scale and would give 6000500, above the maximum. 0xFFFFFFFF
  // is -1 when read as signed.
  for (ULONG quality : {10001u, 50000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(quality);
    EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 32,
                  WithValue(32, 28, quality)).Status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Device()->BitRate, bitRate);
    // No quality has been accepted in this test, so the value must not even exist in the key.
    EXPECT_FALSE(HasStored(RegBitRate));
  }
}

// The quality scale lies over the bounds of the last load, so a point on it can give a rate
// the encoder settings refuse for the current mode and peak: above a variable rate's peak,
// or above MPEG-1's ceiling once the mode changed after a high-speed MPEG-2 load. Such a
// quality is refused and nothing is stored; one whose rate fits is taken.
TEST_P(StandardSetsTest, QualityWhoseRateTheEncoderRulesRefuseIsRefused) {
  namespace pp = private_property;
  struct Case {
    box::BusSpeed Speed;
    ULONG CaptureMode, BitRate, PeakBitRate, VariableBitRate;  // the encoder settings first
    ULONG Quality;
    NTSTATUS Status;
  } cases[] = {
      {box::BusSpeed::Full, 0, 2000000, 3000000, 1, 10000, STATUS_INVALID_PARAMETER},  // 6,000,000
      {box::BusSpeed::Full, 0, 2000000, 3000000, 1, 4000, STATUS_SUCCESS},             // 3,000,000
      {box::BusSpeed::High, 1, 1150000, 0, 0, 10000, STATUS_INVALID_PARAMETER},        // 8,000,000
      {box::BusSpeed::High, 1, 1150000, 0, 0, 5714, STATUS_SUCCESS},                   // 4,999,800
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.CaptureMode << " " << c.Quality);
    Up(box::WorkingBoxConfig().WithSpeed(c.Speed));
    PropertyBytes settings(pp::EncoderSettingsSize);
    settings.Put(pp::EncoderAverageBitRate, c.BitRate);
    settings.Put(pp::EncoderPeakBitRate, c.PeakBitRate);
    settings.Put(pp::EncoderVariableBitRate, c.VariableBitRate);
    settings.Put(pp::EncoderHorzResolution, c.CaptureMode == 0 ? Device()->HorzResolution : 352);
    settings.Put(pp::EncoderVertResolution, c.CaptureMode == 0 ? Device()->VertResolution : 240);
    settings.Put(pp::EncoderCaptureMode, c.CaptureMode);
    ASSERT_EQ(SetPrivate(KSPROPERTY_PRIVATE_ENCODER_SETTINGS, pp::EncoderSettingsSize, settings).Status,
              STATUS_SUCCESS);
    const ULONG step = (Device()->MaxBitRate - Device()->MinBitRate) / 10000;
    const ULONG expected = c.Status == STATUS_SUCCESS ? Device()->MinBitRate + step * c.Quality : c.BitRate;
    EXPECT_EQ(Set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 32,
                  WithValue(32, 28, c.Quality)).Status,
              c.Status);
    EXPECT_EQ(Device()->BitRate, expected);
    EXPECT_EQ(Stored(RegBitRate), expected);
    EXPECT_EQ(Device()->PeakBitRate, c.PeakBitRate);
    EXPECT_EQ(Stored(RegPeakBitRate), c.PeakBitRate);
    NextCase();
  }
}

// A quality set alone survives a restart: the rate is persisted with the peak and the flag the
// load needs beside it, and the next bring-up answers the same quality.
TEST_P(StandardSetsTest, QualitySetAloneSurvivesARestart) {
  Up();
  ASSERT_EQ(Set(PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 32,
                WithValue(32, 28, 10000)).Status,
            STATUS_SUCCESS);
  std::vector<std::pair<const WCHAR*, ULONG>> kept;
  for (const WCHAR* name : {RegBitRate, RegPeakBitRate, RegVariableBitRateSupport})
    if (HasStored(name)) kept.emplace_back(name, Stored(name));
  EXPECT_EQ(kept.size(), 3u);

  NextCase();
  Up({}, kept);
  EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 32).Data.Le32(28), 10000u);
  EXPECT_EQ(Device()->BitRate, 6000000u);
}

TEST_P(StandardSetsTest, CrossbarCapsCanRouteAndPinInfo) {
  Up();
  const auto caps = Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, 32).Data.As<KSPROPERTY_CROSSBAR_CAPS_S>();
  EXPECT_EQ(caps.NumberOfInputs, 3u);
  EXPECT_EQ(caps.NumberOfOutputs, 2u);

  // Inputs 0 and 1 go to the video output 0, input 2 to the audio output 1. 0xFFFFFFFF means no
  // input, which only the audio output takes. The last two rows step past the outputs and the
  // inputs.
  struct RouteCase {
    ULONG Input;
    ULONG Output;
    ULONG CanRoute;
  } routes[] = {{0, 0, 1}, {1, 0, 1}, {2, 1, 1}, {0xFFFFFFFF, 1, 1}, {0xFFFFFFFF, 0, 0},
                {2, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 2, 0}, {3, 0, 0}};
  for (const RouteCase& c : routes) {
    SCOPED_TRACE(testing::Message() << c.Input << " -> " << c.Output);
    const PropertyAnswer a = Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAN_ROUTE, kRoute, Route(c.Input, c.Output));
    // A pair that cannot be routed is still a successful query; the answer is in CanRoute at
    // offset 32, and the two indexes come back as sent.
    EXPECT_EQ(a.Status, STATUS_SUCCESS);
    EXPECT_EQ(a.Bytes, kRoute);
    EXPECT_EQ(a.Data.Le32(32), c.CanRoute);
    EXPECT_EQ(a.Data.Le32(24), c.Input);
    EXPECT_EQ(a.Data.Le32(28), c.Output);
  }

  struct PinCase {
    ULONG Direction;
    ULONG Index;
    NTSTATUS Status;
    ULONG PinType;
    // The inputs all answer 2, while the two outputs name each other.
    ULONG Related;
    ULONG MediumLast;  // last byte of the medium GUID's first field
  } pins[] = {
      {KSPIN_DATAFLOW_IN, 0, STATUS_SUCCESS, KS_PhysConn_Video_Composite, 2, 0xE0},
      {KSPIN_DATAFLOW_IN, 1, STATUS_SUCCESS, KS_PhysConn_Video_SVideo, 2, 0xE1},
      {KSPIN_DATAFLOW_IN, 2, STATUS_SUCCESS, KS_PhysConn_Audio_Line, 2, 0xE3},
      {KSPIN_DATAFLOW_OUT, 0, STATUS_SUCCESS, KS_PhysConn_Video_VideoDecoder, 1, 0xE2},
      {KSPIN_DATAFLOW_OUT, 1, STATUS_SUCCESS, KS_PhysConn_Audio_AudioDecoder, 0, 0xE4},
      {7, 1, STATUS_SUCCESS, KS_PhysConn_Audio_AudioDecoder, 0, 0xE4},  // any other direction: outputs
      // Beyond the direction's pins: refused, nothing read from past the table.
      {KSPIN_DATAFLOW_IN, 3, STATUS_INVALID_PARAMETER, 0, 0, 0},
      {KSPIN_DATAFLOW_OUT, 2, STATUS_INVALID_PARAMETER, 0, 0, 0},
      {KSPIN_DATAFLOW_IN, 0x80000000, STATUS_INVALID_PARAMETER, 0, 0, 0},
  };
  for (const PinCase& c : pins) {
    SCOPED_TRACE(testing::Message() << c.Direction << "/" << c.Index);
    PropertyBytes in(kPinInfo);
    in.Put(24, c.Direction);
    in.Put(28, c.Index);
    // Planted so that the zero expected in Medium.Id has to be written by the handler, not left
    // over from an empty buffer.
    in.Put(offsetof(KSPROPERTY_CROSSBAR_PININFO_S, Medium) + 16, 0x77);  // Medium.Id
    const PropertyAnswer a = Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, kPinInfo, in);
    EXPECT_EQ(a.Status, c.Status);
    // Index 0x80000000 is among the refused rows because a signed comparison would see it as
    // negative and let it under the limit.
    if (c.Status != STATUS_SUCCESS) {
      EXPECT_EQ(a.Bytes, 0u);
      continue;
    }
    const auto p = a.Data.As<KSPROPERTY_CROSSBAR_PININFO_S>();
    EXPECT_EQ(a.Bytes, kPinInfo);
    // The direction is returned as sent, even the 7 that was treated as an output.
    EXPECT_EQ(p.Direction, c.Direction);
    EXPECT_EQ(p.Index, c.Index);
    EXPECT_EQ(p.PinType, c.PinType);
    EXPECT_EQ(p.RelatedPinIndex, c.Related);
    EXPECT_EQ(p.Medium.Set.Data1 & 0xFF, c.MediumLast);
    EXPECT_EQ(p.Medium.Id, 0u);
    EXPECT_EQ(p.Medium.Flags, 0u);
  }
  EXPECT_EQ(Box().TraceSize(), 0u);
}

TEST_P(StandardSetsTest, RouteSetRoutesTheVideoInputAndPersistsIt) {
  Up();
  // Input 9 does not exist; it is there to be replaced. At start, output 0 is fed by input 0 and
  // output 1 by input 2.
  EXPECT_EQ(Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(9, 0)).Data.Le32(24), 0u);
  EXPECT_EQ(Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(9, 1)).Data.Le32(24), 2u);

  const PropertyAnswer set = Set(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(1, 0));
  EXPECT_EQ(set.Status, STATUS_SUCCESS);
  // The set writes into its own buffer too: the 0x55 from Route has become 1.
  EXPECT_EQ(set.Data.Le32(32), 1u);
  const PropertyAnswer get = Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(9, 0));
  EXPECT_EQ(get.Data.Le32(24), 1u);
  EXPECT_EQ(get.Data.Le32(32), 1u);
  EXPECT_EQ(Stored(RegVideoInputConnected), 1u);
  EXPECT_EQ(Box().Decoder().SelectedInput(), box::VideoSignalInput::SVideo);

  // Audio: no input, then line audio again; nothing reaches the box.
  Mark();
  // Dropping the audio input first makes the later return to input 2 a real change and not a
  // repeat of the starting state.
  EXPECT_EQ(Set(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(0xFFFFFFFF, 1)).Status,
            STATUS_SUCCESS);
  EXPECT_EQ(Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(9, 1)).Data.Le32(24), 0xFFFFFFFFu);
  EXPECT_EQ(Set(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(2, 1)).Status, STATUS_SUCCESS);
  EXPECT_EQ(Device()->AudioInputIndex, 2);
  EXPECT_EQ(TracedCount(), 0u);

  // Another output: CanRoute 0 and the input as sent.
  const PropertyAnswer other = Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(9, 2));
  // The get succeeds without naming an input, so a caller must look at CanRoute before it uses the
  // index.
  EXPECT_EQ(other.Data.Le32(24), 9u);
  EXPECT_EQ(other.Data.Le32(32), 0u);

  // A pair the crossbar cannot make changes nothing.
  const PropertyAnswer refused = Set(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(2, 0));
  EXPECT_EQ(refused.Status, STATUS_INVALID_PARAMETER);
  // CanRoute is written even though the set is refused, so 0 replaces the 0x55.
  EXPECT_EQ(refused.Data.Le32(32), 0u);
  EXPECT_EQ(Device()->VideoInputIndex, 1);
  EXPECT_EQ(Stored(RegVideoInputConnected), 1u);
  // Still counted from the Mark above, so it covers the audio changes, the unknown output and the
  // refused pair.
  EXPECT_EQ(TracedCount(), 0u);
}

// A video route the decoder chip does not take fails with its status: the index, the key and
// the chip stay on the old input, and the answer does not claim the route.
TEST_P(StandardSetsTest, RouteSetThatTheChipRefusesKeepsTheOldInput) {
  Up();
  Box().ScriptFault(box::TransferFault::OnControl().Times(box::FaultForever).Fail(USBD_STATUS_STALL_PID));
  const PropertyAnswer set = Set(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(1, 0));
  Box().ClearFaults();
  EXPECT_FALSE(NT_SUCCESS(set.Status));
  EXPECT_EQ(set.Data.Le32(32), 0u);
  EXPECT_EQ(Device()->VideoInputIndex, 0);
  EXPECT_EQ(Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, kRoute, Route(9, 0)).Data.Le32(24), 0u);
  EXPECT_FALSE(HasStored(RegVideoInputConnected) && Stored(RegVideoInputConnected) == 1u);
  EXPECT_EQ(Box().Decoder().SelectedInput(), box::VideoSignalInput::Composite);
}

// Handler answers the host does not let through: a crossbar get into a short buffer is a
// success with no data; buffers shorter than other layouts are refused and nothing is written.
TEST_P(StandardSetsTest, HandlersStayInsideShortBuffers) {
  Up();
  struct Case {
    void (*Handler)(PHW_STREAM_REQUEST_BLOCK);
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    // The lengths declared to the handler. The memory behind them is 64 bytes in each row, so a
    // write past the declared length lands in the pattern and can be seen.
    ULONG PropertySize;
    // A get needs the whole structure, so 39 of 40 is refused for hue. A set needs the bytes up to
    // the end of its value: hue ends at 28, so 27 is one short, and the quality value starts at
    // 28, so 28 leaves it out entirely.
    ULONG DataSize;
    NTSTATUS Status;
  } cases[] = {
      {GetDevicePropertyRequest, &PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, KSPROPERTY_TYPE_GET, 64, 63, STATUS_SUCCESS},
      {GetDevicePropertyRequest, &PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, KSPROPERTY_TYPE_GET, 32, 24, STATUS_SUCCESS},
      {GetDevicePropertyRequest, &PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, KSPROPERTY_TYPE_GET, 40, 64, STATUS_INVALID_PARAMETER},
      {SetDevicePropertyRequest, &PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_SET, 40, 39, STATUS_INVALID_PARAMETER},
      {SetDevicePropertyRequest, &PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, KSPROPERTY_TYPE_SET, 32, 40, STATUS_INVALID_PARAMETER},
      {GetDevicePropertyRequest, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, KSPROPERTY_TYPE_GET, 40, 39, STATUS_INVALID_PARAMETER},
      {SetDevicePropertyRequest, &PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, KSPROPERTY_TYPE_SET, 40, 27, STATUS_INVALID_PARAMETER},
      {GetDevicePropertyRequest, &PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, KSPROPERTY_TYPE_GET, 40, 32, STATUS_INVALID_PARAMETER},
      {GetDevicePropertyRequest, &PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, KSPROPERTY_TYPE_GET, 32, 28, STATUS_INVALID_PARAMETER},
      {SetDevicePropertyRequest, &PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, KSPROPERTY_TYPE_SET, 32, 24, STATUS_INVALID_PARAMETER},
      {GetDevicePropertyRequest, &PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_GETINFO, KSPROPERTY_TYPE_GET, 48, 40, STATUS_INVALID_PARAMETER},
      {SetDevicePropertyRequest, &PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, KSPROPERTY_TYPE_SET, 32, 28, STATUS_INVALID_PARAMETER},
  };
  // Saved because two of the sets aim at these fields, and a value taken from the 0xAB filling
  // would show as a change.
  const ULONG bitRate = Device()->BitRate;
  const ULONG hue = Device()->Hue;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Set->Data1 << " " << c.Id << " " << c.DataSize);
    PropertyBytes in(64);
    std::memset(in.Data(), 0xAB, 64);
    const PropertyAnswer a = Direct(c.Handler, *c.Set, c.Id, c.Flags, c.PropertySize, c.DataSize, in);
    EXPECT_EQ(a.Status, c.Status);
    // Zero for the two successful crossbar gets as well, which is how a caller tells that no data
    // came back.
    EXPECT_EQ(a.Bytes, 0u);
    // Starts behind the 24-byte KSPROPERTY header, which holds the request itself and not the
    // pattern.
    for (ULONG i = 24; i < 64; ++i) ASSERT_EQ(a.Data.Data()[i], 0xAB) << "byte " << i << " written";
  }
  EXPECT_EQ(Device()->BitRate, bitRate);
  EXPECT_EQ(Device()->Hue, hue);
  EXPECT_EQ(Box().TraceSize(), 0u);
}

}  // namespace
}  // namespace property_test
