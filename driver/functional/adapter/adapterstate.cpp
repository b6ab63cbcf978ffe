// The adapter's state as an application may read it.
#include "functional/chips/videodecoder_regs.h"
#include "functional/devicecontext.h"
#include "functional/vorskacap.h"

// Copies the adapter's settings and last known signal state from the device context into the
// structure an application reads. The structure is first reset to its defaults, and on/off values
// are reduced to exactly TRUE or FALSE. No lock is taken here, and the extension must really be a
// DeviceContext, as the cast checks nothing.
void ReadAdapterState(const void* deviceExtension, VorskacapAdapterState* state) {
  const auto& device = *static_cast<const DeviceContext*>(deviceExtension);
  *state = VorskacapAdapterState{};
  state->BoardCode = device.BoardCode;
  state->HighSpeedBus = device.HighSpeedBus != FALSE ? TRUE : FALSE;
  state->VideoInputIndex = device.VideoInputIndex;
  // The lock and the line count both come from the stored status byte, so they are as old as the
  // last successful decoder read.
  state->SignalLocked = (device.DecoderStatusByte & DecoderStatusLocked) != 0 ? TRUE : FALSE;
  state->SignalLines = DecoderSignalLines(device.DecoderStatusByte);
  state->VideoStandard = device.VideoStandard;
  state->CaptureMode = device.CaptureMode;
  state->HorzResolution = device.HorzResolution;
  state->VertResolution = device.VertResolution;
  state->BitRate = device.BitRate;
  state->PeakBitRate = device.PeakBitRate;
  state->MinBitRate = device.MinBitRate;
  state->MaxBitRate = device.MaxBitRate;
  state->DefaultBitRate = device.DefaultBitRate;
  state->VariableBitRate = device.VariableBitRateSupport != 0 ? TRUE : FALSE;
  state->Brightness = device.Brightness;
  state->Contrast = device.Contrast;
  state->Saturation = device.Saturation;
  state->Hue = device.Hue;
  state->Sharpness = device.Sharpness;
  state->AudioSamplingFrequency = device.AudioSamplingFrequency;
  state->AudioVolumeLevel = device.AudioVolumeLevel;
  state->AudioInputIndex = device.AudioInputIndex;
}
