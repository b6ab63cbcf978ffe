// The box's audio path: start-up, volume and mute of the UDA1345 audio codec through the
// firmware's L3 commands, and the audio master clock of the video input decoder.
#include "functional/uda1345.h"

#include "functional/formats.h"
#include "functional/settings.h"
#include "functional/uda1345_regs.h"
#include "functional/vendorcmd.h"
#include "functional/videodecoder_regs.h"
#include "functional/vorskacap.h"

namespace {

// The start-up sequence as one table: an address phase, a data byte of a register group, or
// the separator between two data bytes of one data transfer.
enum class L3Step : UCHAR { Address, Data, Separator };

struct AudioCodecStartupStep {
  L3Step Step;
  ULONG Argument;  // address mode, or register group
  UCHAR Value;     // data byte value
};

constexpr AudioCodecStartupStep kAudioCodecStartup[] = {
    {L3Step::Address, AudioAddressModeStatus, 0},
    {L3Step::Data, AudioCodecGroupStatus, AudioCodecStatusStartup},
    {L3Step::Address, AudioAddressModeData, 0},
    {L3Step::Data, AudioCodecGroupVolume, AudioCodecVolumeStartup},
    {L3Step::Separator, 0, 0},
    {L3Step::Data, AudioCodecGroupMute, AudioCodecUnmuted},
    {L3Step::Separator, 0, 0},
    {L3Step::Data, AudioCodecGroupPower, AudioCodecPowerStartup},
};

// The start-up counts a status as failed only at error severity (both top bits set).
constexpr ULONG kErrorSeverityMask = 0xC0000000u;
bool IsErrorSeverity(NTSTATUS status) {
  return (static_cast<ULONG>(status) & kErrorSeverityMask) == kErrorSeverityMask;
}

NTSTATUS RunStartupStep(DeviceContext* device, const AudioCodecStartupStep& step) {
  switch (step.Step) {
    case L3Step::Address: return AudioCodecAddress(device, step.Argument);
    case L3Step::Data: return AudioCodecData(device, step.Argument, step.Value);
    case L3Step::Separator: return AudioCodecSeparator(device);
  }
  return STATUS_INVALID_PARAMETER;
}

constexpr UCHAR Byte(ULONG value, unsigned index) { return static_cast<UCHAR>(value >> (8 * index)); }

}  // namespace

void InitializeAudioCodec(DeviceContext* device) {
  for (const AudioCodecStartupStep& step : kAudioCodecStartup)
    if (IsErrorSeverity(RunStartupStep(device, step))) return;
}

NTSTATUS SetAudioVolume(DeviceContext* device, LONG level) {
  const LONG decibels = static_cast<signed char>(static_cast<UCHAR>(level));
  if (decibels < AudioVolumeMinimum || decibels > AudioVolumeMaximum) return STATUS_INVALID_PARAMETER;

  NTSTATUS status = AudioCodecAddress(device, AudioAddressModeData);
  if (status < 0) return status;
  // The codec attenuates in 1 dB steps from its 0 value; -1 dB and 0 dB share that value.
  const UCHAR volume = decibels == 0 ? UCHAR{0} : static_cast<UCHAR>(-decibels - 1);
  status = AudioCodecData(device, AudioCodecGroupVolume, volume);
  if (NT_SUCCESS(status)) {
    device->AudioVolumeLevel = decibels;
    WriteDwordSetting(device, RegAudioVolumeLevel, static_cast<ULONG>(decibels));
  }
  return status;
}

NTSTATUS SetAudioMute(DeviceContext* device, ULONG mute) {
  if (AudioCodecAddress(device, AudioAddressModeData) < 0) return STATUS_INVALID_PARAMETER;
  const UCHAR value = static_cast<UCHAR>(mute) != 0 ? AudioCodecMuted : AudioCodecUnmuted;
  return AudioCodecData(device, AudioCodecGroupMute, value);
}

ULONG GetAudioMute(const DeviceContext* device) {
  return device->AudioCodecShadow[AudioCodecGroupMute] != 0 ? 1 : 0;
}

NTSTATUS SetAudioClock(DeviceContext* device, ULONG samplingFrequency) {
  return SetAudioClockForStandard(device, samplingFrequency, device->VideoStandard);
}

NTSTATUS SetAudioClockForStandard(DeviceContext* device, ULONG samplingFrequency, ULONG standard) {
  for (const AudioClockSetting& setting : AudioClockTable) {
    if (setting.SamplingFrequency != samplingFrequency) continue;
    const ULONG clocks = VideoStandardClass(standard) == VideoStandardClass625
                             ? setting.ClocksPerField625
                             : setting.ClocksPerField525;
    const UCHAR write[AudioClockWriteLength] = {
        VideoDecoderReg::AudioClock, Byte(clocks, 0), Byte(clocks, 1), Byte(clocks, 2), AudioClockPadValue,
        Byte(setting.Increment, 0),  Byte(setting.Increment, 1), Byte(setting.Increment, 2),
    };
    return WriteBus(device, VideoInputDecoderAddress, static_cast<UCHAR>(sizeof write), write);
  }
  return STATUS_UNSUCCESSFUL;
}
