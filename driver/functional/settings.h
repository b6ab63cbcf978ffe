// The settings store: user settings kept in the device's driver registry key, loaded into the
// DeviceContext at bring-up and written back by the setters; plus the values read on demand
// (microcode file names, multiplexer audio delays, the encoder flush switch). The key is opened
// and closed around every access. All routines run at passive level in serialized request
// context; the setters that program the chips block on the bus.
#pragma once

#include "platform/ntstatus.h"

struct DeviceContext;

// Registry value names.
inline constexpr WCHAR RegCaptureMode[] = u"CaptureMode";
inline constexpr WCHAR RegVideoCaptureStandard[] = u"VideoCaptureStandard";
inline constexpr WCHAR RegHorzResolution[] = u"HorzResolution";
inline constexpr WCHAR RegVertResolution[] = u"VertResolution";
inline constexpr WCHAR RegVideoInputConnected[] = u"VideoInputConnected";
inline constexpr WCHAR RegBrightness[] = u"Brightness";
inline constexpr WCHAR RegContrast[] = u"Contrast";
inline constexpr WCHAR RegSaturation[] = u"Saturation";
inline constexpr WCHAR RegHue[] = u"Hue";
inline constexpr WCHAR RegSharpness[] = u"Sharpness";
inline constexpr WCHAR RegAudioVolumeLevel[] = u"AudioVolumeLevel";
inline constexpr WCHAR RegAudioSamplingFrequency[] = u"AudioSamplingFrequency";
inline constexpr WCHAR RegBitRate[] = u"BitRate";
inline constexpr WCHAR RegPeakBitRate[] = u"PeakBitRate";
inline constexpr WCHAR RegVariableBitRateSupport[] = u"VariableBitRateSupport";
// Read on demand, never written by the driver.
inline constexpr WCHAR RegSdramEraser[] = u"SDRAMEraser";
inline constexpr WCHAR RegMpeg1EncoderMicrocodeNtsc[] = u"Mpeg1EncoderMicrocodeNTSC";
inline constexpr WCHAR RegMpeg1EncoderMicrocodePal[] = u"Mpeg1EncoderMicrocodePAL";
inline constexpr WCHAR RegMpeg2EncoderMicrocodeNtsc[] = u"Mpeg2EncoderMicrocodeNTSC";
inline constexpr WCHAR RegMpeg2EncoderMicrocodePal[] = u"Mpeg2EncoderMicrocodePAL";
inline constexpr WCHAR RegMpegDecoderMicrocode[] = u"MpegDecoderMicrocode";
inline constexpr WCHAR RegMpeg1MuxAudioDelay[] = u"Mpeg1MuxAudioDelay";
inline constexpr WCHAR RegMpeg2MuxAudioDelay[] = u"Mpeg2MuxAudioDelay";
inline constexpr WCHAR RegFlushEncoder[] = u"FlushEncoder";

// The drivers directory that microcode names are relative to.
inline constexpr WCHAR DriversDirectoryPath[] = u"\\systemroot\\SYSTEM32\\DRIVERS";

// Reads every stored setting that passes its check into the DeviceContext and fills the
// fields derived from the capture mode and bus speed. No result: a missing key leaves the
// bring-up defaults.
void LoadSettings(DeviceContext* device);

// Reads value `name` of the open key `key` as a 32-bit little-endian number (type ignored).
// *value is written only on STATUS_SUCCESS. A value shorter than four bytes gives its bytes,
// zero-extended; an empty value is STATUS_DATA_ERROR. A missing value is
// STATUS_OBJECT_NAME_NOT_FOUND; no memory, STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ReadDwordSetting(DeviceContext* device, HANDLE key, const WCHAR* name, ULONG* value);

// Writes `value` as REG_DWORD `name`, opening and closing the key. Callers may ignore it.
NTSTATUS WriteDwordSetting(DeviceContext* device, const WCHAR* name, ULONG value);

// Composes "\systemroot\SYSTEM32\DRIVERS\<name>" from the file name stored in value `name` into
// `destination` (`destinationSize` bytes), terminated. Fails, leaving the destination
// untouched, when the value is missing or empty, when the name is not a plain file name in the
// drivers directory (a separator, "..", a drive or device prefix, a control character:
// STATUS_OBJECT_NAME_INVALID), or when the path and its terminator do not fit
// (STATUS_BUFFER_TOO_SMALL). On failure the caller uses its default path.
NTSTATUS ComposeMicrocodePath(DeviceContext* device, const WCHAR* name, ULONG destinationSize,
                              WCHAR* destination);

// Reads a multiplexer audio delay; *delay is always written, 0 when absent or unreadable.
NTSTATUS ReadMuxAudioDelay(DeviceContext* device, const WCHAR* name, ULONG* delay);

// Reads the encoder flush switch: *flush is TRUE when the value is non-zero, FALSE when it is
// zero, absent or unreadable.
NTSTATUS ReadFlushEncoder(DeviceContext* device, const WCHAR* name, BOOLEAN* flush);

// Setters: check, program the hardware where needed, store in the DeviceContext, persist.
// A refused value or a hardware failure changes nothing.

// STATUS_INVALID_PARAMETER unless the bit rates fit the capture mode (and bus speed).
NTSTATUS SetEncoderSettings(DeviceContext* device, ULONG bitRate, ULONG peakBitRate,
                            ULONG variableBitRate, ULONG captureMode);
// STATUS_NOT_SUPPORTED unless the pair is a capture resolution of CaptureMode and the line
// class of VideoStandard.
NTSTATUS SetResolution(DeviceContext* device, ULONG width, ULONG height);
// Routes crossbar input `index` (composite or S-Video) to the input decoder; other inputs are
// STATUS_NOT_IMPLEMENTED with no bus traffic; otherwise the front end's status.
NTSTATUS SetVideoInput(DeviceContext* device, LONG index);
// Stores and persists the bit rate unchecked; returns the registry write's status.
NTSTATUS StoreBitRate(DeviceContext* device, ULONG bitRate);
// Proc amp: STATUS_INVALID_PARAMETER out of range, STATUS_IO_DEVICE_ERROR when the chip write
// fails, else STATUS_SUCCESS whatever the registry write returned.
NTSTATUS SetBrightness(DeviceContext* device, ULONG value);
NTSTATUS SetContrast(DeviceContext* device, ULONG value);
NTSTATUS SetSaturation(DeviceContext* device, ULONG value);
NTSTATUS SetHue(DeviceContext* device, ULONG value);
NTSTATUS SetSharpness(DeviceContext* device, ULONG value);

// Proc-amp getters: the DeviceContext's value, no hardware access.
ULONG GetBrightness(const DeviceContext* device);
ULONG GetContrast(const DeviceContext* device);
ULONG GetSaturation(const DeviceContext* device);
ULONG GetHue(const DeviceContext* device);
ULONG GetSharpness(const DeviceContext* device);

// Full paths used when a microcode value is missing or refused.
inline constexpr WCHAR DefaultSdramEraserPath[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\c3mem617.ux";
inline constexpr WCHAR DefaultMpeg1EncoderNtscPath[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\c3m1n618.ux";
inline constexpr WCHAR DefaultMpeg1EncoderPalPath[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\c3m1p618.ux";
inline constexpr WCHAR DefaultMpeg2EncoderNtscPath[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\c3m2n618.ux";
inline constexpr WCHAR DefaultMpeg2EncoderPalPath[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\c3m2p618.ux";
inline constexpr WCHAR DefaultMpegDecoderPath[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\c3dec015.ux";
