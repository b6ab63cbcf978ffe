// The vorska command line (see cli.h).
#include "tools/cli.h"
#include "tools/text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/ks.h"
#include "tools/console.h"
#include "tools/driverlog.h"
#include "tools/mpegfile.h"
#include "tools/service.h"
#include "tools/socketclient.h"
#include "tools/streaming.h"
#include "tools/usbsource.h"

namespace vorska {

namespace {

// Turns argument strings into a CommandLine, runs the command it names and writes its report and
// exit code. ParseCommandLine reads the options and leaves the command's own words to
// FinishCommand. RunCommandLine then opens the files and looks for a service before any box
// starts, and runs the command through that service or through a box life in this process. Errors
// travel as SessionError; its Usage flag decides the exit code and whether a status is shown. The
// help texts and the status and list reports are built here too, while the other commands fill in
// their reports through a BoxClient.
constexpr char ProgramName[] = "vorska";
constexpr char StateDirectoryName[] = "vorska";
constexpr char RegistryFileName[] = "driver-key.reg";
constexpr char InstalledDriversDirectory[] = "/../share/vorska/drivers";  // from the bin dir

// Standard names as a report shows them ("NTSC-M"), from the control table's names.
struct ReportStandard {
  std::string Name;
  ULONG Lines;
};

// Copies the display name out of the control table. Without a table entry for the bit the result
// is empty, and StatusText prints the raw value instead.
std::optional<ReportStandard> FindStandard(ULONG bit) {
  const vorska::StandardName* s = FindStandardBit(bit);
  if (s == nullptr) return std::nullopt;
  return ReportStandard{StandardDisplayName(*s), s->Lines};
}

// Crossbar inputs by index.
constexpr const char* InputNames[] = {"composite", "svideo", "line audio"};

// The sign is tested before the cast, since a negative index would turn into a huge size_t.
// Callers must handle nullptr: StatusText writes "unknown" for video and "none" for audio,
// StatusJson writes null for video.
const char* InputName(LONG index) {
  if (index < 0 || static_cast<size_t>(index) >= sizeof(InputNames) / sizeof(InputNames[0]))
    return nullptr;
  return InputNames[index];
}

// The built-in case leaves the switch and shares the final return, which also answers for a value
// outside the enumerators.
const char* FirmwareSourceName(FirmwareSource source) {
  switch (source) {
    case FirmwareSource::ReleaseFile:
      return "release file";
    case FirmwareSource::DebugFile:
      return "debug file";
    case FirmwareSource::BuiltIn:
      break;
  }
  return "built-in image";
}

// The same as a token for scripts.
const char* FirmwareSourceToken(FirmwareSource source) {
  switch (source) {
    case FirmwareSource::ReleaseFile:
      return "release";
    case FirmwareSource::DebugFile:
      return "debug";
    case FirmwareSource::BuiltIn:
      break;
  }
  return "built-in";
}

// Returns nullptr for the built-in image, which has no file; StatusText then names none and
// StatusJson writes null.
const char* FirmwareSourceFile(FirmwareSource source) {
  switch (source) {
    case FirmwareSource::ReleaseFile:
      return "VORSKA.HEX";
    case FirmwareSource::DebugFile:
      return "VORSKAD.HEX";
    case FirmwareSource::BuiltIn:
      break;
  }
  return nullptr;
}

// Four hexadecimal digits each with leading zeros, so the pair always takes nine columns and
// ListText stays aligned.
std::string Ids(USHORT vendor, USHORT product) {
  return Format("%04x:%04x", static_cast<unsigned>(vendor), static_cast<unsigned>(product));
}

// A message carries the user's own arguments and paths: their control characters are spelled
// out (\n, \t, \xNN), so that the message stays one line and sends the terminal nothing but
// text.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Without the unsigned type, bytes from 0x80 on could be negative and pass for control
    // characters. As it is, UTF-8 text goes through unchanged, while an escape byte becomes \x1b.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7F) out += Format("\\x%02x", static_cast<unsigned>(byte));
    else out += c;
  }
  return out;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// HOME counts only when it is an absolute path; otherwise the user's passwd entry is asked. An
// empty result means no home directory, and DefaultRegistryFile passes that on as an empty path.
std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && IsAbsolute(entry->pw_dir))
    return entry->pw_dir;
  return {};
}

// "/a/b" gives "/a", but "/a" and a bare name both give an empty string. MakeDirectories relies on
// that to end its recursion.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// mkdir -p for the default state directory (private to the user, as state directories are).
NTSTATUS MakeDirectories(const std::string& path) {
  // The end of the recursion: nothing is left to create above the topmost directory.
  if (path.empty()) return STATUS_SUCCESS;
  struct stat info {};
  // An existing path succeeds only if it is a directory; a plain file of that name is an error,
  // not something to replace.
  if (::stat(path.c_str(), &info) == 0)
    return S_ISDIR(info.st_mode) ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
  // Parents come first, because mkdir creates only the last component. For "/home/u/.local/state"
  // the calls go up until a directory exists and create the rest on the way back.
  const NTSTATUS parent = MakeDirectories(ParentOf(path));
  if (!NT_SUCCESS(parent)) return parent;
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return STATUS_SUCCESS;
  return errno == EACCES || errno == EPERM || errno == EROFS ? STATUS_ACCESS_DENIED
                                                              : STATUS_OBJECT_PATH_NOT_FOUND;
}

// The final true is the Usage flag: ErrorLine then leaves the status out, and Reporter returns the
// usage exit code.
SessionError BadArgument(const std::string& what) { return {what, STATUS_INVALID_PARAMETER, true}; }

// The exit code once the output is written: flushed here, so that a write that fails (a full
// disk) is reported instead of being lost when the buffers are flushed at exit.
int Written(std::ostream& out, std::ostream& err) {
  out.flush();
  // A failure of any earlier write leaves the stream's state bad, so this one test covers all the
  // output and not just the flush.
  if (out.good()) return ExitSuccess;
  err << ErrorLine({"cannot write to standard output", STATUS_IO_DEVICE_ERROR}) << "\n";
  return ExitFailure;
}

bool ParseVariant(const std::string& text, UCHAR* variant) {
  // Exactly one character is accepted, so "01" and "1 " are refused. A refused text leaves
  // *variant as it was.
  if (text.size() != 1 || text[0] < '1' || text[0] > '4') return false;
  *variant = static_cast<UCHAR>(text[0] - '0');
  return true;
}

// Reads up to four hexadecimal digits with or without 0x, so "1003" and "0x1003" mean the same.
// *answer is written only on success.
bool ParseBoard(const std::string& text, USHORT* answer) {
  std::string_view digits = text;
  // The size test leaves a bare "0x" unstripped, and its x then fails the digit loop.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  // At most four digits fit 16 bits, so the value cannot overflow the USHORT it is cast to.
  if (digits.empty() || digits.size() > 4) return false;
  ULONG value = 0;
  for (char c : digits) {
    ULONG digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<ULONG>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<ULONG>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<ULONG>(c - 'A' + 10);
    else
      return false;
    // Each digit moves the earlier ones up by four bits: "1a" goes from 0x1 to 0x1A.
    value = value << 4 | digit;
  }
  *answer = static_cast<USHORT>(value);
  return true;
}

// The names are matched exactly, in lower case; any other text leaves *speed unchanged.
bool ParseSpeed(const std::string& text, box::BusSpeed* speed) {
  if (text == "full") *speed = box::BusSpeed::Full;
  else if (text == "high") *speed = box::BusSpeed::High;
  else return false;
  return true;
}

// Splits "svideo:625" at the colon into input and line count. The count may be left out and is
// then 525; "composite:" with nothing behind the colon is refused.
bool ParseSignal(const std::string& text, box::VideoSignalInput* input, box::LineStandard* lines) {
  const size_t colon = text.find(':');
  // Without a colon, find returns npos and substr takes the whole text, so one line serves both
  // forms.
  const std::string name = text.substr(0, colon);
  if (name == "none") *input = box::VideoSignalInput::None;
  else if (name == "composite") *input = box::VideoSignalInput::Composite;
  else if (name == "svideo") *input = box::VideoSignalInput::SVideo;
  else return false;
  *lines = box::LineStandard::Lines525;
  if (colon == std::string::npos) return true;
  const std::string count = text.substr(colon + 1);
  if (count == "525") *lines = box::LineStandard::Lines525;
  else if (count == "625") *lines = box::LineStandard::Lines625;
  else return false;
  return true;
}


// Gives all refused values one form: bad value 'x' for --size (reason). The result is always a
// usage error because it goes through BadArgument.
SessionError BadValue(const std::string& value, const std::string& what, const std::string& why) {
  return BadArgument("bad value '" + value + "' for " + what + " (" + why + ")");
}

// "sim", "usb" (the first box found) or "usb:BUS-ADDRESS" (decimal, as vorska list shows).
bool ParseDevice(const std::string& text, SessionOptions* s) {
  if (text == "sim") {
    s->Device = BoxDevice::Simulated;
    return true;
  }
  if (text == "usb") {
    s->Device = BoxDevice::Usb;
    // A bus and address of 0 stand for the first box found; the numbered form below refuses 0 for
    // either, so the two cannot be confused.
    s->UsbBus = s->UsbAddress = 0;
    return true;
  }
  unsigned bus = 0, address = 0;
  char tail = 0;
  // The third conversion catches trailing text: "usb:1-4" converts two fields and passes,
  // "usb:1-4x" converts three and fails. %u would skip blanks and take a sign, hence the digit
  // test on the first character after the colon.
  if (text.rfind("usb:", 0) != 0 ||
      std::sscanf(text.c_str() + 4, "%u-%u%c", &bus, &address, &tail) != 2 || bus == 0 ||
      bus > 255 || address == 0 || address > 127 || !std::isdigit(static_cast<unsigned char>(text[4])))
    return false;
  // Reached only with bus 1 to 255 and address 1 to 127, so the casts below lose nothing.
  s->Device = BoxDevice::Usb;
  s->UsbBus = static_cast<UCHAR>(bus);
  s->UsbAddress = static_cast<UCHAR>(address);
  return true;
}

// One table serves both directions: FindCommand goes from word to verb, CommandWord from verb to
// word.
struct CommandName {
  const char* Name;
  Command Verb;
};
constexpr CommandName Commands[] = {
    {"status", Command::Status},   {"capture", Command::Capture}, {"play", Command::Play},
    {"controls", Command::Controls}, {"formats", Command::Formats}, {"get", Command::Get},
    {"set", Command::Set},         {"inputs", Command::Inputs},   {"reg", Command::Reg},
    {"list", Command::List},
    {"serve", Command::Serve},
};

// The match is exact, without abbreviations. "help" is not in the table, so ParseCommandLine
// handles that word itself before it calls this.
Command FindCommand(const std::string& word) {
  for (const CommandName& c : Commands)
    if (word == c.Name) return c.Verb;
  return Command::None;
}

// Verbs without a table row give an empty string, never nullptr, so callers can build text from it
// directly.
const char* CommandWord(Command verb) {
  for (const CommandName& c : Commands)
    if (c.Verb == verb) return c.Name;
  return "";
}

// Capture options that set a control for the run, and the control each sets.
struct SettingOption {
  const char* Option;
  const char* Control;
  // A null Fixed also marks the options that need a value from the command line.
  const char* Fixed;  // the value of an option that takes none (--vbr, --cbr)
};
// --vbr and --cbr set the same control to opposite values. Each Control name here must exist in
// the control table, because ParseCommandLine uses the lookup's result without a null test.
constexpr SettingOption SettingOptions[] = {
    {"--mode", "capture-mode", nullptr},       {"--bit-rate", "bit-rate", nullptr},
    {"--peak-bit-rate", "peak-bit-rate", nullptr}, {"--vbr", "vbr", "on"},
    {"--cbr", "vbr", "off"},                   {"--resolution", "resolution", nullptr},
    {"--standard", "standard", nullptr},       {"--input", "video-input", nullptr},
    {"--audio-rate", "audio-rate", nullptr},
};

// Returns nullptr for other names, which lets the parser's chain go on to its unknown-option
// branch.
const SettingOption* FindSettingOption(const std::string& name) {
  for (const SettingOption& o : SettingOptions)
    if (name == o.Option) return &o;
  return nullptr;
}

// A duration above 0: decimal seconds, or [HH:]MM:SS[.fraction] as ffmpeg's -t takes it.
bool ParseSeconds(const std::string& text, double* seconds) {
  // Each field multiplies what came before by 60: "00:01:30" goes 0, 1, 90. With no colon the
  // single field is plain seconds.
  double total = 0;
  size_t at = 0;
  for (int field = 0;; ++field) {
    const size_t colon = text.find(':', at);
    const std::string part = text.substr(at, colon == std::string::npos ? colon : colon - at);
    const bool last = colon == std::string::npos;
    // Refuses empty fields, as in "1::5" or a trailing colon, and a fourth field.
    if (part.empty() || field > 2) return false;
    // Only digits pass, and a dot in the last field alone. This keeps strtod from accepting signs,
    // exponents, hexadecimal or "inf".
    for (char c : part)
      if (!(std::isdigit(static_cast<unsigned char>(c)) || (last && c == '.'))) return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(part.c_str(), &end);
    // Text left over means a malformed number: "1.2.3" stops at the second dot, and "." converts
    // nothing.
    if (errno != 0 || *end != '\0') return false;
    // Minutes and seconds after a colon count up to 59.
    if (field > 0 && value >= 60) return false;
    total = total * 60 + value;
    if (last) break;
    at = colon + 1;
  }
  // Zero is refused as well as anything above a billion seconds. *seconds is set only after this
  // test.
  if (!(total > 0) || total > 1e9) return false;
  *seconds = total;
  return true;
}

// Bytes, optionally with K, M or G (powers of 1024, as head -c counts).
bool ParseBytes(const std::string& text, ULONGLONG* bytes) {
  // strtoull would skip blanks and take a minus sign, wrapping the number round, so the first
  // character must be a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // With errno cleared beforehand, a nonzero value here shows a number too large for 64 bits.
  if (errno != 0) return false;
  unsigned long long unit = 1;
  // Whatever follows the digits has to be one of the listed units as a whole, so "5MB" is refused
  // while "5M" gives 5242880.
  const std::string suffix = end;
  if (suffix == "K" || suffix == "k" || suffix == "KiB") unit = 1ull << 10;
  else if (suffix == "M" || suffix == "MiB") unit = 1ull << 20;
  else if (suffix == "G" || suffix == "GiB") unit = 1ull << 30;
  else if (!suffix.empty()) return false;
  // The division tests for overflow before the multiplication could wrap: with G, values up to
  // 17179869183 pass.
  if (value == 0 || value > ~0ull / unit) return false;
  *bytes = value * unit;
  return true;
}

// A register address or value: 0..255, decimal or 0x-hexadecimal.
bool ParseByte(const std::string& text, UCHAR* value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  // The base is chosen here and not left to strtoul, so "010" means ten and not octal eight.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  errno = 0;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, hex ? 16 : 10);
  // The range test comes before the cast, so 256 is refused and does not turn into 0.
  if (errno != 0 || *end != '\0' || parsed > 0xFF) return false;
  *value = static_cast<UCHAR>(parsed);
  return true;
}

// Checks that the control can be written and lets ParseControlValue judge the text. The assignment
// keeps a pointer to the control, so the control must outlive it.
bool ParseAssignment(const ControlDef& control, const std::string& text, ControlAssignment* a,
                     SessionError* error) {
  std::string why;
  if (!control.Writable) {
    *error = BadArgument("control " + std::string(control.Name) + " is read-only");
    return false;
  }
  if (!ParseControlValue(control, text, &a->Value, &why)) {
    *error = BadValue(text, control.Name, why);
    return false;
  }
  a->Control = &control;
  // The text is kept as the user gave it, next to the parsed value.
  a->Text = text;
  return true;
}

// Returns nullptr with *error set for an unknown name; the message lists every name in the control
// table, so a typing slip can be corrected from it.
const ControlDef* KnownControl(const std::string& name, SessionError* error) {
  const ControlDef* control = FindControl(name);
  if (control == nullptr) {
    std::string names;
    for (size_t i = 0; i < ControlCount; ++i)
      names += std::string(i == 0 ? "" : ", ") + ControlTable[i].Name;
    *error = BadArgument("unknown control '" + name + "' (controls: " + names + ")");
  }
  return control;
}

// What each command does with its words after parsing; false with *error.
bool FinishCommand(const std::vector<std::string>& words, CommandLine* line, SessionError* error) {
  // Commands without arguments share this check; only the first surplus word is named in the
  // message.
  auto noWords = [&]() {
    if (words.empty()) return true;
    *error = BadArgument("unexpected argument '" + words.front() + "' (one command at a time)");
    return false;
  };
  switch (line->Verb) {
    case Command::Status:
    case Command::Serve:
    case Command::Controls:
    case Command::Formats:
    case Command::Inputs:
    case Command::List:
      return noWords();
    case Command::Capture:
      if (!noWords()) return false;
      // An empty -o value was already refused while parsing, so an empty Output here can only mean
      // the option was not given.
      if (line->Output.empty()) {
        *error = BadArgument("capture needs -o FILE (or -o - for standard output)");
        return false;
      }
      return true;
    case Command::Play:
      // Exactly one word is needed. A lone "-" arrives here as a word because the parser does not
      // take it for an option.
      if (words.size() != 1) {
        *error = BadArgument(words.empty() ? "play needs a FILE (or - for standard input)"
                                           : "unexpected argument '" + words[1] + "' (one file at a time)");
        return false;
      }
      line->Input = words[0];
      return true;
    case Command::Get:
      for (const std::string& word : words) {
        // "get a,b" as v4l2-ctl's --get-ctrl=a,b; empty names between commas are skipped.
        for (size_t from = 0; from <= word.size();) {
          // min turns npos into the word's length, so the last name ends at the end of the word.
          // The next start is then one past the length and stops the loop: "a,b" gives "a" and
          // "b".
          const size_t comma = std::min(word.find(',', from), word.size());
          const std::string name = word.substr(from, comma - from);
          from = comma + 1;
          if (name.empty()) continue;
          const ControlDef* control = KnownControl(name, error);
          // The names already collected stay in line->Names; the caller sees false and does not
          // run the command.
          if (control == nullptr) return false;
          if (!control->Readable) {
            *error = BadArgument("control " + name + " can only be set");
            return false;
          }
          line->Names.push_back(control);
        }
      }
      // Tests the collected names and not the words, so "get ," is refused as well.
      if (line->Names.empty()) {
        *error = BadArgument("get needs at least one control name (see vorska controls)");
        return false;
      }
      return true;
    case Command::Set:
      if (words.empty()) {
        *error = BadArgument("set needs at least one NAME=VALUE");
        return false;
      }
      for (const std::string& word : words) {
        // Splits at the first equals sign, so a value may contain further ones.
        const size_t equals = word.find('=');
        if (equals == std::string::npos) {
          *error = BadArgument("expected NAME=VALUE, not '" + word + "'");
          return false;
        }
        const ControlDef* control = KnownControl(word.substr(0, equals), error);
        if (control == nullptr) return false;
        ControlAssignment a;
        if (!ParseAssignment(*control, word.substr(equals + 1), &a, error)) return false;
        // Assignments keep the order of the command line, and a control named twice appears twice.
        line->Assignments.push_back(a);
      }
      return true;
    case Command::Reg: {
      RegisterRequest& r = line->Register;
      if (words.empty() || (words[0] != "read" && words[0] != "write")) {
        *error = BadArgument("reg needs read DEV REG or write DEV REG VALUE");
        return false;
      }
      r.Write = words[0] == "write";
      // The count includes the word read or write itself: reg read 0x21 5 has three words, a write
      // has four.
      const size_t count = r.Write ? 4 : 3;
      if (words.size() < count) {
        *error = BadArgument(r.Write ? "reg write needs DEV REG VALUE" : "reg read needs DEV REG");
        return false;
      }
      // words[count] is the first word too many; the test above makes sure the ones before it
      // exist.
      if (words.size() > count) {
        *error = BadArgument("unexpected argument '" + words[count] + "' (reg " + words[0] +
                             (r.Write ? " takes DEV REG VALUE)" : " takes DEV REG)"));
        return false;
      }
      const char* names[] = {"DEV", "REG", "VALUE"};
      UCHAR* fields[] = {&r.Device, &r.Register, &r.Value};
      // words[0] is the direction, so word i belongs to field i - 1. A read stops before VALUE.
      for (size_t i = 1; i < count; ++i) {
        if (!ParseByte(words[i], fields[i - 1])) {
          *error = BadValue(words[i], names[i - 1], "expected 0..255, decimal or 0x-hexadecimal");
          return false;
        }
      }
      return true;
    }
    // ParseCommandLine returns before it calls this function for these verbs, so they need no
    // check of their words.
    case Command::None:
    case Command::Help:
    case Command::Version:
      break;
  }
  return true;
}

}  // namespace

// Goes through the arguments once, from left to right. Global options are taken on either side of
// the command word, but options of capture and serve only after it, because they are matched
// against the verb found so far. On false, *error is set and *line may be partly filled.
bool ParseCommandLine(const std::vector<std::string>& args, const SessionOptions& defaults,
                      CommandLine* line, SessionError* error) {
  *line = CommandLine{};
  // The caller's defaults go in first, so an option replaces just the field it names.
  line->Session = defaults;
  SessionOptions& s = line->Session;
  // Collected in order and judged only at the end, when all options are known.
  std::vector<std::string> words;  // the command's own arguments
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only names with two dashes are split at the equals sign. "-o=x" stays one piece and matches
    // no option, and a word such as hue=5 keeps its value for FinishCommand.
    if (name.rfind("--", 0) == 0) {
      if (const size_t equals = name.find('='); equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
        hasValue = true;
      }
    }
    // Options that take a value take it from "--name=value" or the next argument.
    auto takeValue = [&]() {
      // The next argument is taken whatever it looks like, which is what makes "-o -" work. Moving
      // i on keeps the loop from reading the value again as an option or word.
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        *error = BadArgument("option " + name + " needs a value");
        return false;
      }
      value = args[++i];
      return true;
    };
    // Refuses "--json=1" and the like, so a value is not silently dropped.
    auto noValue = [&]() {
      if (hasValue) *error = BadArgument("option " + name + " takes no value");
      return !hasValue;
    };
    // The verb as it stood before this argument; a command word further on does not count yet.
    const Command verb = line->Verb;

    if (name == "--help" || name == "-h") {
      if (!noValue()) return false;
      // The command seen so far becomes the topic, so "capture --help" shows that command's text
      // and a leading --help the general one.
      line->HelpTopic = verb;
      line->Verb = Command::Help;
      return true;  // help wins over everything after it
    }
    // Accepted only before a command word; after one it falls through to the unknown-option error.
    if (name == "--version" && verb == Command::None) {
      if (!noValue()) return false;
      line->Verb = Command::Version;
      return true;
    }
    // Options that describe the box itself, or the drivers' debug output: the command then
    // has a box of its own.
    static constexpr const char* OwnBoxOptions[] = {
        "--virtual-time", "--registry", "--drivers-dir", "--trace", "--pcap", "--box-variant",
        "--box-board", "--box-speed", "--box-signal", "--box-stream", "--box-output",
        "--verbose", "-v", "-vv", "--log", "--device"};
    // Remembers the first such option, for the conflict message with --socket. RunCommandLine also
    // reads it to decide against looking for a service, so a new option that describes the box
    // must be added to this list.
    for (const char* own : OwnBoxOptions)
      if (name == own && line->OwnBoxOption.empty()) line->OwnBoxOption = name;
    if (name == "--virtual-time") {
      if (!noValue()) return false;
      s.VirtualTime = true;
    } else if (name == "--device") {
      if (!takeValue()) return false;
      if (!ParseDevice(value, &s)) {
        *error = BadValue(value, name, "expected sim, usb or usb:BUS-ADDRESS such as usb:1-4");
        return false;
      }
    } else if (name == "--socket") {
      if (!takeValue()) return false;
      // Refuses a relative path, whose meaning would depend on the directory the command was
      // started in.
      if (value.empty() || value[0] != '/') {
        *error = BadValue(value, name, "expected the absolute path of the service's socket");
        return false;
      }
      line->Socket = value;
    } else if (name == "--standalone") {
      if (!noValue()) return false;
      line->Standalone = true;
    } else if (verb == Command::Serve && name == "--foreground") {
      if (!noValue()) return false;
      line->Foreground = true;
    } else if (name == "--wait") {
      if (!noValue()) return false;
      s.WaitForBox = true;
    } else if (name == "--json") {
      if (!noValue()) return false;
      line->Json = true;
    } else if (name == "--verbose" || name == "-v" || name == "-vv") {
      if (!noValue()) return false;
      // The levels add up, so "-vv" and "-v -v" both give 2.
      line->Verbose += name == "-vv" ? 2 : 1;
    } else if (name == "--log") {
      if (!takeValue()) return false;
      if (value.empty()) {
        *error = BadValue(value, name, "expected a file");
        return false;
      }
      line->LogFile = value;
    } else if (name == "--box-stream" || name == "--box-output") {
      if (!takeValue()) return false;
      if (value.empty()) {
        *error = BadValue(value, name, "expected a file");
        return false;
      }
      (name == "--box-stream" ? s.BoxStreamFile : s.BoxOutputFile) = value;
    } else if (name == "--drivers-dir" || name == "--registry" || name == "--trace" ||
               name == "--pcap" || name == "--box-variant" || name == "--box-board" ||
               name == "--box-speed" || name == "--box-signal") {
      if (!takeValue()) return false;
      // These options share one error path: each branch sets good and the wording of what was
      // expected, and the test after them reports it.
      bool good = true;
      std::string expected;
      if (name == "--drivers-dir") {
        good = !value.empty();
        expected = "a directory";
        // Stored even when empty; that does no harm because good is false then and parsing ends.
        s.DriversDirectory = value;
      } else if (name == "--registry") {
        good = !value.empty();
        expected = "a file";
        s.RegistryFile = value;
      } else if (name == "--trace") {
        good = !value.empty();
        expected = "a file";
        s.TraceFile = value;
      } else if (name == "--pcap") {
        good = !value.empty();
        expected = "a file";
        s.PcapFile = value;
      } else if (name == "--box-variant") {
        good = ParseVariant(value, &s.Box.Variant);
        expected = "1, 2, 3 or 4";
      } else if (name == "--box-board") {
        good = ParseBoard(value, &s.Box.BoardCodeAnswer);
        expected = "a 16-bit hexadecimal board-code answer such as 0x1003";
      } else if (name == "--box-speed") {
        good = ParseSpeed(value, &s.Box.Speed);
        expected = "full or high";
      } else {
        good = ParseSignal(value, &s.Box.Signal, &s.Box.Lines);
        expected = "none, composite or svideo, optionally with :525 or :625";
      }
      if (!good) {
        *error = name == "--box-variant"
                     ? BadArgument("unknown box variant '" + value + "' (expected " + expected + ")")
                     : BadValue(value, name, "expected " + expected);
        return false;
      }
    } else if (verb == Command::Capture && (name == "-o" || name == "--output")) {
      if (!takeValue()) return false;
      if (value.empty()) {
        *error = BadValue(value, name, "expected a file, or - for standard output");
        return false;
      }
      line->Output = value;
    } else if (verb == Command::Capture && (name == "-y" || name == "--overwrite")) {
      if (!noValue()) return false;
      line->Overwrite = true;
    } else if (verb == Command::Capture && (name == "--duration" || name == "-t")) {
      if (!takeValue()) return false;
      double seconds = 0;
      // The value goes into a local first, so line->Seconds stays unset unless a valid duration
      // was given.
      if (!ParseSeconds(value, &seconds)) {
        *error = BadValue(value, name, "expected seconds above 0, such as 5, 2.5 or 00:01:30");
        return false;
      }
      line->Seconds = seconds;
    } else if (verb == Command::Capture && name == "--size") {
      if (!takeValue()) return false;
      ULONGLONG bytes = 0;
      if (!ParseBytes(value, &bytes)) {
        *error = BadValue(value, name, "expected bytes above 0, optionally with K, M or G");
        return false;
      }
      line->Bytes = bytes;
    } else if (const SettingOption* o = verb == Command::Capture ? FindSettingOption(name) : nullptr) {
      // A fixed option such as --cbr refuses a value of its own and goes on with the table's
      // "off", so the code below handles both kinds alike.
      if (o->Fixed != nullptr) {
        if (!noValue()) return false;
        value = o->Fixed;
      } else if (!takeValue()) {
        return false;
      }
      // The reference is used without a null test, which holds only as long as each row of
      // SettingOptions names a control in the table.
      const ControlDef& control = *FindControl(o->Control);
      ControlAssignment a;
      std::string why;
      if (!ParseControlValue(control, value, &a.Value, &why)) {
        *error = BadValue(value, name, why);
        return false;
      }
      a.Control = &control;
      a.Text = value;
      // Settings keep the order of the options, so with --vbr --cbr both entries are passed on,
      // "off" last.
      line->Settings.push_back(a);
    } else if (name.size() > 1 && name[0] == '-' &&
               !(verb == Command::Play && name == "-")) {
      *error = BadArgument("unknown option " + name + " (see vorska " +
                           (verb == Command::None ? std::string("--help")
                                                  : std::string(CommandWord(verb)) + " --help") +
                           ")");
      return false;
    } else if (verb != Command::None) {
      // Reached once a command is known: its own words pile up here, and a lone "-" counts as one
      // because its name has just one character.
      words.push_back(args[i]);
    } else if (name == "help") {
      // "vorska help [COMMAND]", as git and ip take it.
      line->Verb = Command::Help;
      if (i + 1 < args.size()) {
        // The topic must be a real command word, so "help help" and "help --json" are errors. What
        // follows the topic is not looked at.
        line->HelpTopic = FindCommand(args[i + 1]);
        if (line->HelpTopic == Command::None) {
          *error = BadArgument("no help for '" + args[i + 1] + "': no such command (see vorska --help)");
          return false;
        }
      }
      return true;
    } else {
      // The first word that is no option is the command; all later ones go to words above.
      line->Verb = FindCommand(name);
      if (line->Verb == Command::None) {
        *error = BadArgument("unknown command '" + name + "' (see vorska --help)");
        return false;
      }
    }
  }
  if (line->Verb == Command::None) {
    *error = BadArgument("no command given (see vorska --help)");
    return false;
  }
  // The conflicts between options are tested after the loop, since the options may come in any
  // order.
  if (s.Device == BoxDevice::Usb && s.VirtualTime) {
    // Timed waits that pass at once would break a real box's timing.
    *error = BadArgument("--virtual-time works only with the simulated box (--device sim)");
    return false;
  }
  if (line->Verb == Command::Serve && line->Standalone) {
    *error = BadArgument("serve takes no --standalone (the service is the box's one owner)");
    return false;
  }
  if (line->Verb != Command::Serve && !line->Socket.empty() && line->Standalone) {
    *error = BadArgument("--socket and --standalone exclude each other");
    return false;
  }
  // Without --socket an own-box option is no conflict: RunCommandLine then simply runs a box in
  // this process.
  if (line->Verb != Command::Serve && !line->Socket.empty() && !line->OwnBoxOption.empty()) {
    *error = BadArgument("option " + line->OwnBoxOption +
                         " describes a box of the command's own; a client of the service takes "
                         "the service's box (give it to vorska serve, or use --standalone)");
    return false;
  }
  return FinishCommand(words, line, error);
}

std::string DefaultDriversDirectory() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept free for it. A failure gives -1, and
  // the directory set at build time is used.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    // For /usr/bin/vorska this gives /usr/bin/../share/vorska/drivers. It is used only if it
    // exists as a directory, so a program run from its build tree falls through to the built-in
    // path.
    const std::string installed = ParentOf(self) + InstalledDriversDirectory;
    struct stat info {};
    if (::stat(installed.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return installed;
  }
  return VORSKA_DRIVERS_DIR;
}

// XDG_STATE_HOME counts only when absolute; otherwise the file goes under ~/.local/state. An empty
// result means that no home directory was found, and PrepareRegistry reports it.
std::string DefaultRegistryFile() {
  std::string state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); IsAbsolute(xdg)) {
    state = xdg;
  } else {
    const std::string home = HomeDirectory();
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + "/" + StateDirectoryName + "/" + RegistryFileName;
}


namespace {

// Shown in full by the general help alone. It repeats names and defaults that ParseCommandLine and
// the session defaults decide, so a change there needs the same change in this text.
constexpr char GlobalOptionsHelp[] = R"(global options (before or after the command; also as --name=value):
  --drivers-dir DIR   the directory that stands for \systemroot\SYSTEM32\DRIVERS:
                      the microcode files and any VORSKA.HEX / VORSKAD.HEX
                      (default: the installed share/vorska/drivers, else the
                      build's drivers directory)
  --registry FILE     the device's driver key as a .reg file, loaded before and
                      saved after the run; the settings the driver keeps live
                      there (default: $XDG_STATE_HOME/vorska/driver-key.reg, or
                      ~/.local/state/vorska/driver-key.reg when XDG_STATE_HOME
                      is unset)
  --wait              when another run holds the box (its settings file), wait
                      until it ends instead of failing at once
  --socket PATH       the service's socket: the command is its client (default:
                      $XDG_RUNTIME_DIR/vorska/box0.sock when a service answers
                      there, else the command runs the box itself)
  --standalone        run the box in this process even when a service answers
The options that describe a box (--registry, --drivers-dir, --trace, --pcap,
--box-*, --virtual-time, -v, --log) make a command run its own box; with
--socket they are refused (give them to vorska serve).
  --trace FILE        write every request the box receives, one line each, with
                      '#' comment lines marking the phases
  --pcap FILE         write the same requests as a USB capture for Wireshark and
                      tshark (pcap, Linux usbmon records: a submission and a
                      completion per control and bulk transfer, at most 4096
                      data bytes kept per record)
  -v, --verbose       show the drivers' debug output on standard error, each
                      line with its time stamp and the driver's name: their
                      steps (-v) or all of it (-vv, or -v twice); their errors
                      and warnings show without it
  --log FILE          write the same to FILE (at least the steps)
  --json              print the command's report as one JSON object; an error
                      is then also {"error":...,"status":...,"exit_code":N} on
                      standard output
  --device DEVICE     sim: the simulated box in this process (default); usb: a
                      real box on the USB bus, the first found (usb:BUS-ADDRESS
                      picks one, as vorska list shows them)
  --virtual-time      every timed wait returns at once (simulated box only)
  --box-variant N     un-programmed box variant 1, 2, 3 or 4 (default 1)
  --box-board HEX     the raw answer to the board-code query (default 0x1003)
  --box-speed SPEED   full or high (default high)
  --box-signal SIGNAL none, composite or svideo, optionally :525 or :625
                      (default composite:525)
  --box-stream FILE   write every byte the box's encoder produced to FILE at the
                      end, to compare with what arrived
  --box-output FILE   write what the box shows on its analog video output while
                      it plays, as YUV4MPEG2 (ffplay FILE shows it)
  -h, --help          show this text (after a command: the command's help)
  --version           print the program's version
)";

constexpr char GlobalOptionsPointer[] =
    "global options (--drivers-dir, --registry, -v, --log, --trace, --pcap,\n"
    "--virtual-time, --box-..., --version): see vorska --help\n";

// Ends both the general and the per-command help. The codes described must stay in step with what
// Reporter and Written return.
constexpr char ExitHelp[] = R"(exit status: 0 the command ran (a capture or playback that was interrupted
or whose reader closed the pipe included); 1 the box's life or the command
failed, or the output could not be written (one line on standard error names
the step and its status; a value the driver refused names the control and the
driver's status); 2 the command line is wrong, or a value lies outside what the
control takes (the line names what it takes).
)";

// Ties a verb to its help text; HelpText searches by verb, so the order of the entries does not
// matter.
struct CommandHelp {
  Command Verb;
  const char* Text;
};

// A verb without an entry here gets the general help instead, with no error, so a new command
// needs its text added.
constexpr CommandHelp CommandHelps[] = {
    {Command::Status, R"(usage: vorska [options] status [--json]

Prints the state of the ready box: variant and IDs, where the firmware came
from and what its download took, board code, bus speed, video input and lock,
video standard, capture mode, resolution, bit rates, picture controls and audio
settings, each read through the driver's properties.
  --json              print the same as one JSON object
)"},
    {Command::Capture, R"(usage: vorska [options] capture -o FILE|- [capture options]

Captures the box's MPEG stream to FILE, or to standard output with -o -.
Without --duration or --size it runs until interrupted (Ctrl-C): the stream is
stopped, every whole picture received is in the file, and the exit status is 0;
a second interrupt ends the program at once (status 130). A reader that closes
the pipe ends the capture the same way. A write that fails (a full disk, the
file size limit) ends it too, with exit status 1. The file ends whole however
the capture ends: after its last whole picture, with the program end code. On a
terminal, standard error shows one progress line; a summary line follows in
every case.
  -o, --output FILE   the output file; - is standard output; it is created (or
                      replaced) only once the stream runs, so a refused capture
                      leaves an existing file as it was
  -y, --overwrite     replace an existing FILE (without it, one is refused)
  -t, --duration SECONDS
                      the pictures the file shows last this long: seconds (5,
                      2.5) or [HH:]MM:SS[.fraction] (00:01:30); it ends at the
                      first picture that completes it
  --size BYTES        the file is at most BYTES long (K, M, G: 1024, 1024^2,
                      1024^3); it ends at the last whole picture that fits
settings for the run, set through the driver before the stream starts and kept
by it as a set command keeps them; a new --mode brings that mode's defaults
(its first size for the standard, constant rate, its default bit rate) for the
fields not given, and says so in one line; vorska formats lists what each mode
takes:
  --mode MODE         mpeg1 or mpeg2 (capture-mode)
  --bit-rate BPS      average bit rate in bit/s (bit-rate)
  --peak-bit-rate BPS peak bit rate of MPEG-2 in bit/s (peak-bit-rate)
  --vbr, --cbr        variable or constant bit rate (vbr)
  --resolution WxH    picture size, such as 720x480 (resolution)
  --standard NAME     video standard, such as ntsc-m or pal-b; ntsc, pal and
                      secam stand for ntsc-m, pal-b and secam-l (standard)
  --input INPUT       composite or svideo (video-input)
  --audio-rate HZ     48000, 44100 or 32000 (audio-rate)
  --json              the summary as one JSON object: bytes, seconds, buffers,
                      dropped_bytes, configured_bit_rate, measured_bit_rate,
                      end, file (on standard output, or on standard error with
                      -o -)
A capture warns in one line when the standard's lines differ from the signal's,
when the routed input has no signal, or when the signal is on the other input,
and at the end when the box dropped bytes because the reader was slow.
)"},
    {Command::Play, R"(usage: vorska [options] play FILE|- [--json]

Plays an MPEG program stream (or MPEG-1 system stream) from FILE, or from
standard input with -, to the box's analog video output. The first video
sequence header decides 525- or 625-line material (without one the box's
standard does); the type change goes first, then the data in buffers of the
size the playback stream asks for; at the end of the file the tool waits until
the box has taken every byte, then stops. A file that is not an MPEG program or
system stream is refused before the box is plugged in. An interrupt stops the
playback (status 0). On a terminal, standard error shows one progress line; a
summary line follows in every case. The seconds reported are stream time (the
pictures the box showed), not the time the transfer took. The capture side's standard and
resolution are put back as they were when the playback ends.
  --json              the summary as one JSON object: bytes, box_received_bytes,
                      seconds, buffers, lines, frames_decoded, decode_errors,
                      interrupted, file
)"},
    {Command::Controls, R"(usage: vorska [options] controls [--json]

Lists every control: name, current value and, where the driver describes it,
range, step and default; then the read-only descriptions: compression
capabilities, audio capabilities and the video standards the decoder takes.
It changes nothing; vorska formats lists what each capture mode takes.
  --json              the same as one JSON object
)"},
    {Command::Formats, R"(usage: vorska [options] formats [--json]

Lists each capture mode the capture pin publishes with what it takes, as the
driver describes it: the picture sizes per line standard (525 and 625 lines)
with their frame rate, the bit-rate range and step on this bus, the default
rate, and whether a variable rate is possible. To read them the tool switches
the capture mode and standard through the driver and puts them back (on a
full-speed box, rates kept for a high-speed bus are then stored as this bus
takes them).
  --json              the same as one JSON object
)"},
    {Command::Get, R"(usage: vorska [options] get NAME... [--json]

Prints "name: value" for each control named; names may also be given as one
comma-separated list (get brightness,contrast).
  --json              one object mapping each name to its value (numbers and
                      on/off as JSON numbers and booleans)
)"},
    {Command::Set, R"(usage: vorska [options] set NAME=VALUE... [--json]

Sets the controls in order. Every value is checked against what the driver
describes before any is applied (a value outside the control's range exits 2
naming the allowed range); when the driver then refuses one, the controls set
before it are put back and the control and the driver's status are named.
Standards take their full names or pal, ntsc and secam (pal-b, ntsc-m,
secam-l), in any case; names also in snake_case (bit_rate). Fields of the
encoder settings record (capture-mode, bit-rate, peak-bit-rate, vbr,
resolution) given together go to the driver as one record, after the other
controls (its sizes follow the standard); the fields not given keep their
values, but a new capture-mode brings that mode's defaults for them and says
so in one line; a record the driver refuses is put back as it was. The driver
keeps what it accepts in the registry file.
  --json              print the values now in effect as one JSON object
)"},
    {Command::List, R"(usage: vorska list [--json]

Lists each box attached to the USB bus: its bus and address (for --device
usb:BUS-ADDRESS), its IDs, whether it is un-programmed (and its variant) or the
working box already programmed, and its bus speed. Nothing is sent to a box.
  --json              the same as one JSON object
)"},
    {Command::Inputs, R"(usage: vorska [options] inputs [--json]

Lists the crossbar's input and output pins, the routed video and audio inputs,
and the signal on the video input.
  --json              the same as one JSON object
)"},
    {Command::Serve, R"(usage: vorska [options] serve [--socket PATH] [--foreground]

Keeps the box attached: plugs it in, lets vorskaboot program it and vorskacap
bring it up once, then serves the other commands over a Unix socket until
SIGINT or SIGTERM (then the clients' streams are stopped and closed, the box is
unplugged, the settings saved, exit status 0). The socket is created mode 0600
in a directory of mode 0700; a connection from another user (but root) is
refused and logged. Any number of clients at once; one capture and one
playback stream at a time (a second gets "busy" naming the first's PID). The
service is the only one to load and save the settings file. It stays in the
foreground (for a terminal or a systemd unit) and logs warnings and errors on
standard error.
  --socket PATH       where to listen (default $XDG_RUNTIME_DIR/vorska/box0.sock,
                      or /tmp/vorska-UID/box0.sock without XDG_RUNTIME_DIR)
  --foreground        log the drivers' debug output too (as -v does)
)"},
    {Command::Reg, R"(usage: vorska [options] reg read DEV REG [--json]
       vorska [options] reg write DEV REG VALUE [--json]

Reads or writes a register of a chip on the box's serial bus through the
driver's device-specific property set (DEV 0x21 is the video input decoder,
0x44 the video output encoder, which cannot be read back). Numbers are decimal
or 0x-hexadecimal, 0..255. A read prints the value.
  --json              {"device":D,"register":R,"value":V}
)"},
};

// Built from the control table at the time of the call, so a control added there shows up without
// a change here.
std::string ControlNamesHelp() {
  std::string out = "controls (for get and set):\n";
  for (size_t i = 0; i < ControlCount; ++i) {
    const ControlDef& c = ControlTable[i];
    std::string line = std::string("  ") + c.Name;
    // Pads to column 22, but resize also cuts: with the two leading blanks, a name may have at
    // most 19 characters if it is to stay whole and keep a blank before the help text.
    line.resize(22, ' ');
    line += c.Help;
    if (!c.Writable) line += " (read-only)";
    if (!c.Readable) line += " (set only)";
    out += line + "\n";
  }
  return out;
}

}  // namespace

// Returns the text of the matching command, with the control names added for get and set alone.
// None, which a plain --help leaves as the topic, matches no entry and gets the general text.
std::string HelpText(Command topic) {
  for (const CommandHelp& h : CommandHelps)
    if (h.Verb == topic)
      return std::string(h.Text) + "\n" +
             (topic == Command::Get || topic == Command::Set ? ControlNamesHelp() + "\n" : "") +
             GlobalOptionsPointer + "\n" + ExitHelp;
  return std::string(R"(usage: vorska [options] COMMAND [command options]

When a service (vorska serve) answers at the default socket, every command is
its client and runs in milliseconds on the box it keeps up. Otherwise each
command runs the whole life of a simulated box as the operating system would:
the un-programmed box is plugged in, vorskaboot programs it, the box leaves the
bus and returns as the working box, the stream class loads vorskacap for it and
sends SRB_INITIALIZE_DEVICE and SRB_INITIALIZATION_COMPLETE; the command talks
to the driver through the stream class's requests; at the end the box is
unplugged (SRB_SURPRISE_REMOVAL, then SRB_UNINITIALIZE_DEVICE) and the settings
are saved. With --device usb the box is a real one on the USB bus, driven by
the same drivers through libusb (see vorska list).

commands (vorska COMMAND --help or vorska help COMMAND for each):
  status              print the state of the ready box (--json: one object)
  capture -o FILE|-   capture the MPEG stream to a file or standard output
  play FILE|-         play an MPEG file to the box's video output
  controls            list every control with its value, range and default
  formats             list each capture mode's sizes, frame rates, bit rates
  get NAME...         print controls' values
  set NAME=VALUE...   change controls
  inputs              list the crossbar's pins, the routing and the signal
  reg read DEV REG    read a register of a chip on the box's serial bus
  reg write DEV REG VALUE
                      write one
  list                list the boxes on the USB bus (bus-address, IDs, state)
  serve               keep the box up and serve the other commands

)") + GlobalOptionsHelp + "\n" + ExitHelp;
}

// An empty list gives a sentence and not an empty output. The bus and address are joined before
// padding; the longest pair --device accepts, 255-127, has seven characters and so fits the eight
// columns.
std::string ListText(const std::vector<ListedBox>& boxes) {
  if (boxes.empty()) return "no box on the USB bus\n";
  std::string out;
  for (const ListedBox& b : boxes) {
    const std::string where = Format("%u-%u", static_cast<unsigned>(b.Bus), static_cast<unsigned>(b.Address));
    // The variant is shown for an un-programmed box only, just as ListJson writes null for a
    // working one.
    const std::string state =
        b.Working ? std::string("working") : Format("un-programmed (variant %u)", static_cast<unsigned>(b.Variant));
    out += Format("%-8s%s  %-26s %s speed\n", where.c_str(), Ids(b.VendorId, b.ProductId).c_str(),
                  state.c_str(), b.Speed.c_str());
  }
  return out;
}

// Writes one line of JSON. The device value has the form that --device takes, such as usb:1-4, so
// a script can pass it on unchanged. No boxes gives an empty array.
std::string ListJson(const std::vector<ListedBox>& boxes) {
  std::string out = "{\"boxes\":[";
  for (size_t i = 0; i < boxes.size(); ++i) {
    const ListedBox& b = boxes[i];
    // The comma goes in front of every entry but the first, which leaves none after the last.
    out += std::string(i == 0 ? "" : ",") + "{\"bus\":" + std::to_string(b.Bus) +
           ",\"address\":" + std::to_string(b.Address) + ",\"device\":" +
           JsonString(Format("usb:%u-%u", static_cast<unsigned>(b.Bus), static_cast<unsigned>(b.Address))) +
           ",\"vendorId\":" + JsonString(Format("%04x", static_cast<unsigned>(b.VendorId))) +
           ",\"productId\":" + JsonString(Format("%04x", static_cast<unsigned>(b.ProductId))) +
           ",\"state\":" + JsonString(b.Working ? "working" : "un-programmed") + ",\"variant\":" +
           (b.Working ? std::string("null") : std::to_string(b.Variant)) +
           ",\"speed\":" + JsonString(b.Speed) + "}";
  }
  return out + "]}\n";
}

std::string StatusText(const BoxStatus& s) {
  std::string out;
  // Pads every label to 16 columns so that the values line up. %s needs a C string, hence the
  // c_str call on the value.
  auto row = [&out](const char* label, const std::string& value) {
    out += Format("%-16s%s\n", label, value.c_str());
  };
  row("variant", Format("%u (un-programmed %s)", static_cast<unsigned>(s.Variant),
                        Ids(s.UnprogrammedVendorId, s.UnprogrammedProductId).c_str()));
  row("working box", Format("%s, release %04x", Ids(s.WorkingVendorId, s.WorkingProductId).c_str(),
                            static_cast<unsigned>(s.WorkingDeviceRelease)));
  // The file name is added only when the firmware came from a file; for the built-in image
  // FirmwareSourceFile gives nullptr.
  std::string firmware = FirmwareSourceName(s.Firmware);
  if (const char* file = FirmwareSourceFile(s.Firmware)) firmware += Format(" %s", file);
  row("firmware", firmware + Format(", downloaded in %lu requests, %lu bytes",
                                    static_cast<unsigned long>(s.DownloadRequests),
                                    static_cast<unsigned long>(s.DownloadBytes)));
  // A board code of 0 stands for no answer and is printed as none.
  row("board code", s.BoardCode != 0 ? Format("0x%04lx", static_cast<unsigned long>(s.BoardCode))
                                     : std::string("none"));
  row("bus speed", s.HighSpeedBus ? "high" : "full");
  // May be nullptr, which must not reach %s, so the row below replaces it. The nested Format
  // result there lives until the whole call ends, so its c_str stays valid.
  const char* input = InputName(s.VideoInputIndex);
  // The signal's lines as the decoder sees them: they need not match the standard set.
  row("video input", Format("%s (input %ld), %s", input != nullptr ? input : "unknown",
                            static_cast<long>(s.VideoInputIndex),
                            s.SignalLocked ? Format("signal locked, %lu lines",
                                                    static_cast<unsigned long>(s.SignalLines))
                                                 .c_str()
                                           : "no signal"));
  // A value that matches no table entry is still shown, as its raw bits in hexadecimal.
  const std::optional<ReportStandard> standard = FindStandard(s.VideoStandard);
  row("video standard",
      standard
          ? Format("%s (%lu lines)", standard->Name.c_str(), static_cast<unsigned long>(standard->Lines))
          : Format("0x%08lx", static_cast<unsigned long>(s.VideoStandard)));
  // 0 is MPEG-2 and 1 is MPEG-1; any other number is printed as it is.
  row("capture mode", s.CaptureMode == 0   ? "MPEG-2"
                      : s.CaptureMode == 1 ? "MPEG-1"
                                           : Format("%lu", static_cast<unsigned long>(s.CaptureMode)));
  row("resolution", Format("%lu x %lu", static_cast<unsigned long>(s.HorzResolution),
                           static_cast<unsigned long>(s.VertResolution)));
  row("bit rate", Format("%lu bit/s, peak %lu, %s rate (range %lu to %lu, default %lu)",
                         static_cast<unsigned long>(s.BitRate),
                         static_cast<unsigned long>(s.PeakBitRate),
                         s.VariableBitRate ? "variable" : "constant",
                         static_cast<unsigned long>(s.MinBitRate),
                         static_cast<unsigned long>(s.MaxBitRate),
                         static_cast<unsigned long>(s.DefaultBitRate)));
  row("picture", Format("brightness %lu, contrast %lu, saturation %lu, hue %lu, sharpness %lu",
                        static_cast<unsigned long>(s.Brightness),
                        static_cast<unsigned long>(s.Contrast),
                        static_cast<unsigned long>(s.Saturation),
                        static_cast<unsigned long>(s.Hue),
                        static_cast<unsigned long>(s.Sharpness)));
  const char* audioInput = InputName(s.AudioInputIndex);
  row("audio", Format("%lu Hz, volume %ld dB, input %s",
                      static_cast<unsigned long>(s.AudioSamplingFrequency),
                      static_cast<long>(s.AudioVolumeLevel),
                      audioInput != nullptr ? audioInput : "none"));
  // Served is set by RunCommandLine after the read, and only when a service answered its Info
  // request.
  row("answered by",
      s.Served ? Format("service at %s (PID %ld, up %.1f s, %lu clients)", s.ServiceSocket.c_str(),
                        s.ServicePid, static_cast<double>(s.ServiceUptimeMs) / 1000,
                        static_cast<unsigned long>(s.ServiceClients))
               : std::string("this process (no service: the box's whole life ran for the command)"));
  return out;
}

std::string StatusJson(const BoxStatus& s) {
  // snake_case keys, and values in the forms set takes.
  const StandardName* standard = FindStandardBit(s.VideoStandard);
  const char* input = InputName(s.VideoInputIndex);
  // The plain numbers are wrapped as control values so that ControlJson writes them the way it
  // writes the controls themselves.
  ControlValue audio;
  audio.Number = s.AudioInputIndex;
  ControlValue mode;
  mode.Number = s.CaptureMode;
  const char* file = FirmwareSourceFile(s.Firmware);
  auto u = [](ULONG v) { return std::to_string(v); };
  auto l = [](LONG v) { return std::to_string(v); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  // IDs are written as strings of four digits, because JSON has no hexadecimal numbers and leading
  // zeros would be lost.
  auto hex = [](USHORT v) { return JsonString(Format("%04x", static_cast<unsigned>(v))); };

  // The object is built by hand: each part after the first brings its own leading comma, so a new
  // one must do the same.
  std::string out = "{";
  out += "\"variant\":" + u(s.Variant);
  out += ",\"unprogrammed\":{\"vendor_id\":" + hex(s.UnprogrammedVendorId) +
         ",\"product_id\":" + hex(s.UnprogrammedProductId) + "}";
  out += ",\"working\":{\"vendor_id\":" + hex(s.WorkingVendorId) +
         ",\"product_id\":" + hex(s.WorkingProductId) + ",\"release\":" + hex(s.WorkingDeviceRelease) +
         "}";
  // The source is the token for scripts, not the wording of the text report.
  out += ",\"firmware\":{\"source\":" + JsonString(FirmwareSourceToken(s.Firmware)) +
         ",\"file\":" + (file != nullptr ? JsonString(file) : "null") +
         ",\"requests\":" + u(s.DownloadRequests) + ",\"bytes\":" + u(s.DownloadBytes) + "}";
  out += ",\"board_code\":" +
         (s.BoardCode != 0 ? JsonString(Format("0x%04lx", static_cast<unsigned long>(s.BoardCode)))
                           : std::string("null"));
  out += ",\"bus_speed\":" + JsonString(s.HighSpeedBus ? "high" : "full");
  // The lines are null unless the signal is locked, so a count is never given for a signal that is
  // not there.
  out += ",\"video_input\":{\"index\":" + l(s.VideoInputIndex) +
         ",\"name\":" + (input != nullptr ? JsonString(input) : "null") +
         ",\"locked\":" + b(s.SignalLocked) +
         ",\"lines\":" + (s.SignalLocked ? u(s.SignalLines) : std::string("null")) + "}";
  out += ",\"video_standard\":{\"value\":" + u(s.VideoStandard) +
         ",\"name\":" + (standard != nullptr ? JsonString(standard->Name) : "null") +
         ",\"lines\":" + (standard != nullptr ? u(standard->Lines) : "null") + "}";
  // The lookup is used without a null test, so the control table must keep an entry named
  // capture-mode; the same goes for audio-input below.
  out += ",\"capture_mode\":" + ControlJson(*FindControl("capture-mode"), mode);
  out += ",\"resolution\":" + JsonString(Format("%lux%lu", static_cast<unsigned long>(s.HorzResolution),
                                                static_cast<unsigned long>(s.VertResolution)));
  out += ",\"bit_rate\":{\"current\":" + u(s.BitRate) + ",\"peak\":" + u(s.PeakBitRate) +
         ",\"min\":" + u(s.MinBitRate) + ",\"max\":" + u(s.MaxBitRate) +
         ",\"default\":" + u(s.DefaultBitRate) + ",\"variable\":" + b(s.VariableBitRate) + "}";
  out += ",\"picture\":{\"brightness\":" + u(s.Brightness) + ",\"contrast\":" + u(s.Contrast) +
         ",\"saturation\":" + u(s.Saturation) + ",\"hue\":" + u(s.Hue) +
         ",\"sharpness\":" + u(s.Sharpness) + "}";
  out += ",\"audio\":{\"sampling_frequency\":" + u(s.AudioSamplingFrequency) +
         ",\"volume_level\":" + l(s.AudioVolumeLevel) +
         ",\"input\":" + ControlJson(*FindControl("audio-input"), audio) + "}";
  // null tells a script that the command ran a box of its own.
  out += ",\"service\":" +
         (s.Served ? "{\"socket\":" + JsonString(s.ServiceSocket) +
                         ",\"pid\":" + std::to_string(s.ServicePid) +
                         ",\"uptime_ms\":" + std::to_string(s.ServiceUptimeMs) +
                         ",\"clients\":" + u(s.ServiceClients) + "}"
                   : std::string("null"));
  return out + "}\n";
}

std::string DescribeStatus(NTSTATUS status) {
  // NTSTATUS is signed. Going through ULONG first keeps an error such as 0xC000000D from widening
  // to sixteen digits where long has 64 bits.
  const auto value = static_cast<unsigned long>(static_cast<ULONG>(status));
  if (const char* name = NtStatusName(status)) return Format("%s (0x%08lX)", name, value);
  return Format("status 0x%08lX", value);
}

// A usage error ends after its message, since its status would tell the user nothing. The text
// goes through Printable, because it may quote the user's arguments.
std::string ErrorLine(const SessionError& error) {
  if (error.Usage) return std::string(ProgramName) + ": " + Printable(error.What);
  return std::string(ProgramName) + ": " + Printable(error.What) + ": " +
         DescribeStatus(error.Status);
}

// The status is the known name, else the number in hexadecimal, or null for a usage error. The
// closing brace must remain the last character: RunCommandLine inserts the summary right in front
// of it.
std::string ErrorJson(const SessionError& error) {
  const char* name = NtStatusName(error.Status);
  const std::string status =
      error.Usage ? "null"
                  : JsonString(name != nullptr ? name
                                               : Format("0x%08lX", static_cast<unsigned long>(
                                                                       static_cast<ULONG>(error.Status))));
  return "{\"error\":" + JsonString(error.What) + ",\"status\":" + status +
         ",\"exit_code\":" + std::to_string(error.Usage ? ExitUsage : ExitFailure) + "}";
}

std::string VersionText() { return std::string(ProgramName) + " " + VORSKA_VERSION; }


namespace {

// Prepares the default registry file's directory; false with *error.
bool PrepareRegistry(SessionOptions& session, SessionError* error) {
  // A file named with --registry is taken as it is, and its directory is not created.
  if (!session.RegistryFile.empty()) return true;
  // The chosen path is stored in the session, so the box life that follows loads and saves this
  // very file.
  session.RegistryFile = DefaultRegistryFile();
  if (session.RegistryFile.empty()) {
    *error = {"no home directory for the registry file (use --registry FILE)",
              STATUS_OBJECT_PATH_NOT_FOUND};
    return false;
  }
  // The directory is made before the box starts, so that a state directory that cannot be created
  // stops the command early and not when the settings are saved.
  const std::string directory = ParentOf(session.RegistryFile);
  const NTSTATUS made = MakeDirectories(directory);
  if (!NT_SUCCESS(made)) {
    *error = {"cannot create state directory " + directory, made};
    return false;
  }
  return true;
}

// The error line on standard error; with --json also the error as an object on standard
// output, for the script that reads it.
struct Reporter {
  // Holds references to the caller's streams, so it must not outlive them.
  std::ostream& Out;
  std::ostream& Err;
  bool Json;
  int operator()(const SessionError& error) const {
    Err << ErrorLine(error) << "\n";
    // Flushed at once because the callers return straight after this and do not go through
    // Written.
    if (Json) Out << ErrorJson(error) << "\n" << std::flush;
    return error.Usage ? ExitUsage : ExitFailure;
  }
};

// A command whose report is text on standard output.
BoxCommand ReportCommand(const CommandLine& line, std::string* report, std::string* note) {
  // The command's function keeps a reference to line and the two pointers, so all three must live
  // until it has run. Its caller passes locals that do.
  BoxCommand command;
  command.Name = CommandWord(line.Verb);
  command.Run = [&line, report, note](BoxClient& filter, SessionError* error) -> NTSTATUS {
    switch (line.Verb) {
      case Command::Controls:
        return RunControls(filter, line.Json, report, error);
      case Command::Formats:
        return RunFormats(filter, line.Json, report, error);
      case Command::Get:
        return RunGet(filter, line.Names, line.Json, report, error);
      case Command::Set:
        // Only set can leave a note; for the other commands the string stays empty and nothing
        // extra is printed.
        return RunSet(filter, line.Assignments, line.Json, report, note, error);
      case Command::Inputs:
        return RunInputs(filter, line.Json, report, error);
      case Command::Reg:
        return RunReg(filter, line.Register, line.Json, report, error);
      // Status, capture and play have functions of their own in RunCommandLine and do not come
      // through here.
      default:
        break;
    }
    return STATUS_NOT_IMPLEMENTED;
  };
  return command;
}

}  // namespace

// The order is fixed: parse, answer what needs no box, find a service, open the files, open the
// log, run the command, then write summary and report. Most failures return before the box starts
// and so leave it untouched. adjust lets the caller change the session last.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::function<void(SessionOptions&)>& adjust, bool errIsTerminal) {
  SessionOptions defaults;
  defaults.DriversDirectory = DefaultDriversDirectory();
  CommandLine line;
  SessionError error;
  if (!ParseCommandLine(args, defaults, &line, &error)) {
    // The line was not read to its end: --json counts wherever it stands.
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    // A temporary Reporter, since the usual one needs line.Json, which a failed parse may not have
    // reached.
    return Reporter{out, err, json}(error);
  }
  if (line.Verb == Command::Help) {
    out << HelpText(line.HelpTopic);
    return Written(out, err);
  }
  if (line.Verb == Command::Version) {
    out << VersionText() << "\n";
    return Written(out, err);
  }
  // Answered before any service is looked for or registry prepared, because listing needs neither.
  if (line.Verb == Command::List) {
    std::vector<ListedBox> boxes;
    if (!NT_SUCCESS(ListBoxes(&boxes, &error))) return Reporter{out, err, line.Json}(error);
    out << (line.Json ? ListJson(boxes) : ListText(boxes));
    return Written(out, err);
  }
  // Used for every later error, so that --json adds the error object in each case.
  const Reporter Failed{out, err, line.Json};
  std::string why;

  if (line.Verb == Command::Serve) {
    if (!line.LogFile.empty())
      return Failed({"serve logs on standard error (--foreground: the drivers' debug output too)",
                     STATUS_INVALID_PARAMETER, true});
    if (!PrepareRegistry(line.Session, &error)) return Failed(error);
    // Runs after the registry path is settled, so the caller sees the final path and can still
    // replace it.
    if (adjust) adjust(line.Session);
    ServeOptions serve;
    serve.SocketPath = line.Socket;
    // --foreground acts like one -v but does not lower a higher level: with -vv the result stays
    // 2.
    serve.Verbosity = std::max(line.Verbose, line.Foreground ? 1 : 0);
    return RunService(line.Session, serve, err);
  }

  // The box: a service's when one answers (and the command has no box of its own), else one
  // run in this process for the command.
  std::unique_ptr<SocketClient> service;
  // An own-box option keeps the command off the default socket. The second half matters for an
  // explicit --socket, which the parser allows only without such options.
  if (!line.Standalone && (line.OwnBoxOption.empty() || !line.Socket.empty())) {
    const std::string path = line.Socket.empty() ? DefaultSocketPath() : line.Socket;
    const NTSTATUS connected = SocketClient::Connect(path, &service, &why);
    // Only one failure is forgiven: no service found at the default path, in which case the
    // command runs its own box. A named socket that does not answer, or any other failure, ends
    // the command.
    if (!NT_SUCCESS(connected) &&
        (connected != STATUS_OBJECT_NAME_NOT_FOUND || !line.Socket.empty()))
      return Failed({why, connected});
  }

  // What can fail before the box is plugged in fails here: the files the command reads and
  // writes, the registry file's directory.
  OutputFile output;
  InputFile input;
  MpegFileInfo mpeg;
  if (line.Verb == Command::Capture) {
    // Refuses, for example, an existing file without -y before any box has been started.
    const NTSTATUS opened = output.Prepare(line.Output, line.Overwrite, &why);
    if (!NT_SUCCESS(opened)) return Failed({why, opened});
  } else if (line.Verb == Command::Play) {
    const NTSTATUS opened = input.Open(line.Input, &why);
    if (!NT_SUCCESS(opened)) return Failed({why, opened});
    // Looks at the head of the input only. The line count found there is handed to RunPlay later.
    mpeg = InspectMpeg(input.Head().data(), static_cast<ULONG>(input.Head().size()));
    if (mpeg.Kind == MpegKind::NotMpeg)
      return Failed({input.Name() + " is not an MPEG program or system stream (nothing was sent)",
                     STATUS_INVALID_IMAGE_FORMAT});
  }
  // A service loads and saves the settings itself, so its client must not prepare a registry file
  // of its own.
  if (service == nullptr && !PrepareRegistry(line.Session, &error)) return Failed(error);

  Console console(err, errIsTerminal);
  std::FILE* logFile = nullptr;
  if (!line.LogFile.empty()) {
    logFile = std::fopen(line.LogFile.c_str(), "w");
    // errno is read right after the failed fopen, before another call can change it.
    if (logFile == nullptr)
      return Failed({"cannot write log file " + line.LogFile, NtStatusFromErrno(errno)});
  }
  // Closes the file on every return below. It is declared before the DriverLog that writes to the
  // file, so it is destroyed after it.
  struct LogFileCloser {
    std::FILE* File;
    ~LogFileCloser() {
      if (File != nullptr) std::fclose(File);
    }
  } closer{logFile};
  // The drivers' errors and warnings always reach standard error.
  DriverLog log(&console, DriverLog::ConsoleLevel(line.Verbose), logFile,
                std::max(DriverLog::ConsoleLevel(line.Verbose), DPFLTR_TRACE_LEVEL));
  // The session keeps a pointer to this local object, so the session must not be used after this
  // function returns.
  line.Session.Log = &log;
  // Called last, so the caller's changes win over the log and all parsed options.
  if (adjust) adjust(line.Session);

  NTSTATUS result = STATUS_SUCCESS;
  BoxStatus status;
  // The command on the service's box, or on a box of its own for its whole life.
  auto RunBoxLife = [&](const SessionOptions& session, BoxStatus* s, SessionError* e,
                        const BoxCommand& command) {
    // The qualified name is needed, since inside the lambda the bare name would mean the lambda
    // itself. In this process the life includes the start and end of the box.
    if (service == nullptr) return vorska::RunBoxLife(session, s, e, command);
    // The service's box is up already, so the command runs on it directly; the session and the
    // status argument are not used.
    return command.Run(*service, e);
  };
  std::string report;
  std::string summary;
  std::ostream* summaryStream = &err;
  if (line.Verb == Command::Status) {
    BoxCommand command{"status", [&status](BoxClient& box, SessionError* e) {
                         // ArrivalStatus goes first and ReadStatus then works on the same record.
                         box.ArrivalStatus(&status);
                         return ReadStatus(box, &status, e);
                       }};
    result = RunBoxLife(line.Session, &status, &error, command);
    ServiceInfo info;
    // A failed Info request does not fail the command; the report then simply does not name a
    // service.
    if (NT_SUCCESS(result) && service != nullptr && NT_SUCCESS(service->Info(&info))) {
      status.Served = true;
      status.ServiceSocket = info.SocketPath;
      status.ServicePid = info.Pid;
      status.ServiceUptimeMs = info.UptimeMs;
      status.ServiceClients = info.Clients;
    }
    // The loader's part of the report comes from the life itself.
    if (NT_SUCCESS(result)) report = line.Json ? StatusJson(status) : StatusText(status);
  } else if (line.Verb == Command::Capture) {
    CaptureOptions options;
    options.Seconds = line.Seconds;
    options.Bytes = line.Bytes;
    options.Settings = line.Settings;
    CaptureSummary captured;
    // Set by the command itself, so it tells a failure inside the capture from one that came
    // before it.
    bool started = false;
    BoxCommand command{"capture", [&](BoxClient& box, SessionError* e) {
                         started = true;
                         return RunCapture(box, options, output, console, &captured, e);
                       }};
    result = RunBoxLife(line.Session, &status, &error, command);
    // A capture that failed after some data still gets its summary; one that failed before the
    // first buffer gets the error alone.
    if (started && (captured.Buffers > 0 || NT_SUCCESS(result))) {
      summary = line.Json ? CaptureSummaryJson(captured, output.Name())
                          : CaptureSummaryText(captured, output.Name());
      // With -o - the standard output carries the stream, so the JSON summary stays on standard
      // error and cannot mix with it.
      if (line.Json && !output.IsStandardOutput()) summaryStream = &out;
    }
  } else if (line.Verb == Command::Play) {
    PlaySummary played;
    bool started = false;
    BoxCommand command{"play", [&](BoxClient& box, SessionError* e) {
                         started = true;
                         return RunPlay(box, input, mpeg.Lines, console, &played, e);
                       }};
    result = RunBoxLife(line.Session, &status, &error, command);
    if (started && (played.Buffers > 0 || NT_SUCCESS(result))) {
      summary = line.Json ? PlaySummaryJson(played, input.Name())
                          : PlaySummaryText(played, input.Name());
      // Playback writes no stream to standard output, so its JSON summary can always go there.
      if (line.Json) summaryStream = &out;
    }
  } else {
    // The remaining commands produce a text report, printed only at the end and only after
    // success.
    std::string note;
    result = RunBoxLife(line.Session, &status, &error, ReportCommand(line, &report, &note));
    if (!note.empty()) console.Line(std::string(ProgramName) + ": " + note);
  }

  // With --json a failed run's standard output is one object: the error, the summary of what
  // was done before it inside.
  const bool summaryInError = !NT_SUCCESS(result) && summaryStream == &out;
  if (!summary.empty() && !summaryInError) {
    // Goes through the console and not straight to err, because the console is what writes to that
    // stream during the run.
    if (summaryStream == &err) {
      console.Line(summary);
    } else {
      *summaryStream << summary << "\n";
    }
  }
  // A log that could not be written fails the command only when it succeeded otherwise, so the
  // command's own error is not hidden.
  if (logFile != nullptr && !log.FileGood() && NT_SUCCESS(result))
    return Failed({"cannot write log file " + line.LogFile, STATUS_IO_DEVICE_ERROR});
  if (summaryInError && !summary.empty()) {
    err << ErrorLine(error) << "\n";
    std::string object = ErrorJson(error);
    // Inserts in front of the closing brace: {"error":...,"exit_code":1} becomes
    // {...,"exit_code":1,"summary":{...}}. The summary is JSON here, since it was meant for
    // standard output.
    object.insert(object.size() - 1, ",\"summary\":" + summary);
    out << object << "\n" << std::flush;
    return error.Usage ? ExitUsage : ExitFailure;
  }
  // Standard output gets no report after a failure, so a script does not take partial text for a
  // result.
  if (!NT_SUCCESS(result)) return Failed(error);
  out << report;
  // For a capture to standard output the report is empty, and this checks only that the stream is
  // still good.
  return Written(out, err);
}

}  // namespace vorska
