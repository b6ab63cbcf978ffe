// The fields a capture mode gives the DeviceContext.
#include "functional/capturemodes.h"

#include "platform/ks.h"

void ApplyCaptureModeDefaults(DeviceContext* device) {
  const CaptureModeEntry& mode = CaptureModeOf(device->CaptureMode);
  const BitRateRange& rates = BitRatesOf(mode, device->HighSpeedBus != 0);
  device->MinBitRate = rates.Min;
  device->MaxBitRate = rates.Max;
  device->DefaultBitRate = rates.Default;
  device->BitRate = rates.Default;
  device->PeakBitRate = mode.StartPeakIsMax ? rates.Max : 0;
  device->VariableBitRateSupport = mode.StartVariableBitRate;
  device->HorzResolution = mode.StartWidth;
  device->VertResolution = device->VideoStandard == KS_AnalogVideo_NTSC_M ? mode.Height525 : mode.Height625;
}
