// Hostile files through the vorska program: settings files that are huge, binary, UTF-16 the
// store does not read, with a 10,000-character value name, or with every setting the driver
// reads of the wrong type or far out of range; a registry path that is a directory, a device,
// in a read-only directory or on a full disk; a drivers directory that cannot be read. Each
// gives one clear line and a defined exit status, and the user's settings file is either left
// as it was or replaced whole (a file that loads, with every value the driver does not own
// kept as the user wrote it, and no temporary file left beside it).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/tool/toolrun.h"

namespace {

namespace fs = std::filesystem;
using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::RunToolConfined;
using tooltest::ScratchDir;
using tooltest::ToolConfinement;
using tooltest::ToolRun;
using tooltest::WriteFile;

constexpr char Header[] =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    "{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000]\r\n";

// Every value the driver reads at bring-up (and may write back), and those it reads on demand
// and never writes.
const std::vector<std::string> BringUpSettings = {
    "CaptureMode", "VideoCaptureStandard", "HorzResolution", "VertResolution",
    "VideoInputConnected", "Brightness", "Contrast", "Saturation", "Hue", "Sharpness",
    "AudioVolumeLevel", "AudioSamplingFrequency", "BitRate", "PeakBitRate",
    "VariableBitRateSupport"};
const std::vector<std::string> OnDemandSettings = {
    "SDRAMEraser", "Mpeg1EncoderMicrocodeNTSC", "Mpeg1EncoderMicrocodePAL",
    "Mpeg2EncoderMicrocodeNTSC", "Mpeg2EncoderMicrocodePAL", "MpegDecoderMicrocode",
    "Mpeg1MuxAudioDelay", "Mpeg2MuxAudioDelay", "FlushEncoder"};

std::string Error(const std::string& what, const std::string& status) {
  return "vorska: " + what + ": " + status + "\n";
}
const char DataError[] = "STATUS_DATA_ERROR (0xC000003E)";
const char FileInvalid[] = "STATUS_FILE_INVALID (0xC0000098)";
const char AccessDenied[] = "STATUS_ACCESS_DENIED (0xC0000022)";
const char DiskFull[] = "STATUS_DISK_FULL (0xC000007F)";

std::vector<std::string> StatusArgs(const std::string& key) {
  return {"--virtual-time", "--registry", key, "status"};
}

// The report of the default box with an empty key: what a file of ignored values must give.
const std::string& DefaultReport() {
  static const std::string report = [] {
    ScratchDir scratch;
    const ToolRun run = RunTool(StatusArgs(scratch / "key.reg"));
    EXPECT_EQ(run.Exit, 0) << run.Err;
    return run.Out;
  }();
  return report;
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A file replaced whole: it loads, every value of `before` that the driver does not own is
// still there byte for byte, and what the driver wrote is a bring-up setting as a number.
::testing::AssertionResult ReplacedWhole(const std::string& beforeText, const std::string& path) {
  RegistryStore before;
  RegistryStore after;
  std::string why;
  if (!NT_SUCCESS(before.Parse(beforeText, &why)))
    return ::testing::AssertionFailure() << "the original does not load: " << why;
  if (!NT_SUCCESS(after.Load(path, &why)))
    return ::testing::AssertionFailure() << "the saved file does not load: " << why;
  auto owned = [](const std::u16string& name) {
    for (const std::string& s : BringUpSettings)
      if (std::u16string(s.begin(), s.end()) == name) return true;
    return false;
  };
  for (const RegistryValue& v : before.Values()) {
    RegistryValue now;
    if (owned(v.Name)) continue;
    if (!after.GetValue(v.Name, &now) || !(now == v))
      return ::testing::AssertionFailure() << "a value the driver does not own changed or went";
  }
  for (const RegistryValue& v : after.Values()) {
    RegistryValue was;
    if (before.GetValue(v.Name, &was) && was == v) continue;
    if (!owned(v.Name) || v.Type != REG_DWORD || v.Data.size() != 4)
      return ::testing::AssertionFailure() << "the driver wrote a value it does not own";
  }
  return ::testing::AssertionSuccess();
}

// --- files the store refuses -------------------------------------------------------------------

TEST(HostileFiles, SettingsFilesThatCannotBeReadAreReportedAndLeftAsTheyWere) {
  std::string binary = "\x89PNG";
  unsigned state = 12345;
  for (int i = 0; i < 4096; ++i) {
    state = state * 1103515245u + 12345u;
    binary += static_cast<char>(state >> 16);
  }
  const std::string binaryLine = std::to_string(
      1 + std::count(binary.begin(), binary.begin() + static_cast<long>(binary.find('\0')), '\n'));
  const std::string text = std::string(Header) + "\"Brightness\"=dword:00000010\r\n";
  std::string little;
  std::string big;
  for (char c : text) {
    little += {c, '\0'};
    big += {'\0', c};
  }
  const struct {
    const char* Name;
    std::string Contents;  // empty: made by the case
    std::string Why;       // "@": the file
  } cases[] = {
      {"huge", "", "malformed registry file (@: file too large for a registry key)"},
      {"binary", binary,
       "malformed registry file (@: line " + binaryLine + ": NUL character in the file)"},
      {"UTF-16 without a byte-order mark", little,
       "malformed registry file (@: line 1: UTF-16 text without a byte-order mark (save the file "
       "as UTF-8, or as UTF-16LE with its mark))"},
      {"UTF-16 big-endian", big,
       "malformed registry file (@: line 1: UTF-16 big-endian text (save the file as UTF-8 or "
       "UTF-16LE))"},
      {"not a registry file", "[settings]\nbrightness = 16\n",
       "malformed registry file (@: line 1: not a registry file (expected \"Windows Registry "
       "Editor Version 5.00\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir scratch;
    const std::string key = scratch / "key.reg";
    if (c.Contents.empty()) {
      // Larger than the 64 MiB a key may take, as a sparse file.
      const int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, (64 << 20) + 1), 0);
      ::close(fd);
    } else {
      WriteFile(key, c.Contents);
    }
    struct stat before {};
    ASSERT_EQ(::stat(key.c_str(), &before), 0);
    const ToolRun run = RunTool(StatusArgs(key));
    EXPECT_EQ(run.Exit, 1);
    std::string why = c.Why;
    why.replace(why.find('@'), 1, key);
    EXPECT_EQ(run.Err, Error(why, DataError));
    EXPECT_EQ(run.Out, "");
    struct stat after {};
    ASSERT_EQ(::stat(key.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (!c.Contents.empty()) {
      EXPECT_EQ(ReadFile(key), c.Contents);
    }
    EXPECT_EQ(DirectoryEntries(scratch.Path()), std::vector<std::string>{"key.reg"});
  }
}

TEST(HostileFiles, RegistryPathsThatAreNoFileAreRefusedUntouched) {
  ScratchDir scratch;
  fs::create_directory(scratch / "key.reg");
  ASSERT_EQ(::mkfifo((scratch / "fifo.reg").c_str(), 0600), 0);
  for (const std::string& path : {scratch / "key.reg", scratch / "fifo.reg", std::string("/dev/full")}) {
    SCOPED_TRACE(path);
    const ToolRun run = RunTool(StatusArgs(path));
    EXPECT_EQ(run.Exit, 1);
    EXPECT_EQ(run.Err, Error("cannot read registry file " + path, FileInvalid));
    EXPECT_EQ(run.Out, "");
  }
  EXPECT_TRUE(fs::is_empty(scratch / "key.reg"));
  EXPECT_TRUE(fs::is_fifo(scratch / "fifo.reg"));
}

// --- files the store takes ------------------------------------------------------------------------

TEST(HostileFiles, ATenThousandCharacterValueNameIsKept) {
  ScratchDir scratch;
  const std::string key = scratch / "key.reg";
  std::string name;
  for (int i = 0; i < 10000; ++i) name += static_cast<char>('A' + i % 26);
  const std::string text = std::string(Header) + "\"" + name + "\"=dword:00000001\r\n" +
                           "\"Brightness\"=dword:00000030\r\n";
  WriteFile(key, text);
  const ToolRun run = RunTool(StatusArgs(key));
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_NE(run.Out.find("brightness 48,"), std::string::npos) << run.Out;
  EXPECT_TRUE(ReplacedWhole(text, key));
  RegistryStore saved;
  ASSERT_EQ(saved.Load(key), STATUS_SUCCESS);
  ULONG value = 0;
  EXPECT_TRUE(saved.GetDword(std::u16string(name.begin(), name.end()), &value));
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(DirectoryEntries(scratch.Path()), std::vector<std::string>{"key.reg"});
}

// Every setting the driver reads, in every wrong type and far out of range: the values the
// checks refuse leave the defaults, the type is not looked at (the first four bytes are the
// number, as on the platform), and the file comes back whole.
TEST(HostileFiles, SettingsOfTheWrongTypeOrOutOfRangeLeaveTheDefaults) {
  const struct {
    const char* Name;
    std::string Data;  // after "=" for every setting
    bool Defaults;     // the report is the default box's
  } cases[] = {
      {"string", "\"12\"", false},  // '1' 0 '2' 0: 0x00320031, a bit rate (and peak) it takes
      {"empty string", "\"\"", false},
      {"one byte", "hex:05", false},
      {"no data", "hex:", true},
      {"qword", "hex(b):ff,ff,ff,ff,ff,ff,ff,ff", false},  // a volume of -1 dB
      {"multi-string", "hex(7):41,00,00,00,00,00", false},
      {"all bits", "dword:ffffffff", false},  // the same
      {"top bit", "dword:80000000", true},
      {"big-endian dword", "hex(5):00,00,00,10", true},
  };
  ASSERT_FALSE(DefaultReport().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir scratch;
    const std::string key = scratch / "key.reg";
    std::string text = Header;
    for (const std::string& s : BringUpSettings) text += "\"" + s + "\"=" + c.Data + "\r\n";
    for (const std::string& s : OnDemandSettings) text += "\"" + s + "\"=" + c.Data + "\r\n";
    WriteFile(key, text);
    const ToolRun run = RunTool(StatusArgs(key));
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    if (c.Defaults) {
      EXPECT_EQ(run.Out, DefaultReport());
    }
    EXPECT_TRUE(ReplacedWhole(text, key));
    EXPECT_EQ(DirectoryEntries(scratch.Path()), std::vector<std::string>{"key.reg"});
  }

  // Just past each bound.
  ScratchDir scratch;
  const std::string key = scratch / "key.reg";
  const std::string text = std::string(Header) +
                           "\"CaptureMode\"=dword:00000002\r\n"
                           "\"VideoCaptureStandard\"=dword:00000008\r\n"
                           "\"HorzResolution\"=dword:000002d1\r\n"
                           "\"VertResolution\"=dword:000001e0\r\n"
                           "\"VideoInputConnected\"=dword:00000002\r\n"
                           "\"Brightness\"=dword:00000100\r\n"
                           "\"Contrast\"=dword:00000080\r\n"
                           "\"Saturation\"=dword:00000080\r\n"
                           "\"Hue\"=dword:00000080\r\n"
                           "\"Sharpness\"=dword:00000010\r\n"
                           "\"AudioVolumeLevel\"=dword:ffffffcd\r\n"
                           "\"AudioSamplingFrequency\"=dword:0000bb81\r\n"
                           "\"BitRate\"=dword:007a1201\r\n"
                           "\"PeakBitRate\"=dword:007a1201\r\n"
                           "\"VariableBitRateSupport\"=dword:00000001\r\n";
  WriteFile(key, text);
  const ToolRun run = RunTool(StatusArgs(key));
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Out, DefaultReport());
  EXPECT_TRUE(ReplacedWhole(text, key));
}

// --- places the file cannot be saved -----------------------------------------------------------

// A scratch directory the confined user owns, with the user's settings file in it.
struct UserFiles {
  ScratchDir Scratch;
  std::string Dir;
  std::string Key;
  std::string Text = std::string(Header) + "\"Brightness\"=dword:00000030\r\n";

  explicit UserFiles(std::optional<unsigned> user, bool withKey = true)
      : Dir(Scratch / "state"), Key(Scratch / "state/key.reg") {
    ::chmod(Scratch.Path().c_str(), 0755);
    fs::create_directory(Dir);
    if (withKey) WriteFile(Key, Text);
    if (user) {
      EXPECT_EQ(::chown(Dir.c_str(), *user, static_cast<gid_t>(-1)), 0);
      if (withKey) {
        EXPECT_EQ(::chown(Key.c_str(), *user, static_cast<gid_t>(-1)), 0);
      }
    }
  }
};

// The confinement that meets permissions: this user, or nobody when this process is root.
ToolConfinement AsUser() { return {tooltest::UnprivilegedUser(), std::nullopt}; }

// Whether `user` may access `path` with `mode` (access(2) as that user, in a child).
bool ReachableBy(unsigned user, const std::string& path, int mode) {
  const passwd* entry = ::getpwuid(user);
  const gid_t group = entry != nullptr ? entry->pw_gid : user;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) ::_exit(2);
    ::_exit(::access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Why a confined run cannot meet the test's permissions, or empty when it can: the other user
// must reach the build's program (and the build's drivers directory, when the run reads the
// default one), which a build below a directory closed to others (a clone under a mode-0700
// folder) does not allow.
std::string ConfinedRunBlocked(const ToolConfinement& confined, bool defaultDrivers) {
  if (!confined.User) return {};
  const std::string who = "user " + std::to_string(*confined.User);
  if (!ReachableBy(*confined.User, VORSKA_TOOL, X_OK))
    return who + " cannot run " + VORSKA_TOOL +
           ": a directory above it is closed to other users; build in a directory others can "
           "enter to run this test";
  if (defaultDrivers && !ReachableBy(*confined.User, VORSKA_DRIVERS_DIR, R_OK | X_OK))
    return who + " cannot read the drivers directory " + VORSKA_DRIVERS_DIR +
           ": a directory above it is closed to other users; build in a directory others can "
           "enter to run this test";
  return {};
}

TEST(HostileFiles, ARegistryFileInAReadOnlyDirectoryIsLeftAsItWas) {
  const ToolConfinement confined = AsUser();
  if (const std::string why = ConfinedRunBlocked(confined, true); !why.empty()) GTEST_SKIP() << why;
  for (const bool withKey : {true, false}) {
    SCOPED_TRACE(withKey ? "existing file" : "no file yet");
    UserFiles files(confined.User, withKey);
    ASSERT_EQ(::chmod(files.Dir.c_str(), 0555), 0);
    const ToolRun run = RunToolConfined(StatusArgs(files.Key), confined);
    EXPECT_EQ(run.Exit, 1);
    EXPECT_EQ(run.Err, Error("cannot save registry file " + files.Key, AccessDenied));
    EXPECT_EQ(run.Out, "");
    if (withKey) {
      EXPECT_EQ(ReadFile(files.Key), files.Text);
      EXPECT_EQ(DirectoryEntries(files.Dir), std::vector<std::string>{"key.reg"});
    } else {
      EXPECT_TRUE(fs::is_empty(files.Dir));
    }
    ::chmod(files.Dir.c_str(), 0755);
  }
}

// A full disk as a limit on the size of the files the program may write: every save of the
// settings fails, and the file keeps what the user had.
TEST(HostileFiles, ARegistryFileOnAFullDiskIsLeftAsItWas) {
  UserFiles files(std::nullopt);
  const ToolRun run = RunToolConfined(StatusArgs(files.Key), {std::nullopt, 64});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err, Error("cannot save registry file " + files.Key, DiskFull));
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(ReadFile(files.Key), files.Text);
  EXPECT_EQ(DirectoryEntries(files.Dir), std::vector<std::string>{"key.reg"});
}

// The same on a real file system that is full: a small memory file system, where this process
// may mount one.
TEST(HostileFiles, ARegistryFileOnAFullFileSystemIsLeftAsItWas) {
  UserFiles files(std::nullopt, false);
  if (::mount("vorska-test", files.Dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0)
    GTEST_SKIP() << "no permission to mount a file system here (errno " << errno << ")";
  struct Unmount {
    std::string Dir;
    ~Unmount() { ::umount2(Dir.c_str(), MNT_DETACH); }
  } unmount{files.Dir};
  WriteFile(files.Key, files.Text);
  {
    // Fill what is left.
    const int fd = ::open((files.Dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  const ToolRun run = RunTool(StatusArgs(files.Key));
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err, Error("cannot save registry file " + files.Key, DiskFull));
  EXPECT_EQ(ReadFile(files.Key), files.Text);
  EXPECT_EQ(DirectoryEntries(files.Dir), (std::vector<std::string>{"filler", "key.reg"}));
}

// --- the drivers directory --------------------------------------------------------------------

TEST(HostileFiles, ADriversDirectoryThatCannotBeReadFailsBeforeThePlugIn) {
  const ToolConfinement confined = AsUser();
  if (const std::string why = ConfinedRunBlocked(confined, false); !why.empty()) GTEST_SKIP() << why;
  UserFiles files(confined.User, false);
  const std::string drivers = files.Scratch / "drivers";
  fs::create_directory(drivers);
  tooltest::CopyShippedDrivers(drivers);
  ASSERT_EQ(::chmod(drivers.c_str(), 0311), 0);  // searchable, not readable
  std::vector<std::string> args = StatusArgs(files.Key);
  args.insert(args.begin(), {"--drivers-dir", drivers});
  const ToolRun run = RunToolConfined(args, confined);
  ::chmod(drivers.c_str(), 0755);
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err, Error("drivers directory " + drivers + " cannot be read", AccessDenied));
  EXPECT_EQ(run.Out, "");
  EXPECT_TRUE(fs::is_empty(files.Dir)) << "the run began";
}

}  // namespace

namespace {

// --- the microcode files -----------------------------------------------------------------------

// Where a container's records start, and a cut inside a header and one byte short of the end.
std::vector<size_t> SomeRecordBoundaries(const std::string& file) {
  auto le32 = [&file](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(file[at])) |
           static_cast<size_t>(static_cast<unsigned char>(file[at + 1])) << 8 |
           static_cast<size_t>(static_cast<unsigned char>(file[at + 2])) << 16 |
           static_cast<size_t>(static_cast<unsigned char>(file[at + 3])) << 24;
  };
  std::vector<size_t> cuts = {0, 8, 12, 20};
  size_t offset = 12;
  for (size_t i = 0; i < le32(4) && offset + 16 <= file.size() && cuts.size() < 8; ++i) {
    offset += 16 + le32(offset + 4);
    if (offset < file.size()) cuts.push_back(offset);
  }
  cuts.push_back(file.size() - 1);
  return cuts;
}

// A capture needs the eraser and the encoder's microcode, a playback the eraser and the
// decoder's: cut at record boundaries, or replaced by a symbolic link, each gives one line
// naming the step that failed and the driver's status, and the run leaves the settings file
// whole. (Every boundary of every container is cut in the codec suite; here a few of each
// file go through the whole program.)
TEST(HostileFiles, MicrocodeCutAtRecordBoundariesOrReplacedByALink) {
  ScratchDir scratch;
  const std::string drivers = scratch / "drivers";
  fs::create_directory(drivers);
  tooltest::CopyShippedDrivers(drivers);
  const std::string key = scratch / "key.reg";
  const std::string stream = scratch / "stream.mpg";
  const ToolRun recorded = RunTool({"--virtual-time", "--drivers-dir", drivers, "--registry", key,
                                    "capture", "-o", stream, "--duration", "0.3"});
  ASSERT_EQ(recorded.Exit, 0) << recorded.Err;

  const struct {
    const char* File;
    bool Capture;
    const char* Step;
  } cases[] = {
      {"c3mem617.ux", true,
       "the encoder did not start for capture-mode mpeg2 with ntsc-m (525 lines) (pause)"},
      {"c3m2n618.ux", true,
       "the encoder did not start for capture-mode mpeg2 with ntsc-m (525 lines) (pause)"},
      {"c3dec015.ux", false, "the decoder did not load for 525-line playback (pause)"},
  };
  for (const auto& c : cases) {
    const std::string path = drivers + "/" + c.File;
    const std::string whole = ReadFile(path);
    std::vector<std::string> args = {"--virtual-time", "--drivers-dir", drivers, "--registry", key};
    if (c.Capture) {
      args.insert(args.end(), {"capture", "-y", "-o", scratch / "out.mpg", "--duration", "0.3"});
    } else {
      args.insert(args.end(), {"play", stream});
    }
    for (size_t cut : SomeRecordBoundaries(whole)) {
      SCOPED_TRACE(std::string(c.File) + " cut at " + std::to_string(cut));
      WriteFile(path, whole.substr(0, cut));
      const std::string before = ReadFile(key);
      const ToolRun run = RunTool(args);
      EXPECT_EQ(run.Exit, 1);
      EXPECT_EQ(tooltest::ToolLines(run.Err), Error(c.Step, "STATUS_INVALID_IMAGE_FORMAT (0xC000007B)"));
      // The driver names the file it refused.
      EXPECT_NE(tooltest::DriverLines(run.Err).find(std::string(c.File) + ": "), std::string::npos)
          << run.Err;
      EXPECT_TRUE(ReplacedWhole(before, key));
    }
    SCOPED_TRACE(std::string(c.File) + " as a link");
    fs::remove(path);
    WriteFile(scratch / c.File, whole);
    fs::create_symlink(scratch / c.File, path);
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.Exit, 1);
    // The file is named by its path on this machine.
    EXPECT_EQ(tooltest::ToolLines(run.Err), Error(std::string(c.Step) + " (the driver could not open " + path +
                                 ": not a plain file (links are not followed) or not readable)",
                             AccessDenied));
    fs::remove(path);
    WriteFile(path, whole);
  }
}

// Files far larger than any image (sparse, so they cost no disk): refused before they are
// read, at once and without their size in memory. The HEX file padded to 4 GiB plus its own
// size was read as its first bytes (the size cut to its low 32 bits) and accepted.
TEST(HostileFiles, FilesFarLargerThanAnyImageAreRefusedUnread) {
  constexpr off_t GiB = off_t{1} << 30;
  const std::string image = tooltest::HexText(vorskaboot::mainhex_a);
  const struct {
    const char* File;
    std::string Start;  // what the file holds before its hole
    off_t Size;
    bool Capture;
    std::string Line;
  } cases[] = {
      {"VORSKA.HEX", "", 2 * GiB, false,
       "vorska: vorskaboot could not program the box (refused firmware file "
       "@/VORSKA.HEX: larger than any firmware image (over 2 "
       "MiB), not read): STATUS_FILE_INVALID (0xC0000098)\n"},
      {"VORSKA.HEX", image, 4 * GiB + static_cast<off_t>(image.size()), false,
       "vorska: vorskaboot could not program the box (refused firmware file "
       "@/VORSKA.HEX: larger than any firmware image (over 2 "
       "MiB), not read): STATUS_FILE_INVALID (0xC0000098)\n"},
      {"c3mem617.ux", "C3UX", 2 * GiB, true,
       Error("the encoder did not start for capture-mode mpeg2 with ntsc-m (525 lines) (pause)",
             "STATUS_FILE_TOO_LARGE (0xC0000904)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.File) + " of " + std::to_string(c.Size) + " bytes");
    ScratchDir scratch;
    const std::string drivers = scratch / "drivers";
    fs::create_directory(drivers);
    tooltest::CopyShippedDrivers(drivers);
    const std::string path = drivers + "/" + c.File;
    WriteFile(path, c.Start);
    ASSERT_EQ(::truncate(path.c_str(), c.Size), 0);
    std::vector<std::string> args = {"--virtual-time", "--drivers-dir", drivers, "--registry",
                                     scratch / "key.reg"};
    if (c.Capture) {
      args.insert(args.end(), {"capture", "-o", scratch / "out.mpg", "--duration", "0.3"});
    } else {
      args.push_back("status");
    }
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.Exit, 1);
    // A refused file is named by its path on this machine ("@": the drivers directory).
    std::string line = c.Line;
    if (const size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, drivers);
    EXPECT_EQ(tooltest::ToolLines(run.Err), line);
  }
}

}  // namespace
