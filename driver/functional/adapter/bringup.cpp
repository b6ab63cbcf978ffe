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
#include "functional/debuglog.h"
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
    const NTSTATUS status = SetPictureControl(device, id, device->*field);
    if (NT_SUCCESS(status)) continue;
    UCHAR chip = 0;
    const bool read = ReadPictureControl(device, id, &chip) == STATUS_SUCCESS;
    VSK_WARN("bring-up: picture control %u refused %08X, %s %u", static_cast<ULONG>(id), status,
             read ? "takes the chip's" : "keeps", read ? chip : device->*field);
    if (read) device->*field = chip;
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
  const bool locked = (device->DecoderStatusByte & DecoderStatusLocked) != 0;
  VSK_INFO("input detection: input %d %s (status byte 0x%02X)", device->VideoInputIndex,
           locked ? "locked" : "silent", device->DecoderStatusByte);
  return locked;
}

}  // namespace

void InitializePeripherals(DeviceContext* device) {
  ReadBoardCode(device);  // only BoardCode counts
  if (device->BoardCode != BoardCode1003) {
    VSK_WARN("bring-up: board code 0x%04X: the video chips and the audio codec are left alone",
             device->BoardCode);
    return;
  }
  VSK_TRACE("bring-up: board code 0x%04X", device->BoardCode);
  SendControlCommand(device, ControlCmdCaptureRouting);
  const NTSTATUS decoder = InitializeVideoInputDecoder(device);
  const NTSTATUS encoder = InitializeVideoOutputEncoder(device);
  InitializeAudioCodec(device);
  VSK_TRACE("bring-up: video input decoder %08X, video output encoder %08X, audio codec set up",
            decoder, encoder);
}

NTSTATUS InitializeVideoInputDecoder(DeviceContext* device) {
  (void)StartVideoInputDecoder(device);
  return SetVideoInput(device, device->VideoInputIndex);
}

NTSTATUS BringUpDevice(DeviceContext* device) {
  const NTSTATUS status = ConfigureDevice(device);
  if (!NT_SUCCESS(status)) {
    VSK_ERROR("bring-up: ConfigureDevice failed %08X", status);
    return status;
  }
  VSK_TRACE("bring-up: configured, %s-speed bus", device->HighSpeedBus != 0 ? "high" : "full");

  InitializeStreamQueues(device);
  SetDefaults(device);
  LoadSettings(device);
  VSK_TRACE("bring-up: settings: mode %s, standard 0x%08X, %ux%u, %u bit/s peak %u %s, input %d",
            device->CaptureMode == CaptureModeMpeg1 ? "MPEG-1" : "MPEG-2", device->VideoStandard,
            device->HorzResolution, device->VertResolution, device->BitRate, device->PeakBitRate,
            device->VariableBitRateSupport != 0 ? "VBR" : "CBR", device->VideoInputIndex);
  if (device->StoredBitRate != 0 || device->StoredPeakBitRate != 0)
    VSK_WARN("bring-up: stored rates %u/%u bit/s exceed this bus: %u/%u for this run",
             device->StoredBitRate, device->StoredPeakBitRate, device->BitRate, device->PeakBitRate);
  device->MpegStreamsOpen = 0;
  device->RegisterReadValue = 0;
  if (!NT_SUCCESS(AllocateTransferObjects(device))) {
    VSK_ERROR("bring-up: no memory for the bulk transfer objects");
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // From here on nothing that fails stops the bring-up: a box with a silent peripheral still
  // streams.
  const NTSTATUS reset = SendChipCommand(device, ChipCmdReset);
  VSK_TRACE("bring-up: codec chip reset %08X", reset);
  InitializePeripherals(device);
  const NTSTATUS idle = SendControlCommand(device, ControlCmdCodecIdle);
  VSK_TRACE("bring-up: codec idle %08X", idle);
  ApplyPictureControls(device);
  return status;
}

void InitializeDeviceRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  VSK_TRACE("SRB_INITIALIZE_DEVICE: the box arrived");
  // Before anything can fail: the host delivers property requests to a failed adapter too.
  InitializeControlLock(device);
  PORT_CONFIGURATION_INFORMATION* config = srb->CommandData.ConfigInfo;
  device->LowerDevice = config->RealPhysicalDeviceObject;
  config->StreamDescriptorSize = StreamDescriptorSize;

  // A worker that cannot be started would leave every data request unserved: that fails the
  // bring-up as well.
  if (!NT_SUCCESS(BringUpDevice(device))) {
    device->Flags = DeviceFailed;
    srb->Status = BringUpFailedStatus;
    VSK_ERROR("bring-up failed: the adapter stays failed");
    return;
  }
  const NTSTATUS worker = StartTransferWorker(device);
  if (!NT_SUCCESS(worker)) {
    device->Flags = DeviceFailed;
    srb->Status = BringUpFailedStatus;
    VSK_ERROR("bring-up: transfer worker not started %08X: the adapter stays failed", worker);
    return;
  }
  device->Flags = 0;
  srb->Status = STATUS_SUCCESS;
  VSK_TRACE("bring-up complete: transfer worker running");
}

void DetectVideoInput(DeviceContext* device) {
  const LONG remembered = device->VideoInputIndex;
  for (ULONG tried = 0; tried < VideoInputsTried; ++tried) {
    if (tried != 0) device->VideoInputIndex = OtherVideoInput(device->VideoInputIndex);
    if (InputLocked(device)) {
      (void)SetVideoStandard(device, device->VideoStandard);
      VSK_TRACE("input detection: signal on input %d", device->VideoInputIndex);
      return;
    }
  }
  // Silent on both: back to where it started, the standard untouched.
  device->VideoInputIndex = remembered;
  (void)SetVideoInput(device, remembered);
  VSK_TRACE("input detection: no signal on either input, input %d kept", remembered);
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
  VSK_TRACE("teardown: worker stopped, transfer objects and configuration freed");
}

void UninitializeDeviceRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  const bool surprise = srb->Command == SRB_SURPRISE_REMOVAL;
  VSK_TRACE("%s: the box %s", surprise ? "SRB_SURPRISE_REMOVAL" : "SRB_UNINITIALIZE_DEVICE",
            surprise ? "left the bus" : "is released");
  if ((ReadDeviceFlags(device) & DeviceReleased) == 0) TearDownDevice(device);
  srb->Status = STATUS_SUCCESS;
}
