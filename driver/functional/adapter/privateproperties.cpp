// The device-specific property set: the encoder settings as one record, the capabilities that
// depend on the capture mode and the bus, audio volume, format and mute, the box's
// configuration memory, raw register access on the serial bus, and two steps of the playback
// set-up. Every field is read and written at its byte offset, little-endian.
#include <cstring>

#include "functional/adapter/controls.h"
#include "functional/adapter/dispatch.h"
#include "functional/adapter/properties.h"
#include "functional/adapter/propertytables.h"
#include "functional/adapter/streamstate.h"
#include "functional/capturemodes.h"
#include "functional/chips/audiocodec.h"
#include "functional/controltables.h"
#include "functional/devicecontext.h"
#include "functional/formats.h"
#include "functional/settings.h"
#include "functional/transport/serialbus.h"
#include "functional/transport/vendorcmd.h"
#include "platform/byteorder.h"

namespace {

namespace pp = private_property;

// A handler gets the data buffer, at least the item's size long. A get returns the bytes it
// answers through *bytes; the status becomes the request's.
using PrivateHandler = NTSTATUS (*)(DeviceContext* device, UCHAR* data, ULONG* bytes);

void PutSigned(UCHAR* p, LONG value) { PutLe32(p, static_cast<ULONG>(value)); }
LONG ReadSigned(const UCHAR* p) { return static_cast<LONG>(ReadLe32(p)); }
UCHAR LowByte(const UCHAR* slot) { return slot[0]; }

// ---- gets -------------------------------------------------------------------------------------

NTSTATUS GetEncoderSettings(DeviceContext* device, UCHAR* data, ULONG* bytes) {
  PutLe32(data + pp::EncoderAverageBitRate, device->BitRate);
  PutLe32(data + pp::EncoderPeakBitRate, device->PeakBitRate);
  PutLe32(data + pp::EncoderVariableBitRate, device->VariableBitRateSupport);
  PutLe32(data + pp::EncoderHorzResolution, device->HorzResolution);
  PutLe32(data + pp::EncoderVertResolution, device->VertResolution);
  PutLe32(data + pp::EncoderCaptureMode, device->CaptureMode);
  *bytes = pp::EncoderSettingsSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetAudioVolume(DeviceContext* device, UCHAR* data, ULONG* bytes) {
  PutSigned(data + pp::AudioVolumeLevel, device->AudioVolumeLevel);
  *bytes = pp::AudioVolumeSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetAudioFormat(DeviceContext* device, UCHAR* data, ULONG* bytes) {
  PutLe32(data + pp::AudioFormatFrequency, device->AudioSamplingFrequency);
  data[pp::AudioFormatFlagA] = device->AudioFlagA;
  data[pp::AudioFormatFlagB] = device->AudioFlagB;
  *bytes = pp::AudioFormatSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetCompressionCaps(DeviceContext* device, UCHAR* data, ULONG* bytes) {
  const CaptureModeEntry* mode = FindCaptureMode(device->CaptureMode);
  if (mode == nullptr) return STATUS_SUCCESS;  // no capabilities to tell: no data
  const BitRateRange& rates = BitRatesOf(*mode, device->HighSpeedBus != FALSE);
  const CaptureResolutionList resolutions = CaptureResolutions(device->VideoStandard, device->CaptureMode);
  static_assert(pp::CapsResolutions + 5 * pp::CapsResolutionBytes <= pp::CompressionCapsSize);
  PutLe32(data + pp::CapsMinBitRate, rates.Min);
  PutLe32(data + pp::CapsMaxBitRate, rates.Max);
  PutLe32(data + pp::CapsVariableBitRate, mode->VariableBitRate ? device->VariableBitRateSupport : 0);
  PutLe32(data + pp::CapsDefaultBitRate, rates.Default);
  PutLe32(data + pp::CapsBitRateStep, BitRateStep);
  PutLe32(data + pp::CapsResolutionCount, resolutions.Count);
  for (ULONG i = 0; i < resolutions.Count; ++i) {
    UCHAR* entry = data + pp::CapsResolutions + i * pp::CapsResolutionBytes;
    if (entry + pp::CapsResolutionBytes > data + pp::CompressionCapsSize) break;
    PutLe32(entry, resolutions.Entries[i].Width);
    PutLe32(entry + sizeof(ULONG), resolutions.Entries[i].Height);
  }
  *bytes = pp::CompressionCapsSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetAudioCaps(DeviceContext*, UCHAR* data, ULONG* bytes) {
  constexpr ULONG count = sizeof(AudioSamplingFrequencies) / sizeof(AudioSamplingFrequencies[0]);
  static_assert(pp::AudioCapsFrequencies + count * sizeof(ULONG) == pp::AudioCapsMinVolume);
  PutLe32(data + pp::AudioCapsDefaultFrequency, AudioSamplingFrequencyStart);
  PutLe32(data + pp::AudioCapsFrequencyCount, count);
  // Highest first.
  for (ULONG i = 0; i < count; ++i)
    PutLe32(data + pp::AudioCapsFrequencies + i * sizeof(ULONG), AudioSamplingFrequencies[count - 1 - i]);
  PutSigned(data + pp::AudioCapsMinVolume, AudioVolumeMinimum);
  PutSigned(data + pp::AudioCapsMaxVolume, AudioVolumeMaximum);
  PutSigned(data + pp::AudioCapsDefaultVolume, AudioVolumeStart);
  PutLe32(data + pp::AudioCapsVolumeStep, AudioVolumeStep);
  *bytes = pp::AudioCapsSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetConfigMemory(DeviceContext* device, UCHAR* data, ULONG* bytes) {
  // The first read that fails ends it; what was read before is not reported.
  for (ULONG address = 0; address < pp::ConfigMemoryByteCount; ++address) {
    const NTSTATUS status =
        ReadConfigByte(device, static_cast<USHORT>(address), data + pp::ConfigMemoryBytes + address);
    if (status != STATUS_SUCCESS) return status;
  }
  *bytes = pp::ConfigMemorySize;
  return STATUS_SUCCESS;
}

NTSTATUS GetAudioMuteProperty(DeviceContext* device, UCHAR* data, ULONG* bytes) {
  PutLe32(data + pp::AudioMute, GetAudioMute(device));
  *bytes = pp::AudioMuteSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetRegisterRead(DeviceContext* device, UCHAR* data, ULONG* bytes) {
  PutLe32(data + pp::RegisterValue, device->RegisterReadValue);
  *bytes = pp::RegisterAccessSize;
  return STATUS_SUCCESS;
}

NTSTATUS GetBusSpeed(DeviceContext* device, UCHAR* data, ULONG* bytes) {
  PutLe32(data + pp::BusSpeed, device->HighSpeedBus != FALSE ? pp::BusSpeedHigh : pp::BusSpeedFull);
  *bytes = pp::BusSpeedSize;
  return STATUS_SUCCESS;
}

// ---- sets -------------------------------------------------------------------------------------

NTSTATUS SetEncoderSettingsProperty(DeviceContext* device, UCHAR* data, ULONG*) {
  // The rates and the mode are stored first; a resolution the new mode does not take is then
  // refused on its own, and the rates stay.
  const NTSTATUS status =
      SetEncoderSettings(device, ReadLe32(data + pp::EncoderAverageBitRate), ReadLe32(data + pp::EncoderPeakBitRate),
                         ReadLe32(data + pp::EncoderVariableBitRate), ReadLe32(data + pp::EncoderCaptureMode));
  if (status != STATUS_SUCCESS) return status;
  return SetResolution(device, ReadLe32(data + pp::EncoderHorzResolution), ReadLe32(data + pp::EncoderVertResolution));
}

NTSTATUS SetAudioVolumeProperty(DeviceContext* device, UCHAR* data, ULONG*) {
  // The whole 32-bit level counts here (the codec's setter looks at its low byte only).
  const LONG level = ReadSigned(data + pp::AudioVolumeLevel);
  if (level < AudioVolumeMinimum || level > AudioVolumeMaximum) return STATUS_INVALID_PARAMETER;
  return SetAudioVolume(device, level);
}

NTSTATUS SetAudioFormatProperty(DeviceContext* device, UCHAR* data, ULONG*) {
  return SetAudioFormat(device, ReadLe32(data + pp::AudioFormatFrequency), data[pp::AudioFormatFlagA],
                        data[pp::AudioFormatFlagB]);
}

NTSTATUS SetConfigMemory(DeviceContext* device, UCHAR* data, ULONG*) {
  return WriteConfigByte(device, ReadLe16(data + pp::ConfigMemoryAddress), data[pp::ConfigMemoryValue]);
}

NTSTATUS SetAudioMuteProperty(DeviceContext* device, UCHAR* data, ULONG*) {
  return SetAudioMute(device, data[pp::AudioMute]);
}

NTSTATUS SetCaptureRestore(DeviceContext* device, UCHAR*, ULONG*) {
  // Back from playback set-up to capture; each step runs whatever the one before answered.
  (void)SendChipCommand(device, ChipCmdReset);
  SetPlaybackRouting(device, FALSE);
  (void)SendControlCommand(device, ControlCmdCaptureRouting);
  return STATUS_SUCCESS;
}

NTSTATUS SetRegisterWrite(DeviceContext* device, UCHAR* data, ULONG*) {
  return WriteBusRegister(device, LowByte(data + pp::RegisterDevice), LowByte(data + pp::RegisterIndex),
                          LowByte(data + pp::RegisterValue));
}

NTSTATUS SetRegisterRead(DeviceContext* device, UCHAR* data, ULONG*) {
  // The byte read lands in the low byte of the value slot; the other three keep what the
  // caller sent, and the whole slot is what the next get returns.
  const NTSTATUS status = ReadBusRegister(device, LowByte(data + pp::RegisterDevice),
                                          LowByte(data + pp::RegisterIndex), data + pp::RegisterValue);
  if (!NT_ERROR(status)) device->RegisterReadValue = ReadLe32(data + pp::RegisterValue);
  return status;
}

NTSTATUS SetDecoderPreload(DeviceContext* device, UCHAR* data, ULONG*) {
  if (ReadLe32(data + pp::DecoderPreloadEnable) == 0) {
    device->DecoderPrimed = 0;
    return STATUS_SUCCESS;
  }
  // The chip holds one microcode: a running encoder or decoder is not replaced.
  if (device->CodecMode == CodecModeRunning) return STATUS_UNSUCCESSFUL;
  // Nor is the microcode loaded while a running stream keeps the worker's bulk transfers
  // going: the download would share their bulk objects. (Serialized with the state changes
  // by the control lock.)
  for (StreamContext* stream : {device->OpenStream[StreamNumberCapture], device->OpenStream[StreamNumberPlayback]})
    if (stream != nullptr && ReadStreamState(stream) == KSSTATE_RUN) return STATUS_INVALID_DEVICE_STATE;
  // The playback stream's own preparation; its pause then finds the decoder primed.
  const NTSTATUS status = PreparePlayback(device);
  if (NT_ERROR(status)) device->DecoderPrimed = 0;
  return status;
}

// ---- the item table ---------------------------------------------------------------------------

struct PrivateItem {
  ULONG Id;
  NTSTATUS ShortBuffer;  // the answer to a data buffer shorter than the item
  PrivateHandler Get;    // nullptr: STATUS_NOT_IMPLEMENTED
  PrivateHandler Set;
};

// clang-format off
constexpr PrivateItem kItems[] = {
    {KSPROPERTY_PRIVATE_ENCODER_SETTINGS, STATUS_SUCCESS,         GetEncoderSettings,   SetEncoderSettingsProperty},
    {KSPROPERTY_PRIVATE_AUDIO_VOLUME,     STATUS_SUCCESS,         GetAudioVolume,       SetAudioVolumeProperty},
    {KSPROPERTY_PRIVATE_AUDIO_FORMAT,     STATUS_SUCCESS,         GetAudioFormat,       SetAudioFormatProperty},
    {KSPROPERTY_PRIVATE_COMPRESSION_CAPS, STATUS_SUCCESS,         GetCompressionCaps,   nullptr},
    {KSPROPERTY_PRIVATE_AUDIO_CAPS,       STATUS_SUCCESS,         GetAudioCaps,         nullptr},
    {KSPROPERTY_PRIVATE_CONFIG_MEMORY,    STATUS_SUCCESS,         GetConfigMemory,      SetConfigMemory},
    {KSPROPERTY_PRIVATE_AUDIO_MUTE,       STATUS_SUCCESS,         GetAudioMuteProperty, SetAudioMuteProperty},
    {KSPROPERTY_PRIVATE_CAPTURE_RESTORE,  STATUS_SUCCESS,         nullptr,              SetCaptureRestore},
    {KSPROPERTY_PRIVATE_REGISTER_WRITE,   STATUS_BUFFER_OVERFLOW, nullptr,              SetRegisterWrite},
    {KSPROPERTY_PRIVATE_REGISTER_READ,    STATUS_BUFFER_OVERFLOW, GetRegisterRead,      SetRegisterRead},
    {KSPROPERTY_PRIVATE_DECODER_PRELOAD,  STATUS_BUFFER_OVERFLOW, nullptr,              SetDecoderPreload},
    {KSPROPERTY_PRIVATE_BUS_SPEED,        STATUS_BUFFER_OVERFLOW, GetBusSpeed,          nullptr},
};
// clang-format on

void RunPrivate(PHW_STREAM_REQUEST_BLOCK srb, bool get) {
  const STREAM_PROPERTY_DESCRIPTOR& p = *srb->CommandData.PropertyInfo;
  const ULONG id = p.Property->Id;
  const PrivateItem* item = nullptr;
  for (const PrivateItem& i : kItems)
    if (i.Id == id) item = &i;
  const PrivateHandler handler = item == nullptr ? nullptr : get ? item->Get : item->Set;
  if (handler == nullptr) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  // The size is the published item's: the layouts above stay inside it.
  const ULONG size = DevicePropertySize(PROPSETID_DEVICE_PRIVATE, id);
  if (p.PropertyOutputSize < size || (size > 0 && p.PropertyInfo == nullptr)) {
    srb->Status = item->ShortBuffer;
    return;
  }
  ULONG bytes = 0;
  srb->Status = handler(DeviceOf(srb), static_cast<UCHAR*>(p.PropertyInfo), &bytes);
  if (get) srb->ActualBytesTransferred = NT_SUCCESS(srb->Status) ? bytes : 0;
}

}  // namespace

void GetPrivateProperty(PHW_STREAM_REQUEST_BLOCK srb) { RunPrivate(srb, true); }

void SetPrivateProperty(PHW_STREAM_REQUEST_BLOCK srb) { RunPrivate(srb, false); }
