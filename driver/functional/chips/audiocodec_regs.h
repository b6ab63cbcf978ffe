// Control values of the Philips UDA1345 audio codec as the driver sends them over the L3
// interface that the box's firmware drives (vendor commands 0x80-0x82).
#pragma once

#include "platform/types.h"

// Register groups of AudioCodecData; each keeps its last 6-bit value in AudioCodecShadow.
inline constexpr ULONG AudioCodecGroupStatus = 0;
inline constexpr ULONG AudioCodecGroupVolume = 1;
inline constexpr ULONG AudioCodecGroupMute = 2;
inline constexpr ULONG AudioCodecGroupPower = 3;

// Start-up values.
inline constexpr UCHAR AudioCodecStatusStartup = 0x21;  // system clock and data format
inline constexpr UCHAR AudioCodecVolumeStartup = 0x00;  // full volume
inline constexpr UCHAR AudioCodecPowerStartup = 0x03;   // ADC and DAC powered

// Mute group values.
inline constexpr UCHAR AudioCodecMuted = 0x04;
inline constexpr UCHAR AudioCodecUnmuted = 0x00;
