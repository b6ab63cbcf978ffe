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

const ControlDef* FindControl(std::string_view name);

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

// Writes one control, or several fields of the encoder settings record in one write (the
// others keep their values). A refused encoder settings write is undone, so that the record
// is as it was.
NTSTATUS WriteControl(BoxClient& filter, const ControlAssignment& assignment);
NTSTATUS WriteEncoderSettings(BoxClient& filter, const std::vector<ControlAssignment>& fields);

// Checks and writes the assignments in order, the fields of the encoder settings record
// together in one write at the place of the first of them. Stops at the first value the tool
// or the driver refuses: *failed names it (the control and the value as given), *why says why
// the tool refused it, empty when the driver did (its status is returned).
NTSTATUS ApplyControls(BoxClient& filter, const std::vector<ControlAssignment>& assignments,
                       std::string* failed, std::string* why);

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

struct AudioCaps {
  ULONG DefaultRate = 0;
  std::vector<ULONG> Rates;
  LONG MinVolume = 0;
  LONG MaxVolume = 0;
  LONG DefaultVolume = 0;
  ULONG VolumeStep = 0;
};
NTSTATUS ReadAudioCaps(BoxClient& filter, AudioCaps* caps);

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
