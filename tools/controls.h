// The controls of the box as the vorska tool names them: each name with the property that
// carries it (set, id, item size, field), how its value is written and read as text and as
// JSON, and the checks the tool makes before a value reaches the driver. The table is the one
// place that maps a name to a property; the commands (get, set, controls, capture's settings)
// all go through it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ks.h"
#include "tools/boxclient.h"

namespace vorska {

enum class ControlType : UCHAR {
  Integer,      // a signed number
  Boolean,      // on/off
  Standard,     // a video standard name
  VideoInput,   // composite, svideo
  AudioInput,   // line, none
  CaptureMode,  // mpeg1, mpeg2
  Resolution,   // WxH
  BusSpeed,     // full, high (read-only)
  Signal,       // lock and lines (read-only)
  ConfigMemory, // 32 bytes read; ADDRESS:VALUE written
};

// Where a control's value lives.
enum class ControlCarrier : UCHAR {
  Plain,           // one 32-bit field of the item
  CrossbarRoute,   // the route of one crossbar output
  EncoderSettings, // one field of the encoder settings record
  AudioFormat,     // the sampling frequency; the item's flag bytes are kept
  DecoderStatus,   // the lock and lines fields
  ConfigMemory,    // the whole item
};

struct ControlDef {
  const char* Name;
  ControlType Type;
  ControlCarrier Carrier;
  const GUID* Set;
  ULONG Id;
  ULONG Size;    // the item's structure, with its KSPROPERTY header
  ULONG Offset;  // of the value field (a resolution: the width; the height follows)
  ULONG Output;  // crossbar output pin of a route
  bool Readable;
  bool Writable;
  bool Described;       // the driver describes its range through a basic-support query
  LONGLONG FixedMinimum;  // bounds the tool knows before the box is plugged in (a scale, a
  LONGLONG FixedMaximum;  // field's width)
  const char* Help;     // one line for the controls listing
};

extern const ControlDef ControlTable[];
extern const size_t ControlCount;

// By name; "bit_rate" (the JSON key) finds bit-rate too.
const ControlDef* FindControl(std::string_view name);
// The control's key in JSON reports: its name in snake_case.
std::string ControlKey(const ControlDef& control);

struct ControlValue {
  LONGLONG Number = 0;  // integers, booleans and the numbers behind names
  ULONG Width = 0;      // resolution
  ULONG Height = 0;
  bool Locked = false;  // signal
  ULONG Lines = 0;
  std::vector<UCHAR> Bytes;  // configuration memory as read
  USHORT Address = 0;        // configuration memory write
  UCHAR Byte = 0;
};

// Parses a value given on the command line; false with *why ("expected ...") when the text is
// no value of the control or lies outside its fixed bounds.
bool ParseControlValue(const ControlDef& control, const std::string& text, ControlValue* value,
                       std::string* why);
std::string ControlText(const ControlDef& control, const ControlValue& value);
std::string ControlJson(const ControlDef& control, const ControlValue& value);
// The names a control of an enumerated type takes, joined by ", " (empty for other types).
std::string ControlChoices(const ControlDef& control);

// Video standards: the KS_AnalogVideoStandard bit, the tool's name and the line count.
struct StandardName {
  ULONG Bit;
  const char* Name;  // lower case
  ULONG Lines;
};
const StandardName* FindStandardBit(ULONG bit);
const StandardName* FindStandardName(std::string_view name);
// "NTSC-M" for a report.
std::string StandardDisplayName(const StandardName& standard);

// ---- through the driver ----------------------------------------------------------------------

// Reads the control's value.
NTSTATUS ReadControl(BoxClient& filter, const ControlDef& control, ControlValue* value);

// One control and the value to give it.
struct ControlAssignment {
  const ControlDef* Control;
  ControlValue Value;
  std::string Text;  // as the user wrote it
};

// Checks a value against what the driver describes (basic-support ranges, the decoder's
// standards, the audio capabilities) before it is sent. False with *why when the driver would
// be given a value it does not describe.
bool CheckControlValue(BoxClient& filter, const ControlAssignment& assignment, std::string* why);

// What ApplyControls (and WriteEncoderSettings) report besides the status.
struct ApplyResult {
  std::string Failed;  // the control(s) refused, as given: "bit-rate=9000000"
  std::string Why;     // why the tool refused (exit 2); empty when the driver did
  std::string Note;    // one line: the defaults a new capture mode brought; empty: none
};

// Writes one control (a field of the encoder settings record alone keeps the others).
NTSTATUS WriteControl(BoxClient& filter, const ControlAssignment& assignment);
// Writes fields of the encoder settings record in one write; the others keep their values,
// but when the capture mode changes the fields not given take the new mode's defaults as the
// driver describes them (result->Note says which). The record is checked against the
// driver's description of its mode first (result->Why names the field, the value and what
// the mode takes). A refused record is put back as it was.
NTSTATUS WriteEncoderSettings(BoxClient& filter, const std::vector<ControlAssignment>& fields,
                              ApplyResult* result);
// Checks every assignment against what the driver describes, then writes them in order,
// the fields of the encoder settings record together in one write after the others (their
// sizes follow the standard). Stops at the first refusal and puts back what it had set.
NTSTATUS ApplyControls(BoxClient& filter, const std::vector<ControlAssignment>& assignments,
                       ApplyResult* result);

// The serial-bus register access of the device-specific set.
NTSTATUS ReadBusRegister(BoxClient& filter, UCHAR device, UCHAR reg, UCHAR* value);
NTSTATUS WriteBusRegister(BoxClient& filter, UCHAR device, UCHAR reg, UCHAR value);

// The read-only descriptions the driver gives.
struct CompressionCaps {
  ULONG MinBitRate = 0;
  ULONG MaxBitRate = 0;
  bool VariableBitRate = false;
  ULONG DefaultBitRate = 0;
  ULONG BitRateStep = 0;
  std::vector<std::pair<ULONG, ULONG>> Resolutions;
};
NTSTATUS ReadCompressionCaps(BoxClient& filter, CompressionCaps* caps);
// Sets the capture mode (the encoder record stays as it is when it already has the mode) so
// that the driver describes it, and reads that description. The record then holds the mode
// and rates valid for it, its resolution possibly not: the caller writes a whole record (or
// the one it had) afterwards.
NTSTATUS EnterCaptureMode(BoxClient& filter, ULONG mode, CompressionCaps* caps);
// The capture pin's format subtype of a capture mode (0 MPEG-2, 1 MPEG-1).
const GUID& CaptureModeSubtype(ULONG mode);

struct AudioCaps {
  ULONG DefaultRate = 0;
  std::vector<ULONG> Rates;
  LONG MinVolume = 0;
  LONG MaxVolume = 0;
  LONG DefaultVolume = 0;
  ULONG VolumeStep = 0;
};
NTSTATUS ReadAudioCaps(BoxClient& filter, AudioCaps* caps);

// What a capture mode takes per line count, as the driver describes it with a standard of
// that count set: the sizes and the frame time (100 ns) of the format a capture gets.
struct LineFormats {
  ULONG Lines = 0;
  std::string Standard;  // the standard it was read with
  std::vector<std::pair<ULONG, ULONG>> Resolutions;
  LONGLONG FrameTime = 0;  // 0: no format was negotiated
};
struct ModeFormats {
  ULONG Mode = 0;  // 0 MPEG-2, 1 MPEG-1
  CompressionCaps Rates;  // bit rates on this bus; VariableBitRate: the mode takes one
  std::vector<LineFormats> Lines;
};
// Every capture mode the capture pin publishes. The capture mode and the standard are
// switched through the driver to read them and put back before it returns.
NTSTATUS ReadCaptureFormats(BoxClient& filter, std::vector<ModeFormats>* formats);

// The standards the video decoder takes (its capabilities' mask).
NTSTATUS ReadSupportedStandards(BoxClient& filter, ULONG* standards);

// A crossbar pin as the driver describes it.
struct CrossbarPin {
  ULONG Index = 0;
  bool Input = true;
  ULONG PinType = 0;
  ULONG RelatedPin = 0;
};
NTSTATUS ReadCrossbar(BoxClient& filter, std::vector<CrossbarPin>* pins);
// "composite", "svideo", "line audio", "video decoder", "audio decoder", or the number.
std::string PinTypeName(ULONG pinType);

}  // namespace vorska
