// Writes the fuzz targets' seed corpora: fuzz_makeseeds DIR makes DIR/<target>/ with inputs
// built from the drivers' own firmware images, microcode, data ranges and the box's answers,
// so that the fuzzers start from files as the product meets them. The corpora in the
// repository are this program's output. fuzz_makeseeds --playback DIR makes DIR/playback/,
// MPEG files that ffmpeg codes (not kept in the repository: fuzz/run.sh makes them).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "box/trace.h"
#include "box/workingbox.h"
#include "fuzz/fuzzadapter.h"
#include "loader/firmware.h"
#include "platform/ks.h"
#include "tests/support/hextext.h"
#include "tools/boxclient.h"
#include "tools/session.h"
#include "tools/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds seed files in the byte layouts the fuzz targets read and stores them under root, which
// main sets before any seed is made. The functions compose their inputs by hand or from what a
// simulated box and its adapter publish, and hand them to Write, which files them by target and
// name. Those that need an adapter bring up their own box and take it down again. Playback files
// are a separate run, coded by ffmpeg as a child process. A failed bring-up or ffmpeg run ends the
// program through Check.
std::string root;

void Write(const std::string& target, const std::string& name, const void* data, size_t size) {
  const std::string dir = root + "/" + target;
  std::filesystem::create_directories(dir);
  // A second run replaces files of the same name but leaves others in place, so a seed that is
  // renamed or dropped here stays in the directory until it is deleted.
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  fuzzsupport::Check(out.good(), "cannot write " + dir + "/" + name);
}
void Write(const std::string& target, const std::string& name, const std::string& text) {
  // The size is passed on rather than found by a terminator, which keeps the NUL bytes of the cli
  // and UTF-16 seeds.
  Write(target, name, text.data(), text.size());
}
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  Write(target, name, bytes.data(), bytes.size());
}

std::string ReadShipped(const std::string& name) {
  std::ifstream in(std::string(VORSKA_DRIVERS_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PutLe32(Bytes* out, uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 0x1234 becomes 34 12 00 00.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// ---- hexfile
void HexSeeds() {
  using vorskaboot::HexRecord;
  HexRecord small[] = {{3, 0x0000, 0, {0x02, 0x00, 0x3B}}, {2, 0x2500, 0, {0xAA, 0x55}},
                       {0, 0, vorskaboot::HexRecordTypeEnd, {}}};
  // The 3 is the number of entries in small and must change with the array.
  const vorskaboot::FirmwareImage smallImage{small, 3};
  Write("hexfile", "small.hex", test_support::HexText(smallImage));
  Write("hexfile", "small-lower.hex", test_support::HexText(smallImage, true));
  // A type 04 record with an upper address half of 0 leaves the addresses after it as they were.
  // Its bytes 02 00 00 04 00 00 add up to 06, so the checksum is FA.
  Write("hexfile", "extended.hex",
        ":020000040000FA\r\n" + test_support::HexText(smallImage));
  Write("hexfile", "no-end.hex", ":0300000002003BC0\n:02250000AA5582\n");
  Write("hexfile", "loaderhex.hex", test_support::HexText(vorskaboot::loaderhex));
  Write("hexfile", "mainhex_a.hex", test_support::HexText(vorskaboot::mainhex_a));
}

// ---- microcode
Bytes Record(uint8_t packing, uint8_t type, uint32_t address, const Bytes& data) {
  // A 16-byte header, then the data: packing, type, two zero bytes, then data length, address and
  // a zero as 32-bit values. Record(0, 4, 0x1234, {0x99}) gives 00 04 00 00, 01 00 00 00, 34 12 00
  // 00, 00 00 00 00 and 99, 17 bytes in all.
  Bytes r = {packing, type, 0, 0};
  PutLe32(&r, static_cast<uint32_t>(data.size()));
  PutLe32(&r, address);
  PutLe32(&r, 0);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Bytes Container(const std::vector<Bytes>& records) {
  // Twelve bytes come first: the four letters, the record count and a zero. Records follow without
  // padding, so the next one is found only through the length in the one before.
  Bytes c = {'C', '3', 'U', 'X'};
  PutLe32(&c, static_cast<uint32_t>(records.size()));
  PutLe32(&c, 0);
  for (const Bytes& r : records) c.insert(c.end(), r.begin(), r.end());
  return c;
}

void MicrocodeSeeds() {
  Write("microcode", "c3mem617.ux", ReadShipped("c3mem617.ux"));
  Write("microcode", "empty-container.ux", Container({}));
  Write("microcode", "every-record.ux",
        Container({Record(0, 0, 0x00400000, Bytes(16, 0x5A)),
                   Record(0, 2, 0, {0x11, 0x22, 0x33, 0x46, 0xAB, 0x01, 0x02, 0x03, 0x04, 0x05}),
                   Record(1, 2, 0, {1, 2, 3, 4, 5, 6, 7}), Record(0, 4, 0x1234, {0x99}),
                   Record(0, 6, 0, {0x00, 0x26, 0x25, 0xA0}), Record(0, 0, 0, {})}));
}

// ---- regfile and settings
const char RegHeader[] =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000]\r\n";

std::string Utf16WithBom(const std::string& ascii) {
  // Marks the text as little-endian UTF-16 and widens each character with a zero byte, so A
  // becomes 41 00. That is right only for ASCII; a multi-byte UTF-8 sequence would turn into
  // several wrong characters.
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

void RegistrySeeds() {
  const std::string typical = std::string(RegHeader) +
                              "\"VideoInputConnected\"=dword:00000000\r\n"
                              "\"Brightness\"=dword:00000080\r\n"
                              "\"Contrast\"=dword:00000044\r\n"
                              "\"Saturation\"=dword:00000040\r\n"
                              "\"Hue\"=dword:00000000\r\n"
                              "\"VideoCaptureStandard\"=dword:00000001\r\n";
  // Dwords in this format are hexadecimal without a prefix: 00000160 is 352, 00007d00 is 32000,
  // 00118c30 is 1150000, and ffffffce is -50 when read as signed.
  const std::string every = std::string(RegHeader) +
                            "\"CaptureMode\"=dword:00000001\r\n"
                            "\"VideoCaptureStandard\"=dword:00000010\r\n"
                            "\"HorzResolution\"=dword:00000160\r\n"
                            "\"VertResolution\"=dword:00000120\r\n"
                            "\"VideoInputConnected\"=dword:00000001\r\n"
                            "\"Brightness\"=dword:000000ff\r\n"
                            "\"Contrast\"=dword:0000007f\r\n"
                            "\"Saturation\"=dword:00000000\r\n"
                            "\"Hue\"=dword:0000007f\r\n"
                            "\"Sharpness\"=dword:0000000f\r\n"
                            "\"AudioVolumeLevel\"=dword:ffffffce\r\n"
                            "\"AudioSamplingFrequency\"=dword:00007d00\r\n"
                            "\"BitRate\"=dword:00118c30\r\n"
                            "\"VariableBitRateSupport\"=dword:00000000\r\n"
                            "\"PeakBitRate\"=dword:00000000\r\n"
                            "\"SDRAMEraser\"=\"c3mem617.ux\"\r\n"
                            "\"Mpeg2MuxAudioDelay\"=dword:00000010\r\n"
                            "\"FlushEncoder\"=dword:00000001\r\n";
  // Known names with values of other types: bytes for Brightness and Hue, text for Contrast, and
  // for Saturation a string list holding A. The rest covers syntax: the unnamed default value,
  // escaped quotes and backslashes, a value continued on the next line, and a subkey.
  const std::string odd = std::string(RegHeader) +
                          "@=\"default\"\r\n"
                          "\"Brightness\"=hex:01\r\n"
                          "\"Contrast\"=\"sixty\"\r\n"
                          "\"Hue\"=hex(b):ff,ff,ff,ff,ff,ff,ff,ff\r\n"
                          "\"Saturation\"=hex(7):41,00,00,00,00,00\r\n"
                          "\"Sharpness\"=dword:00000000\r\n"
                          "\"CaptureMode\"=dword:00000101\r\n"
                          "\"Quoted \\\"name\\\" \\\\ here\"=\"a\\\\b\"\r\n"
                          "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,\\\r\n"
                          "  10,11,12\r\n"
                          "\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
                          "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000\\Sub]\r\n"
                          "\"Kept\"=dword:00000001\r\n";
  for (const char* target : {"regfile", "settings"}) {
    Write(target, "typical.reg", typical);
    Write(target, "every-setting.reg", every);
    Write(target, "odd-values.reg", odd);
    Write(target, "utf16-bom.reg", Utf16WithBom(typical));
    Write(target, "header-only.reg", std::string(RegHeader));
  }
}

// ---- trace: a bring-up of the simulated box as it traces it
void TraceSeeds() {
  // Box and store are declared before the adapter, which keeps pointers to both and uses them
  // until it is removed; locals are destroyed in reverse order. IntersectionSeeds and
  // PropertySeeds rely on the same order.
  box::WorkingBox theBox;
  RegistryStore store;
  {
    fuzzsupport::FuzzAdapter adapter(&theBox, &store);
    fuzzsupport::Check(adapter.Start() == STATUS_SUCCESS, "no bring-up for the trace seed");
    adapter.Remove();
  }
  std::string text = "# bring-up of the simulated box\n" + box::RenderTrace(theBox.Trace());
  // Cuts at a line end so that no half line is left: rfind looks back from offset 6000 and the
  // newline is kept, for at most 6001 bytes. The heading line ends in a newline, so there is
  // always one to find.
  if (text.size() > 6000) text.resize(text.rfind('\n', 6000) + 1);
  Write("trace", "bringup.trace", text);
  Write("trace", "every-kind.trace",
        "# one of each\n\nC 41 00 0000 0023 0000\nC c1 00 0000 0001 0002 : 03 10\n"
        "C 41 00 0000 0072 0001 : 01 ! c0000004\nB 82 65536 512\nB 02 8 8 ! c0000005\n"
        "R 82\nR 02 ! c0007000\nP 00000003\nP 00000000 ! c000009d\n");
}

// ---- cli: arguments separated by NUL bytes
void CliSeeds() {
  const std::vector<std::vector<std::string>> lines = {
      {"status"},
      {"--help"},
      {"status", "--json", "--virtual-time"},
      {"--box-variant", "3", "--box-board=0x1003", "--box-speed", "full", "status"},
      {"--box-signal", "svideo:625", "--registry", "/nonexistent/k.reg", "status"},
      {"--drivers-dir=", "status"},
      {"status", "extra"},
      {"--trace", "t.txt", "--json=yes"},
      {"capture", "-o", "-", "--duration", "1.5", "--mode", "mpeg1", "--bit-rate", "3000000"},
      {"capture", "--help"},
      {"play", "in.mpg", "--box-output", "out.y4m"},
      {"set", "brightness=200", "hue=12"},
      {"get", "brightness", "standard"},
      {"reg", "write", "0x21", "0x1f", "0x00"},
      {"controls", "--json"},
      {"inputs", "-v"},
  };
  // Files are numbered by position, so a line added in the middle renames the seeds after it; one
  // added at the end leaves the others alone.
  int n = 0;
  for (const auto& args : lines) {
    std::string text;
    // The NUL goes between arguments and not after the last, where the target would read one more,
    // empty argument. It is built by count because the literal "\0" would convert to an empty
    // string. {"set", "hue=12"} becomes 3 + 1 + 6 = 10 bytes.
    for (size_t i = 0; i < args.size(); ++i) text += (i ? std::string(1, '\0') : "") + args[i];
    Write("cli", "line" + std::to_string(++n), text);
  }
}

// ---- intersection: each published range, then the controls the target reads from the end
Bytes WithControls(const KSDATAFORMAT* range, ULONG number, int operation, ULONG bufferSize,
                   ULONG second) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(range);
  Bytes seed(bytes, bytes + range->FormatSize);
  if (range->FormatSize < 80 && number == 1) seed.resize(80, 0);  // the playback block
  // FuzzedDataProvider takes these integers from the end of the input, so they are pushed in the
  // reverse of the order in which the target asks: number is last because it is read first. A
  // bufferSize of 1023 is stored as FF 03; the provider meets 03 first, makes it the high byte and
  // gets 3 * 256 + 255 = 1023.
  seed.push_back(static_cast<uint8_t>(second));
  seed.push_back(static_cast<uint8_t>(bufferSize));
  seed.push_back(static_cast<uint8_t>(bufferSize >> 8));
  seed.push_back(static_cast<uint8_t>(operation));
  seed.push_back(static_cast<uint8_t>(number));
  return seed;
}

void IntersectionSeeds() {
  box::WorkingBox theBox;
  RegistryStore store;
  fuzzsupport::FuzzAdapter adapter(&theBox, &store);
  fuzzsupport::Check(adapter.Start() == STATUS_SUCCESS, "no bring-up for the range seeds");
  for (ULONG number = 0; number < 3; ++number) {
    const HW_STREAM_INFORMATION* info = adapter.Host().StreamInformation(number);
    for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
      const KSDATAFORMAT* range = info->StreamFormatsArray[i];
      const std::string name = "stream" + std::to_string(number) + "-range" + std::to_string(i);
      // Size 4 is sizeof(ULONG), which asks only how large the format would be; 1023 is the
      // largest buffer the target allows. Operation 1 opens the published range itself as if it
      // were a format, and 2 opens it on this stream and then on stream 2 beside it.
      Write("intersection", name + "-size", WithControls(range, number, 0, 4, 0));
      Write("intersection", name + "-format", WithControls(range, number, 0, 1023, 0));
      Write("intersection", name + "-open", WithControls(range, number, 1, 0, 0));
      Write("intersection", name + "-open2", WithControls(range, number, 2, 0, 2));
    }
  }
  adapter.Remove();
}

// ---- replies: flags, the box's own descriptors or none, then scripts
void RepliesSeeds() {
  box::WorkingBox theBox(box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High));
  auto counted = [](const std::vector<UCHAR>& bytes) {
    // A 16-bit length, low byte first, and then the bytes, the form InputReader::Counted reads; a
    // length of 18 gives 12 00.
    Bytes out = {static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(bytes.size() >> 8)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };
  const Bytes none = {0, 0};
  auto seed = [&](uint8_t flags, const Bytes& configuration, const Bytes& device, const Bytes& script) {
    Bytes s = {flags};
    s.insert(s.end(), configuration.begin(), configuration.end());
    s.insert(s.end(), device.begin(), device.end());
    s.insert(s.end(), script.begin(), script.end());
    return s;
  };
  Write("replies", "let-through", seed(0, none, none, {}));
  Write("replies", "pended-full-speed", seed(3, none, none, {}));
  Write("replies", "own-descriptors",
        seed(0, counted(theBox.ConfigurationBytes()), counted(theBox.DeviceDescriptorBytes()), {}));
  Write("replies", "short-configuration", seed(0, none, none, {0x40, 9}));
  Write("replies", "faults", seed(0x04, none, none, {0, 0, 0, 0xC4, 0, 0xC3, 0, 0, 0x81, 0x55, 0, 0xC0}));
  Write("replies", "lost", seed(0x10, none, none, {0, 0, 0, 0, 0, 0, 0, 0, 0xD4}));
}

// ---- properties: each published item got and set at its own sizes, basic support, and a
// capture run in between
void PropertySeeds() {
  box::WorkingBox theBox;
  RegistryStore store;
  fuzzsupport::FuzzAdapter adapter(&theBox, &store);
  fuzzsupport::Check(adapter.Start() == STATUS_SUCCESS, "no bring-up for the property seeds");
  auto request = [](Bytes* out, uint8_t op, uint8_t set, uint8_t item, uint8_t direction,
                    ULONG propertySize, ULONG dataSize) {
    // Nine bytes, then the property buffer. No data bytes are stored: dataSize is only a number,
    // and both sizes are cut to 16 bits. A call with sizes 24 and 24 adds 9 + 24 = 33 bytes.
    const uint8_t fields[] = {op, set, item, direction,
                              static_cast<uint8_t>(propertySize), static_cast<uint8_t>(propertySize >> 8),
                              static_cast<uint8_t>(dataSize), static_cast<uint8_t>(dataSize >> 8), 1};
    out->insert(out->end(), fields, fields + sizeof fields);
    out->resize(out->size() + propertySize, 0);  // one buffer of zeros
  };
  const HW_STREAM_HEADER& header = adapter.Host().StreamDescriptor()->StreamHeader;
  for (ULONG s = 0; s < header.NumDevPropArrayEntries; ++s) {
    const KSPROPERTY_SET& set = header.DevicePropertiesArray[s];
    // Both start with one byte, so a size above 1 further down means that at least one request was
    // added.
    Bytes gets = {0};
    Bytes sets = {0};
    for (ULONG i = 0; i < set.PropertiesCount && i < 12; ++i) {
      const KSPROPERTY_ITEM& item = set.PropertyItem[i];
      // MinProperty and MinData are the smallest sizes the item accepts, so the request is not too
      // short for it. An item that cannot be read still gets a request, with direction 2 in place
      // of 0.
      request(&gets, 0, static_cast<uint8_t>(s), static_cast<uint8_t>(i), item.GetSupported ? 0 : 2,
              item.MinProperty, item.MinData);
      if (item.SetSupported)
        request(&sets, 0, static_cast<uint8_t>(s), static_cast<uint8_t>(i), 1, item.MinProperty,
                item.MinData);
    }
    Write("properties", "set" + std::to_string(s) + "-get", gets);
    if (sets.size() > 1) Write("properties", "set" + std::to_string(s) + "-set", sets);
  }
  Bytes stream = {1};
  request(&stream, 8, 0, 0, 0, 24, 24);
  request(&stream, 8, 1, 0, 0, 48, 48);
  Write("properties", "stream", stream);
  Bytes running = {0, 9, 2, 9, 3};
  request(&running, 0, 0, 0, 1, 40, 40);
  running.insert(running.end(), {9, 0});
  Write("properties", "capture-running", running);
  adapter.Remove();
}

// ---- playback: files as ffmpeg makes them, of each system, audio coding and picture shape the
// box meets, a few tenths of a second each, and cuts of one of them
void Ffmpeg(const std::string& name, const std::string& size, const std::string& rate,
            const std::string& sampleRate, const std::vector<std::string>& coding) {
  const std::string dir = root + "/playback";
  std::filesystem::create_directories(dir);
  // Both lavfi sources run without end, so -t, placed after the inputs, is what stops the output
  // at 0.3 seconds. -nostdin and -y keep ffmpeg from waiting for an answer when the file already
  // exists.
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi",
                                   "-i", "testsrc=size=" + size + ":rate=" + rate, "-f", "lavfi",
                                   "-i", "sine=sample_rate=" + sampleRate, "-t", "0.3"};
  args.insert(args.end(), coding.begin(), coding.end());
  args.push_back(dir + "/" + name);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop and stay
  // untouched until the process is started.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  // Waits until ffmpeg has ended, so the file is whole when PlaybackSeeds reads it back for the
  // cuts. Death by a signal counts as failure, as a non-zero exit does.
  fuzzsupport::Check(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0 &&
                         waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                         WEXITSTATUS(status) == 0,
                     "ffmpeg could not make " + name + " (the package ffmpeg)");
}

void PlaybackSeeds() {
  const std::vector<std::string> mpeg2 = {"-c:v", "mpeg2video", "-b:v", "2M"};
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> b) {
    a.insert(a.end(), b);
    return a;
  };
  Ffmpeg("mpeg1-system.mpg", "352x240", "30000/1001", "44100",
         {"-c:v", "mpeg1video", "-b:v", "1M", "-c:a", "mp2", "-f", "mpeg"});
  Ffmpeg("mpeg2-mp2.mpg", "720x480", "30000/1001", "48000",
         with(mpeg2, {"-c:a", "mp2", "-f", "vob"}));
  Ffmpeg("mpeg2-lpcm.mpg", "720x480", "30000/1001", "48000",
         with(mpeg2, {"-c:a", "pcm_s16be", "-f", "vob"}));
  Ffmpeg("mpeg2-ac3-625.mpg", "720x576", "25", "48000", with(mpeg2, {"-c:a", "ac3", "-f", "vob"}));
  Ffmpeg("mpeg2-odd-size.mpg", "97x67", "25", "32000",
         {"-c:v", "mpeg2video", "-b:v", "300k", "-c:a", "mp2", "-f", "vob"});
  // A capture cut just after a pack start code, and one cut at an odd byte.
  const std::string dir = root + "/playback";
  std::ifstream in(dir + "/mpeg2-mp2.mpg", std::ios::binary);
  const std::string whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The length is given because the code starts with NUL bytes; taken as a C string it would be
  // empty and match everywhere.
  const std::string packStart("\0\0\1\xBA", 4);
  // Searching from 1 steps over a pack at offset 0, so the inner find gives the second pack, and
  // the outer one, starting a byte later, the third.
  const size_t third = whole.find(packStart, whole.find(packStart, 1) + 1);
  fuzzsupport::Check(third != std::string::npos, "mpeg2-mp2.mpg has fewer than three packs");
  Write("playback", "cut-after-pack-start.mpg", whole.substr(0, third + packStart.size()));
  Write("playback", "cut-odd.mpg", whole.substr(0, 3001));
}

}  // namespace

// ---- service: chunks of a kind byte (even: a control message, odd: data-socket bytes), a
// 16-bit length and the bytes, as a client's connection sends them
void ServiceSeeds() {
  using vorska::wire::Op;
  using vorska::wire::Writer;
  ULONG sequence = 0;
  // Each message takes the next number, so the order of the calls decides the bytes: hello is 1,
  // get 2, set 3, basic 4, and the five plain messages 5 to 9. The capture seed therefore goes
  // from 1 straight to 10.
  auto message = [&sequence](Op op) { return Writer(op, ++sequence, false); };
  auto chunk = [](Bytes* input, uint8_t kind, const std::vector<UCHAR>& bytes) {
    input->push_back(kind);
    input->push_back(static_cast<uint8_t>(bytes.size()));
    input->push_back(static_cast<uint8_t>(bytes.size() >> 8));
    input->insert(input->end(), bytes.begin(), bytes.end());
  };
  Writer hello = message(Op::Hello);
  hello.U16(vorska::wire::ProtocolVersion);
  hello.U32(1);
  // A property get and set as `get brightness` and `set brightness=200` send them.
  std::vector<UCHAR> item(sizeof(KSPROPERTY) + 4 * 4, 0);
  Writer get = message(Op::Get);
  get.Guid(PROPSETID_VIDCAP_VIDEOPROCAMP);
  get.U32(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
  get.Blob(item);
  Writer set = message(Op::Set);
  set.Guid(PROPSETID_VIDCAP_VIDEOPROCAMP);
  set.U32(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
  item[sizeof(KSPROPERTY) + 4] = 200;
  set.Blob(item);
  Writer basic = message(Op::BasicSupport);
  basic.Guid(PROPSETID_VIDCAP_VIDEOPROCAMP);
  basic.U32(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS);
  basic.U32(static_cast<ULONG>(item.size()));
  Bytes controls;
  for (const Writer* w : {&hello, &get, &set, &basic}) chunk(&controls, 0, w->Bytes());
  for (Op op : {Op::Report, Op::Arrival, Op::Info, Op::BeginExclusive, Op::EndExclusive})
    chunk(&controls, 0, message(op).Bytes());
  Write("service", "controls", controls);

  // A capture: the ranges, the first range's intersection, the open, pause, run, two reads on
  // the data socket, stop and close. The format is the box's own MPEG-2 format.
  Bytes capture;
  chunk(&capture, 0, hello.Bytes());
  Writer ranges = message(Op::Ranges);
  ranges.U32(vorska::CapturePin);
  chunk(&capture, 0, ranges.Bytes());
  // The format as the driver negotiates it for its MPEG-2 range, from a box brought up here.
  std::vector<UCHAR> format;
  {
    vorska::SessionOptions options;
    options.DriversDirectory = VORSKA_DRIVERS_DIR;
    options.VirtualTime = true;
    vorska::BoxRuntime runtime(options);
    vorska::BoxStatus status;
    vorska::SessionError error;
    fuzzsupport::Check(NT_SUCCESS(runtime.Start(&status, &error)), "no box: " + error.What);
    std::unique_ptr<vorska::HostClient> client = runtime.NewClient();
    // Intersect's status is not looked at; an empty format after the loop stands for its failure,
    // and also for a box that offers no range of this subtype.
    for (const vorska::DataRange& range : client->Ranges(vorska::CapturePin))
      if (range.Header().SubFormat == KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2)
        (void)client->Intersect(vorska::CapturePin, range, &format);
    client.reset();
    fuzzsupport::Check(!format.empty(), "no capture format");
    fuzzsupport::Check(NT_SUCCESS(runtime.Stop(STATUS_SUCCESS, &error)), "the box: " + error.What);
  }
  Writer open = message(Op::Open);
  open.U32(vorska::CapturePin);
  open.Blob(format);
  chunk(&capture, 0, open.Bytes());
  for (ULONG state : {KSSTATE_PAUSE, KSSTATE_RUN}) {
    Writer change = message(Op::SetState);
    change.U32(1);
    change.U32(state);
    chunk(&capture, 0, change.Bytes());
  }
  // The two reads below name the same buffer numbers and size, so both places must change
  // together.
  for (ULONG buffer = 1; buffer <= 2; ++buffer) {
    Writer add = message(Op::Buffer);
    add.U32(1);
    add.U32(buffer);
    add.U32(65536);
    chunk(&capture, 0, add.Bytes());
  }
  for (ULONG buffer = 1; buffer <= 2; ++buffer) {
    const vorska::wire::DataRequest read{vorska::wire::DataRead, buffer, 65536, 0, 0};
    // The request goes in as it lies in memory, so the seed follows the struct's layout and the
    // host's byte order.
    const auto* bytes = reinterpret_cast<const UCHAR*>(&read);
    chunk(&capture, 1, std::vector<UCHAR>(bytes, bytes + sizeof read));
  }
  Writer stop = message(Op::SetState);
  stop.U32(1);
  stop.U32(KSSTATE_STOP);
  chunk(&capture, 0, stop.Bytes());
  Writer close = message(Op::Close);
  close.U32(1);
  chunk(&capture, 0, close.Bytes());
  Write("service", "capture", capture);

  // Out of order and malformed: a get before the hello, another version, a short message.
  Bytes early;
  chunk(&early, 0, get.Bytes());
  Write("service", "early", early);
  Bytes version;
  // A copy is changed, since hello itself is used again for the truncated seed.
  std::vector<UCHAR> other = hello.Bytes();
  other[4] = 2;
  chunk(&version, 0, other);
  Write("service", "version", version);
  Bytes truncated;
  chunk(&truncated, 0, hello.Bytes());
  std::vector<UCHAR> cut = set.Bytes();
  // The message loses its last 7 bytes before chunk counts it, so the chunk's length is right and
  // only the message inside is too short.
  cut.resize(cut.size() - 7);
  chunk(&truncated, 0, cut);
  Write("service", "truncated", truncated);
}

int main(int argc, char** argv) {
  // Tested before the argument count below, which would turn three arguments away. This branch
  // does not set up the Environment: ffmpeg does the work and no box is brought up.
  if (argc == 3 && std::strcmp(argv[1], "--playback") == 0) {
    root = argv[2];
    PlaybackSeeds();
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_makeseeds DIR | fuzz_makeseeds --playback DIR\n");
    return 2;
  }
  root = argv[1];
  fuzzsupport::Environment::Get();
  HexSeeds();
  MicrocodeSeeds();
  RegistrySeeds();
  TraceSeeds();
  CliSeeds();
  IntersectionSeeds();
  RepliesSeeds();
  PropertySeeds();
  ServiceSeeds();
  return 0;
}
