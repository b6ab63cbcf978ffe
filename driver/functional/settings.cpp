// The settings store over the device's driver registry key: the load at bring-up with its
// bounds and derived fields, the setters that check, program, store and persist, and the
// values read on demand (microcode file names, multiplexer audio delays, the flush switch).
#include "functional/settings.h"

#include <cstring>

#include "functional/formats.h"
#include "functional/video.h"
#include "functional/vorskacap.h"
#include "platform/kernel.h"
#include "platform/registry.h"

namespace {

constexpr ULONG kDwordSize = sizeof(ULONG);
constexpr ULONG kWideCharSize = sizeof(WCHAR);

// ---- derived fields by capture mode ------------------------------------------------------------

struct CaptureModeDefaults {
  ULONG CaptureMode;
  ULONG MinBitRate;
  ULONG MaxBitRate;           // full-speed bus
  ULONG MaxBitRateHighSpeed;
  ULONG DefaultBitRate;
  ULONG DefaultBitRateHighSpeed;
  bool StartPeakIsMax;        // start PeakBitRate = MaxBitRate, else 0
  ULONG StartVariableBitRate;
  ULONG StartWidth;
  ULONG StartHeight525;       // for a standard of the 525-line class
  ULONG StartHeightOther;     // for a standard of the 625-line class
};

// clang-format off
constexpr CaptureModeDefaults kCaptureModeDefaults[] = {
    {CaptureModeMpeg2, 1000000, 6000000, 8000000, 4200000, 7000000, true,  1, 720, 480, 576},
    {CaptureModeMpeg1, 1000000, 5000000, 5000000, 1150000, 1150000, false, 0, 320, 240, 288},
};
// clang-format on

const CaptureModeDefaults& DefaultsFor(ULONG captureMode) {
  for (const CaptureModeDefaults& entry : kCaptureModeDefaults)
    if (entry.CaptureMode == captureMode) return entry;
  return kCaptureModeDefaults[0];
}

// Bit-rate ceilings of SetEncoderSettings.
constexpr ULONG kMpeg2CeilingFullSpeed = 6000000;
constexpr ULONG kMpeg2CeilingHighSpeed = 8000000;
constexpr ULONG kMpeg1Ceiling = 5000000;
constexpr ULONG kBitRateFloor = 1000000;

// ---- load checks -----------------------------------------------------------------------------

constexpr ULONG kCaptureModeByteMask = 0xFF;
constexpr ULONG kKnownStandardBits = 0x00007 | 0xFFFF0;

// The unsigned picture settings, loaded in this order after the input.
struct RangedSetting {
  const WCHAR* Name;
  ULONG DeviceContext::*Field;
  ULONG Minimum;
  ULONG Maximum;
};

constexpr RangedSetting kPictureSettings[] = {
    {RegBrightness, &DeviceContext::Brightness, 0, 255},
    {RegContrast, &DeviceContext::Contrast, 0, 127},
    {RegSaturation, &DeviceContext::Saturation, 0, 127},
    {RegHue, &DeviceContext::Hue, 0, 127},
    {RegSharpness, &DeviceContext::Sharpness, 1, 15},
};

constexpr LONG kVolumeMinimum = -50;
constexpr LONG kVolumeMaximum = 0;
constexpr ULONG kSamplingFrequencies[] = {32000, 44100, 48000};

// ---- proc amp setters --------------------------------------------------------------------------

struct ProcAmpSetter {
  const WCHAR* Name;
  ULONG DeviceContext::*Field;
  ULONG Minimum;
  ULONG Maximum;
  NTSTATUS (*Write)(DeviceContext*, ULONG);
};

constexpr ProcAmpSetter kSetBrightness = {RegBrightness, &DeviceContext::Brightness, 0, 255, WriteBrightness};
constexpr ProcAmpSetter kSetContrast = {RegContrast, &DeviceContext::Contrast, 0, 127, WriteContrast};
constexpr ProcAmpSetter kSetSaturation = {RegSaturation, &DeviceContext::Saturation, 0, 127, WriteSaturation};
constexpr ProcAmpSetter kSetHue = {RegHue, &DeviceContext::Hue, 0, 127, WriteHue};
constexpr ProcAmpSetter kSetSharpness = {RegSharpness, &DeviceContext::Sharpness, 1, 15, WriteSharpness};

NTSTATUS SetProcAmp(DeviceContext* device, const ProcAmpSetter& setter, ULONG value) {
  if (value < setter.Minimum || value > setter.Maximum) return STATUS_INVALID_PARAMETER;
  if (setter.Write(device, value) != STATUS_SUCCESS) return STATUS_IO_DEVICE_ERROR;
  device->*setter.Field = value;
  WriteDwordSetting(device, setter.Name, value);
  return STATUS_SUCCESS;
}

// ---- registry access ---------------------------------------------------------------------------

ULONG WideLength(const WCHAR* text) {
  ULONG length = 0;
  while (text[length] != 0) ++length;
  return length;
}

NTSTATUS OpenDriverKey(DeviceContext* device, ACCESS_MASK access, HANDLE* key) {
  *key = nullptr;
  return IoOpenDeviceRegistryKey(device->LowerDevice, PLUGPLAY_REGKEY_DRIVER, access, key);
}

// A value's name as a counted string in its own paged buffer.
struct ValueName {
  UNICODE_STRING String;
  WCHAR* Buffer;
};

NTSTATUS MakeValueName(const WCHAR* name, ValueName* out) {
  const ULONG length = WideLength(name);
  const ULONG bytes = 2 * length + 4;
  out->Buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, VorskaPoolTag));
  if (out->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(out->Buffer, name, 2 * length);
  out->Buffer[length] = 0;
  out->String.Length = static_cast<USHORT>(2 * length);
  out->String.MaximumLength = static_cast<USHORT>(bytes);
  out->String.Buffer = out->Buffer;
  return STATUS_SUCCESS;
}

// Queries a value's partial information into a new paged buffer, which the caller frees.
NTSTATUS QueryValue(HANDLE key, const WCHAR* name, KEY_VALUE_PARTIAL_INFORMATION** info) {
  *info = nullptr;
  ValueName valueName{};
  NTSTATUS status = MakeValueName(name, &valueName);
  if (status != STATUS_SUCCESS) return status;

  ULONG size = 0;
  status = ZwQueryValueKey(key, &valueName.String, KeyValuePartialInformation, nullptr, 0, &size);
  // Only an answer that asks for a buffer leads on; a missing value, a failed query or a
  // size of 0 ends here with the query's status.
  if (size == 0 || (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)) {
    ExFreePoolWithTag(valueName.Buffer, VorskaPoolTag);
    return NT_SUCCESS(status) ? STATUS_OBJECT_NAME_NOT_FOUND : status;
  }
  auto* buffer = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, size, VorskaPoolTag));
  if (buffer == nullptr) {
    ExFreePoolWithTag(valueName.Buffer, VorskaPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ULONG resultLength = 0;
  status = ZwQueryValueKey(key, &valueName.String, KeyValuePartialInformation, buffer, size, &resultLength);
  ExFreePoolWithTag(valueName.Buffer, VorskaPoolTag);
  // A value that grew between the two queries would not fit; it is read as failed.
  if (status == STATUS_SUCCESS && buffer->DataLength > size - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data))
    status = STATUS_BUFFER_OVERFLOW;
  if (status != STATUS_SUCCESS) {
    ExFreePoolWithTag(buffer, VorskaPoolTag);
    return status;
  }
  *info = buffer;
  return STATUS_SUCCESS;
}

// Reads a number from a key the caller opens around it.
template <typename T>
NTSTATUS ReadNumber(DeviceContext* device, const WCHAR* name, T* out, T fallback) {
  HANDLE key = nullptr;
  NTSTATUS status = OpenDriverKey(device, KEY_READ, &key);
  ULONG value = 0;
  if (status == STATUS_SUCCESS) {
    status = ReadDwordSetting(device, key, name, &value);
    ZwClose(key);
  }
  *out = status == STATUS_SUCCESS ? static_cast<T>(value) : fallback;
  return status;
}

// ---- microcode names ---------------------------------------------------------------------------

constexpr WCHAR kPathSeparator = u'\\';

// A stored microcode name must name a file in the drivers directory itself: no separator of
// either kind, no parent reference, no drive, device or stream colon, no control character.
bool IsPlainFileName(const WCHAR* name, ULONG length) {
  if (length == 0) return false;
  for (ULONG i = 0; i < length; ++i) {
    const WCHAR c = name[i];
    if (c < u' ' || c == u'\\' || c == u'/' || c == u':') return false;
    if (c == u'.' && i + 1 < length && name[i + 1] == u'.') return false;
  }
  return true;
}

}  // namespace

// ---- load ------------------------------------------------------------------------------------------

void LoadSettings(DeviceContext* device) {
  HANDLE key = nullptr;
  if (OpenDriverKey(device, KEY_READ, &key) != STATUS_SUCCESS) return;
  ULONG value = 0;

  device->CaptureMode = CaptureModeMpeg2;
  if (ReadDwordSetting(device, key, RegCaptureMode, &value) == STATUS_SUCCESS) {
    const ULONG mode = value & kCaptureModeByteMask;
    if (mode == CaptureModeMpeg2 || mode == CaptureModeMpeg1) device->CaptureMode = mode;
  }
  device->VideoStandard = KS_AnalogVideo_NTSC_M;
  if (ReadDwordSetting(device, key, RegVideoCaptureStandard, &value) == STATUS_SUCCESS &&
      (value & kKnownStandardBits) != 0)
    device->VideoStandard = value;

  const CaptureModeDefaults& defaults = DefaultsFor(device->CaptureMode);
  const bool highSpeed = device->HighSpeedBus != 0;
  device->MinBitRate = defaults.MinBitRate;
  device->MaxBitRate = highSpeed ? defaults.MaxBitRateHighSpeed : defaults.MaxBitRate;
  device->DefaultBitRate = highSpeed ? defaults.DefaultBitRateHighSpeed : defaults.DefaultBitRate;
  device->BitRate = device->DefaultBitRate;
  device->PeakBitRate = defaults.StartPeakIsMax ? device->MaxBitRate : 0;
  device->VariableBitRateSupport = defaults.StartVariableBitRate;
  device->HorzResolution = defaults.StartWidth;
  // The height of the standard's own line class, so that every start pair is one SetResolution
  // accepts (NTSC-M-J and PAL-M have 480 lines as NTSC-M has).
  device->VertResolution = VideoStandardClass(device->VideoStandard) == VideoStandardClass525
                               ? defaults.StartHeight525
                               : defaults.StartHeightOther;

  ULONG width = 0;
  ULONG height = 0;
  if (ReadDwordSetting(device, key, RegHorzResolution, &width) == STATUS_SUCCESS &&
      ReadDwordSetting(device, key, RegVertResolution, &height) == STATUS_SUCCESS)
    SetResolution(device, width, height);

  device->VideoInputIndex = 0;
  if (ReadDwordSetting(device, key, RegVideoInputConnected, &value) == STATUS_SUCCESS && value <= 1)
    device->VideoInputIndex = static_cast<LONG>(value);

  for (const RangedSetting& setting : kPictureSettings)
    if (ReadDwordSetting(device, key, setting.Name, &value) == STATUS_SUCCESS && value >= setting.Minimum &&
        value <= setting.Maximum)
      device->*setting.Field = value;

  if (ReadDwordSetting(device, key, RegAudioVolumeLevel, &value) == STATUS_SUCCESS) {
    const LONG level = static_cast<LONG>(value);
    if (level >= kVolumeMinimum && level <= kVolumeMaximum) device->AudioVolumeLevel = level;
  }
  if (ReadDwordSetting(device, key, RegAudioSamplingFrequency, &value) == STATUS_SUCCESS)
    for (ULONG frequency : kSamplingFrequencies)
      if (value == frequency) device->AudioSamplingFrequency = value;

  ULONG bitRate = 0;
  ULONG variableBitRate = 0;
  ULONG peakBitRate = 0;
  if (ReadDwordSetting(device, key, RegBitRate, &bitRate) == STATUS_SUCCESS &&
      ReadDwordSetting(device, key, RegVariableBitRateSupport, &variableBitRate) == STATUS_SUCCESS &&
      ReadDwordSetting(device, key, RegPeakBitRate, &peakBitRate) == STATUS_SUCCESS)
    SetEncoderSettings(device, bitRate, peakBitRate, variableBitRate, device->CaptureMode);

  ZwClose(key);
}

// ---- registry primitives ---------------------------------------------------------------------------

NTSTATUS ReadDwordSetting(DeviceContext* /*device*/, HANDLE key, const WCHAR* name, ULONG* value) {
  KEY_VALUE_PARTIAL_INFORMATION* info = nullptr;
  const NTSTATUS status = QueryValue(key, name, &info);
  if (status != STATUS_SUCCESS) return status;
  // A value shorter than a number gives what it holds, zero-extended; an empty one is no number.
  const ULONG length = info->DataLength < kDwordSize ? info->DataLength : kDwordSize;
  UCHAR bytes[kDwordSize] = {};
  std::memcpy(bytes, info->Data, length);
  ExFreePoolWithTag(info, VorskaPoolTag);
  if (length == 0) return STATUS_DATA_ERROR;
  *value = static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 | static_cast<ULONG>(bytes[2]) << 16 |
           static_cast<ULONG>(bytes[3]) << 24;
  return STATUS_SUCCESS;
}

NTSTATUS WriteDwordSetting(DeviceContext* device, const WCHAR* name, ULONG value) {
  HANDLE key = nullptr;
  NTSTATUS status = OpenDriverKey(device, KEY_WRITE, &key);
  if (status != STATUS_SUCCESS) return status;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  const UCHAR data[kDwordSize] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8),
                                  static_cast<UCHAR>(value >> 16), static_cast<UCHAR>(value >> 24)};
  status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, const_cast<UCHAR*>(data), kDwordSize);
  ZwClose(key);
  return status;
}

NTSTATUS ComposeMicrocodePath(DeviceContext* device, const WCHAR* name, ULONG destinationSize,
                              WCHAR* destination) {
  HANDLE key = nullptr;
  NTSTATUS status = OpenDriverKey(device, KEY_READ, &key);
  if (status != STATUS_SUCCESS) return status;
  KEY_VALUE_PARTIAL_INFORMATION* info = nullptr;
  status = QueryValue(key, name, &info);
  ZwClose(key);
  if (status != STATUS_SUCCESS) return status;
  if (info->DataLength == 0) {
    ExFreePoolWithTag(info, VorskaPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // The data is a wide-character file name; it ends at its first zero character or its end
  // (an odd trailing byte is no character).
  const ULONG dataChars = info->DataLength / kWideCharSize;
  const ULONG prefixChars = WideLength(DriversDirectoryPath);
  const ULONG composedBytes = info->DataLength + 2 * (prefixChars + 1) + 6;
  auto* composed = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, composedBytes, VorskaPoolTag));
  if (composed == nullptr) {
    ExFreePoolWithTag(info, VorskaPoolTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(composed, 0, composedBytes);
  std::memcpy(composed, DriversDirectoryPath, prefixChars * kWideCharSize);
  composed[prefixChars] = kPathSeparator;
  WCHAR* fileName = composed + prefixChars + 1;
  std::memcpy(fileName, info->Data, dataChars * kWideCharSize);
  ExFreePoolWithTag(info, VorskaPoolTag);

  const ULONG nameChars = WideLength(fileName);
  const ULONG totalChars = prefixChars + 1 + nameChars + 1;  // with the terminator
  if (!IsPlainFileName(fileName, nameChars))
    status = STATUS_OBJECT_NAME_INVALID;
  else if (totalChars > destinationSize / kWideCharSize)
    status = STATUS_BUFFER_TOO_SMALL;
  else
    std::memcpy(destination, composed, totalChars * kWideCharSize);
  ExFreePoolWithTag(composed, VorskaPoolTag);
  return status;
}

NTSTATUS ReadMuxAudioDelay(DeviceContext* device, const WCHAR* name, ULONG* delay) {
  return ReadNumber<ULONG>(device, name, delay, 0);
}

NTSTATUS ReadFlushEncoder(DeviceContext* device, const WCHAR* name, BOOLEAN* flush) {
  ULONG value = 0;
  const NTSTATUS status = ReadNumber<ULONG>(device, name, &value, 0);
  *flush = value != 0 ? TRUE : FALSE;
  return status;
}

// ---- setters -------------------------------------------------------------------------------------------

NTSTATUS SetEncoderSettings(DeviceContext* device, ULONG bitRate, ULONG peakBitRate, ULONG variableBitRate,
                            ULONG captureMode) {
  ULONG ceiling = 0;
  if (captureMode == CaptureModeMpeg2)
    ceiling = device->HighSpeedBus ? kMpeg2CeilingHighSpeed : kMpeg2CeilingFullSpeed;
  else if (captureMode == CaptureModeMpeg1 && variableBitRate == 0)
    ceiling = kMpeg1Ceiling;
  else
    return STATUS_INVALID_PARAMETER;
  if (bitRate < kBitRateFloor || bitRate > ceiling) return STATUS_INVALID_PARAMETER;
  if (captureMode == CaptureModeMpeg2 && (peakBitRate < bitRate || peakBitRate > ceiling))
    return STATUS_INVALID_PARAMETER;

  device->BitRate = bitRate;
  device->PeakBitRate = peakBitRate;
  device->VariableBitRateSupport = variableBitRate;
  device->CaptureMode = captureMode;
  WriteDwordSetting(device, RegBitRate, bitRate);
  WriteDwordSetting(device, RegPeakBitRate, peakBitRate);
  WriteDwordSetting(device, RegVariableBitRateSupport, variableBitRate);
  WriteDwordSetting(device, RegCaptureMode, captureMode);
  return STATUS_SUCCESS;
}

NTSTATUS SetResolution(DeviceContext* device, ULONG width, ULONG height) {
  if (!IsValidResolution(device->VideoStandard, device->CaptureMode, width, height)) return STATUS_NOT_SUPPORTED;
  device->HorzResolution = width;
  device->VertResolution = height;
  WriteDwordSetting(device, RegHorzResolution, width);
  WriteDwordSetting(device, RegVertResolution, height);
  return STATUS_SUCCESS;
}

NTSTATUS SetVideoInput(DeviceContext* device, LONG index) {
  // Only the crossbar's own video inputs can be routed; anything else, an index outside the
  // table included, is not a video connector.
  ULONG mode = 0;
  if (index >= 0 && static_cast<ULONG>(index) < CrossbarInputCount) {
    const ULONG pinType = CrossbarPinTable.Inputs[index].PinType;
    if (pinType == KS_PhysConn_Video_Composite) mode = VideoInputModeComposite;
    if (pinType == KS_PhysConn_Video_SVideo) mode = VideoInputModeSVideo;
  }
  if (mode == 0) return STATUS_NOT_IMPLEMENTED;
  const NTSTATUS status = SelectInputMode(device, mode);
  if (status == STATUS_SUCCESS) {
    device->VideoInputIndex = index;
    WriteDwordSetting(device, RegVideoInputConnected, static_cast<ULONG>(index));
  }
  return status;
}

NTSTATUS StoreBitRate(DeviceContext* device, ULONG bitRate) {
  device->BitRate = bitRate;
  return WriteDwordSetting(device, RegBitRate, bitRate);
}

NTSTATUS SetBrightness(DeviceContext* device, ULONG value) { return SetProcAmp(device, kSetBrightness, value); }
NTSTATUS SetContrast(DeviceContext* device, ULONG value) { return SetProcAmp(device, kSetContrast, value); }
NTSTATUS SetSaturation(DeviceContext* device, ULONG value) { return SetProcAmp(device, kSetSaturation, value); }
NTSTATUS SetHue(DeviceContext* device, ULONG value) { return SetProcAmp(device, kSetHue, value); }
NTSTATUS SetSharpness(DeviceContext* device, ULONG value) { return SetProcAmp(device, kSetSharpness, value); }

ULONG GetBrightness(const DeviceContext* device) { return device->Brightness; }
ULONG GetContrast(const DeviceContext* device) { return device->Contrast; }
ULONG GetSaturation(const DeviceContext* device) { return device->Saturation; }
ULONG GetHue(const DeviceContext* device) { return device->Hue; }
ULONG GetSharpness(const DeviceContext* device) { return device->Sharpness; }
