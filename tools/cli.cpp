// The vorska command line (see cli.h).
#include "tools/cli.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/ks.h"

namespace vorska {

namespace {

constexpr char ProgramName[] = "vorska";
constexpr char StateDirectoryName[] = "vorska";
constexpr char RegistryFileName[] = "driver-key.reg";
constexpr char InstalledDriversDirectory[] = "/../share/vorska/drivers";  // from the bin dir

struct StandardName {
  ULONG Bit;
  const char* Name;
  ULONG Lines;
};

constexpr StandardName StandardNames[] = {
    {KS_AnalogVideo_NTSC_M, "NTSC-M", 525},       {KS_AnalogVideo_NTSC_M_J, "NTSC-M-J", 525},
    {KS_AnalogVideo_NTSC_433, "NTSC-4.43", 525},  {KS_AnalogVideo_PAL_B, "PAL-B", 625},
    {KS_AnalogVideo_PAL_D, "PAL-D", 625},         {KS_AnalogVideo_PAL_G, "PAL-G", 625},
    {KS_AnalogVideo_PAL_H, "PAL-H", 625},         {KS_AnalogVideo_PAL_I, "PAL-I", 625},
    {KS_AnalogVideo_PAL_M, "PAL-M", 525},         {KS_AnalogVideo_PAL_N, "PAL-N", 625},
    {KS_AnalogVideo_PAL_60, "PAL-60", 525},       {KS_AnalogVideo_SECAM_B, "SECAM-B", 625},
    {KS_AnalogVideo_SECAM_D, "SECAM-D", 625},     {KS_AnalogVideo_SECAM_G, "SECAM-G", 625},
    {KS_AnalogVideo_SECAM_H, "SECAM-H", 625},     {KS_AnalogVideo_SECAM_K, "SECAM-K", 625},
    {KS_AnalogVideo_SECAM_K1, "SECAM-K1", 625},   {KS_AnalogVideo_SECAM_L, "SECAM-L", 625},
    {KS_AnalogVideo_SECAM_L1, "SECAM-L1", 625},   {KS_AnalogVideo_PAL_N_COMBO, "PAL-N-COMBO", 625},
};

const StandardName* FindStandard(ULONG bit) {
  for (const StandardName& s : StandardNames)
    if (s.Bit == bit) return &s;
  return nullptr;
}

// Crossbar inputs by index.
constexpr const char* InputNames[] = {"composite", "svideo", "line audio"};

const char* InputName(LONG index) {
  if (index < 0 || static_cast<size_t>(index) >= sizeof(InputNames) / sizeof(InputNames[0]))
    return nullptr;
  return InputNames[index];
}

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

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Ids(USHORT vendor, USHORT product) {
  return Format("%04x:%04x", static_cast<unsigned>(vendor), static_cast<unsigned>(product));
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += Format("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A message carries the user's own arguments and paths: their control characters are spelled
// out (\n, \t, \xNN), so that the message stays one line and sends the terminal nothing but
// text.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7F) out += Format("\\x%02x", static_cast<unsigned>(byte));
    else out += c;
  }
  return out;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (IsAbsolute(home)) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && IsAbsolute(entry->pw_dir))
    return entry->pw_dir;
  return {};
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// mkdir -p for the default state directory (private to the user, as state directories are).
NTSTATUS MakeDirectories(const std::string& path) {
  if (path.empty()) return STATUS_SUCCESS;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0)
    return S_ISDIR(info.st_mode) ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
  const NTSTATUS parent = MakeDirectories(ParentOf(path));
  if (!NT_SUCCESS(parent)) return parent;
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return STATUS_SUCCESS;
  return errno == EACCES || errno == EPERM || errno == EROFS ? STATUS_ACCESS_DENIED
                                                              : STATUS_OBJECT_PATH_NOT_FOUND;
}

SessionError BadArgument(const std::string& what) { return {what, STATUS_INVALID_PARAMETER}; }

// The exit code once the output is written: flushed here, so that a write that fails (a full
// disk) is reported instead of being lost when the buffers are flushed at exit.
int Written(std::ostream& out, std::ostream& err) {
  out.flush();
  if (out.good()) return ExitSuccess;
  err << ErrorLine({"cannot write to standard output", STATUS_IO_DEVICE_ERROR}) << "\n";
  return ExitFailure;
}

bool ParseVariant(const std::string& text, UCHAR* variant) {
  if (text.size() != 1 || text[0] < '1' || text[0] > '4') return false;
  *variant = static_cast<UCHAR>(text[0] - '0');
  return true;
}

bool ParseBoard(const std::string& text, USHORT* answer) {
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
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
    value = value << 4 | digit;
  }
  *answer = static_cast<USHORT>(value);
  return true;
}

bool ParseSpeed(const std::string& text, box::BusSpeed* speed) {
  if (text == "full") *speed = box::BusSpeed::Full;
  else if (text == "high") *speed = box::BusSpeed::High;
  else return false;
  return true;
}

bool ParseSignal(const std::string& text, box::VideoSignalInput* input, box::LineStandard* lines) {
  const size_t colon = text.find(':');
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

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, const SessionOptions& defaults,
                      CommandLine* line, SessionError* error) {
  *line = CommandLine{};
  line->Session = defaults;
  SessionOptions& s = line->Session;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    if (name.rfind("--", 0) == 0) {
      if (const size_t equals = name.find('='); equals != std::string::npos) {
        value = name.substr(equals + 1);
        name.resize(equals);
        hasValue = true;
      }
    }
    // Options that take a value take it from "--name=value" or the next argument.
    auto takeValue = [&]() {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    auto noValue = [&]() {
      if (hasValue) *error = BadArgument("option " + name + " takes no value");
      return !hasValue;
    };

    if (name == "--help" || name == "-h") {
      if (!noValue()) return false;
      line->Verb = Command::Help;
      return true;  // help wins over everything after it
    }
    if (name == "--virtual-time") {
      if (!noValue()) return false;
      s.VirtualTime = true;
    } else if (name == "--json") {
      if (!noValue()) return false;
      line->Json = true;
    } else if (name == "--drivers-dir" || name == "--registry" || name == "--trace" ||
               name == "--pcap" || name == "--box-variant" || name == "--box-board" || name == "--box-speed" ||
               name == "--box-signal") {
      if (!takeValue()) {
        *error = BadArgument("option " + name + " needs a value");
        return false;
      }
      bool good = true;
      std::string expected;
      if (name == "--drivers-dir") {
        good = !value.empty();
        expected = "a directory";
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
        *error = BadArgument(name == "--box-variant" ? "unknown box variant '" + value +
                                                           "' (expected " + expected + ")"
                                                     : "bad value '" + value + "' for " + name +
                                                           " (expected " + expected + ")");
        return false;
      }
    } else if (!name.empty() && name[0] == '-') {
      *error = BadArgument("unknown option " + name + " (see vorska --help)");
      return false;
    } else if (line->Verb != Command::None) {
      *error = BadArgument("unexpected argument '" + name + "' (one command at a time)");
      return false;
    } else if (name == "status") {
      line->Verb = Command::Status;
    } else {
      *error = BadArgument("unknown command '" + name + "' (see vorska --help)");
      return false;
    }
  }
  if (line->Verb == Command::None) {
    *error = BadArgument("no command given (see vorska --help)");
    return false;
  }
  return true;
}

std::string DefaultDriversDirectory() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    const std::string installed = ParentOf(self) + InstalledDriversDirectory;
    struct stat info {};
    if (::stat(installed.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return installed;
  }
  return VORSKA_DRIVERS_DIR;
}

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

std::string HelpText() {
  return R"(usage: vorska [options] status [--json]

Runs the whole life of a simulated box as the operating system would: the
un-programmed box is plugged in, vorskaboot programs it, the box leaves the bus
and returns as the working box, the stream class loads vorskacap for it and
sends SRB_INITIALIZE_DEVICE and SRB_INITIALIZATION_COMPLETE; at the end the box
is unplugged (SRB_SURPRISE_REMOVAL, then SRB_UNINITIALIZE_DEVICE).

commands:
  status              print the state of the ready box: variant and IDs, where
                      the firmware came from and what its download took, board
                      code, bus speed, video input and lock, video standard,
                      capture mode, resolution, bit rates, picture controls and
                      audio settings
    --json            print the same as one JSON object

options (also as --name=value):
  --drivers-dir DIR   the directory that stands for \systemroot\SYSTEM32\DRIVERS:
                      the microcode files and any VORSKA.HEX / VORSKAD.HEX
                      (default: the installed share/vorska/drivers, else the
                      build's drivers directory)
  --registry FILE     the device's driver key as a .reg file, loaded before and
                      saved after the run (default: $XDG_STATE_HOME/vorska/
                      driver-key.reg, or ~/.local/state/vorska/driver-key.reg
                      when XDG_STATE_HOME is unset)
  --trace FILE        write every request the box receives, one line each, with
                      '#' comment lines marking the phases
  --pcap FILE         write the same requests as a USB capture for Wireshark and
                      tshark (pcap, Linux usbmon records: a submission and a
                      completion per control and bulk transfer, at most 4096
                      data bytes kept per record)
  --virtual-time      every timed wait returns at once
  --box-variant N     un-programmed box variant 1, 2, 3 or 4 (default 1)
  --box-board HEX     the raw answer to the board-code query (default 0x1003)
  --box-speed SPEED   full or high (default high)
  --box-signal SIGNAL none, composite or svideo, optionally :525 or :625
                      (default composite:525)
  -h, --help          show this text

exit status: 0 the box is ready; 1 its life failed or the output could not be
written (one line on standard error names the step and its status); 2 the
command line is wrong.
)";
}

std::string StatusText(const BoxStatus& s) {
  std::string out;
  auto row = [&out](const char* label, const std::string& value) {
    out += Format("%-16s%s\n", label, value.c_str());
  };
  row("variant", Format("%u (un-programmed %s)", static_cast<unsigned>(s.Variant),
                        Ids(s.UnprogrammedVendorId, s.UnprogrammedProductId).c_str()));
  row("working box", Format("%s, release %04x", Ids(s.WorkingVendorId, s.WorkingProductId).c_str(),
                            static_cast<unsigned>(s.WorkingDeviceRelease)));
  std::string firmware = FirmwareSourceName(s.Firmware);
  if (const char* file = FirmwareSourceFile(s.Firmware)) firmware += Format(" %s", file);
  row("firmware", firmware + Format(", downloaded in %lu requests, %lu bytes",
                                    static_cast<unsigned long>(s.DownloadRequests),
                                    static_cast<unsigned long>(s.DownloadBytes)));
  row("board code", s.BoardCode != 0 ? Format("0x%04lx", static_cast<unsigned long>(s.BoardCode))
                                     : std::string("unknown"));
  row("bus speed", s.HighSpeedBus ? "high" : "full");
  const char* input = InputName(s.VideoInputIndex);
  // The signal's lines as the decoder sees them: they need not match the standard set.
  row("video input", Format("%s (input %ld), %s", input != nullptr ? input : "unknown",
                            static_cast<long>(s.VideoInputIndex),
                            s.SignalLocked ? Format("signal locked, %lu lines",
                                                    static_cast<unsigned long>(s.SignalLines))
                                                 .c_str()
                                           : "no signal"));
  const StandardName* standard = FindStandard(s.VideoStandard);
  row("video standard",
      standard != nullptr
          ? Format("%s (%lu lines)", standard->Name, static_cast<unsigned long>(standard->Lines))
          : Format("0x%08lx", static_cast<unsigned long>(s.VideoStandard)));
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
  return out;
}

std::string StatusJson(const BoxStatus& s) {
  const StandardName* standard = FindStandard(s.VideoStandard);
  const char* input = InputName(s.VideoInputIndex);
  const char* audioInput = InputName(s.AudioInputIndex);
  const char* file = FirmwareSourceFile(s.Firmware);
  auto u = [](ULONG v) { return std::to_string(v); };
  auto l = [](LONG v) { return std::to_string(v); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto hex = [](USHORT v) { return JsonString(Format("%04x", static_cast<unsigned>(v))); };

  std::string out = "{";
  out += "\"variant\":" + u(s.Variant);
  out += ",\"unprogrammed\":{\"vendorId\":" + hex(s.UnprogrammedVendorId) +
         ",\"productId\":" + hex(s.UnprogrammedProductId) + "}";
  out += ",\"working\":{\"vendorId\":" + hex(s.WorkingVendorId) +
         ",\"productId\":" + hex(s.WorkingProductId) + ",\"release\":" + hex(s.WorkingDeviceRelease) +
         "}";
  out += ",\"firmware\":{\"source\":" + JsonString(FirmwareSourceToken(s.Firmware)) +
         ",\"file\":" + (file != nullptr ? JsonString(file) : "null") +
         ",\"requests\":" + u(s.DownloadRequests) + ",\"bytes\":" + u(s.DownloadBytes) + "}";
  out += ",\"boardCode\":" +
         (s.BoardCode != 0 ? JsonString(Format("0x%04lx", static_cast<unsigned long>(s.BoardCode)))
                           : std::string("null"));
  out += ",\"busSpeed\":" + JsonString(s.HighSpeedBus ? "high" : "full");
  out += ",\"videoInput\":{\"index\":" + l(s.VideoInputIndex) +
         ",\"name\":" + (input != nullptr ? JsonString(input) : "null") +
         ",\"locked\":" + b(s.SignalLocked) +
         ",\"lines\":" + (s.SignalLocked ? u(s.SignalLines) : std::string("null")) + "}";
  out += ",\"videoStandard\":{\"value\":" + u(s.VideoStandard) +
         ",\"name\":" + (standard != nullptr ? JsonString(standard->Name) : "null") +
         ",\"lines\":" + (standard != nullptr ? u(standard->Lines) : "null") + "}";
  out += ",\"captureMode\":" + (s.CaptureMode == 0   ? JsonString("MPEG-2")
                                : s.CaptureMode == 1 ? JsonString("MPEG-1")
                                                     : u(s.CaptureMode));
  out += ",\"resolution\":{\"width\":" + u(s.HorzResolution) +
         ",\"height\":" + u(s.VertResolution) + "}";
  out += ",\"bitRate\":{\"current\":" + u(s.BitRate) + ",\"peak\":" + u(s.PeakBitRate) +
         ",\"min\":" + u(s.MinBitRate) + ",\"max\":" + u(s.MaxBitRate) +
         ",\"default\":" + u(s.DefaultBitRate) + ",\"variable\":" + b(s.VariableBitRate) + "}";
  out += ",\"picture\":{\"brightness\":" + u(s.Brightness) + ",\"contrast\":" + u(s.Contrast) +
         ",\"saturation\":" + u(s.Saturation) + ",\"hue\":" + u(s.Hue) +
         ",\"sharpness\":" + u(s.Sharpness) + "}";
  out += ",\"audio\":{\"samplingFrequency\":" + u(s.AudioSamplingFrequency) +
         ",\"volumeLevel\":" + l(s.AudioVolumeLevel) +
         ",\"input\":" + (audioInput != nullptr ? JsonString(audioInput) : "null") + "}";
  return out + "}\n";
}

std::string DescribeStatus(NTSTATUS status) {
  const auto value = static_cast<unsigned long>(static_cast<ULONG>(status));
  if (const char* name = NtStatusName(status)) return Format("%s (0x%08lX)", name, value);
  return Format("status 0x%08lX", value);
}

std::string ErrorLine(const SessionError& error) {
  return std::string(ProgramName) + ": " + Printable(error.What) + ": " +
         DescribeStatus(error.Status);
}

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::function<void(SessionOptions&)>& adjust) {
  SessionOptions defaults;
  defaults.DriversDirectory = DefaultDriversDirectory();
  CommandLine line;
  SessionError error;
  if (!ParseCommandLine(args, defaults, &line, &error)) {
    err << ErrorLine(error) << "\n";
    return ExitUsage;
  }
  if (line.Verb == Command::Help) {
    out << HelpText();
    return Written(out, err);
  }

  // The default registry file lives in the user's state directory, made on first use.
  if (line.Session.RegistryFile.empty()) {
    line.Session.RegistryFile = DefaultRegistryFile();
    if (line.Session.RegistryFile.empty()) {
      err << ErrorLine({"no home directory for the registry file (use --registry FILE)",
                        STATUS_OBJECT_PATH_NOT_FOUND})
          << "\n";
      return ExitFailure;
    }
    const std::string directory = ParentOf(line.Session.RegistryFile);
    const NTSTATUS made = MakeDirectories(directory);
    if (!NT_SUCCESS(made)) {
      err << ErrorLine({"cannot create state directory " + directory, made}) << "\n";
      return ExitFailure;
    }
  }
  if (adjust) adjust(line.Session);

  BoxStatus status;
  if (!NT_SUCCESS(RunBoxLife(line.Session, &status, &error))) {
    err << ErrorLine(error) << "\n";
    return ExitFailure;
  }
  out << (line.Json ? StatusJson(status) : StatusText(status));
  return Written(out, err);
}

}  // namespace vorska
