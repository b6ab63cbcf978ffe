// The control-name table and its values (see controls.h).
#include "tools/controls.h"
#include "tools/text.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorska {

namespace {

// Item sizes and field offsets of the property structures (KSPROPERTY header first).
constexpr ULONG ProcAmpSize = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
// Offsets count from the start of the whole item, KSPROPERTY header included, because PropertyData
// is indexed that way. ReadControl and WriteControl use a control's Offset unchanged, so an offset
// counted from the end of the header would land 24 bytes too early.
constexpr ULONG ProcAmpValue = offsetof(KSPROPERTY_VIDEOPROCAMP_S, Value);
constexpr ULONG DecoderSize = sizeof(KSPROPERTY_VIDEODECODER_S);
constexpr ULONG DecoderValue = offsetof(KSPROPERTY_VIDEODECODER_S, Value);
constexpr ULONG DecoderStatusSize = sizeof(KSPROPERTY_VIDEODECODER_STATUS_S);
constexpr ULONG DecoderStatusLines = offsetof(KSPROPERTY_VIDEODECODER_STATUS_S, NumberOfLines);
constexpr ULONG DecoderStatusLocked = offsetof(KSPROPERTY_VIDEODECODER_STATUS_S, SignalLocked);
constexpr ULONG DecoderCapsSize = sizeof(KSPROPERTY_VIDEODECODER_CAPS_S);
constexpr ULONG DecoderCapsStandards =
    offsetof(KSPROPERTY_VIDEODECODER_CAPS_S, StandardsSupported);
constexpr ULONG CompressionSize = sizeof(KSPROPERTY_VIDEOCOMPRESSION_S);
constexpr ULONG CompressionValue = offsetof(KSPROPERTY_VIDEOCOMPRESSION_S, Value);
constexpr ULONG RouteSize = sizeof(KSPROPERTY_CROSSBAR_ROUTE_S);
// A route item carries both pins. The output pin is the question and has to be filled in before a
// get as well as before a set; the input pin is the answer or the new value.
constexpr ULONG RouteInput = offsetof(KSPROPERTY_CROSSBAR_ROUTE_S, IndexInputPin);
constexpr ULONG RouteOutput = offsetof(KSPROPERTY_CROSSBAR_ROUTE_S, IndexOutputPin);
constexpr ULONG CrossbarCapsSize = sizeof(KSPROPERTY_CROSSBAR_CAPS_S);
constexpr ULONG CrossbarCapsInputs = offsetof(KSPROPERTY_CROSSBAR_CAPS_S, NumberOfInputs);
constexpr ULONG CrossbarCapsOutputs = offsetof(KSPROPERTY_CROSSBAR_CAPS_S, NumberOfOutputs);
constexpr ULONG PinInfoSize = sizeof(KSPROPERTY_CROSSBAR_PININFO_S);
constexpr ULONG PinInfoDirection = offsetof(KSPROPERTY_CROSSBAR_PININFO_S, Direction);
constexpr ULONG PinInfoIndex = offsetof(KSPROPERTY_CROSSBAR_PININFO_S, Index);
constexpr ULONG PinInfoType = offsetof(KSPROPERTY_CROSSBAR_PININFO_S, PinType);
constexpr ULONG PinInfoRelated = offsetof(KSPROPERTY_CROSSBAR_PININFO_S, RelatedPinIndex);

// The device-specific set's items: the 24-byte header, then the fields.
constexpr ULONG PrivateField = sizeof(KSPROPERTY);  // 24
// The header's 24 bytes, then six 32-bit fields: bit rate at 24, peak at 28, variable flag at 32,
// width at 36, height at 40, capture mode at 44. The height has no constant of its own and is
// reached as EncoderWidth + 4.
constexpr ULONG EncoderSettingsSize = 48;
constexpr ULONG EncoderBitRate = 24;
constexpr ULONG EncoderPeakBitRate = 28;
constexpr ULONG EncoderVariable = 32;
constexpr ULONG EncoderWidth = 36;
constexpr ULONG EncoderCaptureMode = 44;
constexpr ULONG AudioVolumeSize = 28;
// 24 bytes of header, a 32-bit rate and two flag bytes. The odd size is why WriteControl treats
// this item apart from the plain 28-byte ones.
constexpr ULONG AudioFormatSize = 30;
// Room for ten picture sizes: the list starts at 48 and a width with its height takes 8 bytes, so
// 48 + 10 * 8 = 128.
constexpr ULONG CompressionCapsSize = 128;
constexpr ULONG CompressionCapsResolutionCount = 44;
constexpr ULONG CompressionCapsResolutions = 48;
constexpr ULONG AudioCapsSize = 60;
constexpr ULONG AudioCapsRateCount = 28;
constexpr ULONG AudioCapsRates = 32;
// Three 32-bit rates from offset 32 end at 44, exactly where the volume fields begin. A fourth
// would be read out of the minimum volume.
constexpr ULONG AudioCapsMaxRates = 3;
constexpr ULONG AudioCapsMinVolume = 44;
// The item has two layouts. A get returns 32 memory bytes from offset 24 (24 + 32 = 56); a set
// puts a 16-bit address at 24 and the byte to store at 26.
constexpr ULONG ConfigMemorySize = 56;
constexpr ULONG ConfigMemoryBytes = 32;
constexpr ULONG ConfigMemoryValue = 26;
constexpr ULONG AudioMuteSize = 28;
// Header plus three 32-bit fields, 24 + 12 = 36. The register read and the register write share
// this layout.
constexpr ULONG RegisterSize = 36;
constexpr ULONG RegisterDevice = 24;
constexpr ULONG RegisterIndex = 28;
constexpr ULONG RegisterValue = 32;
constexpr ULONG PreloadSize = 28;
constexpr ULONG BusSpeedSize = 28;

// The two crossbar controls use the same property and differ in this index alone, so a wrong
// output would read or reroute the other signal.
constexpr ULONG VideoOutput = 0;  // crossbar output pins
constexpr ULONG AudioOutput = 1;
constexpr LONG QualityScale = 10000;
// Bounds of a 32-bit field, signed or unsigned: what any value must fit.
constexpr LONGLONG Lowest = INT32_MIN;
// ParseControlValue and ReadControl consult a control's fixed bounds for Integer controls alone.
// There a minimum of 0 or more also marks the field as unsigned, so changing a bound in the table
// can change how the field is read.
constexpr LONGLONG Highest = UINT32_MAX;

// Bit, name, line count. The order matters: ControlChoices lists the names in it, and
// ReadCaptureFormats takes the first supported entry of a line count when the current standard has
// another count. Each entry holds a single bit, as FindStandardBit compares for equality. Names
// are in lower case because the lookup lowers what was typed.
constexpr StandardName StandardNames[] = {
    {KS_AnalogVideo_NTSC_M, "ntsc-m", 525},      {KS_AnalogVideo_NTSC_M_J, "ntsc-m-j", 525},
    {KS_AnalogVideo_NTSC_433, "ntsc-4.43", 525}, {KS_AnalogVideo_PAL_B, "pal-b", 625},
    {KS_AnalogVideo_PAL_D, "pal-d", 625},        {KS_AnalogVideo_PAL_G, "pal-g", 625},
    {KS_AnalogVideo_PAL_H, "pal-h", 625},        {KS_AnalogVideo_PAL_I, "pal-i", 625},
    {KS_AnalogVideo_PAL_M, "pal-m", 525},        {KS_AnalogVideo_PAL_N, "pal-n", 625},
    {KS_AnalogVideo_PAL_60, "pal-60", 525},      {KS_AnalogVideo_SECAM_B, "secam-b", 625},
    {KS_AnalogVideo_SECAM_D, "secam-d", 625},    {KS_AnalogVideo_SECAM_G, "secam-g", 625},
    {KS_AnalogVideo_SECAM_H, "secam-h", 625},    {KS_AnalogVideo_SECAM_K, "secam-k", 625},
    {KS_AnalogVideo_SECAM_K1, "secam-k1", 625},  {KS_AnalogVideo_SECAM_L, "secam-l", 625},
    {KS_AnalogVideo_SECAM_L1, "secam-l1", 625},  {KS_AnalogVideo_PAL_N_COMBO, "pal-n-combo", 625},
};

// One number of the driver's and the word the tool uses for it. The word has to be lower case,
// since ParseControlValue compares it with lowered text.
struct NamedNumber {
  LONGLONG Number;
  const char* Name;
};
// The numbers of both input tables are what goes into the route's input pin field.
constexpr NamedNumber VideoInputs[] = {{0, "composite"}, {1, "svideo"}};
// -1 stands for no input. It is written as 0xFFFFFFFF into the 32-bit field, and ReadControl reads
// the field back as signed so that it matches this entry again.
constexpr NamedNumber AudioInputs[] = {{2, "line"}, {-1, "none"}};
// These numbers are also written out in CaptureModeSubtype and in the mode list of
// ReadCaptureFormats; the three places have to agree.
constexpr NamedNumber CaptureModes[] = {{0, "mpeg2"}, {1, "mpeg1"}};
constexpr NamedNumber BusSpeeds[] = {{1, "full"}, {2, "high"}};

// A view of one of the tables above, which live as long as the program, so it can be passed by
// value and owns nothing.
struct Names {
  const NamedNumber* Entries;
  size_t Count;
};

Names NamesOf(ControlType type) {
  switch (type) {
    case ControlType::VideoInput:
      return {VideoInputs, std::size(VideoInputs)};
    case ControlType::AudioInput:
      return {AudioInputs, std::size(AudioInputs)};
    case ControlType::CaptureMode:
      return {CaptureModes, std::size(CaptureModes)};
    case ControlType::BusSpeed:
      return {BusSpeeds, std::size(BusSpeeds)};
    default:
      // Types without named values get an empty view. Callers loop up to Count and so need no test
      // for the null pointer.
      return {nullptr, 0};
  }
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 127 may be. The length does not change, so a position found
  // in the lowered text also fits the original.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A decimal or 0x-hexadecimal integer, the whole text.
bool ParseInteger(const std::string& text, LONGLONG* value) {
  // strtoll skips leading white space by itself, so without this test " 5" would be accepted.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "25" gives 25 and "0x1F" gives 31.
  const long long parsed = std::strtoll(text.c_str(), &end, 0);
  // errno catches a number beyond 64 bits, end == text a text with no digits, and *end trailing
  // characters such as the "k" of "400k". On refusal *value is left as it was.
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  // strtoll takes a leading 0 as octal; a user writing 010 means ten.
  if (text.size() > 1 && text[0] == '0' && text[1] != 'x' && text[1] != 'X') {
    errno = 0;
    // "010" passed the first parse as octal 8; this second parse makes it 10.
    const long long decimal = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = decimal;
    return true;
  }
  *value = parsed;
  return true;
}

// Takes four words for each state, in upper or lower case, and yields exactly 1 or 0. Other text,
// including other numbers such as "2", is refused and leaves *value alone.
bool ParseBoolean(const std::string& text, LONGLONG* value) {
  const std::string t = Lower(text);
  if (t == "on" || t == "yes" || t == "true" || t == "1") return *value = 1, true;
  if (t == "off" || t == "no" || t == "false" || t == "0") return *value = 0, true;
  return false;
}

std::string Number(LONGLONG value) { return std::to_string(value); }

// Returns nullptr for a number the type has no name for. The driver may report such a number, so
// callers fall back to showing the number itself.
const char* NameOf(ControlType type, LONGLONG number) {
  const Names names = NamesOf(type);
  for (size_t i = 0; i < names.Count; ++i)
    if (names.Entries[i].Number == number) return names.Entries[i].Name;
  return nullptr;
}

std::string Hex2(UCHAR value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

// clang-format off
const ControlDef ControlTable[] = {
    // name, type, carrier, set, id, size, offset, output, get, set, described, min, max, help
    {"brightness", ControlType::Integer, ControlCarrier::Plain, &PROPSETID_VIDCAP_VIDEOPROCAMP,
     KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, ProcAmpSize, ProcAmpValue, 0, true, true, true,
     Lowest, Highest, "picture brightness"},
    {"contrast", ControlType::Integer, ControlCarrier::Plain, &PROPSETID_VIDCAP_VIDEOPROCAMP,
     KSPROPERTY_VIDEOPROCAMP_CONTRAST, ProcAmpSize, ProcAmpValue, 0, true, true, true,
     Lowest, Highest, "picture contrast"},
    {"hue", ControlType::Integer, ControlCarrier::Plain, &PROPSETID_VIDCAP_VIDEOPROCAMP,
     KSPROPERTY_VIDEOPROCAMP_HUE, ProcAmpSize, ProcAmpValue, 0, true, true, true,
     Lowest, Highest, "picture hue"},
    {"saturation", ControlType::Integer, ControlCarrier::Plain, &PROPSETID_VIDCAP_VIDEOPROCAMP,
     KSPROPERTY_VIDEOPROCAMP_SATURATION, ProcAmpSize, ProcAmpValue, 0, true, true, true,
     Lowest, Highest, "picture saturation"},
    {"sharpness", ControlType::Integer, ControlCarrier::Plain, &PROPSETID_VIDCAP_VIDEOPROCAMP,
     KSPROPERTY_VIDEOPROCAMP_SHARPNESS, ProcAmpSize, ProcAmpValue, 0, true, true, true,
     Lowest, Highest, "picture sharpness"},
    {"standard", ControlType::Standard, ControlCarrier::Plain, &PROPSETID_VIDCAP_VIDEODECODER,
     KSPROPERTY_VIDEODECODER_STANDARD, DecoderSize, DecoderValue, 0, true, true, false,
     Lowest, Highest, "video standard of the input and the output"},
    {"output-enable", ControlType::Boolean, ControlCarrier::Plain,
     &PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE, DecoderSize,
     DecoderValue, 0, true, true, false, 0, 1, "analog video output on or blanked"},
    {"quality", ControlType::Integer, ControlCarrier::Plain, &PROPSETID_VIDCAP_VIDEOCOMPRESSION,
     KSPROPERTY_VIDEOCOMPRESSION_QUALITY, CompressionSize, CompressionValue, 0, true, true,
     false, 0, QualityScale, "bit rate as a quality of 0..10000 over the bit-rate range"},
    {"video-input", ControlType::VideoInput, ControlCarrier::CrossbarRoute,
     &PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, RouteSize, RouteInput, VideoOutput,
     true, true, false, Lowest, Highest, "video input routed to the encoder"},
    {"audio-input", ControlType::AudioInput, ControlCarrier::CrossbarRoute,
     &PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_ROUTE, RouteSize, RouteInput, AudioOutput,
     true, true, false, Lowest, Highest, "audio input routed to the encoder"},
    {"capture-mode", ControlType::CaptureMode, ControlCarrier::EncoderSettings,
     &PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_ENCODER_SETTINGS, EncoderSettingsSize,
     EncoderCaptureMode, 0, true, true, false, Lowest, Highest, "MPEG-1 or MPEG-2 capture"},
    {"bit-rate", ControlType::Integer, ControlCarrier::EncoderSettings, &PROPSETID_DEVICE_PRIVATE,
     KSPROPERTY_PRIVATE_ENCODER_SETTINGS, EncoderSettingsSize, EncoderBitRate, 0, true, true,
     false, 0, Highest, "average bit rate, bit/s"},
    {"peak-bit-rate", ControlType::Integer, ControlCarrier::EncoderSettings,
     &PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_ENCODER_SETTINGS, EncoderSettingsSize,
     EncoderPeakBitRate, 0, true, true, false, 0, Highest, "peak bit rate of MPEG-2, bit/s"},
    {"vbr", ControlType::Boolean, ControlCarrier::EncoderSettings, &PROPSETID_DEVICE_PRIVATE,
     KSPROPERTY_PRIVATE_ENCODER_SETTINGS, EncoderSettingsSize, EncoderVariable, 0, true, true,
     false, 0, 1, "variable (on) or constant (off) bit rate"},
    {"resolution", ControlType::Resolution, ControlCarrier::EncoderSettings,
     &PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_ENCODER_SETTINGS, EncoderSettingsSize,
     EncoderWidth, 0, true, true, false, Lowest, Highest, "capture picture size, WxH"},
    {"volume", ControlType::Integer, ControlCarrier::Plain, &PROPSETID_DEVICE_PRIVATE,
     KSPROPERTY_PRIVATE_AUDIO_VOLUME, AudioVolumeSize, PrivateField, 0, true, true, false,
     Lowest, Highest, "audio volume, dB (0 is loudest)"},
    {"audio-rate", ControlType::Integer, ControlCarrier::AudioFormat, &PROPSETID_DEVICE_PRIVATE,
     KSPROPERTY_PRIVATE_AUDIO_FORMAT, AudioFormatSize, PrivateField, 0, true, true, false, 1,
     Highest, "audio sampling frequency, Hz"},
    {"mute", ControlType::Boolean, ControlCarrier::Plain, &PROPSETID_DEVICE_PRIVATE,
     KSPROPERTY_PRIVATE_AUDIO_MUTE, AudioMuteSize, PrivateField, 0, true, true, false, 0, 1,
     "audio muted"},
    {"bus-speed", ControlType::BusSpeed, ControlCarrier::Plain, &PROPSETID_DEVICE_PRIVATE,
     KSPROPERTY_PRIVATE_BUS_SPEED, BusSpeedSize, PrivateField, 0, true, false, false, Lowest,
     Highest, "USB bus speed of the box"},
    {"signal", ControlType::Signal, ControlCarrier::DecoderStatus, &PROPSETID_VIDCAP_VIDEODECODER,
     KSPROPERTY_VIDEODECODER_STATUS, DecoderStatusSize, DecoderStatusLines, 0, true, false,
     false, Lowest, Highest, "lock and lines of the video input's signal"},
    {"config-memory", ControlType::ConfigMemory, ControlCarrier::ConfigMemory,
     &PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_CONFIG_MEMORY, ConfigMemorySize,
     PrivateField, 0, true, true, false, Lowest, Highest,
     "the box's configuration memory (set ADDRESS:VALUE)"},
    {"decoder-preload", ControlType::Boolean, ControlCarrier::Plain, &PROPSETID_DEVICE_PRIVATE,
     KSPROPERTY_PRIVATE_DECODER_PRELOAD, PreloadSize, PrivateField, 0, false, true, false, 0, 1,
     "prepare the decoder ahead of playback"},
};
// clang-format on
const size_t ControlCount = std::size(ControlTable);

// The search is case-sensitive, unlike the lookup of values. The result points into ControlTable
// and stays valid for the whole run; an unknown name gives nullptr.
const ControlDef* FindControl(std::string_view name) {
  // The JSON reports' keys (bit_rate) name the controls too.
  std::string dashed(name);
  for (char& c : dashed)
    if (c == '_') c = '-';
  for (const ControlDef& c : ControlTable)
    if (dashed == c.Name) return &c;
  return nullptr;
}

// The reverse of the underscore rule in FindControl: "peak-bit-rate" becomes "peak_bit_rate", and
// passing that key back to FindControl finds the same control.
std::string ControlKey(const ControlDef& control) {
  std::string key = control.Name;
  for (char& c : key)
    if (c == '-') c = '_';
  return key;
}

// Expects a single standard, not a mask: a value with two bits set equals no entry and gives
// nullptr, as does 0.
const StandardName* FindStandardBit(ULONG bit) {
  for (const StandardName& s : StandardNames)
    if (s.Bit == bit) return &s;
  return nullptr;
}

// Ignores case and accepts the short names below besides those of the table: "PAL" is lowered to
// "pal" and then found as "pal-b". Text that matches nothing gives nullptr.
const StandardName* FindStandardName(std::string_view name) {
  std::string lower = Lower(name);
  // The family names people type for the standard most of the world means by them.
  if (lower == "ntsc") lower = "ntsc-m";
  else if (lower == "pal") lower = "pal-b";
  else if (lower == "secam") lower = "secam-l";
  else if (lower == "ntsc-j" || lower == "ntsc-jp") lower = "ntsc-m-j";
  for (const StandardName& s : StandardNames)
    if (lower == s.Name) return &s;
  return nullptr;
}

// The table name in capitals, for example "pal-60" as "PAL-60". FindStandardName still finds this
// form, as it lowers its input.
std::string StandardDisplayName(const StandardName& standard) {
  std::string out = standard.Name;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Joins the accepted words with ", ", as in "composite, svideo". A type with no fixed words, such
// as Integer or Resolution, gives an empty string.
std::string ControlChoices(const ControlDef& control) {
  std::string out;
  auto add = [&out](const char* name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  if (control.Type == ControlType::Standard) {
    for (const StandardName& s : StandardNames) add(s.Name);
  } else if (control.Type == ControlType::Boolean) {
    add("on");
    add("off");
  } else {
    const Names names = NamesOf(control.Type);
    for (size_t i = 0; i < names.Count; ++i) add(names.Entries[i].Name);
  }
  return out;
}

// Turns the user's text into the part of ControlValue that the control's type uses, without asking
// the driver; CheckControlValue compares with what the driver describes later. On false, *why
// holds the reason and *value must not be used, since an out-of-range number may already be stored
// in it. On true, *why is untouched.
bool ParseControlValue(const ControlDef& control, const std::string& text, ControlValue* value,
                       std::string* why) {
  *value = ControlValue{};
  switch (control.Type) {
    case ControlType::Integer:
      if (!ParseInteger(text, &value->Number)) {
        *why = "expected a number";
        return false;
      }
      // The comparison is made in 64 bits, before a write narrows the number to 32. For quality,
      // with bounds 0 and 10000, 10001 is refused here.
      if (value->Number < control.FixedMinimum || value->Number > control.FixedMaximum) {
        *why = "expected " + Number(control.FixedMinimum) + ".." + Number(control.FixedMaximum);
        return false;
      }
      return true;
    case ControlType::Boolean:
      if (!ParseBoolean(text, &value->Number)) {
        *why = "expected on or off";
        return false;
      }
      return true;
    case ControlType::Standard: {
      const StandardName* s = FindStandardName(text);
      if (s == nullptr) {
        *why = "expected a standard such as ntsc-m, pal-b or secam-l";
        return false;
      }
      // The number stored is the standard's bit, which is what the decoder property takes and what
      // CheckControlValue tests against the supported mask.
      value->Number = s->Bit;
      return true;
    }
    case ControlType::VideoInput:
    case ControlType::AudioInput:
    case ControlType::CaptureMode: {
      const Names names = NamesOf(control.Type);
      const std::string lower = Lower(text);
      for (size_t i = 0; i < names.Count; ++i)
        if (lower == names.Entries[i].Name) {
          value->Number = names.Entries[i].Number;
          return true;
        }
      *why = "expected " + ControlChoices(control);
      return false;
    }
    case ControlType::Resolution: {
      // Lowering lets "720X480" through as well. The split is at the first x, so "720x480" gives
      // "720" and "480", while a missing side is an empty text that ParseInteger refuses.
      const size_t x = Lower(text).find('x');
      LONGLONG w = 0;
      LONGLONG h = 0;
      // The upper limit keeps the casts below from cutting a large number down to a small one that
      // looks valid: 4294967297 would otherwise become a width of 1.
      if (x == std::string::npos || !ParseInteger(text.substr(0, x), &w) ||
          !ParseInteger(text.substr(x + 1), &h) || w <= 0 || h <= 0 || w > Highest ||
          h > Highest) {
        *why = "expected WIDTHxHEIGHT such as 720x480";
        return false;
      }
      value->Width = static_cast<ULONG>(w);
      value->Height = static_cast<ULONG>(h);
      return true;
    }
    case ControlType::ConfigMemory: {
      const size_t colon = text.find(':');
      LONGLONG address = 0;
      LONGLONG byte = 0;
      // The limits are those of the fields the values are cast to, 16 bits for the address and 8
      // for the byte. "0x10:0xFF" gives address 16 and byte 255.
      if (colon == std::string::npos || !ParseInteger(text.substr(0, colon), &address) ||
          !ParseInteger(text.substr(colon + 1), &byte) || address < 0 || address > 0xFFFF ||
          byte < 0 || byte > 0xFF) {
        *why = "expected ADDRESS:VALUE, an address of 0..65535 and a byte of 0..255";
        return false;
      }
      value->Address = static_cast<USHORT>(address);
      value->Byte = static_cast<UCHAR>(byte);
      return true;
    }
    case ControlType::BusSpeed:
    case ControlType::Signal:
      // These types leave the switch without a parse, so a set is refused before it reaches the
      // driver.
      break;
  }
  *why = "it is read-only";
  return false;
}

// The text form for people. For the types that can be set by name or number it is also a form
// ParseControlValue understands; Signal is a description, and ConfigMemory shows the bytes read,
// not an ADDRESS:VALUE pair.
std::string ControlText(const ControlDef& control, const ControlValue& value) {
  switch (control.Type) {
    case ControlType::Integer:
      return Number(value.Number);
    case ControlType::Boolean:
      return value.Number != 0 ? "on" : "off";
    case ControlType::Standard: {
      const StandardName* s = FindStandardBit(static_cast<ULONG>(value.Number));
      // A value that is not exactly one known standard is shown as its raw bits, so 0 appears as
      // "0x00000000".
      if (s != nullptr) return s->Name;
      char text[16];
      std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value.Number));
      return text;
    }
    case ControlType::VideoInput:
    case ControlType::AudioInput:
    case ControlType::CaptureMode:
    case ControlType::BusSpeed: {
      const char* name = NameOf(control.Type, value.Number);
      return name != nullptr ? name : Number(value.Number);
    }
    case ControlType::Resolution:
      return Number(value.Width) + "x" + Number(value.Height);
    case ControlType::Signal:
      return value.Locked ? "locked, " + Number(value.Lines) + " lines" : "no signal";
    case ControlType::ConfigMemory: {
      std::string out;
      // Two hexadecimal digits a byte with single spaces between: the bytes 0, 10 and 255 give "00
      // 0a ff".
      for (UCHAR b : value.Bytes) out += (out.empty() ? "" : " ") + Hex2(b);
      return out;
    }
  }
  return {};
}

// Returns a bare JSON value without its key. Numbers, booleans, the signal and the memory bytes
// get their own JSON form; the rest goes out as a string built from ControlText. A capture mode
// without a name is therefore a string such as "7", not a number, which keeps the type of the
// field constant.
std::string ControlJson(const ControlDef& control, const ControlValue& value) {
  switch (control.Type) {
    case ControlType::Integer:
      return Number(value.Number);
    case ControlType::Boolean:
      return value.Number != 0 ? "true" : "false";
    case ControlType::Signal:
      return std::string("{\"locked\":") + (value.Locked ? "true" : "false") +
             ",\"lines\":" + Number(value.Lines) + "}";
    case ControlType::ConfigMemory: {
      std::string out = "[";
      for (size_t i = 0; i < value.Bytes.size(); ++i)
        out += (i == 0 ? "" : ",") + Number(value.Bytes[i]);
      return out + "]";
    }
    case ControlType::Standard:
    case ControlType::VideoInput:
    case ControlType::AudioInput:
    case ControlType::CaptureMode:
    case ControlType::BusSpeed:
    case ControlType::Resolution:  // "720x480", as set takes it
      break;
  }
  return JsonString(ControlText(control, value));
}

// ---- through the driver ------------------------------------------------------------------------

NTSTATUS ReadControl(BoxClient& filter, const ControlDef& control, ControlValue* value) {
  *value = ControlValue{};
  // Each control is read with an item of the size its property defines, as the table gives it; for
  // an encoder setting that is the whole 48-byte record, from which one field is taken.
  PropertyData data(control.Size);
  // The route property answers for one output, so the output has to be in the item before the get.
  if (control.Carrier == ControlCarrier::CrossbarRoute) data.PutU32(RouteOutput, control.Output);
  // On failure the caller gets the driver's status and a *value that was reset above, not a stale
  // one.
  const NTSTATUS status = filter.Get(*control.Set, control.Id, &data);
  if (!NT_SUCCESS(status)) return status;
  switch (control.Carrier) {
    case ControlCarrier::DecoderStatus:
      value->Lines = data.U32(DecoderStatusLines);
      value->Locked = data.U32(DecoderStatusLocked) != 0;
      break;
    case ControlCarrier::ConfigMemory:
      value->Bytes.assign(data.Bytes() + PrivateField,
                          data.Bytes() + PrivateField + ConfigMemoryBytes);
      break;
    case ControlCarrier::CrossbarRoute:
      // Signed, so that 0xFFFFFFFF comes back as -1, the "none" of AudioInputs.
      value->Number = data.I32(RouteInput);
      break;
    case ControlCarrier::Plain:
    case ControlCarrier::EncoderSettings:
    case ControlCarrier::AudioFormat:
      if (control.Type == ControlType::Resolution) {
        value->Width = data.U32(control.Offset);
        // The height is the 32-bit field right after the width.
        value->Height = data.U32(control.Offset + 4);
      } else if (control.Type == ControlType::Integer && control.FixedMinimum >= 0) {
        // A bit rate of 3000000000 would turn negative if read as signed. Controls that can go
        // below zero, such as brightness and volume, have a negative FixedMinimum and take the
        // branch below.
        value->Number = data.U32(control.Offset);  // an unsigned field
      } else {
        value->Number = data.I32(control.Offset);
      }
      break;
  }
  return status;
}

namespace {

bool InRange(const PropertyRange& range, LONGLONG value, std::string* why) {
  // Without a described range there is nothing to compare with, and the value passes.
  if (!range.HasRange) return true;
  // Steps count from the minimum, not from zero: with a minimum of -10 and a step of 4, -6 and -2
  // fit and 0 does not. A step of 0 or 1 means every value, and the test on Step also keeps the
  // remainder from dividing by zero.
  const bool stepped = range.Step > 1 && (value - range.Minimum) % range.Step != 0;
  if (value < range.Minimum || value > range.Maximum || stepped) {
    *why = "expected " + Number(range.Minimum) + ".." + Number(range.Maximum);
    if (range.Step > 1) *why += " in steps of " + Number(range.Step);
    return false;
  }
  return true;
}

}  // namespace

// Compares a parsed value with what the driver describes at this moment: the range from its basic
// support, the standards of the decoder, or the audio capabilities. A description that cannot be
// read does not refuse the value; the driver then decides at the set. Nothing is written here,
// which lets ApplyControls check its plain controls before it changes one. Encoder settings are
// checked by Misfit instead.
bool CheckControlValue(BoxClient& filter, const ControlAssignment& a, std::string* why) {
  const ControlDef& c = *a.Control;
  if (c.Described) {
    PropertyRange range;
    if (NT_SUCCESS(filter.BasicSupport(*c.Set, c.Id, c.Size, &range)) &&
        !InRange(range, a.Value.Number, why))
      return false;
  }
  if (c.Type == ControlType::Standard) {
    ULONG supported = 0;
    if (NT_SUCCESS(ReadSupportedStandards(filter, &supported)) &&
        (supported & static_cast<ULONG>(a.Value.Number)) == 0) {
      *why = "the box's video decoder does not take this standard";
      return false;
    }
  }
  if (c.Id == KSPROPERTY_PRIVATE_AUDIO_VOLUME || c.Id == KSPROPERTY_PRIVATE_AUDIO_FORMAT) {
    // A property id is unique only within its set. A control of another set may carry the same
    // number, and it must not be measured against the audio capabilities.
    if (*c.Set != PROPSETID_DEVICE_PRIVATE) return true;
    AudioCaps caps;
    if (!NT_SUCCESS(ReadAudioCaps(filter, &caps))) return true;
    if (c.Id == KSPROPERTY_PRIVATE_AUDIO_VOLUME) {
      // The volume limits come from the audio capabilities item, not from basic support; filling a
      // PropertyRange lets InRange apply the same bounds and step rule to them.
      PropertyRange range;
      range.HasRange = true;
      range.Minimum = caps.MinVolume;
      range.Maximum = caps.MaxVolume;
      range.Step = caps.VolumeStep;
      return InRange(range, a.Value.Number, why);
    }
    // Sampling rates form a list, not a range, so the value has to equal one of them.
    for (ULONG rate : caps.Rates)
      if (rate == a.Value.Number) return true;
    *why = "expected one of";
    for (size_t i = 0; i < caps.Rates.size(); ++i)
      *why += (i == 0 ? " " : ", ") + Number(caps.Rates[i]);
    return false;
  }
  return true;
}

namespace {

// The encoder settings record as its fields.
struct EncoderRecord {
  // The order of the fields matters: EnterCaptureMode and ReadCaptureFormats fill this struct by
  // position. Swapping two fields here would still compile there and send values to the wrong
  // places.
  ULONG BitRate = 0;
  ULONG PeakBitRate = 0;
  ULONG Variable = 0;
  ULONG Width = 0;
  ULONG Height = 0;
  ULONG Mode = 0;
};

// On failure *r is left as it was, so a caller has to test the status before using it.
NTSTATUS ReadEncoderRecord(BoxClient& filter, EncoderRecord* r) {
  PropertyData data(EncoderSettingsSize);
  const NTSTATUS status =
      filter.Get(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_ENCODER_SETTINGS, &data);
  if (!NT_SUCCESS(status)) return status;
  r->BitRate = data.U32(EncoderBitRate);
  r->PeakBitRate = data.U32(EncoderPeakBitRate);
  r->Variable = data.U32(EncoderVariable);
  r->Width = data.U32(EncoderWidth);
  r->Height = data.U32(EncoderWidth + 4);
  r->Mode = data.U32(EncoderCaptureMode);
  return status;
}

// Sends all six fields at once, which is the way the driver takes them. A record built from
// scratch therefore needs a value for each; to change one setting, read the record, change the
// field and write it back.
NTSTATUS WriteEncoderRecord(BoxClient& filter, const EncoderRecord& r) {
  PropertyData data(EncoderSettingsSize);
  data.PutU32(EncoderBitRate, r.BitRate);
  data.PutU32(EncoderPeakBitRate, r.PeakBitRate);
  data.PutU32(EncoderVariable, r.Variable);
  data.PutU32(EncoderWidth, r.Width);
  data.PutU32(EncoderWidth + 4, r.Height);
  data.PutU32(EncoderCaptureMode, r.Mode);
  return filter.Set(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_ENCODER_SETTINGS, &data);
}

// The control's Offset says which field is meant. Resolution is the one assignment that fills two
// fields, from Width and Height instead of Number. A new encoder control needs a case here, or its
// value is dropped without an error.
void PutField(EncoderRecord* r, const ControlAssignment& f) {
  const ULONG v = static_cast<ULONG>(f.Value.Number);
  switch (f.Control->Offset) {
    case EncoderBitRate: r->BitRate = v; break;
    case EncoderPeakBitRate: r->PeakBitRate = v; break;
    case EncoderVariable: r->Variable = v; break;
    case EncoderWidth: r->Width = f.Value.Width; r->Height = f.Value.Height; break;
    case EncoderCaptureMode: r->Mode = v; break;
    default: break;
  }
}

// With the same field given twice the last one is returned, matching PutField, where the last one
// overwrites. Pass encoder assignments only: offsets repeat between properties, and 24 is the bit
// rate here but the volume in its own item. The pointer is into `fields`.
const ControlAssignment* Given(const std::vector<ControlAssignment>& fields, ULONG offset) {
  const ControlAssignment* found = nullptr;
  for (const ControlAssignment& f : fields)
    if (f.Control->Offset == offset) found = &f;
  return found;
}

// "bit-rate=4000000": an assignment as the user gave it, for a refusal.
std::string Assigned(const ControlAssignment& a) {
  return std::string(a.Control->Name) + "=" + a.Text;
}

std::string Size(ULONG width, ULONG height) { return Number(width) + "x" + Number(height); }

std::string SizeList(const CompressionCaps& caps) {
  std::string out;
  for (const auto& [w, h] : caps.Resolutions) out += (out.empty() ? "" : ", ") + Size(w, h);
  return out;
}

// A mode the table does not know is shown by its number, so a refusal still says which mode was
// meant.
std::string ModeName(ULONG mode) {
  const char* name = NameOf(ControlType::CaptureMode, mode);
  return name != nullptr ? name : Number(mode);
}

// Why the record does not fit what the driver describes for its mode on this bus and with
// this standard (empty: it fits), naming the field, the value and what the mode takes.
std::string Misfit(const EncoderRecord& r, const CompressionCaps& caps, bool peakGiven) {
  // Checks run in the order rate, peak, size, and the first one that fails makes the message; a
  // record with two wrong fields is reported for one of them.
  const std::string mode = "capture-mode " + ModeName(r.Mode);
  const std::string rates = Number(caps.MinBitRate) + ".." + Number(caps.MaxBitRate) +
                            " bit/s" +
                            (caps.BitRateStep > 1 ? " in steps of " + Number(caps.BitRateStep) : "");
  // With a minimum of 1000000 and a step of 500000, 2250000 is 250000 past a step and refused. A
  // rate below the minimum wraps in this unsigned subtraction, which does no harm, as the first
  // comparison below already refuses it.
  const bool offStep =
      caps.BitRateStep > 1 && (r.BitRate - caps.MinBitRate) % caps.BitRateStep != 0;
  if (r.BitRate < caps.MinBitRate || r.BitRate > caps.MaxBitRate || offStep)
    return "bit-rate " + Number(r.BitRate) + " is not one " + mode + " takes on this bus: " +
           rates;
  // At a constant rate the peak is judged only if the user gave one. A peak equal to the average
  // rate is accepted.
  if ((r.Variable != 0 || peakGiven) &&
      (r.PeakBitRate < r.BitRate || r.PeakBitRate > caps.MaxBitRate))
    return "peak-bit-rate " + Number(r.PeakBitRate) + " is not one " + mode +
           " takes with bit-rate " + Number(r.BitRate) + ": " + Number(r.BitRate) + ".." +
           Number(caps.MaxBitRate) + " bit/s";
  // Width and height have to match as a pair; a width from one listed size with a height from
  // another does not fit.
  for (const auto& [w, h] : caps.Resolutions)
    if (w == r.Width && h == r.Height) return {};
  return "resolution " + Size(r.Width, r.Height) + " is not one " + mode +
         " takes with this standard: " + SizeList(caps);
}

// The bit rate the capture pin's range of `mode` publishes for its format: valid for the mode
// on either bus, so that a record with it moves the driver to the mode.
bool RangeBitRate(BoxClient& filter, ULONG mode, ULONG* rate) {
  // The first range of the mode's subtype that is large enough to hold a KS_DATARANGE_VIDEO
  // decides. The copy into a local avoids reading the structure through a byte buffer that need
  // not be aligned for it.
  const GUID& subtype = CaptureModeSubtype(mode);
  for (const DataRange& r : filter.Ranges(CapturePin)) {
    if (!(r.Header().SubFormat == subtype) || r.Bytes.size() < sizeof(KS_DATARANGE_VIDEO)) continue;
    KS_DATARANGE_VIDEO video;
    std::memcpy(&video, r.Bytes.data(), sizeof video);
    *rate = video.VideoInfoHeader.dwBitRate;
    // A rate of 0 counts as no answer, and EnterCaptureMode then stops before it has written
    // anything.
    return *rate != 0;
  }
  return false;
}

}  // namespace

const GUID& CaptureModeSubtype(ULONG mode) {
  // 1 is MPEG-1; other numbers give MPEG-2, so this function does not validate the mode.
  return mode == 1 ? KSDATAFORMAT_SUBTYPE_DEVICE_MPEG1 : KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2;
}

// Makes the driver use `mode` and returns its capabilities in *caps. In the mode already set this
// is a plain read. Otherwise the driver stays in the new mode, with a provisional record, and the
// caller has to write the final record or put the old one back. Both callers hold an
// ExclusiveScope meanwhile.
NTSTATUS EnterCaptureMode(BoxClient& filter, ULONG mode, CompressionCaps* caps) {
  EncoderRecord record;
  NTSTATUS status = ReadEncoderRecord(filter, &record);
  if (!NT_SUCCESS(status)) return status;
  if (record.Mode != mode) {
    // The driver describes a mode only once it is set: it stores the mode and the rates of a
    // record first and refuses a resolution the mode does not take on its own.
    ULONG rate = 0;
    if (!RangeBitRate(filter, mode, &rate)) return STATUS_NO_MATCH;
    // Average and peak get the same rate and the variable flag is off, so the rates agree with
    // each other. The size is carried over from the old mode and may not exist in the new one.
    record = {rate, rate, 0, record.Width, record.Height, mode};
    status = WriteEncoderRecord(filter, record);
    // STATUS_NOT_SUPPORTED is let through because it is the answer to the carried-over size, given
    // after mode and rates were stored. Treating it as a failure would block changes between modes
    // that share no size.
    if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) return status;
  }
  return ReadCompressionCaps(filter, caps);
}

// Changes several encoder fields as one record: read, merge the given fields, enter the mode, fill
// in defaults if it is new, check with Misfit, write. Once the old record has been read, a refusal
// writes it back and names all given assignments, since the driver judges them together.
// ApplyControls calls this inside its own ExclusiveScope, so the two nest.
NTSTATUS WriteEncoderSettings(BoxClient& filter, const std::vector<ControlAssignment>& fields,
                              ApplyResult* result) {
  // The record is read, changed and written back whole: no other client's change may fall
  // between.
  ExclusiveScope exclusive(filter);
  EncoderRecord before;
  NTSTATUS status = ReadEncoderRecord(filter, &before);
  if (!NT_SUCCESS(status)) return status;
  EncoderRecord record = before;
  for (const ControlAssignment& f : fields) PutField(&record, f);
  // Values are compared, not whether a mode was given. Setting capture-mode=mpeg2 while the box is
  // in MPEG-2 is not a new mode and leaves the other fields as they are.
  const bool newMode = record.Mode != before.Mode;
  auto named = [&fields]() {
    std::string out;
    for (const ControlAssignment& f : fields)
      out += (out.empty() ? "" : " ") + Assigned(f);
    return out;
  };
  // Whatever refuses the record, the driver is left with the record the user had.
  auto refuse = [&](NTSTATUS why, std::string reason) {
    (void)WriteEncoderRecord(filter, before);
    result->Failed = named();
    result->Why = std::move(reason);
    return why;
  };

  CompressionCaps caps;
  // This has to come before the defaults and the check: both rest on `caps`, which describe the
  // mode the driver is in.
  status = EnterCaptureMode(filter, record.Mode, &caps);
  if (!NT_SUCCESS(status)) return refuse(status, {});
  if (newMode) {
    // A new mode: what the user did not give takes the mode's defaults as the driver
    // describes them (its first size for the standard, constant rate, its default rate).
    std::string note = "capture-mode " + ModeName(record.Mode) + ":";
    if (Given(fields, EncoderWidth) == nullptr && !caps.Resolutions.empty()) {
      record.Width = caps.Resolutions.front().first;
      record.Height = caps.Resolutions.front().second;
      note += " resolution " + Size(record.Width, record.Height) + ",";
    }
    if (Given(fields, EncoderVariable) == nullptr) {
      record.Variable = 0;
      note += " constant rate,";
    }
    if (Given(fields, EncoderBitRate) == nullptr) {
      record.BitRate = caps.DefaultBitRate;
      note += " bit-rate " + Number(record.BitRate) + ",";
    }
    if (Given(fields, EncoderPeakBitRate) == nullptr) {
      record.PeakBitRate = caps.MaxBitRate;
      note += " peak-bit-rate " + Number(record.PeakBitRate) + ",";
    }
    // Replaces the last character, a comma or the colon, with a space, so that the closing words
    // follow cleanly.
    note.back() = ' ';
    result->Note = note + "(the mode's defaults for what was not given)";
  }
  const bool peakGiven = Given(fields, EncoderPeakBitRate) != nullptr;
  // A peak the user did not give follows the rate: the driver wants it between the rate and
  // the bus's ceiling even for a constant rate.
  if (!peakGiven && (record.PeakBitRate < record.BitRate || record.PeakBitRate > caps.MaxBitRate))
    record.PeakBitRate = caps.MaxBitRate;
  if (std::string misfit = Misfit(record, caps, peakGiven); !misfit.empty())
    return refuse(STATUS_INVALID_PARAMETER, misfit);
  status = WriteEncoderRecord(filter, record);
  // Rates and size passed Misfit just before, so with the variable flag on this status is put down
  // to that flag.
  if (status == STATUS_INVALID_PARAMETER && record.Variable != 0)
    return refuse(status, "capture-mode " + ModeName(record.Mode) +
                              " takes a constant rate only (vbr=on; give vbr=off or --cbr)");
  if (!NT_SUCCESS(status)) return refuse(status, {});
  return status;
}

// Builds the item for one assignment in the layout of its carrier and sends it, without a check of
// the value; ApplyControls runs the checks first. ApplyControls also uses it to write old values
// back, so what ReadControl stores has to be what this function reads.
NTSTATUS WriteControl(BoxClient& filter, const ControlAssignment& a) {
  const ControlDef& c = *a.Control;
  PropertyData data(c.Size);
  switch (c.Carrier) {
    case ControlCarrier::EncoderSettings: {
      ApplyResult ignored;
      return WriteEncoderSettings(filter, {a}, &ignored);
    }
    case ControlCarrier::AudioFormat: {
      // The two flag bytes are not the user's to change here: they go back as they are.
      const NTSTATUS got = filter.Get(*c.Set, c.Id, &data);
      // Without the item as it stands the flag bytes would be unknown, so nothing is written.
      if (!NT_SUCCESS(got)) return got;
      data.PutU32(c.Offset, static_cast<ULONG>(a.Value.Number));
      break;
    }
    case ControlCarrier::CrossbarRoute:
      data.PutU32(RouteInput, static_cast<ULONG>(a.Value.Number));
      data.PutU32(RouteOutput, c.Output);
      break;
    case ControlCarrier::ConfigMemory:
      // Address at 24, two bytes, and the value right after it at 26.
      data.PutU16(c.Offset, a.Value.Address);
      data.PutU8(ConfigMemoryValue, a.Value.Byte);
      break;
    case ControlCarrier::Plain:
      data.PutU32(c.Offset, static_cast<ULONG>(a.Value.Number));
      break;
    case ControlCarrier::DecoderStatus:
      // The decoder's status can be read but not set, so the request ends here without a call to
      // the filter.
      return STATUS_INVALID_DEVICE_REQUEST;
  }
  return filter.Set(*c.Set, c.Id, &data);
}

// Applies a list as far as possible as a whole. It sorts the assignments into encoder fields and
// others, checks them, writes the others in the order given and the encoder record last. If a
// write is refused, the others written so far are put back. result->Failed and result->Why
// describe the refusal; Why can be empty when the driver gave just a status. An empty list
// succeeds without a request to the driver.
NTSTATUS ApplyControls(BoxClient& filter, const std::vector<ControlAssignment>& assignments,
                       ApplyResult* result) {
  // The checks, the writes and the putting back see no other client's changes.
  ExclusiveScope exclusive(filter);
  *result = ApplyResult{};
  std::vector<ControlAssignment> encoder;
  std::vector<const ControlAssignment*> others;
  bool standardGiven = false;
  for (const ControlAssignment& a : assignments) {
    if (a.Control->Carrier == ControlCarrier::EncoderSettings)
      encoder.push_back(a);
    else
      others.push_back(&a);
    // A new standard changes which picture sizes are valid, so the early check of the encoder
    // record is left out further down when one is given.
    standardGiven = standardGiven || a.Control->Type == ControlType::Standard;
  }
  // Every value is checked against what the driver describes before any is applied.
  for (const ControlAssignment* a : others) {
    if (!CheckControlValue(filter, *a, &result->Why)) {
      result->Failed = Assigned(*a);
      return STATUS_INVALID_PARAMETER;
    }
  }
  // The encoder record against the current mode's description; a new mode or a new standard
  // changes what it takes, and is checked once they are in place.
  const ControlAssignment* mode = Given(encoder, EncoderCaptureMode);
  if (!encoder.empty() && !standardGiven) {
    EncoderRecord record;
    CompressionCaps caps;
    // The early check is made just if the record can be read, the mode stays the same and the
    // capabilities can be read. Otherwise WriteEncoderSettings does the checking after the other
    // controls are written.
    if (NT_SUCCESS(ReadEncoderRecord(filter, &record)) &&
        (mode == nullptr || static_cast<ULONG>(mode->Value.Number) == record.Mode) &&
        NT_SUCCESS(ReadCompressionCaps(filter, &caps))) {
      for (const ControlAssignment& f : encoder) PutField(&record, f);
      const bool peakGiven = Given(encoder, EncoderPeakBitRate) != nullptr;
      if (!peakGiven && record.PeakBitRate < record.BitRate) record.PeakBitRate = caps.MaxBitRate;
      if (std::string misfit = Misfit(record, caps, peakGiven); !misfit.empty()) {
        // Failed names the first encoder assignment, while Why names the field that does not fit.
        result->Failed = Assigned(encoder.front());
        result->Why = misfit;
        return STATUS_INVALID_PARAMETER;
      }
    }
  }

  // In order; the encoder record last, as its sizes follow the standard. A refusal puts back
  // what was set before it, newest first.
  struct Undo {
    ControlAssignment Old;
  };
  std::vector<Undo> undo;
  auto rollBack = [&]() {
    // Results are ignored so that one value that cannot be put back does not stop the others, and
    // the caller still gets the status of the original refusal. Newest first also covers a control
    // given twice: its first old value is written last and remains.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (void)WriteControl(filter, it->Old);
  };
  for (const ControlAssignment* a : others) {
    const ControlDef& c = *a->Control;
    // A control that cannot be read has no old value to keep. A read of the configuration memory
    // returns its bytes without the Address and Byte a write needs, so it cannot be turned into an
    // undo either.
    const bool restorable = c.Readable && c.Carrier != ControlCarrier::ConfigMemory;
    ControlAssignment old{&c, {}, {}};
    // A null Control marks an old value that could not be read. The write still goes ahead, but
    // this control is then not part of a rollback.
    if (restorable && !NT_SUCCESS(ReadControl(filter, c, &old.Value))) old.Control = nullptr;
    const NTSTATUS status = WriteControl(filter, *a);
    if (!NT_SUCCESS(status)) {
      rollBack();
      result->Failed = Assigned(*a);
      return status;
    }
    // Recorded after the write succeeded, so a rollback touches just the controls that were really
    // changed.
    if (restorable && old.Control != nullptr) undo.push_back({old});
  }
  if (!encoder.empty()) {
    const NTSTATUS status = WriteEncoderSettings(filter, encoder, result);
    if (!NT_SUCCESS(status)) {
      rollBack();
      return status;
    }
  }
  return STATUS_SUCCESS;
}

// Lists for each capture mode its rates, and its sizes and frame time for 525 and 625 lines. The
// driver describes just the mode and standard it is in, so this function really switches the box
// through the combinations and puts it back at the end. The lists may be partly filled when it
// returns an error.
NTSTATUS ReadCaptureFormats(BoxClient& filter, std::vector<ModeFormats>* formats) {
  // Nothing of another client may see the switched mode and standard, or fall between.
  ExclusiveScope exclusive(filter);
  formats->clear();
  // What is switched for the reading is put back however it ends: the standard first (its
  // change may repair the resolution), then the record as it was.
  PropertyData record(EncoderSettingsSize);
  // Kept as the raw item, so that the restore sends back exactly what was read.
  NTSTATUS status = filter.Get(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_ENCODER_SETTINGS, &record);
  if (!NT_SUCCESS(status)) return status;
  const ControlDef& standardControl = *FindControl("standard");
  ControlAssignment standard{&standardControl, {}, {}};
  status = ReadControl(filter, standardControl, &standard.Value);
  if (!NT_SUCCESS(status)) return status;
  ULONG supported = 0;
  status = ReadSupportedStandards(filter, &supported);
  if (!NT_SUCCESS(status)) return status;
  // The destructor does the putting back, which covers each return below. Locals are destroyed in
  // reverse order, so it runs while `exclusive` still holds the box and while `standard` and
  // `record`, which it refers to, still exist. It is created after the reads succeeded: before
  // that there is nothing to put back.
  struct Restore {
    BoxClient& F;
    const ControlAssignment& Standard;
    PropertyData& Record;
    bool StandardChanged = false;
    ~Restore() {
      if (StandardChanged) (void)WriteControl(F, Standard);
      (void)F.Set(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_ENCODER_SETTINGS, &Record);
    }
  } restore{filter, standard, record};

  // The modes as the capture pin publishes them, one per device subtype.
  std::vector<ULONG> modes;
  for (const DataRange& r : filter.Ranges(CapturePin)) {
    // The numbers are those of the CaptureModes table.
    if (r.Header().SubFormat == KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2) modes.push_back(0);
    if (r.Header().SubFormat == KSDATAFORMAT_SUBTYPE_DEVICE_MPEG1) modes.push_back(1);
  }
  for (ULONG mode : modes) formats->push_back({mode, {}, {}});

  // One standard of each line count the decoder takes: the current one for its own count.
  const StandardName* current = FindStandardBit(static_cast<ULONG>(standard.Value.Number));
  for (ULONG lines : {525u, 625u}) {
    // Using the current standard where it fits saves a switch. If the driver reports one the table
    // does not know, `current` is null and both line counts use a table entry.
    const StandardName* use = current != nullptr && current->Lines == lines ? current : nullptr;
    for (const StandardName& s : StandardNames)
      if (use == nullptr && s.Lines == lines && (supported & s.Bit) != 0) use = &s;
    if (use == nullptr) continue;
    // The second condition matters when the current standard has 625 lines: the 525-line pass has
    // switched away from it by then, so it has to be written again although `use` equals
    // `current`.
    if (use != current || restore.StandardChanged) {
      ControlAssignment set{&standardControl, {}, use->Name};
      set.Value.Number = use->Bit;
      status = WriteControl(filter, set);
      if (!NT_SUCCESS(status)) return status;
      restore.StandardChanged = true;
    }
    for (ModeFormats& m : *formats) {
      CompressionCaps caps;
      status = EnterCaptureMode(filter, m.Mode, &caps);
      if (!NT_SUCCESS(status)) return status;
      // A mode without sizes under this standard gets no entry for this line count.
      if (caps.Resolutions.empty()) continue;
      // A whole record the mode takes, at a constant rate, then the same with a variable one.
      EncoderRecord probe{caps.DefaultBitRate, caps.MaxBitRate, 0, caps.Resolutions.front().first,
                          caps.Resolutions.front().second, m.Mode};
      // EnterCaptureMode may have left a size the mode does not take. With a complete record in
      // place the format asked for below belongs to this mode and size.
      status = WriteEncoderRecord(filter, probe);
      if (!NT_SUCCESS(status)) return status;
      m.Rates = caps;
      LineFormats line{lines, use->Name, caps.Resolutions, 0};
      // The frame time of the format a capture would be given now.
      const GUID& subtype = CaptureModeSubtype(m.Mode);
      // The first range of the subtype that yields a complete format supplies the time. If none
      // does, FrameTime stays 0.
      for (const DataRange& r : filter.Ranges(CapturePin)) {
        std::vector<UCHAR> format;
        if (!(r.Header().SubFormat == subtype) ||
            !NT_SUCCESS(filter.Intersect(CapturePin, r, &format)) ||
            format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER))
          continue;
        KS_DATAFORMAT_VIDEOINFOHEADER video;
        std::memcpy(&video, format.data(), sizeof video);
        // In units of 100 ns: 25 frames a second are 400000.
        line.FrameTime = video.VideoInfoHeader.AvgTimePerFrame;
        break;
      }
      probe.Variable = 1;
      // Whether the driver accepts the variable record replaces the flag it described. A refusal
      // is an answer here, not an error.
      m.Rates.VariableBitRate = NT_SUCCESS(WriteEncoderRecord(filter, probe));
      m.Lines.push_back(line);
    }
  }
  return STATUS_SUCCESS;
}

// Two requests make one read: the set carries device and register, the get fetches the value.
// *value is changed only if both succeed, and takes the low byte of a 32-bit field.
NTSTATUS ReadBusRegister(BoxClient& filter, UCHAR device, UCHAR reg, UCHAR* value) {
  // The set names the register, the get reads it: one read, not two clients' halves.
  ExclusiveScope exclusive(filter);
  PropertyData data(RegisterSize);
  data.PutU32(RegisterDevice, device);
  data.PutU32(RegisterIndex, reg);
  NTSTATUS status = filter.Set(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_REGISTER_READ, &data);
  if (!NT_SUCCESS(status)) return status;
  PropertyData answer(RegisterSize);
  status = filter.Get(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_REGISTER_READ, &answer);
  if (NT_SUCCESS(status)) *value = static_cast<UCHAR>(answer.U32(RegisterValue));
  return status;
}

// One set carries device, register and value together, so unlike the read it needs no
// ExclusiveScope of its own.
NTSTATUS WriteBusRegister(BoxClient& filter, UCHAR device, UCHAR reg, UCHAR value) {
  PropertyData data(RegisterSize);
  data.PutU32(RegisterDevice, device);
  data.PutU32(RegisterIndex, reg);
  data.PutU32(RegisterValue, value);
  return filter.Set(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_REGISTER_WRITE, &data);
}

NTSTATUS ReadCompressionCaps(BoxClient& filter, CompressionCaps* caps) {
  *caps = CompressionCaps{};
  PropertyData data(CompressionCapsSize);
  ULONG bytes = 0;
  const NTSTATUS status =
      filter.Get(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_COMPRESSION_CAPS, &data, &bytes);
  if (!NT_SUCCESS(status)) return status;
  // The item has a variable length. An answer that ends before offset 48 lacks part of the fixed
  // fields, and using it would report rates that were not sent.
  if (bytes < CompressionCapsResolutions) return STATUS_NO_DATA_DETECTED;
  caps->MinBitRate = data.U32(24);
  caps->MaxBitRate = data.U32(28);
  caps->VariableBitRate = data.U32(32) != 0;
  caps->DefaultBitRate = data.U32(36);
  caps->BitRateStep = data.U32(40);
  const ULONG count = data.U32(CompressionCapsResolutionCount);
  for (ULONG i = 0; i < count; ++i) {
    const ULONG at = CompressionCapsResolutions + 8 * i;
    // Guards against a count larger than the buffer. The tenth size starts at 48 + 8 * 9 = 120 and
    // ends at 128, so it still fits; an eleventh would start at 128 and ends the loop.
    if (at + 8 > CompressionCapsSize) break;
    caps->Resolutions.emplace_back(data.U32(at), data.U32(at + 4));
  }
  return status;
}

NTSTATUS ReadAudioCaps(BoxClient& filter, AudioCaps* caps) {
  *caps = AudioCaps{};
  PropertyData data(AudioCapsSize);
  const NTSTATUS status = filter.Get(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_AUDIO_CAPS, &data);
  if (!NT_SUCCESS(status)) return status;
  caps->DefaultRate = data.U32(24);
  const ULONG count = data.U32(AudioCapsRateCount);
  // The second limit holds the loop to the three slots of the item even if the driver reports a
  // larger count.
  for (ULONG i = 0; i < count && i < AudioCapsMaxRates; ++i)
    caps->Rates.push_back(data.U32(AudioCapsRates + 4 * i));
  // The volumes are signed, as they are decibels at or below the loudest setting of 0; the step
  // that follows them is unsigned.
  caps->MinVolume = data.I32(AudioCapsMinVolume);
  caps->MaxVolume = data.I32(AudioCapsMinVolume + 4);
  caps->DefaultVolume = data.I32(AudioCapsMinVolume + 8);
  caps->VolumeStep = data.U32(AudioCapsMinVolume + 12);
  return status;
}

// Yields a mask with one bit for each standard, the same bits as in StandardNames. On failure
// *standards keeps its old content.
NTSTATUS ReadSupportedStandards(BoxClient& filter, ULONG* standards) {
  PropertyData data(DecoderCapsSize);
  const NTSTATUS status =
      filter.Get(PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, &data);
  if (NT_SUCCESS(status)) *standards = data.U32(DecoderCapsStandards);
  return status;
}

// Lists inputs first, then outputs. An index counts within its direction, so input 0 and output 0
// are different pins and the input flag is needed to tell them apart. If a pin cannot be read, the
// status is returned and *pins holds those read before it.
NTSTATUS ReadCrossbar(BoxClient& filter, std::vector<CrossbarPin>* pins) {
  pins->clear();
  PropertyData caps(CrossbarCapsSize);
  NTSTATUS status = filter.Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS, &caps);
  if (!NT_SUCCESS(status)) return status;
  const ULONG counts[2] = {caps.U32(CrossbarCapsInputs), caps.U32(CrossbarCapsOutputs)};
  for (int direction = 0; direction < 2; ++direction) {
    for (ULONG i = 0; i < counts[direction]; ++i) {
      PropertyData info(PinInfoSize);
      // Direction and index select the pin and have to be set before the get, which fills in type
      // and related pin.
      info.PutU32(PinInfoDirection, direction == 0 ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT);
      info.PutU32(PinInfoIndex, i);
      status = filter.Get(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_PININFO, &info);
      if (!NT_SUCCESS(status)) return status;
      pins->push_back({i, direction == 0, info.U32(PinInfoType), info.U32(PinInfoRelated)});
    }
  }
  return STATUS_SUCCESS;
}

// A type without a name here is shown by its number, as in "type 9999", so an unexpected pin still
// appears in a report.
std::string PinTypeName(ULONG pinType) {
  switch (pinType) {
    case KS_PhysConn_Video_Composite:
      return "composite";
    case KS_PhysConn_Video_SVideo:
      return "svideo";
    case KS_PhysConn_Audio_Line:
      return "line audio";
    case KS_PhysConn_Video_VideoDecoder:
      return "video decoder";
    case KS_PhysConn_Audio_AudioDecoder:
      return "audio decoder";
    default:
      break;
  }
  return "type " + Number(pinType);
}

}  // namespace vorska
