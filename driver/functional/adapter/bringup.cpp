// Bring-up, input detection, power and teardown of one adapter.
//
// The bring-up order matters: the configuration comes first because the bit-rate defaults
// depend on the bus speed and every later step talks to the box; the settings are loaded over
// the defaults; the transfer objects exist before anything could use the bulk pipes; the
// worker starts last, once everything it relies on is in place.
#include "functional/adapter/bringup.h"

#include "functional/adapter/controls.h"
#include "functional/adapter/dispatch.h"
#include "functional/adapter/streams.h"
#include "functional/adapter/worker.h"
#include "functional/capturemodes.h"
#include "functional/chips/audiocodec.h"
#include "functional/chips/outputencoder.h"
#include "functional/chips/videodecoder.h"
#include "functional/chips/videodecoder_regs.h"
#include "functional/controltables.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/settings.h"
#include "functional/transport/serialbus.h"
#include "functional/transport/usbdi.h"
#include "functional/transport/vendorcmd.h"
#include "platform/kernel.h"
#include "platform/ks.h"

namespace {

// ---- defaults set before the stored settings are loaded -----------------------------------

constexpr ULONG DefaultOutputEnable = 1;
constexpr LONG DefaultVideoInput = CrossbarInputComposite;
constexpr LONG DefaultAudioInput = CrossbarInputAudioLine;

void SetDefaults(DeviceContext* device) {
  for (const PictureControlEntry& control : PictureControls) device->*control.Field = control.Start;
  device->CodecMode = CodecModeUnprepared;
  device->MicrocodeFamily = MicrocodeFamilyNone;
  device->LoadedMicrocode = LoadedMicrocodeNone;
  device->EncoderStarted = 0;
  device->DecoderPrimed = 0;
  device->PlaybackPhase = PlaybackPhaseNone;
  device->AudioSamplingFrequency = AudioSamplingFrequencyStart;
  device->AudioVolumeLevel = AudioVolumeStart;
  device->AudioFlagA = 0;
  device->AudioFlagB = 0;
  device->OutputEnable = DefaultOutputEnable;
  device->VcrTiming = 0;
  device->VideoInputIndex = DefaultVideoInput;
  device->AudioInputIndex = DefaultAudioInput;
  device->CaptureMode = CaptureModeMpeg2;
  device->VideoStandard = KS_AnalogVideo_NTSC_M;
  ApplyCaptureModeDefaults(device);
}

// ---- picture controls, applied in this order at the end of the bring-up -------------------

constexpr PictureControlId AppliedPictureControls[] = {
    PictureControlId::Brightness, PictureControlId::Contrast, PictureControlId::Saturation, PictureControlId::Hue};

// A control the chip refused takes what the chip holds (not persisted); when that cannot be
// read either, it keeps its value.
void ApplyPictureControls(DeviceContext* device) {
  for (PictureControlId id : AppliedPictureControls) {
    ULONG DeviceContext::*field = PictureControlOf(id).Field;
    if (NT_SUCCESS(SetPictureControl(device, id, device->*field))) continue;
    UCHAR chip = 0;
    if (ReadPictureControl(device, id, &chip) == STATUS_SUCCESS) device->*field = chip;
  }
}

// ---- filter registrations ----------------------------------------------------------------

// Crossbar pins in CrossbarMediums order: composite in, S-Video in, video decoder out, line
// audio in, audio decoder out.
constexpr BOOL CrossbarPinDirections[CrossbarPinCount] = {FALSE, FALSE, TRUE, FALSE, TRUE};

constexpr ULONG CaptureSidePinCount = 1;
constexpr BOOL CaptureSidePinDirections[CaptureSidePinCount] = {TRUE};
constexpr KSPIN_MEDIUM CaptureSideMediums[CaptureSidePinCount] = {{KSDATAFORMAT_TYPE_STREAM, 0, 0}};

struct NoPinFilter {
  const GUID* InterfaceClass;
  ULONG PinCount;
  const BOOL* PinDirections;
  const KSPIN_MEDIUM* Mediums;
};
constexpr NoPinFilter Filters[] = {
    {&KSCATEGORY_CROSSBAR, CrossbarPinCount, CrossbarPinDirections, CrossbarMediums},
    {&KSCATEGORY_CAPTURE, CaptureSidePinCount, CaptureSidePinDirections, CaptureSideMediums},
};

void RegisterFilters(DeviceContext* device) {
  // A filter that could not be registered only costs the graph builders a hint.
  for (const NoPinFilter& filter : Filters)
    (void)StreamClassRegisterFilterWithNoKSPins(device->LowerDevice, filter.InterfaceClass,
                                                filter.PinCount, filter.PinDirections,
                                                filter.Mediums, nullptr);
}

// ---- input detection ----------------------------------------------------------------------

constexpr ULONG VideoInputsTried = 2;

LONG OtherVideoInput(LONG input) {
  return input == CrossbarInputComposite ? CrossbarInputSVideo : CrossbarInputComposite;
}

void WaitForInputToSettle() {
  LARGE_INTEGER settle;
  settle.QuadPart = InputSettleTime;
  KeDelayExecutionThread(KernelMode, FALSE, &settle);
}

// Selects the input, lets it settle and reads the decoder's status. A read that fails leaves
// the byte of the previous read, which then decides.
bool InputLocked(DeviceContext* device) {
  (void)SetVideoInput(device, device->VideoInputIndex);
  WaitForInputToSettle();
  (void)ReadInputDecoderStatus(device);
  return (device->DecoderStatusByte & DecoderStatusLocked) != 0;
}

}  // namespace

void InitializePeripherals(DeviceContext* device) {
  ReadBoardCode(device);  // only BoardCode counts
  if (device->BoardCode != BoardCode1003) return;
  SendControlCommand(device, ControlCmdCaptureRouting);
  InitializeVideoInputDecoder(device);
  InitializeVideoOutputEncoder(device);
  InitializeAudioCodec(device);
}

NTSTATUS InitializeVideoInputDecoder(DeviceContext* device) {
  (void)StartVideoInputDecoder(device);
  return SetVideoInput(device, device->VideoInputIndex);
}

NTSTATUS BringUpDevice(DeviceContext* device) {
  const NTSTATUS status = ConfigureDevice(device);
  if (!NT_SUCCESS(status)) return status;

  InitializeStreamQueues(device);
  SetDefaults(device);
  LoadSettings(device);
  device->MpegStreamsOpen = 0;
  device->RegisterReadValue = 0;
  if (!NT_SUCCESS(AllocateTransferObjects(device))) return STATUS_INSUFFICIENT_RESOURCES;

  // From here on nothing that fails stops the bring-up: a box with a silent peripheral still
  // streams.
  (void)SendChipCommand(device, ChipCmdReset);
  InitializePeripherals(device);
  (void)SendControlCommand(device, ControlCmdCodecIdle);
  ApplyPictureControls(device);
  return status;
}

void InitializeDeviceRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  // Before anything can fail: the host delivers property requests to a failed adapter too.
  InitializeControlLock(device);
  PORT_CONFIGURATION_INFORMATION* config = srb->CommandData.ConfigInfo;
  device->LowerDevice = config->RealPhysicalDeviceObject;
  config->StreamDescriptorSize = StreamDescriptorSize;

  // A worker that cannot be started would leave every data request unserved: that fails the
  // bring-up as well.
  if (!NT_SUCCESS(BringUpDevice(device)) || !NT_SUCCESS(StartTransferWorker(device))) {
    device->Flags = DeviceFailed;
    srb->Status = BringUpFailedStatus;
    return;
  }
  device->Flags = 0;
  srb->Status = STATUS_SUCCESS;
}

void DetectVideoInput(DeviceContext* device) {
  const LONG remembered = device->VideoInputIndex;
  for (ULONG tried = 0; tried < VideoInputsTried; ++tried) {
    if (tried != 0) device->VideoInputIndex = OtherVideoInput(device->VideoInputIndex);
    if (InputLocked(device)) {
      (void)SetVideoStandard(device, device->VideoStandard);
      return;
    }
  }
  // Silent on both: back to where it started, the standard untouched.
  device->VideoInputIndex = remembered;
  (void)SetVideoInput(device, remembered);
}

void InitializationCompleteRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  RegisterFilters(device);
  DetectVideoInput(device);
  srb->Status = STATUS_SUCCESS;
}

void TearDownDevice(DeviceContext* device) {
  // From here on the worker moves no data, a stream close sends nothing and a capture stop
  // skips the box.
  SetDeviceFlags(device, DeviceFailed | DeviceReleased);
  // A worker that never started (failed bring-up) has nothing to wait for.
  StopTransferWorker(device);
  FreeTransferObjects(device);
  FreeConfiguration(device);
}

void UninitializeDeviceRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  if ((ReadDeviceFlags(device) & DeviceReleased) == 0) TearDownDevice(device);
  srb->Status = STATUS_SUCCESS;
}
