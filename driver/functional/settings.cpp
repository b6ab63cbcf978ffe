// The settings store over the device's driver registry key: the load at bring-up with its
// checks and derived fields, the setters of the settings without a chip behind them, and the
// values read on demand (microcode file names, multiplexer audio delays, the flush switch).
#include "functional/settings.h"

#include <cstring>

#include "functional/capturemodes.h"
#include "functional/controltables.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "platform/byteorder.h"
#include "platform/kernel.h"
#include "platform/registry.h"

namespace {

constexpr ULONG kDwordSize = sizeof(ULONG);
constexpr ULONG kWideCharSize = sizeof(WCHAR);

// ---- load checks -----------------------------------------------------------------------------

constexpr ULONG kCaptureModeByteMask = 0xFF;
constexpr ULONG kKnownStandardBits = 0x00007 | 0xFFFF0;

// A stored standard is one standard: exactly one of the known bits. A value with several (a
// damaged or hand-made file: 0xFFFFFFFF) names none and would reach the intersection, the
// encoder's microcode choice and the report as a standard that does not exist.
constexpr bool IsOneKnownStandard(ULONG value) {
  return (value & kKnownStandardBits) == value && value != 0 && (value & (value - 1)) == 0;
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

// Rates stored from a high-speed bus that this bus cannot carry: the run uses the bus's bound
// and the stored values stay as they are (a later high-speed run takes them again).
void BoundStoredEncoderSettings(DeviceContext* device, ULONG bitRate, ULONG peakBitRate,
                                ULONG variableBitRate) {
  const CaptureModeEntry* mode = FindCaptureMode(device->CaptureMode);
  if (mode == nullptr || (!mode->VariableBitRate && variableBitRate != 0)) return;
  const BitRateRange& widest = mode->HighSpeed;
  if (bitRate < widest.Min || bitRate > widest.Max) return;
  if (mode->VariableBitRate && (peakBitRate < bitRate || peakBitRate > widest.Max)) return;
  const BitRateRange& rates = BitRatesOf(*mode, device->HighSpeedBus != 0);
  device->BitRate = bitRate < rates.Max ? bitRate : rates.Max;
  device->PeakBitRate = mode->VariableBitRate && peakBitRate > rates.Max ? rates.Max : peakBitRate;
  device->VariableBitRateSupport = variableBitRate;
  device->StoredBitRate = bitRate > rates.Max ? bitRate : 0;
  device->StoredPeakBitRate = mode->VariableBitRate && peakBitRate > rates.Max ? peakBitRate : 0;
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
      IsOneKnownStandard(value))
    device->VideoStandard = value;

  ApplyCaptureModeDefaults(device);

  ULONG width = 0;
  ULONG height = 0;
  if (ReadDwordSetting(device, key, RegHorzResolution, &width) == STATUS_SUCCESS &&
      ReadDwordSetting(device, key, RegVertResolution, &height) == STATUS_SUCCESS)
    SetResolution(device, width, height);

  device->VideoInputIndex = 0;
  if (ReadDwordSetting(device, key, RegVideoInputConnected, &value) == STATUS_SUCCESS && value <= 1)
    device->VideoInputIndex = static_cast<LONG>(value);

  // The picture controls in table order.
  for (const PictureControlEntry& control : PictureControls)
    if (ReadDwordSetting(device, key, control.ValueName, &value) == STATUS_SUCCESS &&
        InPictureControlRange(control, value))
      device->*control.Field = value;

  if (ReadDwordSetting(device, key, RegAudioVolumeLevel, &value) == STATUS_SUCCESS) {
    const LONG level = static_cast<LONG>(value);
    if (level >= AudioVolumeMinimum && level <= AudioVolumeMaximum) device->AudioVolumeLevel = level;
  }
  if (ReadDwordSetting(device, key, RegAudioSamplingFrequency, &value) == STATUS_SUCCESS)
    for (ULONG frequency : AudioSamplingFrequencies)
      if (value == frequency) device->AudioSamplingFrequency = value;

  ULONG bitRate = 0;
  ULONG variableBitRate = 0;
  ULONG peakBitRate = 0;
  if (ReadDwordSetting(device, key, RegBitRate, &bitRate) == STATUS_SUCCESS &&
      ReadDwordSetting(device, key, RegVariableBitRateSupport, &variableBitRate) == STATUS_SUCCESS &&
      ReadDwordSetting(device, key, RegPeakBitRate, &peakBitRate) == STATUS_SUCCESS &&
      SetEncoderSettings(device, bitRate, peakBitRate, variableBitRate, device->CaptureMode) != STATUS_SUCCESS)
    BoundStoredEncoderSettings(device, bitRate, peakBitRate, variableBitRate);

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
  *value = ReadLe32(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS WriteDwordSetting(DeviceContext* device, const WCHAR* name, ULONG value) {
  HANDLE key = nullptr;
  NTSTATUS status = OpenDriverKey(device, KEY_WRITE, &key);
  if (status != STATUS_SUCCESS) return status;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  UCHAR data[kDwordSize] = {};
  PutLe32(data, value);
  status = ZwSetValueKey(key, &valueName, 0, REG_DWORD, data, kDwordSize);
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
  // MPEG-2 takes a peak rate up to the ceiling; MPEG-1 has a constant rate only.
  const CaptureModeEntry* mode = FindCaptureMode(captureMode);
  if (mode == nullptr || (!mode->VariableBitRate && variableBitRate != 0)) return STATUS_INVALID_PARAMETER;
  const BitRateRange& rates = BitRatesOf(*mode, device->HighSpeedBus != 0);
  if (bitRate < rates.Min || bitRate > rates.Max) return STATUS_INVALID_PARAMETER;
  if (mode->VariableBitRate && (peakBitRate < bitRate || peakBitRate > rates.Max))
    return STATUS_INVALID_PARAMETER;

  // A rate the run took at the bus's bound stays stored as the user gave it while a change of
  // the other fields leaves it as the run has it.
  const bool sameMode = captureMode == device->CaptureMode;
  const ULONG storedRate =
      sameMode && device->StoredBitRate != 0 && bitRate == device->BitRate ? device->StoredBitRate : bitRate;
  const ULONG storedPeak = sameMode && device->StoredPeakBitRate != 0 && peakBitRate == device->PeakBitRate
                               ? device->StoredPeakBitRate
                               : peakBitRate;
  device->StoredBitRate = storedRate != bitRate ? storedRate : 0;
  device->StoredPeakBitRate = storedPeak != peakBitRate ? storedPeak : 0;
  device->BitRate = bitRate;
  device->PeakBitRate = peakBitRate;
  device->VariableBitRateSupport = variableBitRate;
  device->CaptureMode = captureMode;
  WriteDwordSetting(device, RegBitRate, storedRate);
  WriteDwordSetting(device, RegPeakBitRate, storedPeak);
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

NTSTATUS StoreBitRate(DeviceContext* device, ULONG bitRate) {
  device->BitRate = bitRate;
  device->StoredBitRate = 0;
  return WriteDwordSetting(device, RegBitRate, bitRate);
}
