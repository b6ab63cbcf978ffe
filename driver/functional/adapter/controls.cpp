// The controls: check, program the chip, store, persist.
#include "functional/adapter/controls.h"

#include "functional/capturemodes.h"
#include "functional/chips/audiocodec.h"
#include "functional/chips/outputencoder.h"
#include "functional/chips/videodecoder.h"
#include "functional/controltables.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "platform/ks.h"

// The index and the registry value change only after the chip has accepted the mode, so
// VideoInputIndex keeps naming the last connector that was routed successfully. SetPlaybackRouting
// depends on this to find its way back to capture.
NTSTATUS SetVideoInput(DeviceContext* device, LONG index) {
  // Only the crossbar's own video inputs can be routed; anything else, an index outside the
  // table included, is not a video connector.
  ULONG mode = 0;
  if (index >= 0 && static_cast<ULONG>(index) < CrossbarInputCount) {
    const ULONG pinType = CrossbarPinTable.Inputs[index].PinType;
    if (pinType == KS_PhysConn_Video_Composite) mode = VideoInputModeComposite;
    if (pinType == KS_PhysConn_Video_SVideo) mode = VideoInputModeSVideo;
  }
  // Zero doubles as the "no connector matched" mark, so both input mode constants must stay
  // nonzero.
  if (mode == 0) return STATUS_NOT_IMPLEMENTED;
  const NTSTATUS status = SelectInputMode(device, mode);
  if (status == STATUS_SUCCESS) {
    device->VideoInputIndex = index;
    // The write's result is dropped: if the registry refuses it, the new input stays in effect and
    // the call still succeeds.
    WriteDwordSetting(device, RegVideoInputConnected, static_cast<ULONG>(index));
  }
  return status;
}

NTSTATUS SetVideoStandard(DeviceContext* device, ULONG standard) {
  // The decoder goes first because it is the one that refuses unknown standards; a refusal returns
  // here before the output encoder is touched.
  NTSTATUS status = ApplyInputDecoderStandard(device, standard);
  if (status < 0) return status;
  status = ApplyOutputEncoderStandard(device, standard);
  if (status != STATUS_SUCCESS) return status;

  device->VideoStandard = standard;
  WriteDwordSetting(device, RegVideoCaptureStandard, standard);
  // Tested against the new standard with the mode and size already in use. A size that still fits
  // is kept and its registry values are not rewritten.
  if (IsValidResolution(standard, device->CaptureMode, device->HorzResolution, device->VertResolution))
    return STATUS_SUCCESS;

  // Any mode but MPEG-2 repairs as MPEG-1.
  const CaptureModeEntry& mode =
      CaptureModeOf(device->CaptureMode == CaptureModeMpeg2 ? CaptureModeMpeg2 : CaptureModeMpeg1);
  // Width and height are replaced together, even if only one of them did not fit. The width is the
  // same for both line classes; only the height depends on the standard.
  device->HorzResolution = mode.RepairWidth;
  device->VertResolution = IsLine625(standard) ? mode.Height625 : mode.Height525;
  WriteDwordSetting(device, RegHorzResolution, device->HorzResolution);
  WriteDwordSetting(device, RegVertResolution, device->VertResolution);
  return STATUS_SUCCESS;
}

void SetPlaybackRouting(DeviceContext* device, BOOLEAN on) {
  if (on) {
    // Selects the mode directly instead of through SetVideoInput, so the remembered connector and
    // its registry value survive playback.
    if (SelectInputMode(device, VideoInputModePlayback) != STATUS_SUCCESS) return;
    if (SetVideoStandard(device, device->VideoStandard) != STATUS_SUCCESS) return;
    if (SetInputDecoderSyncMode(device, TRUE) != STATUS_SUCCESS) return;
    if (SetInputDecoderOutputBit(device, FALSE) != STATUS_SUCCESS) return;
    SetOutputEncoderRoutingBit(device, FALSE);
    return;
  }
  if (SetVideoInput(device, device->VideoInputIndex) != STATUS_SUCCESS) return;
  if (SetVideoStandard(device, device->VideoStandard) != STATUS_SUCCESS) return;
  if (SetInputDecoderSyncMode(device, FALSE) != STATUS_SUCCESS) return;
  if (SetInputDecoderOutputBit(device, TRUE) != STATUS_SUCCESS) return;
  // These standards keep the output encoder off the capture path.
  const ULONG standard = device->VideoStandard;
  // The SECAM test is a mask, so any one bit of the family matches, while PAL_M and PAL_N must
  // equal the whole value. With PAL_M, routed is false and the encoder bit gets FALSE, the same
  // value as in playback.
  const bool routed = !((standard & SecamFamilyStandards) || standard == KS_AnalogVideo_PAL_M ||
                        standard == KS_AnalogVideo_PAL_N);
  SetOutputEncoderRoutingBit(device, routed ? TRUE : FALSE);
}

NTSTATUS SetPictureControl(DeviceContext* device, PictureControlId id, ULONG value) {
  const PictureControlEntry& control = PictureControlOf(id);
  if (!InPictureControlRange(control, value)) return STATUS_INVALID_PARAMETER;
  if (WritePictureControl(device, id, value) != STATUS_SUCCESS) return STATUS_IO_DEVICE_ERROR;
  // Field is a pointer to member taken from the control's table entry, which lets this one
  // function serve all five controls. It is assigned after the chip write, so the getters do not
  // report a value the chip refused.
  device->*control.Field = value;
  WriteDwordSetting(device, control.ValueName, value);
  return STATUS_SUCCESS;
}

NTSTATUS SetBrightness(DeviceContext* device, ULONG value) {
  return SetPictureControl(device, PictureControlId::Brightness, value);
}
NTSTATUS SetContrast(DeviceContext* device, ULONG value) {
  return SetPictureControl(device, PictureControlId::Contrast, value);
}
NTSTATUS SetSaturation(DeviceContext* device, ULONG value) {
  return SetPictureControl(device, PictureControlId::Saturation, value);
}
NTSTATUS SetHue(DeviceContext* device, ULONG value) { return SetPictureControl(device, PictureControlId::Hue, value); }
NTSTATUS SetSharpness(DeviceContext* device, ULONG value) {
  return SetPictureControl(device, PictureControlId::Sharpness, value);
}

ULONG GetBrightness(const DeviceContext* device) { return device->Brightness; }
ULONG GetContrast(const DeviceContext* device) { return device->Contrast; }
ULONG GetSaturation(const DeviceContext* device) { return device->Saturation; }
ULONG GetHue(const DeviceContext* device) { return device->Hue; }
ULONG GetSharpness(const DeviceContext* device) { return device->Sharpness; }

NTSTATUS SetAudioVolume(DeviceContext* device, LONG level) {
  // Only the low byte counts: 0xCE becomes -50 and passes, 0x80 becomes -128 and is refused, and
  // 256 becomes 0 dB. Callers that must refuse such wide values have to check the full level
  // first, as SetAudioVolumeProperty does.
  const LONG decibels = static_cast<signed char>(static_cast<UCHAR>(level));
  if (decibels < AudioVolumeMinimum || decibels > AudioVolumeMaximum) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = WriteAudioVolume(device, decibels);
  if (NT_SUCCESS(status)) {
    device->AudioVolumeLevel = decibels;
    // Stored as the two's complement bit pattern, so -20 is written as 0xFFFFFFEC and has to be
    // converted back to signed when read.
    WriteDwordSetting(device, RegAudioVolumeLevel, static_cast<ULONG>(decibels));
  }
  return status;
}

NTSTATUS SetAudioFormat(DeviceContext* device, ULONG samplingFrequency, UCHAR flagA, UCHAR flagB) {
  // The frequency is not checked here; the clock setter's status decides. The flags are only
  // stored, and only together with an accepted frequency, so a refused call leaves the previous
  // three values in place as a set.
  const NTSTATUS status = SetAudioClock(device, samplingFrequency);
  if (NT_SUCCESS(status)) {
    device->AudioSamplingFrequency = samplingFrequency;
    device->AudioFlagA = flagA;
    device->AudioFlagB = flagB;
    WriteDwordSetting(device, RegAudioSamplingFrequency, samplingFrequency);
  }
  return status;
}
