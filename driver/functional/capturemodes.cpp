// The fields a capture mode gives the DeviceContext.
#include "functional/capturemodes.h"

#include "functional/formats.h"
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
  // The height of the standard's own line class, so that every start pair is one SetResolution
  // accepts (NTSC-M-J and PAL-M have 480 lines as NTSC-M has).
  device->VertResolution = IsLine625(device->VideoStandard) ? mode.Height625 : mode.Height525;
}
