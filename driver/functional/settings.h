// The settings store: user settings kept in the device's driver registry key, loaded into the
// DeviceContext at bring-up and written back by the setters; plus the values read on demand
// (microcode file names, multiplexer audio delays, the encoder flush switch). The key is opened
// and closed around every access. All routines run at passive level in serialized request
// context. The store never programs a chip.
#pragma once

#include "functional/controltables.h"
#include "platform/ntstatus.h"

struct DeviceContext;

// Registry value names.
inline constexpr WCHAR RegCaptureMode[] = u"CaptureMode";
inline constexpr WCHAR RegVideoCaptureStandard[] = u"VideoCaptureStandard";
inline constexpr WCHAR RegHorzResolution[] = u"HorzResolution";
inline constexpr WCHAR RegVertResolution[] = u"VertResolution";
inline constexpr WCHAR RegVideoInputConnected[] = u"VideoInputConnected";
// The picture controls' values: see controltables.h.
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

// Setters of the settings without a chip behind them: check, store in the DeviceContext,
// persist. A refused value changes nothing. (The setters that program a chip are the
// adapter's controls.)

// STATUS_INVALID_PARAMETER unless the bit rates fit the capture mode (and bus speed).
NTSTATUS SetEncoderSettings(DeviceContext* device, ULONG bitRate, ULONG peakBitRate,
                            ULONG variableBitRate, ULONG captureMode);
// STATUS_NOT_SUPPORTED unless the pair is a capture resolution of CaptureMode and the line
// class of VideoStandard.
NTSTATUS SetResolution(DeviceContext* device, ULONG width, ULONG height);
// Stores and persists the bit rate unchecked; returns the registry write's status.
NTSTATUS StoreBitRate(DeviceContext* device, ULONG bitRate);
