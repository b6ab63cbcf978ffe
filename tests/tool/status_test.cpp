// vorska status end to end: the report of a ready box as text and as JSON, the settings kept
// in the registry file across runs (and where that file lives by default), the firmware
// source, and what the box options change in the state the drivers reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "loader/variants.h"
#include "platform/registry.h"
#include "tests/tool/toolrun.h"
#include "tools/cli.h"
#include "tools/session.h"

namespace {

using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

// The loader writes the loader stage and the main image and holds or runs the CPU six times
// (two one-byte writes each).
constexpr unsigned long CpuResetRequests = 12;

// The totals are the loader stage, the same for every image, plus the given main image, plus the
// CPU writes. Each CPU write is one request carrying one byte, so the same 12 is added to both
// sums.
tooltest::ImageSize Download(const vorskaboot::FirmwareImage& main) {
  const tooltest::ImageSize stage = tooltest::SizeOf(vorskaboot::loaderhex);
  const tooltest::ImageSize image = tooltest::SizeOf(main);
  return {stage.Records + image.Records + CpuResetRequests,
          stage.Bytes + image.Bytes + CpuResetRequests};
}

// Computed from the image itself rather than written out, so the expected row follows when an
// image changes. The wording must match the status report's firmware row exactly.
std::string DownloadText(const vorskaboot::FirmwareImage& main) {
  const tooltest::ImageSize d = Download(main);
  return "downloaded in " + std::to_string(d.Records) + " requests, " + std::to_string(d.Bytes) +
         " bytes";
}

// The scratch directory is new, so no registry file exists yet and the rows show the drivers'
// defaults instead of settings from an earlier run.
TEST(VorskaStatus, ReportsTheReadyDefaultBox) {
  ScratchDir scratch;
  const ToolRun run = RunTool({"--virtual-time", "--registry", scratch / "key.reg", "status"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  // A successful status run writes nothing to standard error; a stray warning fails here even when
  // the report is right.
  EXPECT_EQ(run.Err, "");
  const std::map<std::string, std::string> expected = {
      {"variant", "1 (un-programmed 1209:0003)"},
      {"working box", "1209:0002, release 0100"},
      {"firmware", "built-in image, " + DownloadText(vorskaboot::mainhex_a)},
      {"board code", "0x1003"},
      {"bus speed", "high"},
      {"video input", "composite (input 0), signal locked, 525 lines"},
      {"video standard", "NTSC-M (525 lines)"},
      {"capture mode", "MPEG-2"},
      {"resolution", "720 x 480"},
      {"bit rate",
       "7000000 bit/s, peak 8000000, variable rate (range 1000000 to 8000000, default 7000000)"},
      {"picture", "brightness 128, contrast 68, saturation 64, hue 0, sharpness 0"},
      {"audio", "48000 Hz, volume 0 dB, input line audio"},
      {"answered by", "this process (no service: the box's whole life ran for the command)"},
  };
  // Whole maps are compared, so a missing, additional or renamed row fails as well as a wrong
  // value. The order of the rows is not checked, since a map does not keep it.
  EXPECT_EQ(tooltest::StatusRows(run.Out), expected) << run.Out;
}

// FlattenJson gives each leaf under its dotted path, with its value as JSON text. Strings
// therefore keep their quotes, and the comparison checks the type too: a vendor id is the string
// "1209", the variant the bare number 1, and an absent firmware file null.
TEST(VorskaStatus, JsonIsOneObjectWithTheSameState) {
  ScratchDir scratch;
  const ToolRun run =
      RunTool({"--virtual-time", "--registry", scratch / "key.reg", "status", "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  std::map<std::string, std::string> leaves;
  ASSERT_TRUE(tooltest::FlattenJson(run.Out, &leaves)) << run.Out;
  const tooltest::ImageSize d = Download(vorskaboot::mainhex_a);
  const std::map<std::string, std::string> expected = {
      {"variant", "1"},
      {"unprogrammed.vendor_id", "\"1209\""},
      {"unprogrammed.product_id", "\"0003\""},
      {"working.vendor_id", "\"1209\""},
      {"working.product_id", "\"0002\""},
      {"working.release", "\"0100\""},
      {"firmware.source", "\"built-in\""},
      {"firmware.file", "null"},
      {"firmware.requests", std::to_string(d.Records)},
      {"firmware.bytes", std::to_string(d.Bytes)},
      {"board_code", "\"0x1003\""},
      {"bus_speed", "\"high\""},
      {"video_input.index", "0"},
      {"video_input.name", "\"composite\""},
      {"video_input.locked", "true"},
      {"video_input.lines", "525"},
      {"video_standard.value", "1"},
      {"video_standard.name", "\"ntsc-m\""},
      {"video_standard.lines", "525"},
      {"capture_mode", "\"mpeg2\""},
      {"resolution", "\"720x480\""},
      {"bit_rate.current", "7000000"},
      {"bit_rate.peak", "8000000"},
      {"bit_rate.min", "1000000"},
      {"bit_rate.max", "8000000"},
      {"bit_rate.default", "7000000"},
      {"bit_rate.variable", "true"},
      {"picture.brightness", "128"},
      {"picture.contrast", "68"},
      {"picture.saturation", "64"},
      {"picture.hue", "0"},
      {"picture.sharpness", "0"},
      {"audio.sampling_frequency", "48000"},
      {"audio.volume_level", "0"},
      {"audio.input", "\"line\""},
      {"service", "null"},
  };
  // As with the text report, a new leaf in the object must be added to the expected map or this
  // fails.
  EXPECT_EQ(leaves, expected) << run.Out;
}

// Run twice with one registry file: what the first run left there, changed by hand, is what
// the second run's driver loads.
TEST(VorskaStatus, SettingChangedInTheRegistryFileIsSeenByTheNextRun) {
  ScratchDir scratch;
  // Both runs get this same path through args; the file is the only thing that carries settings
  // from one to the other.
  const std::string key = scratch / "key.reg";
  const std::vector<std::string> args = {"--virtual-time", "--registry", key, "status"};
  // This run finds no file and leaves one behind at its end, which the rest of the test edits.
  ASSERT_EQ(RunTool(args).Exit, 0);
  ASSERT_TRUE(std::filesystem::exists(key)) << "the first run saved no registry file";

  // Reading the file through the store first shows that it parses and holds the value, before the
  // test relies on its exact text.
  RegistryStore store;
  ASSERT_EQ(store.Load(key), STATUS_SUCCESS);
  ULONG brightness = 0;
  ASSERT_TRUE(store.GetDword(u"Brightness", &brightness)) << tooltest::ReadFile(key);
  EXPECT_EQ(brightness, 128u);  // the bring-up persisted the value it applied
  // The user's edit, as a text editor would make it.
  std::string text = tooltest::ReadFile(key);
  // The search depends on how the store writes a value: eight lower-case hex digits, with 0x80 for
  // the default brightness of 128.
  const std::string before = "\"Brightness\"=dword:00000080";
  const size_t at = text.find(before);
  ASSERT_NE(at, std::string::npos) << text;
  // 0x50 is 80, the brightness expected in the second run's picture row.
  text.replace(at, before.size(), "\"Brightness\"=dword:00000050");
  // In a .reg file a value belongs to the key section above it, so the appended line counts on the
  // file ending with a line break inside the section the driver reads.
  text += "\"CaptureMode\"=dword:00000001\r\n";
  tooltest::WriteFile(key, text);

  const ToolRun second = RunTool(args);
  ASSERT_EQ(second.Exit, 0) << second.Err;
  const auto rows = tooltest::StatusRows(second.Out);
  // Only the edited value moves; the other four picture settings keep the values of the default
  // report.
  EXPECT_EQ(rows.at("picture"), "brightness 80, contrast 68, saturation 64, hue 0, sharpness 0");
  EXPECT_EQ(rows.at("capture mode"), "MPEG-1");
  // The resolution and the bit rate were not edited by hand: they differ from the default report
  // because capture mode 1 selects MPEG-1, with its own resolution, rate range and constant rate.
  EXPECT_EQ(rows.at("resolution"), "320 x 240");
  EXPECT_EQ(rows.at("bit rate"),
            "1150000 bit/s, peak 0, constant rate (range 1000000 to 5000000, default 1150000)");
  // The second run saves the file again, so loading it once more checks that the edit survived and
  // was not replaced by the default 128.
  ASSERT_EQ(store.Load(key), STATUS_SUCCESS);
  ASSERT_TRUE(store.GetDword(u"Brightness", &brightness));
  EXPECT_EQ(brightness, 0x50u);
}

// No --registry is given here, so the program must pick the path from the environment and create
// the missing directories under the scratch directory itself.
TEST(VorskaStatus, DefaultRegistryFileLivesInTheStateDirectory) {
  struct Case {
    const char* Name;
    // A change with no value (nullopt) removes the variable, which is not the same as setting it
    // to an empty string.
    std::vector<tooltest::EnvChange> Env;  // relative to the scratch directory: "@"
    const char* File;
  };
  // The last case follows the XDG base directory rules: a relative XDG_STATE_HOME is ignored and
  // the HOME fallback applies, as if it were unset.
  const Case cases[] = {
      {"XDG_STATE_HOME", {{"XDG_STATE_HOME", "@/state"}, {"HOME", "@/home"}},
       "state/vorska/driver-key.reg"},
      {"HOME when XDG_STATE_HOME is unset",
       {{"XDG_STATE_HOME", std::nullopt}, {"HOME", "@/home"}},
       "home/.local/state/vorska/driver-key.reg"},
      {"HOME when XDG_STATE_HOME is relative",
       {{"XDG_STATE_HOME", "state"}, {"HOME", "@/home"}},
       "home/.local/state/vorska/driver-key.reg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScratchDir scratch;
    // A copy, because the table is const and the scratch path that replaces "@" is new for each
    // case.
    std::vector<tooltest::EnvChange> env = c.Env;
    // "@/state" becomes the scratch path followed by "/state". The bare "state" has no "@" and
    // stays relative, as its case needs, and an unset variable is skipped before its value is
    // read.
    for (auto& change : env)
      if (change.second && change.second->rfind("@", 0) == 0)
        change.second = scratch.Path() + change.second->substr(1);
    const ToolRun run = RunTool({"--virtual-time", "status"}, env);
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_TRUE(std::filesystem::is_regular_file(scratch / c.File));
  }
}

// Where the firmware came from, as the loader chose it from the drivers directory.
TEST(VorskaStatus, FirmwareSource) {
  struct Case {
    bool Release;
    bool Debug;
    const char* Source;
  };
  // The last case fixes the precedence: with both files present, the release file is chosen.
  const Case cases[] = {
      {false, false, "built-in image"},
      {true, false, "release file VORSKA.HEX"},
      {false, true, "debug file VORSKAD.HEX"},
      {true, true, "release file VORSKA.HEX"},
  };
  // The files hold the same image as the built-in one, so the request and byte counts are equal in
  // all four cases and only the named source can differ.
  const std::string image = tooltest::HexText(vorskaboot::mainhex_a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Source);
    ScratchDir scratch;
    // Each case gets its own copy of the drivers, so the firmware files written next do not reach
    // another case or the shipped directory.
    tooltest::CopyShippedDrivers(scratch.Path());
    if (c.Release) tooltest::WriteFile(scratch / "VORSKA.HEX", image);
    // The row still says VORSKAD.HEX for this lower-case file, so the report does not echo the
    // spelling found in the directory.
    if (c.Debug) tooltest::WriteFile(scratch / "vorskad.hex", image);  // names ignore case
    const ToolRun run = RunTool({"--virtual-time", "--drivers-dir", scratch.Path(), "--registry",
                                 scratch / "key.reg", "status"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    EXPECT_EQ(tooltest::StatusRows(run.Out).at("firmware"),
              std::string(c.Source) + ", " + DownloadText(vorskaboot::mainhex_a));
  }
}

// The video input row tells a 625-line signal from a 525-line one, whatever standard the
// driver is set to, and shows no line count without a signal.
TEST(VorskaStatus, VideoInputShowsTheLinesOfTheSignalFound) {
  struct Case {
    const char* Signal;
    const char* Row;
    const char* Locked;
    const char* Lines;
  };
  // Without a signal the report still names an input, composite at index 0, so the lock state and
  // the line count are what tell this case from a found signal.
  const Case cases[] = {
      {"composite:625", "composite (input 0), signal locked, 625 lines", "true", "625"},
      {"svideo:525", "svideo (input 1), signal locked, 525 lines", "true", "525"},
      {"none", "composite (input 0), no signal", "false", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Signal);
    ScratchDir scratch;
    const std::vector<std::string> args = {"--virtual-time", "--registry", scratch / "key.reg",
                                           "--box-signal", c.Signal, "status"};
    const ToolRun text = RunTool(args);
    ASSERT_EQ(text.Exit, 0) << text.Err;
    const auto rows = tooltest::StatusRows(text.Out);
    EXPECT_EQ(rows.at("video input"), c.Row);
    // This holds for the 625-line signal too: finding such a signal does not switch the driver's
    // standard.
    EXPECT_EQ(rows.at("video standard"), "NTSC-M (525 lines)");

    // The command comes last in args, so the appended --json lands after status, where the command
    // takes its options.
    std::vector<std::string> jsonArgs = args;
    jsonArgs.push_back("--json");
    const ToolRun json = RunTool(jsonArgs);
    ASSERT_EQ(json.Exit, 0) << json.Err;
    std::map<std::string, std::string> leaves;
    ASSERT_TRUE(tooltest::FlattenJson(json.Out, &leaves)) << json.Out;
    // Indexing the map yields an empty string for a missing leaf, so a missing leaf fails the
    // comparison instead of throwing as at() would.
    EXPECT_EQ(leaves["video_input.locked"], c.Locked);
    EXPECT_EQ(leaves["video_input.lines"], c.Lines);
  }
}

// Without --drivers-dir an installed program reads the drivers directory installed beside it
// (<prefix>/share/vorska/drivers); here that directory alone holds a release file.
TEST(VorskaStatus, InstalledProgramReadsTheInstalledDriversDirectory) {
  ScratchDir prefix;
  namespace fs = std::filesystem;
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/vorska/drivers");
  // The program is copied, not run from the build tree, because the directory it should find is
  // relative to where it is installed.
  fs::copy_file(VORSKA_TOOL, prefix / "bin/vorska");
  tooltest::CopyShippedDrivers(prefix / "share/vorska/drivers");
  // The release file serves as a marker: if the program read another drivers directory without
  // one, the row would name a different source, such as the built-in image.
  tooltest::WriteFile(prefix / "share/vorska/drivers/VORSKA.HEX",
                      tooltest::HexText(vorskaboot::mainhex_a));
  const ToolRun run = tooltest::RunProgram(
      prefix / "bin/vorska", {"--virtual-time", "--registry", prefix / "key.reg", "status"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(tooltest::StatusRows(run.Out).at("firmware"),
            "release file VORSKA.HEX, " + DownloadText(vorskaboot::mainhex_a));
}

// The session in this process: what each box option changes in the ready box's state.
class BoxLife : public ::testing::Test {
 protected:
  // Runs one whole box life and returns the state it reported. A failure is recorded with EXPECT
  // because gtest's ASSERT macros return without a value and do not compile in a function that
  // returns one.
  vorska::BoxStatus Run(const vorska::BoxOptions& box) {
    vorska::SessionOptions options;
    options.DriversDirectory = VORSKA_DRIVERS_DIR;
    options.RegistryFile = scratch_ / "key.reg";
    options.VirtualTime = true;
    options.Box = box;
    vorska::BoxStatus status;
    vorska::SessionError error;
    EXPECT_EQ(vorska::RunBoxLife(options, &status, &error), STATUS_SUCCESS)
        << vorska::ErrorLine(error);
    std::filesystem::remove(scratch_ / "key.reg");  // each run starts from an empty key
    return status;
  }

  // gtest builds a new fixture object for each test, so tests do not share this directory; runs
  // within one test do, hence the removal in Run.
  ScratchDir scratch_;
};

TEST_F(BoxLife, VariantsGetTheirIdsAndTheirImage) {
  struct Case {
    UCHAR Variant;
    const vorskaboot::FirmwareImage* Image;
  };
  // Variants 1 and 4 load the same main image, so only their un-programmed ids tell them apart
  // here.
  for (const Case& c : {Case{1, &vorskaboot::mainhex_a}, Case{2, &vorskaboot::mainhex_b},
                        Case{3, &vorskaboot::mainhex_c}, Case{4, &vorskaboot::mainhex_a}}) {
    SCOPED_TRACE(static_cast<int>(c.Variant));
    vorska::BoxOptions box;
    box.Variant = c.Variant;
    const vorska::BoxStatus s = Run(box);
    // Variants count from 1 and the table from 0: variant 4 reads BoxVariants[3].
    const vorskaboot::BoxVariantIds& ids = vorskaboot::BoxVariants[c.Variant - 1];
    EXPECT_EQ(s.Variant, c.Variant);
    EXPECT_EQ(s.UnprogrammedVendorId, ids.VendorId);
    EXPECT_EQ(s.UnprogrammedProductId, ids.ProductId);
    // The local variable box does not hide the namespace here, since a name before :: is looked up
    // only among namespaces and types. Whatever the variant, the box comes back with the same
    // working ids.
    EXPECT_EQ(s.WorkingVendorId, box::WorkingBoxVendorId);
    EXPECT_EQ(s.WorkingProductId, box::WorkingBoxProductId);
    EXPECT_EQ(s.Firmware, vorska::FirmwareSource::BuiltIn);
    EXPECT_EQ(s.DownloadRequests, Download(*c.Image).Records);
    EXPECT_EQ(s.DownloadBytes, Download(*c.Image).Bytes);
  }
}

// The two runs depend on Run removing the key file: rates saved at full speed could otherwise be
// loaded in the high-speed run in place of its defaults.
TEST_F(BoxLife, BusSpeedSetsTheBitRateDefaults) {
  vorska::BoxOptions box;
  box.Speed = box::BusSpeed::Full;
  const vorska::BoxStatus full = Run(box);
  EXPECT_FALSE(full.HighSpeedBus);
  EXPECT_EQ(full.DefaultBitRate, 4200000u);
  EXPECT_EQ(full.MaxBitRate, 6000000u);
  // With an empty key the current rate starts at the default for the bus and the peak at its
  // maximum.
  EXPECT_EQ(full.BitRate, 4200000u);
  EXPECT_EQ(full.PeakBitRate, 6000000u);
  box.Speed = box::BusSpeed::High;
  const vorska::BoxStatus high = Run(box);
  EXPECT_TRUE(high.HighSpeedBus);
  EXPECT_EQ(high.DefaultBitRate, 7000000u);
  EXPECT_EQ(high.MaxBitRate, 8000000u);
}

TEST_F(BoxLife, SignalDecidesTheInputFoundAndItsLock) {
  struct Case {
    box::VideoSignalInput Signal;
    box::LineStandard Lines;
    LONG Input;
    bool Locked;
    ULONG SignalLines;
  };
  // The None case asks for 625 lines and still expects 0, so the line count must come from a
  // signal that is present and not from the option.
  for (const Case& c :
       {Case{box::VideoSignalInput::Composite, box::LineStandard::Lines525, 0, true, 525},
        Case{box::VideoSignalInput::SVideo, box::LineStandard::Lines525, 1, true, 525},
        Case{box::VideoSignalInput::SVideo, box::LineStandard::Lines625, 1, true, 625},
        Case{box::VideoSignalInput::None, box::LineStandard::Lines625, 0, false, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.Signal));
    vorska::BoxOptions box;
    box.Signal = c.Signal;
    box.Lines = c.Lines;
    const vorska::BoxStatus s = Run(box);
    EXPECT_EQ(s.VideoInputIndex, c.Input);
    EXPECT_EQ(s.SignalLocked, c.Locked);
    EXPECT_EQ(s.SignalLines, c.SignalLines);
    // 1 is the value the JSON report names ntsc-m; it is expected for the 625-line signal as well.
    EXPECT_EQ(s.VideoStandard, 1u) << "the standard is the driver's setting, not the signal's";
  }
}

// The board code has no property: the report shows the box's answer as it crossed the bus
// (the driver's reading of it is the bring-up suite's to check).
TEST_F(BoxLife, BoardCodeAsTheBoxAnsweredTheDriver) {
  struct Case {
    USHORT Answer;
    ULONG BoardCode;
  };
  // The values must come through unchanged, including one with no special form such as 0x7777.
  // Swapped bytes would show, as 0x1003 would read 0x0310.
  for (const Case& c : {Case{0x1003, 0x1003}, Case{0x0103, 0x0103}, Case{0x0003, 0x0003},
                        Case{0x7777, 0x7777}}) {
    SCOPED_TRACE(c.Answer);
    vorska::BoxOptions box;
    box.BoardCodeAnswer = c.Answer;
    EXPECT_EQ(Run(box).BoardCode, c.BoardCode);
  }
}

}  // namespace
