// Fuzz target: the settings the driver reads from its driver key. The input is the key as a
// ".reg" text; when the store takes it, an adapter comes up over the simulated box with that
// key, and every setting the adapter then holds must lie within what the driver accepts,
// whatever type, size or value the key gave it.
#include <cstdint>
#include <string>

#include "box/workingbox.h"
#include "functional/devicecontext.h"
#include "fuzz/fuzzadapter.h"

namespace {

bool OneOf(ULONG value, std::initializer_list<ULONG> allowed) {
  for (ULONG a : allowed)
    if (value == a) return true;
  return false;
}

bool ValidResolution(ULONG mode, bool lines625, ULONG width, ULONG height) {
  if (mode == 0) return height == (lines625 ? 576u : 480u) && OneOf(width, {720, 704, 544, 480, 352});
  return height == (lines625 ? 288u : 240u) && OneOf(width, {480, 352, 320});
}

bool Is625(ULONG standard) {
  return OneOf(standard, {0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x1000, 0x2000, 0x4000, 0x8000,
                          0x10000, 0x20000, 0x40000, 0x80000});
}

void CheckState(const DeviceContext& s) {
  using fuzzsupport::Check;
  Check(s.CaptureMode <= 1, "capture mode out of range");
  Check((s.VideoStandard & 0xFFFF7) == s.VideoStandard && s.VideoStandard != 0 &&
            (s.VideoStandard & (s.VideoStandard - 1)) == 0,
        "a video standard that is not one known standard");
  Check(ValidResolution(s.CaptureMode, Is625(s.VideoStandard), s.HorzResolution, s.VertResolution),
        "a resolution the capture mode and standard do not have: " +
            std::to_string(s.HorzResolution) + "x" + std::to_string(s.VertResolution));
  Check(s.VideoInputIndex == 0 || s.VideoInputIndex == 1, "video input out of range");
  Check(s.Brightness <= 255 && s.Contrast <= 127 && s.Saturation <= 127 && s.Hue <= 127,
        "a picture control out of range");
  Check(s.Sharpness <= 15, "sharpness out of range");
  Check(s.AudioVolumeLevel >= -50 && s.AudioVolumeLevel <= 0, "volume out of range");
  Check(OneOf(s.AudioSamplingFrequency, {32000, 44100, 48000}), "sampling frequency out of range");
  Check(s.BitRate >= s.MinBitRate && s.BitRate <= s.MaxBitRate, "bit rate out of range");
  if (s.CaptureMode == 0)
    Check(s.PeakBitRate >= s.BitRate && s.PeakBitRate <= s.MaxBitRate, "peak bit rate out of range");
  else
    Check(s.VariableBitRateSupport == 0, "variable bit rate in MPEG-1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::Environment::Get();
  fuzzsupport::InputScope scope;
  RegistryStore store;
  if (!NT_SUCCESS(store.Parse(fuzzsupport::Text(data, size)))) return 0;
  box::WorkingBox theBox(box::WorkingBoxConfig().WithSpeed(size % 2 == 0 ? box::BusSpeed::High
                                                                          : box::BusSpeed::Full));
  theBox.SetTraceEnabled(false);
  fuzzsupport::FuzzAdapter adapter(&theBox, &store);
  fuzzsupport::Check(adapter.Start() == STATUS_SUCCESS, "the adapter did not come up");
  CheckState(*static_cast<const DeviceContext*>(adapter.DeviceExtension()));
  adapter.Remove();
  return 0;
}
