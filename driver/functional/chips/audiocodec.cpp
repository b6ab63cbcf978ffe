// The audio codec: start-up, volume and mute through the firmware's L3 commands.
#include "functional/chips/audiocodec.h"

#include "functional/chips/audiocodec_regs.h"
#include "functional/devicecontext.h"
#include "functional/transport/vendorcmd.h"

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

NTSTATUS RunStartupStep(DeviceContext* device, const AudioCodecStartupStep& step) {
  switch (step.Step) {
    case L3Step::Address: return AudioCodecAddress(device, step.Argument);
    case L3Step::Data: return AudioCodecData(device, step.Argument, step.Value);
    case L3Step::Separator: return AudioCodecSeparator(device);
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace

void InitializeAudioCodec(DeviceContext* device) {
  for (const AudioCodecStartupStep& step : kAudioCodecStartup)
    // Only a status of error severity stops the start-up; warnings go on.
    if (NT_ERROR(RunStartupStep(device, step))) return;
}

NTSTATUS WriteAudioVolume(DeviceContext* device, LONG decibels) {
  NTSTATUS status = AudioCodecAddress(device, AudioAddressModeData);
  if (status < 0) return status;
  // The codec attenuates in 1 dB steps from its 0 value; -1 dB and 0 dB share that value.
  const UCHAR volume = decibels >= 0 ? UCHAR{0} : static_cast<UCHAR>(-decibels - 1);
  return AudioCodecData(device, AudioCodecGroupVolume, volume);
}

NTSTATUS SetAudioMute(DeviceContext* device, ULONG mute) {
  if (AudioCodecAddress(device, AudioAddressModeData) < 0) return STATUS_INVALID_PARAMETER;
  const UCHAR value = static_cast<UCHAR>(mute) != 0 ? AudioCodecMuted : AudioCodecUnmuted;
  return AudioCodecData(device, AudioCodecGroupMute, value);
}

ULONG GetAudioMute(const DeviceContext* device) {
  return device->AudioCodecShadow[AudioCodecGroupMute] != 0 ? 1 : 0;
}
