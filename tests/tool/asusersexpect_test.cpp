// The vorska program tried as a user who knows v4l2-ctl and ffmpeg tries it: a mode change
// that brings the mode's defaults, refusals that name what a control takes, the spellings
// people type, help and version, JSON in one style with errors as JSON too. Run as the built
// program in virtual time.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <map>

#include "tests/tool/toolrun.h"

namespace {

using tooltest::FlattenJson;
using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

// Settings live in one registry file in the scratch directory, so they carry over from one Run()
// to the next within a test, as they would for a user calling the program several times. A test
// that needs the defaults back deletes that file.
class AsUsersExpect : public ::testing::Test {
 protected:
  // The global options go in front of the caller's arguments, so `args` may itself begin with more
  // global ones, such as --box-speed, before the command word.
  ToolRun Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"--virtual-time", "--registry", Registry()};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }
  // Leaves are keyed by their dotted path, with array positions as numbers ("formats.1.vbr"). The
  // values stay raw JSON text: a string keeps its quotes and null is the word null. Text that does
  // not parse fails the test without stopping it, and a later at() on a missing key throws, which
  // gtest reports as a failure.
  std::map<std::string, std::string> Json(const std::string& text) {
    std::map<std::string, std::string> leaves;
    EXPECT_TRUE(FlattenJson(text, &leaves)) << text;
    return leaves;
  }
  std::string Registry() const { return scratch_ / "key.reg"; }
  // Takes one name or several joined by commas and starts the program once more to read them, so
  // it shows what was stored and not what the earlier run held in memory. The exit code is
  // dropped; a failed get shows up as differing text.
  std::string Get(const std::string& names) { return Run({"get", names}).Out; }

  ScratchDir scratch_;
};

// --- a new capture mode -----------------------------------------------------------------------

TEST_F(AsUsersExpect, ANewModeAloneOrWithOneFieldTakesTheModesDefaults) {
  struct Case {
    std::vector<std::string> Options;
    const char* Note;
    const char* Settings;  // capture-mode, resolution, vbr, bit-rate afterwards
  };
  // The note lists only what the mode filled in, so each option given drops out of it: with
  // --resolution 352x240 it starts at "constant rate", with --cbr it has no rate kind, and with
  // --bit-rate 2000000 it names only the peak rate.
  const Case cases[] = {
      {{"--mode", "mpeg1"},
       "vorska: capture-mode mpeg1: resolution 480x240, constant rate, bit-rate 1150000, "
       "peak-bit-rate 5000000 (the mode's defaults for what was not given)\n",
       "capture-mode: mpeg1\nresolution: 480x240\nvbr: off\nbit-rate: 1150000\n"},
      {{"--mode", "mpeg1", "--resolution", "352x240"},
       "vorska: capture-mode mpeg1: constant rate, bit-rate 1150000, peak-bit-rate 5000000 "
       "(the mode's defaults for what was not given)\n",
       "capture-mode: mpeg1\nresolution: 352x240\nvbr: off\nbit-rate: 1150000\n"},
      {{"--mode", "mpeg1", "--cbr"},
       "vorska: capture-mode mpeg1: resolution 480x240, bit-rate 1150000, peak-bit-rate 5000000 "
       "(the mode's defaults for what was not given)\n",
       "capture-mode: mpeg1\nresolution: 480x240\nvbr: off\nbit-rate: 1150000\n"},
      {{"--mode", "mpeg1", "--bit-rate", "2000000"},
       "vorska: capture-mode mpeg1: resolution 480x240, constant rate, peak-bit-rate 5000000 "
       "(the mode's defaults for what was not given)\n",
       "capture-mode: mpeg1\nresolution: 480x240\nvbr: off\nbit-rate: 2000000\n"},
  };
  for (const Case& c : cases) {
    // The last option is the one that differs from case to case, so it identifies a failure.
    SCOPED_TRACE(c.Options.back());
    // The case before has stored mpeg1; without this the next one would not be a change of mode
    // from the defaults.
    std::filesystem::remove(Registry());
    // From the second case on c.mpg already exists, hence -y.
    std::vector<std::string> args = {"capture", "-y", "-o", scratch_ / "c.mpg", "--size", "200K"};
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    const ToolRun run = Run(args);
    ASSERT_EQ(run.Exit, 0) << run.Err;
    // Only the first line is compared, because the capture's own summary follows it. With no
    // newline at all, npos + 1 wraps to 0 and the empty string fails against the note.
    EXPECT_EQ(run.Err.substr(0, run.Err.find('\n') + 1), c.Note);
    // Read by a separate run: the capture's options have been stored, not just used for that one
    // capture.
    EXPECT_EQ(Get("capture-mode,resolution,vbr,bit-rate"), c.Settings);
  }
  // Back to MPEG-2: its own defaults on this (high-speed) bus.
  const ToolRun back = Run({"set", "capture-mode=mpeg2"});
  ASSERT_EQ(back.Exit, 0) << back.Err;
  // The last case left mpeg1 with a bit rate of 2000000. That number would be valid for mpeg2 too,
  // yet the mode's own 7000000 must replace it, since no rate was given with the new mode.
  EXPECT_EQ(back.Err, "vorska: capture-mode mpeg2: resolution 720x480, constant rate, bit-rate "
                      "7000000, peak-bit-rate 8000000 (the mode's defaults for what was not "
                      "given)\n");
}

TEST_F(AsUsersExpect, ARefusedEncoderValueNamesTheFieldTheValueAndWhatTheModeTakes) {
  struct Case {
    std::vector<std::string> Args;
    const char* Error;
  };
  // Each message repeats the settings as assignments, even when they came as options: the capture
  // case types --mode and --resolution and reads capture-mode=mpeg1 resolution=352x288. The peak
  // rate's lower limit is the bit rate in force, so 2000000 is refused against 7000000..8000000.
  const Case cases[] = {
      {{"set", "capture-mode=mpeg1", "resolution=720x480"},
       "vorska: bad value capture-mode=mpeg1 resolution=720x480 (resolution 720x480 is not one "
       "capture-mode mpeg1 takes with this standard: 480x240, 352x240, 320x240)\n"},
      {{"set", "capture-mode=mpeg1", "bit-rate=6000000"},
       "vorska: bad value capture-mode=mpeg1 bit-rate=6000000 (bit-rate 6000000 is not one "
       "capture-mode mpeg1 takes on this bus: 1000000..5000000 bit/s in steps of 1000)\n"},
      {{"set", "capture-mode=mpeg1", "vbr=on"},
       "vorska: bad value capture-mode=mpeg1 vbr=on (capture-mode mpeg1 takes a constant rate "
       "only (vbr=on; give vbr=off or --cbr))\n"},
      {{"set", "bit-rate=9000000"},
       "vorska: bad value bit-rate=9000000 (bit-rate 9000000 is not one capture-mode mpeg2 takes "
       "on this bus: 1000000..8000000 bit/s in steps of 1000)\n"},
      {{"set", "resolution=640x480"},
       "vorska: bad value resolution=640x480 (resolution 640x480 is not one capture-mode mpeg2 "
       "takes with this standard: 720x480, 704x480, 544x480, 480x480, 352x480)\n"},
      {{"set", "peak-bit-rate=2000000"},
       "vorska: bad value peak-bit-rate=2000000 (peak-bit-rate 2000000 is not one capture-mode "
       "mpeg2 takes with bit-rate 7000000: 7000000..8000000 bit/s)\n"},
      {{"capture", "-o", "-", "--mode", "mpeg1", "--resolution", "352x288"},
       "vorska: bad value capture-mode=mpeg1 resolution=352x288 (resolution 352x288 is not one "
       "capture-mode mpeg1 takes with this standard: 480x240, 352x240, 320x240)\n"},
  };
  // The registry is not reset between cases: a refusal must store nothing, so each case finds the
  // same defaults. One that did leave something behind fails its own check below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[1]);
    const ToolRun run = Run(c.Args);
    EXPECT_EQ(run.Exit, 2);
    EXPECT_EQ(run.Err, c.Error);
    // The mode is read back along with the refused field. In capture-mode=mpeg1 resolution=720x480
    // the first half is valid by itself and would show here if it had been applied.
    EXPECT_EQ(Get("capture-mode,resolution,vbr,bit-rate,peak-bit-rate"),
              "capture-mode: mpeg2\nresolution: 720x480\nvbr: on\nbit-rate: 7000000\n"
              "peak-bit-rate: 8000000\n");
  }
}

TEST_F(AsUsersExpect, FormatsListEachModesSizesPerLineCountAndItsRatesAndChangeNothing) {
  const ToolRun run = Run({"formats"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  // The whole listing is compared, so an added or reordered line fails as well.
  EXPECT_EQ(run.Out,
            "  capture-mode mpeg1: bit-rate 1000000..5000000 bit/s, step 1000, default 1150000; "
            "constant rate only\n"
            "    525 lines (ntsc-m): 480x240, 352x240, 320x240 at 29.97 fps\n"
            "    625 lines (pal-b): 480x288, 352x288, 320x288 at 25.00 fps\n"
            "  capture-mode mpeg2: bit-rate 1000000..8000000 bit/s, step 1000, default 7000000; "
            "constant or variable rate\n"
            "    525 lines (ntsc-m): 720x480, 704x480, 544x480, 480x480, 352x480 at 29.97 fps\n"
            "    625 lines (pal-b): 720x576, 704x576, 544x576, 480x576, 352x576 at 25.00 fps\n");
  // On a full-speed bus, from a 625-line standard: the bus's ceiling, the standard's own name.
  std::filesystem::remove(Registry());
  // --box-speed is repeated on each run of this half, so that setting, listing and reading back
  // all see the same full-speed bus.
  ASSERT_EQ(Run({"--box-speed", "full", "set", "standard=secam-l"}).Exit, 0);
  const ToolRun full = Run({"--box-speed", "full", "formats", "--json"});
  ASSERT_EQ(full.Exit, 0) << full.Err;
  // Index 1 under formats is mpeg2, and index 1 under lines is the 625-line group. That makes
  // formats.1.lines.1.resolutions.4 the fifth 625-line size of mpeg2, 352x576.
  const auto json = Json(full.Out);
  EXPECT_EQ(json.at("formats.1.capture_mode"), "\"mpeg2\"");
  // The high-speed listing above allows 8000000 and defaults to 7000000; here both the ceiling and
  // the default come down with the bus.
  EXPECT_EQ(json.at("formats.1.max_bit_rate"), "6000000");
  EXPECT_EQ(json.at("formats.1.default_bit_rate"), "4200000");
  EXPECT_EQ(json.at("formats.1.vbr"), "true");
  EXPECT_EQ(json.at("formats.0.vbr"), "false");
  // The group carries the name of the standard in use. The listing above, taken under ntsc-m,
  // calls the same group pal-b.
  EXPECT_EQ(json.at("formats.1.lines.1.standard"), "\"secam-l\"");
  EXPECT_EQ(json.at("formats.1.lines.1.resolutions.4"), "\"352x576\"");
  EXPECT_EQ(json.at("formats.0.lines.0.fps"), "29.970");
  // The listing put back what it switched.
  EXPECT_EQ(Run({"--box-speed", "full", "get", "standard,capture-mode,resolution,vbr,bit-rate,peak-bit-rate"}).Out,
            "standard: secam-l\ncapture-mode: mpeg2\nresolution: 720x576\nvbr: on\n"
            "bit-rate: 4200000\npeak-bit-rate: 6000000\n");
  // controls, which changes nothing, points at them.
  EXPECT_NE(Run({"controls"}).Out.find("\nformats         each capture mode's sizes and rates: "
                                       "vorska formats\n"),
            std::string::npos);
}

// --- exit codes and messages -------------------------------------------------------------------

TEST_F(AsUsersExpect, ASetChecksEveryValueBeforeItAppliesAny) {
  // The valid assignment comes first on purpose: a program that applied values as it read them
  // would leave brightness at 10 before it reached contrast=500.
  const ToolRun run = Run({"set", "brightness=10", "contrast=500"});
  EXPECT_EQ(run.Exit, 2);
  EXPECT_EQ(run.Err, "vorska: bad value contrast=500 (expected 0..127)\n");
  EXPECT_EQ(Get("brightness"), "brightness: 128\n");
  // Every control's range, the ones the driver describes elsewhere included.
  for (const auto& [assignment, expected] : std::vector<std::pair<std::string, std::string>>{
           {"volume=3", "vorska: bad value volume=3 (expected -50..0)\n"},
           {"quality=10001", "vorska: bad value '10001' for quality (expected 0..10000)\n"},
           {"audio-rate=8000", "vorska: bad value audio-rate=8000 (expected one of 48000, 44100, 32000)\n"}}) {
    // Again a valid brightness goes ahead of the bad value. One look at brightness after the loop
    // covers all the refusals, since none of them may have changed it.
    const ToolRun refused = Run({"set", "brightness=10", assignment});
    EXPECT_EQ(refused.Exit, 2) << assignment;
    EXPECT_EQ(refused.Err, expected);
  }
  EXPECT_EQ(Get("brightness"), "brightness: 128\n");
}

TEST_F(AsUsersExpect, WhatUsersTypeIsAccepted) {
  // Standards in any case and by their family names.
  for (const auto& [typed, meant] : std::vector<std::pair<std::string, std::string>>{
           {"pal", "pal-b"}, {"NTSC", "ntsc-m"}, {"Secam", "secam-l"}, {"PAL-I", "pal-i"},
           {"ntsc-j", "ntsc-m-j"}}) {
    // Only the value's spelling varies. The check that follows reads back the full name it stands
    // for, so "pal" must be stored as pal-b and not as typed.
    ASSERT_EQ(Run({"set", "standard=" + typed}).Exit, 0) << typed;
    EXPECT_EQ(Get("standard"), "standard: " + meant + "\n");
  }
  // get a,b; the JSON keys name the controls too.
  EXPECT_EQ(Run({"get", "brightness,contrast", "mute"}).Out,
            "brightness: 128\ncontrast: 68\nmute: off\n");
  // The underscore form is accepted as input only; the answer still prints the name with a hyphen.
  EXPECT_EQ(Run({"get", "bit_rate"}).Out, "bit-rate: 7000000\n");
  // -t and [HH:]MM:SS durations, as ffmpeg takes them.
  for (const char* duration : {"2", "0:02", "00:00:02", "00:00:01.5"}) {
    // The same file is written on every pass, hence -y.
    const ToolRun run = Run({"capture", "-y", "-o", scratch_ / "t.mpg", "-t", duration, "--json"});
    ASSERT_EQ(run.Exit, 0) << duration << run.Err;
    // The capture has to end because its time was up; an exit code of 0 alone would not tell that
    // from another way of ending.
    EXPECT_EQ(Json(run.Out).at("end"), "\"duration\"") << duration;
  }
  // 75 cannot stand in the seconds place after a colon. t.mpg exists by now and -y is absent, yet
  // the complaint is about the duration, so the value is checked before the output file is.
  const ToolRun bad = Run({"capture", "-o", scratch_ / "t.mpg", "-t", "1:75"});
  EXPECT_EQ(bad.Exit, 2);
  EXPECT_EQ(bad.Err, "vorska: bad value '1:75' for -t (expected seconds above 0, such as 5, 2.5 "
                     "or 00:01:30)\n");
}

// These runs need no registry or scratch directory, so they call RunTool directly. The suite has a
// name of its own because gtest does not let TEST and TEST_F share one.
TEST(AsUsersExpectProgram, HelpVersionAndUsageErrorsReadAsUsersExpect) {
  const ToolRun version = RunTool({"--version"});
  EXPECT_EQ(version.Exit, 0);
  // rfind from position 0 can match only at the very start, so this is a "starts with" check that
  // leaves the version itself open.
  EXPECT_EQ(version.Out.rfind("vorska ", 0), 0u);
  EXPECT_EQ(version.Out.back(), '\n');
  // vorska help [COMMAND] is the command's --help.
  EXPECT_EQ(RunTool({"help"}).Out, RunTool({"--help"}).Out);
  for (const char* command : {"capture", "formats", "reg"}) {
    const ToolRun help = RunTool({"help", command});
    EXPECT_EQ(help.Exit, 0);
    EXPECT_EQ(help.Out, RunTool({command, "--help"}).Out);
    // The command's own options, and a pointer to the global ones instead of their list.
    EXPECT_NE(help.Out.find("see vorska --help"), std::string::npos) << command;
    // --box-variant serves as the sample of a global option: if it appears, the global list has
    // been printed into the command's help.
    EXPECT_EQ(help.Out.find("--box-variant N"), std::string::npos) << command;
  }
  EXPECT_NE(RunTool({"capture", "--help"}).Out.find("-t, --duration"), std::string::npos);
  const ToolRun noSuch = RunTool({"help", "record"});
  EXPECT_EQ(noSuch.Exit, 2);
  EXPECT_EQ(noSuch.Err, "vorska: no help for 'record': no such command (see vorska --help)\n");
  // The extra argument is named.
  const ToolRun extra = RunTool({"reg", "read", "0x21", "0x1f", "extra"});
  EXPECT_EQ(extra.Exit, 2);
  EXPECT_EQ(extra.Err, "vorska: unexpected argument 'extra' (reg read takes DEV REG)\n");
}

// --- files ------------------------------------------------------------------------------------

TEST_F(AsUsersExpect, ARefusedCaptureLeavesItsFilesAlone) {
  const std::string keep = scratch_ / "keep.mpg";
  const std::string video = scratch_ / "out.y4m";
  const std::string stream = scratch_ / "box.mpg";
  tooltest::WriteFile(keep, "what the user had");
  // Refused by the tool, and by the driver (its microcode missing): with -y, and without it to
  // a new file, and the box's own files.
  const std::string drivers = scratch_ / "drivers";
  std::filesystem::create_directory(drivers);
  tooltest::CopyShippedDrivers(drivers);
  // One microcode file is taken out of a private copy of the drivers, so the refusal comes from
  // the driver when the encoder starts, later than the tool's own checks of the arguments.
  std::filesystem::remove(drivers + "/c3m1n618.ux");
  // The first is refused by the tool, as mpeg1 takes a constant rate only. The other two get as
  // far as the driver, and the last also names a new capture file and both of the box's output
  // files, none of which may be created.
  const std::vector<std::vector<std::string>> refused = {
      {"capture", "-y", "-o", keep, "--mode", "mpeg1", "--vbr"},
      {"--drivers-dir", drivers, "capture", "-y", "-o", keep, "--mode", "mpeg1"},
      {"--drivers-dir", drivers, "--box-output", video, "--box-stream", stream, "capture", "-o",
       scratch_ / "new.mpg", "--mode", "mpeg1"},
  };
  for (const auto& args : refused) {
    const ToolRun run = Run(args);
    // Any failure code will do, because the refusals come from different stages.
    EXPECT_NE(run.Exit, 0) << args.back();
    EXPECT_EQ(tooltest::ReadFile(keep), "what the user had");
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "new.mpg"));
  EXPECT_FALSE(std::filesystem::exists(video));
  EXPECT_FALSE(std::filesystem::exists(stream));
  // The missing file by its path here, and the mode that needed it.
  const ToolRun run = Run({"--drivers-dir", drivers, "capture", "-y", "-o", keep, "--mode", "mpeg1"});
  // The message is searched for and not compared whole, since other lines, such as the note on the
  // mode's defaults, may stand beside it.
  EXPECT_NE(run.Err.find(
            "vorska: the encoder did not start for capture-mode mpeg1 with ntsc-m (525 lines) "
            "(pause) (the driver could not open " + drivers + "/c3m1n618.ux: no such file): "
            "STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034)\n"),
            std::string::npos)
      << run.Err;
  // A capture that runs replaces the file.
  ASSERT_EQ(Run({"capture", "-y", "-o", keep, "--size", "200K"}).Exit, 0);
  // The length is given explicitly because the expected bytes begin with a zero; built from the
  // literal alone, the string would be empty.
  EXPECT_EQ(tooltest::ReadFile(keep).substr(0, 4), std::string("\0\0\1\xba", 4));
}

// --- the capture side and the signal -----------------------------------------------------------

TEST_F(AsUsersExpect, ACaptureSaysWhenItWillNotSeeTheSignalAndRunsAnyway) {
  struct Case {
    std::vector<std::string> Args;
    const char* Warning;  // empty: none
  };
  const Case cases[] = {
      {{"--box-signal", "composite:525", "capture"}, ""},
      {{"--box-signal", "composite:625", "capture"},
       "vorska: warning: the standard is ntsc-m with 525 lines, but the signal on composite has "
       "625 (give --standard pal-b or another 625-line standard); capturing anyway\n"},
      {{"--box-signal", "none", "capture"},
       "vorska: warning: no signal on composite (nor on svideo); capturing anyway\n"},
      {{"--box-signal", "svideo", "capture", "--input", "composite"},
       "vorska: warning: no signal on composite, but there is one on svideo (give --input "
       "svideo); capturing anyway\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args[1]);
    // A case must not inherit the input or standard an earlier one stored, as the warnings depend
    // on both.
    std::filesystem::remove(Registry());
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"-y", "-o", scratch_ / "c.mpg", "--size", "200K"});
    const ToolRun run = Run(args);
    EXPECT_EQ(run.Exit, 0) << run.Err;
    // Everything before the summary's "captured " is the warning, so an empty one means that the
    // summary comes first. "capturing anyway" does not contain that word and does not cut the text
    // short.
    EXPECT_EQ(run.Err.substr(0, run.Err.find("captured ")), c.Warning);
  }
  // The look at the other input left the routing as the user set it.
  EXPECT_EQ(Run({"--box-signal", "svideo", "get", "video-input"}).Out, "video-input: svideo\n");
}

TEST_F(AsUsersExpect, PlayLeavesTheCaptureSettingsAndReportsStreamTime) {
  const std::string pal = scratch_ / "pal.mpg";
  ASSERT_EQ(Run({"capture", "-o", pal, "-t", "3", "--standard", "pal", "--mode", "mpeg1"}).Exit, 0);
  // The stored settings now differ from the file in standard, mode and size. 544x480 is not the
  // mode's default either, so putting back defaults after playing would not pass the last check.
  ASSERT_EQ(Run({"set", "standard=ntsc-m", "capture-mode=mpeg2", "resolution=544x480"}).Exit, 0);
  const ToolRun played = Run({"play", pal, "--json"});
  ASSERT_EQ(played.Exit, 0) << played.Err;
  const auto json = Json(played.Out);
  // The line count comes from the file, although the stored standard has 525 lines.
  EXPECT_EQ(json.at("lines"), "625");
  // The file's own time (its pictures), not the moment its bytes took to go.
  EXPECT_NEAR(std::stod(json.at("seconds")), 3.0, 0.1);
  // At 25 pictures a second, 75 decoded frames make exactly 3.0 seconds; the tolerance above lets
  // 73 to 77 frames through. A count divided by 25 has at most two decimals, so the printed number
  // can match exactly.
  EXPECT_DOUBLE_EQ(std::stod(json.at("seconds")), std::stod(json.at("frames_decoded")) / 25);
  EXPECT_EQ(Get("standard,resolution"), "standard: ntsc-m\nresolution: 544x480\n");
}

// --- the smaller ones ----------------------------------------------------------------------

TEST_F(AsUsersExpect, SummariesCountAndNameAsPeopleRead) {
  const ToolRun one = Run({"capture", "-o", scratch_ / "one.mpg", "--size", "128K"});
  ASSERT_EQ(one.Exit, 0) << one.Err;
  // A capture this small is a single buffer, which makes it the case where a fixed plural would
  // read wrong.
  EXPECT_NE(one.Err.find(", 1 buffer, "), std::string::npos) << one.Err;
  // Even so short a capture must not show the placeholder for a rate not yet known.
  EXPECT_EQ(one.Err.find("-- Mbit/s"), std::string::npos) << one.Err;
  const ToolRun json = Run({"capture", "-y", "-o", scratch_ / "one.mpg", "-t", "2", "--json"});
  const auto leaves = Json(json.Out);
  EXPECT_EQ(leaves.at("configured_bit_rate"), "7000000");
  // The measured rate only has to come near the configured one: 5.5 to 8.5 Mbit/s passes.
  EXPECT_NEAR(std::stod(leaves.at("measured_bit_rate")), 7e6, 1.5e6);
  EXPECT_EQ(leaves.at("dropped_bytes"), "0");
}

TEST_F(AsUsersExpect, SighupStopsACaptureCleanly) {
  const std::string file = scratch_ / "hup.mpg";
  // No --size or -t, so the capture goes on until the signal ends it, and no --virtual-time, so it
  // runs in real time.
  tooltest::BackgroundTool tool({"--registry", Registry(), "capture", "-o", file, "--json"},
                                scratch_ / "out.json");
  // Waiting for data in the file makes sure that the signal meets a running capture and not the
  // program's start-up.
  ASSERT_TRUE(tooltest::WaitForFileSize(file, 131072, 20000));
  tool.Signal(SIGHUP);
  const ToolRun run = tool.Wait();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(Json(run.Out).at("end"), "\"interrupt\"");
  // The reported count must equal the size on disk, so whatever was counted before the signal was
  // also written out.
  EXPECT_EQ(Json(run.Out).at("bytes"), std::to_string(tooltest::ReadFile(file).size()));
}

// On a terminal: Ctrl-C typed twice echoes ^C^C on the progress line; the program ends that
// line before it exits, so the shell's prompt starts a line of its own.
TEST_F(AsUsersExpect, ASecondCtrlCOnATerminalEndsTheProgressLine) {
  const std::string file = scratch_ / "tty.mpg";
  // Kept in a named string because the child's argument list points into it.
  const std::string registry = Registry();
  int master = -1;
  // The child needs a real controlling terminal: only that turns a typed control character into a
  // signal for it and echoes it. Through a pipe the byte would be plain input.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // execv returns only if it fails. The child then leaves through _exit, so it does not run on
    // as a second copy of the test program or clean up the parent's scratch directory.
    const char* argv[] = {VORSKA_TOOL, "--registry", registry.c_str(), "capture", "-o",
                          file.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  std::string seen;
  // Collects output until the time is up, waiting at most 50 ms at a stretch, so a short call can
  // overrun by about that much. It returns early when the read fails or finds the end, as happens
  // once the child has gone and its side of the terminal is closed.
  auto readFor = [&](int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return;
      seen.append(buffer, static_cast<size_t>(n));
    }
  };
  // Up to 200 rounds of 100 ms, about 20 seconds, but it ends as soon as the progress line shows.
  // Pressing Ctrl-C earlier could hit the program before it is capturing.
  for (int waited = 0; waited < 200 && seen.find("dropped") == std::string::npos; ++waited)
    readFor(100);  // the progress line
  ASSERT_NE(seen.find("dropped"), std::string::npos) << seen;
  ASSERT_EQ(::write(master, "\x03", 1), 1);  // typed: the terminal sends SIGINT
  // A short gap between the key presses: pending signals of one kind are not queued, so two sent
  // back to back could arrive as one.
  readFor(20);
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  // Keeps draining the terminal while the program ends, so that its last output is in `seen` for
  // the checks below.
  readFor(2000);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  // 130 is the shell's convention for an end by Ctrl-C, 128 plus SIGINT's number 2. The program
  // must return it by exiting itself; being killed by the signal would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_NE(seen.find("^C"), std::string::npos) << seen;
  // Stops here on empty output, because back() below needs at least one character.
  ASSERT_FALSE(seen.empty());
  // The terminal sends a line end as "\r\n", so the last character is still '\n'. On failure the
  // final 80 characters are shown.
  EXPECT_EQ(seen.back(), '\n') << seen.substr(seen.size() > 80 ? seen.size() - 80 : 0);
}

// --- JSON in one style -------------------------------------------------------------------------

TEST_F(AsUsersExpect, JsonErrorsAreAnObjectOnStandardOutputToo) {
  // A usage error.
  ToolRun run = Run({"set", "--json", "brightness=300"});
  EXPECT_EQ(run.Exit, 2);
  // Standard error keeps its plain line under --json; the object on standard output comes in
  // addition and carries the same message without the "vorska: " prefix.
  EXPECT_EQ(run.Err, "vorska: bad value brightness=300 (expected 0..255)\n");
  auto json = Json(run.Out);
  EXPECT_EQ(json.at("error"), "\"bad value brightness=300 (expected 0..255)\"");
  // null as a bare word: a usage error has no driver status to report, while the failure at the
  // end of this test gives one as a quoted name.
  EXPECT_EQ(json.at("status"), "null");
  EXPECT_EQ(json.at("exit_code"), "2");
  // One found before the box is plugged in, wherever --json stands.
  run = Run({"--json", "get", "loudness"});
  EXPECT_EQ(run.Exit, 2);
  EXPECT_EQ(Json(run.Out).at("exit_code"), "2");
  // A failure of the box's life.
  run = Run({"--json", "set", "config-memory=40000:1"});
  // Exit code 1 and not 2: the assignment was well formed and failed only when it was carried out.
  EXPECT_EQ(run.Exit, 1);
  json = Json(run.Out);
  EXPECT_EQ(json.at("status"), "\"STATUS_UNSUCCESSFUL\"");
  EXPECT_EQ(json.at("exit_code"), "1");
}

}  // namespace
