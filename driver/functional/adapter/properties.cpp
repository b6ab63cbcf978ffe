// The device property sets: dispatch by set, and the handlers of the four standard
// video-capture sets. The values they change go through the controls and the settings store,
// which check, program the box and persist.
#include "functional/adapter/properties.h"

#include <cstring>

#include "functional/adapter/controls.h"
#include "functional/adapter/dispatch.h"
#include "functional/adapter/propertytables.h"
#include "functional/capturemodes.h"
#include "functional/chips/outputencoder.h"
#include "functional/chips/videodecoder.h"
#include "functional/chips/videodecoder_regs.h"
#include "functional/debuglog.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/settings.h"

namespace {

using PropertyHandler = void (*)(PHW_STREAM_REQUEST_BLOCK srb);

struct SetHandler {
  const GUID* Set;
  PropertyHandler Handler;
};

const STREAM_PROPERTY_DESCRIPTOR& DescriptorOf(PHW_STREAM_REQUEST_BLOCK srb) {
  return *srb->CommandData.PropertyInfo;
}
const KSPROPERTY& PropertyOf(PHW_STREAM_REQUEST_BLOCK srb) { return *DescriptorOf(srb).Property; }

// The data buffer holds a T (the item's layout). When it does not, the request is refused with
// STATUS_INVALID_PARAMETER and the handler must do nothing: the stream class checks the
// published sizes, and this keeps the handler inside the caller's buffer whoever delivers it.
template <typename T>
bool DataHolds(PHW_STREAM_REQUEST_BLOCK srb) {
  const STREAM_PROPERTY_DESCRIPTOR& p = DescriptorOf(srb);
  if (p.PropertyInfo != nullptr && p.PropertyOutputSize >= sizeof(T)) return true;
  srb->Status = STATUS_INVALID_PARAMETER;
  return false;
}
// The same for the property structure the caller passed.
template <typename T>
bool PropertyHolds(PHW_STREAM_REQUEST_BLOCK srb) {
  const STREAM_PROPERTY_DESCRIPTOR& p = DescriptorOf(srb);
  if (p.PropertyInputSize >= sizeof(T)) return true;
  srb->Status = STATUS_INVALID_PARAMETER;
  return false;
}

// Property data is copied in and out rather than used in place: the caller's buffers need
// not be aligned for the structures.
template <typename T>
T ReadData(PHW_STREAM_REQUEST_BLOCK srb) {
  T value;
  std::memcpy(&value, DescriptorOf(srb).PropertyInfo, sizeof value);
  return value;
}
template <typename T>
T ReadProperty(PHW_STREAM_REQUEST_BLOCK srb) {
  T value;
  std::memcpy(&value, DescriptorOf(srb).Property, sizeof value);
  return value;
}
template <typename T>
void WriteData(PHW_STREAM_REQUEST_BLOCK srb, const T& value) {
  std::memcpy(DescriptorOf(srb).PropertyInfo, &value, sizeof value);
  srb->ActualBytesTransferred = sizeof value;
}

// ---- video proc amp ---------------------------------------------------------------------------

struct ProcAmpControl {
  ULONG PropertyId;
  PictureControlId Control;
};
constexpr ProcAmpControl kProcAmpControls[] = {
    {KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, PictureControlId::Brightness},
    {KSPROPERTY_VIDEOPROCAMP_CONTRAST, PictureControlId::Contrast},
    {KSPROPERTY_VIDEOPROCAMP_HUE, PictureControlId::Hue},
    {KSPROPERTY_VIDEOPROCAMP_SATURATION, PictureControlId::Saturation},
    {KSPROPERTY_VIDEOPROCAMP_SHARPNESS, PictureControlId::Sharpness},
};

const ProcAmpControl* FindProcAmpControl(ULONG id) {
  for (const ProcAmpControl& c : kProcAmpControls)
    if (c.PropertyId == id) return &c;
  return nullptr;
}

void GetProcAmp(PHW_STREAM_REQUEST_BLOCK srb) {
  if (!DataHolds<KSPROPERTY_VIDEOPROCAMP_S>(srb)) return;
  auto s = ReadData<KSPROPERTY_VIDEOPROCAMP_S>(srb);
  s.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  s.Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  const ProcAmpControl* c = FindProcAmpControl(PropertyOf(srb).Id);
  if (c != nullptr)
    s.Value = static_cast<LONG>(DeviceOf(srb)->*PictureControlOf(c->Control).Field);
  else
    srb->Status = STATUS_NOT_IMPLEMENTED;
  // An unknown id still gets the flags and the full answer size.
  WriteData(srb, s);
}

void SetProcAmp(PHW_STREAM_REQUEST_BLOCK srb) {
  const ProcAmpControl* c = FindProcAmpControl(PropertyOf(srb).Id);
  if (c == nullptr) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  if (!DataHolds<KSPROPERTY_VIDEOPROCAMP_S>(srb)) return;
  const auto s = ReadData<KSPROPERTY_VIDEOPROCAMP_S>(srb);
  srb->Status = SetPictureControl(DeviceOf(srb), c->Control, static_cast<ULONG>(s.Value));
}

// ---- video decoder ----------------------------------------------------------------------------

constexpr ULONG kDecoderCapabilities = KS_VIDEODECODER_FLAGS_CAN_DISABLE_OUTPUT |
                                       KS_VIDEODECODER_FLAGS_CAN_USE_VCR_LOCKING |
                                       KS_VIDEODECODER_FLAGS_CAN_INDICATE_LOCKED;
constexpr ULONG kDecoderSettlingTime = 30;
constexpr ULONG kDecoderHSyncPerVSync = 6;

void GetVideoDecoder(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  switch (PropertyOf(srb).Id) {
    case KSPROPERTY_VIDEODECODER_CAPS: {
      if (!DataHolds<KSPROPERTY_VIDEODECODER_CAPS_S>(srb)) return;
      auto s = ReadData<KSPROPERTY_VIDEODECODER_CAPS_S>(srb);
      s.StandardsSupported = SupportedVideoStandards;
      s.Capabilities = kDecoderCapabilities;
      s.SettlingTime = kDecoderSettlingTime;
      s.HSyncPerVSync = kDecoderHSyncPerVSync;
      WriteData(srb, s);
      return;
    }
    case KSPROPERTY_VIDEODECODER_STANDARD:
    case KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE: {
      if (!DataHolds<KSPROPERTY_VIDEODECODER_S>(srb)) return;
      auto s = ReadData<KSPROPERTY_VIDEODECODER_S>(srb);
      s.Value = PropertyOf(srb).Id == KSPROPERTY_VIDEODECODER_STANDARD ? device->VideoStandard : device->OutputEnable;
      WriteData(srb, s);
      return;
    }
    case KSPROPERTY_VIDEODECODER_STATUS: {
      if (!DataHolds<KSPROPERTY_VIDEODECODER_STATUS_S>(srb)) return;
      // A read that fails leaves the previous byte, which then answers.
      (void)ReadInputDecoderStatus(device);
      auto s = ReadData<KSPROPERTY_VIDEODECODER_STATUS_S>(srb);
      s.SignalLocked = (device->DecoderStatusByte & DecoderStatusLocked) != 0 ? 1 : 0;
      s.NumberOfLines = DecoderSignalLines(device->DecoderStatusByte);
      WriteData(srb, s);
      return;
    }
    default:
      srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

void SetVideoDecoder(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  const ULONG id = PropertyOf(srb).Id;
  if (id != KSPROPERTY_VIDEODECODER_STANDARD && id != KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  if (!DataHolds<KSPROPERTY_VIDEODECODER_S>(srb)) return;
  const ULONG value = ReadData<KSPROPERTY_VIDEODECODER_S>(srb).Value;
  // A standard must be one the capabilities publish: any other value (0, several bits, a bit
  // the box does not take) names no standard the chips, the intersection or the encoder's
  // microcode could follow, so it is refused and nothing changes.
  if (id == KSPROPERTY_VIDEODECODER_STANDARD && !IsSupportedVideoStandard(value)) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  if (id == KSPROPERTY_VIDEODECODER_STANDARD) {
    // The standard (and a resolution it repairs) is taken only once both chips have it; a
    // failure is the request's, and the old standard stays in the field and the key.
    const NTSTATUS status = SetVideoStandard(device, value);
    if (status != STATUS_SUCCESS) srb->Status = NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status;
  } else {
    // Taken only once the output encoder has it: a failed write is the request's, and the
    // field keeps the value the chip still shows.
    const NTSTATUS status = BlankVideoOutput(device, value == 0 ? TRUE : FALSE);
    if (status != STATUS_SUCCESS) {
      srb->Status = NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status;
      return;
    }
    device->OutputEnable = value;
  }
}

// ---- video compression ------------------------------------------------------------------------

// Quality runs 0..QualityScale linearly over MinBitRate..MaxBitRate; all arithmetic is
// unsigned and truncates.
constexpr ULONG kQualityScale = 10000;
constexpr LONG kCompressionCapabilities = KS_CompressCanQuality | KS_CompressCanCrunch;

// Bit/s per quality step. The bounds come from the capture-mode table, whose ranges are far
// wider than the scale; a step of 0 would only divide by zero, so it counts as 1.
ULONG QualityStep(const DeviceContext* device) {
  const ULONG step = (device->MaxBitRate - device->MinBitRate) / kQualityScale;
  return step != 0 ? step : 1;
}

void GetVideoCompression(PHW_STREAM_REQUEST_BLOCK srb) {
  const DeviceContext* device = DeviceOf(srb);
  const ULONG step = QualityStep(device);
  switch (PropertyOf(srb).Id) {
    case KSPROPERTY_VIDEOCOMPRESSION_GETINFO: {
      if (!DataHolds<KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S>(srb)) return;
      // Stream index and key and P frame rates are left as the caller sent them.
      auto s = ReadData<KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S>(srb);
      s.DefaultQuality = static_cast<LONG>((device->DefaultBitRate - device->MinBitRate) / step);
      s.NumberOfQualitySettings = static_cast<LONG>((device->MaxBitRate - device->MinBitRate) / BitRateStep);
      s.Capabilities = kCompressionCapabilities;
      WriteData(srb, s);
      return;
    }
    case KSPROPERTY_VIDEOCOMPRESSION_QUALITY: {
      if (!DataHolds<KSPROPERTY_VIDEOCOMPRESSION_S>(srb)) return;
      auto s = ReadData<KSPROPERTY_VIDEOCOMPRESSION_S>(srb);
      s.Value = static_cast<LONG>((device->BitRate - device->MinBitRate) / step);
      WriteData(srb, s);
      return;
    }
    default:
      srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

void SetVideoCompression(PHW_STREAM_REQUEST_BLOCK srb) {
  if (PropertyOf(srb).Id != KSPROPERTY_VIDEOCOMPRESSION_QUALITY) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  if (!DataHolds<KSPROPERTY_VIDEOCOMPRESSION_S>(srb)) return;
  DeviceContext* device = DeviceOf(srb);
  // Quality is a point on the scale 0..QualityScale: a value off it (a negative one included)
  // would store a bit rate outside the bounds, or one the sum wrapped round, that the quality
  // get then answers as some other point. It is refused and nothing changes. Only stored; the
  // box hears of it at the next start.
  const ULONG quality = static_cast<ULONG>(ReadData<KSPROPERTY_VIDEOCOMPRESSION_S>(srb).Value);
  if (quality > kQualityScale) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  // The scale follows the bounds of the last load, so its rate may be one the encoder rules
  // refuse for the current mode and peak (above the peak, or the MPEG-1 ceiling): refused too,
  // nothing stored. An accepted rate is persisted with the peak and the flag as they are, as
  // the load takes the three only together.
  srb->Status = SetEncoderSettings(device, device->MinBitRate + QualityStep(device) * quality,
                                   device->PeakBitRate, device->VariableBitRateSupport, device->CaptureMode);
}

// ---- crossbar ---------------------------------------------------------------------------------

bool CanRoute(ULONG output, ULONG input) {
  for (const CrossbarRoute& route : CrossbarRoutes)
    if (route.Output == output && route.Input == input) return true;
  return false;
}

// The answer starts as a copy of the caller's property, so its input fields come back as
// sent. A data buffer shorter than the item answers success with no data; a property shorter
// than the item would be read past its end and is refused.
template <typename T>
bool CrossbarAnswer(PHW_STREAM_REQUEST_BLOCK srb, T* answer) {
  const STREAM_PROPERTY_DESCRIPTOR& p = DescriptorOf(srb);
  if (p.PropertyOutputSize < sizeof(T) || p.PropertyInfo == nullptr) return false;
  if (!PropertyHolds<T>(srb)) return false;
  *answer = ReadProperty<T>(srb);
  return true;
}

void GetCrossbar(PHW_STREAM_REQUEST_BLOCK srb) {
  const DeviceContext* device = DeviceOf(srb);
  switch (PropertyOf(srb).Id) {
    case KSPROPERTY_CROSSBAR_CAPS: {
      KSPROPERTY_CROSSBAR_CAPS_S s;
      if (!CrossbarAnswer(srb, &s)) return;
      s.NumberOfInputs = CrossbarInputCount;
      s.NumberOfOutputs = CrossbarOutputCount;
      WriteData(srb, s);
      return;
    }
    case KSPROPERTY_CROSSBAR_PININFO: {
      KSPROPERTY_CROSSBAR_PININFO_S s;
      if (!CrossbarAnswer(srb, &s)) return;
      const bool input = s.Direction == KSPIN_DATAFLOW_IN;
      const ULONG count = input ? CrossbarInputCount : CrossbarOutputCount;
      if (s.Index >= count) {
        // No such pin: nothing to read from the pin table.
        srb->Status = STATUS_INVALID_PARAMETER;
        return;
      }
      const CrossbarPin& pin = input ? CrossbarPinTable.Inputs[s.Index] : CrossbarPinTable.Outputs[s.Index];
      s.PinType = pin.PinType;
      s.RelatedPinIndex = pin.RelatedPinIndex;
      s.Medium = *pin.Medium;
      s.Medium.Id = 0;
      WriteData(srb, s);
      return;
    }
    case KSPROPERTY_CROSSBAR_CAN_ROUTE: {
      KSPROPERTY_CROSSBAR_ROUTE_S s;
      if (!CrossbarAnswer(srb, &s)) return;
      s.CanRoute = CanRoute(s.IndexOutputPin, s.IndexInputPin) ? 1 : 0;
      WriteData(srb, s);
      return;
    }
    case KSPROPERTY_CROSSBAR_ROUTE: {
      KSPROPERTY_CROSSBAR_ROUTE_S s;
      if (!CrossbarAnswer(srb, &s)) return;
      s.CanRoute = 0;
      if (s.IndexOutputPin == CrossbarOutputVideoDecoder) {
        s.IndexInputPin = static_cast<ULONG>(device->VideoInputIndex);
        s.CanRoute = 1;
      } else if (s.IndexOutputPin == CrossbarOutputAudioDecoder) {
        s.IndexInputPin = static_cast<ULONG>(device->AudioInputIndex);
        s.CanRoute = 1;
      }
      WriteData(srb, s);
      return;
    }
    default:
      srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}

void SetCrossbar(PHW_STREAM_REQUEST_BLOCK srb) {
  if (PropertyOf(srb).Id != KSPROPERTY_CROSSBAR_ROUTE) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  if (!DataHolds<KSPROPERTY_CROSSBAR_ROUTE_S>(srb) || !PropertyHolds<KSPROPERTY_CROSSBAR_ROUTE_S>(srb)) return;
  DeviceContext* device = DeviceOf(srb);
  auto s = ReadProperty<KSPROPERTY_CROSSBAR_ROUTE_S>(srb);
  s.CanRoute = 0;
  if (CanRoute(s.IndexOutputPin, s.IndexInputPin)) {
    NTSTATUS status = STATUS_SUCCESS;
    if (s.IndexOutputPin == CrossbarOutputVideoDecoder) {
      // The index follows the input only once the decoder chip has switched to it; a failure
      // is the request's, and the old input stays.
      status = SetVideoInput(device, static_cast<LONG>(s.IndexInputPin));
    } else {
      // The audio path has no switch on the box: only the index changes.
      device->AudioInputIndex = static_cast<LONG>(s.IndexInputPin);
    }
    if (status == STATUS_SUCCESS)
      s.CanRoute = 1;
    else
      srb->Status = status;
  } else {
    srb->Status = STATUS_INVALID_PARAMETER;
  }
  std::memcpy(DescriptorOf(srb).PropertyInfo, &s, sizeof s);
}

// ---- dispatch ---------------------------------------------------------------------------------

constexpr SetHandler kGetHandlers[] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, GetProcAmp},
    {&PROPSETID_VIDCAP_VIDEODECODER, GetVideoDecoder},
    {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, GetVideoCompression},
    {&PROPSETID_VIDCAP_CROSSBAR, GetCrossbar},
    {&PROPSETID_DEVICE_PRIVATE, GetPrivateProperty},
};
constexpr SetHandler kSetHandlers[] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, SetProcAmp},
    {&PROPSETID_VIDCAP_VIDEODECODER, SetVideoDecoder},
    {&PROPSETID_VIDCAP_CROSSBAR, SetCrossbar},
    {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, SetVideoCompression},
    {&PROPSETID_DEVICE_PRIVATE, SetPrivateProperty},
};

template <ULONG N>
void Dispatch(PHW_STREAM_REQUEST_BLOCK srb, const SetHandler (&handlers)[N]) {
  const STREAM_PROPERTY_DESCRIPTOR* p = srb->CommandData.PropertyInfo;
  if (p == nullptr || p->Property == nullptr || p->PropertyInputSize < sizeof(KSPROPERTY)) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  for (const SetHandler& h : handlers) {
    if (p->Property->Set == *h.Set) {
      h.Handler(srb);
      return;
    }
  }
  srb->Status = STATUS_NOT_IMPLEMENTED;
}

// A refused property request is the application's to handle: a step in the log, not a warning.
void ReportRefusal(PHW_STREAM_REQUEST_BLOCK srb, const char* verb) {
  if (!NT_ERROR(srb->Status)) return;
  const STREAM_PROPERTY_DESCRIPTOR* p = srb->CommandData.PropertyInfo;
  const bool named = p != nullptr && p->Property != nullptr && p->PropertyInputSize >= sizeof(KSPROPERTY);
  VSK_TRACE("property %s: set %08X id %u refused %08X", verb, named ? p->Property->Set.Data1 : 0,
            named ? p->Property->Id : 0, srb->Status);
}

}  // namespace

void GetDevicePropertyRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  Dispatch(srb, kGetHandlers);
  ReportRefusal(srb, "get");
}

void SetDevicePropertyRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  Dispatch(srb, kSetHandlers);
  ReportRefusal(srb, "set");
}
