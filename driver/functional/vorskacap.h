// vorskacap, the streaming minidriver of the working box: what an application may know of it.
// The stream class loads the driver through DriverEntry and reaches it only through the
// requests it sends; the adapter's state read here is the small view the vorska tool reports.
#pragma once

#include "platform/io.h"
#include "platform/kernel.h"
#include "platform/ntstatus.h"

// Every pool allocation of the driver carries this tag.
inline constexpr ULONG VorskaPoolTag = MakePoolTag("VSKC");

// Registration: fills HW_INITIALIZATION_DATA and returns StreamClassRegisterAdapter's status.
// Nothing else happens at load time.
NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// What the adapter holds once it is up: the box as it answered and the user's settings as the
// driver applied them.
struct VorskacapAdapterState {
  ULONG BoardCode;  // 0: an answer the driver does not know
  BOOLEAN HighSpeedBus;
  LONG VideoInputIndex;  // crossbar input: 0 composite, 1 S-Video
  BOOLEAN SignalLocked;  // the input decoder's lock after input detection
  ULONG SignalLines;     // 525 or 625 lines of the locked signal; 0: none
  ULONG VideoStandard;   // one KS_AnalogVideoStandard bit
  ULONG CaptureMode;     // 0 MPEG-2, 1 MPEG-1
  ULONG HorzResolution;
  ULONG VertResolution;
  ULONG BitRate;  // bit/s
  ULONG PeakBitRate;
  ULONG MinBitRate;
  ULONG MaxBitRate;
  ULONG DefaultBitRate;
  BOOLEAN VariableBitRate;
  ULONG Brightness;
  ULONG Contrast;
  ULONG Saturation;
  ULONG Hue;
  ULONG Sharpness;
  ULONG AudioSamplingFrequency;  // Hz
  LONG AudioVolumeLevel;         // dB
  LONG AudioInputIndex;          // crossbar input; -1: none
};

// Fills *state from the adapter whose device extension the stream class holds. Reads only;
// never touches the box.
void ReadAdapterState(const void* deviceExtension, VorskacapAdapterState* state);
