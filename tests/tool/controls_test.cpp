// vorska controls, get, set, inputs and reg, run as the built program in virtual time: what
// each prints as text and as JSON, the settings the driver keeps in the registry file across
// runs, and the refusals: before the plug-in (exit 2, the box never plugged in), by the tool
// against what the driver describes (exit 2), and by the driver (exit 1, the control and the
// driver's status named).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "tests/tool/toolrun.h"
#include "tools/settingslock.h"

namespace {

using tooltest::BackgroundTool;
using tooltest::FlattenJson;
using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

// The fixture is built anew for each test, so a test's runs share one registry file while the
// tests themselves start without one. Each Run is a separate process: what a later run reads back
// has gone through that file, not through memory.
class ControlsTest : public ::testing::Test {
 protected:
  // The shared options go in front of the caller's arguments, and so ahead of the command name. A
  // test that needs another program-wide option, such as --trace, puts it first in its own list
  // and it still lands before the command.
  ToolRun Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"--virtual-time", "--registry", Registry()};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }
  // Nested objects and arrays become dotted paths, as in "controls.brightness.min" or
  // "standards.17", and a leaf keeps its JSON spelling: a string still has its quotes, a number or
  // true is bare text. Output that does not parse fails the test without ending it; a later at()
  // on a missing path then throws, which gtest reports as a failure too.
  std::map<std::string, std::string> Json(const ToolRun& run) {
    std::map<std::string, std::string> leaves;
    EXPECT_TRUE(FlattenJson(run.Out, &leaves)) << run.Out;
    return leaves;
  }
  // This only names the path. Nothing here creates the file, so a test can take its absence as the
  // sign that no run got as far as saving settings.
  std::string Registry() const { return scratch_ / "key.reg"; }

  ScratchDir scratch_;
};

TEST_F(ControlsTest, GetPrintsNameValueLines) {
  // The names are deliberately not in the order the controls listing uses, and the expected text
  // follows the request: one line for each name, in the order asked.
  const ToolRun run = Run({"get", "brightness", "standard", "resolution", "capture-mode", "signal",
                           "video-input", "audio-input", "vbr", "bus-speed", "volume"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  // Standard error is compared whole, so a driver message in a run that succeeds would fail here
  // as well as one from the tool.
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Out,
            "brightness: 128\n"
            "standard: ntsc-m\n"
            "resolution: 720x480\n"
            "capture-mode: mpeg2\n"
            "signal: locked, 525 lines\n"
            "video-input: composite\n"
            "audio-input: line\n"
            "vbr: on\n"
            "bus-speed: high\n"
            "volume: 0\n");
}

TEST_F(ControlsTest, GetJsonMapsEachNameToItsValue) {
  const ToolRun run =
      Run({"get", "--json", "brightness", "bit-rate", "resolution", "mute", "signal", "standard"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const auto json = Json(run);
  EXPECT_EQ(json.at("brightness"), "128");
  // A hyphen in a control's name becomes an underscore in its JSON key: bit-rate is read as
  // bit_rate.
  EXPECT_EQ(json.at("bit_rate"), "7000000");
  EXPECT_EQ(json.at("resolution"), "\"720x480\"");
  EXPECT_EQ(json.at("mute"), "false");
  // The signal is an object in JSON, where the text form has the single phrase "locked, 525
  // lines".
  EXPECT_EQ(json.at("signal.locked"), "true");
  EXPECT_EQ(json.at("signal.lines"), "525");
  EXPECT_EQ(json.at("standard"), "\"ntsc-m\"");
  // Six controls were asked for; five give one leaf and signal gives two, so 5 + 2 = 7. The count
  // shows that nothing else was printed.
  EXPECT_EQ(json.size(), 7u);
}

TEST_F(ControlsTest, ControlsListsValuesWithTheDriversRanges) {
  const ToolRun text = Run({"controls"});
  ASSERT_EQ(text.Exit, 0) << text.Err;
  // These are whole lines with their padding, so the column widths are part of what is checked. A
  // read-only control shows its access where the others show a range.
  for (const char* line :
       {"brightness      128                   range 0..255, step 1, default 128\n",
        "contrast        68                    range 0..127, step 1, default 68\n",
        "bus-speed       high                  read-only\n"})
    EXPECT_NE(text.Out.find(line), std::string::npos) << line << "\nin\n" << text.Out;
  // The newline before and the space after make each name match only as the first whole word of a
  // line: "audio" is not satisfied by "audio-rate", nor "standard" by "standards". A name on the
  // very first line of the output would not match, having no newline before it.
  for (const char* name : {"hue", "saturation", "sharpness", "standard", "output-enable",
                           "quality", "video-input", "audio-input", "capture-mode", "bit-rate",
                           "peak-bit-rate", "vbr", "resolution", "volume", "audio-rate", "mute",
                           "signal", "config-memory", "decoder-preload", "compression", "audio",
                           "standards"})
    EXPECT_NE(text.Out.find(std::string("\n") + name + " "), std::string::npos) << name;
  // The sizes on offer follow the standard in force. Here it is ntsc-m and all have 480 lines;
  // after standard=pal-b the same widths come with 576, as the refusal of 720x480 further down
  // shows.
  EXPECT_NE(text.Out.find("resolutions 720x480, 704x480, 544x480, 480x480, 352x480"),
            std::string::npos);
  EXPECT_NE(text.Out.find("rates 48000, 44100, 32000 Hz"), std::string::npos);

  const ToolRun run = Run({"controls", "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const auto json = Json(run);
  EXPECT_EQ(json.at("controls.brightness.value"), "128");
  EXPECT_EQ(json.at("controls.brightness.min"), "0");
  EXPECT_EQ(json.at("controls.brightness.max"), "255");
  EXPECT_EQ(json.at("controls.brightness.step"), "1");
  EXPECT_EQ(json.at("controls.brightness.default"), "128");
  EXPECT_EQ(json.at("controls.sharpness.min"), "1");
  EXPECT_EQ(json.at("controls.sharpness.max"), "15");
  EXPECT_EQ(json.at("controls.bus_speed.access"), "\"read-only\"");
  EXPECT_EQ(json.at("controls.decoder_preload.access"), "\"write-only\"");
  // A control that cannot be read still has its value key, set to null. Were the key left out,
  // at() would throw here.
  EXPECT_EQ(json.at("controls.decoder_preload.value"), "null");
  // Configuration memory is an array in JSON, so its bytes are reached by index; this path exists
  // only if at least 32 of them are listed.
  EXPECT_EQ(json.at("controls.config_memory.value.31"), "255");
  EXPECT_EQ(json.at("compression_caps.max_bit_rate"), "8000000");
  EXPECT_EQ(json.at("compression_caps.default_bit_rate"), "7000000");
  EXPECT_EQ(json.at("compression_caps.resolutions.0"), "\"720x480\"");
  EXPECT_EQ(json.at("audio_caps.rates.2"), "32000");
  EXPECT_EQ(json.at("audio_caps.min_volume"), "-50");
  EXPECT_EQ(json.count("standards.17"), 1u);  // 18 standards, PAL-60 not among them
  EXPECT_EQ(json.count("standards.18"), 0u);
}

TEST_F(ControlsTest, SettingsPersistAcrossRunsThroughTheRegistryFile) {
  ToolRun run = Run({"set", "brightness=100", "volume=-10", "standard=pal-b", "mute=on",
                     "audio-rate=44100"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err, "");
  // The file is read directly to show that the standard was stored under the driver's own value
  // name, which differs from the control name given on the command line.
  const std::string key = tooltest::ReadFile(Registry());
  EXPECT_NE(key.find("\"VideoCaptureStandard\""), std::string::npos) << key;

  // The 625-line standard brought a 625-line resolution with it.
  run = Run({"get", "brightness", "volume", "standard", "audio-rate", "resolution"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "brightness: 100\nvolume: -10\nstandard: pal-b\naudio-rate: 44100\n"
            "resolution: 720x576\n");
}

TEST_F(ControlsTest, OneFieldOfTheEncoderRecordKeepsTheOthers) {
  ToolRun run = Run({"set", "--json", "bit-rate=5000000"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  // With --json, set reports the value it stored; without it, a set that succeeds prints nothing
  // on standard output.
  EXPECT_EQ(Json(run).at("bit_rate"), "5000000");
  // Only the bit rate was set, so the other four must read as they did before. The peak in
  // particular stays at 8000000 and does not follow the rate down to 5000000.
  run = Run({"get", "bit-rate", "peak-bit-rate", "vbr", "resolution", "capture-mode"});
  EXPECT_EQ(run.Out,
            "bit-rate: 5000000\npeak-bit-rate: 8000000\nvbr: on\nresolution: 720x480\n"
            "capture-mode: mpeg2\n");
  // Fields given together go as one record; the one not given (the peak) takes the new
  // mode's default, its ceiling.
  run = Run({"set", "capture-mode=mpeg1", "resolution=352x240", "vbr=off", "bit-rate=1150000"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  // The run succeeds and still writes to standard error, because a value the user did not name has
  // changed: the peak stored before, 8000000, gives way to 5000000 with the new mode.
  EXPECT_EQ(run.Err, "vorska: capture-mode mpeg1: peak-bit-rate 5000000 (the mode's defaults for "
                     "what was not given)\n");
  run = Run({"get", "capture-mode", "resolution", "vbr", "bit-rate", "peak-bit-rate"});
  EXPECT_EQ(run.Out,
            "capture-mode: mpeg1\nresolution: 352x240\nvbr: off\nbit-rate: 1150000\n"
            "peak-bit-rate: 5000000\n");
}

TEST_F(ControlsTest, ADriverRefusalNamesTheControlAndStatusAndChangesNothing) {
  // The exit status belongs to the case because it tells who refused: 1 for the driver, 2 for the
  // tool checking against what the driver describes.
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    const char* Line;
  };
  // The refused setting stands between two good ones. brightness=90 has been applied by then and
  // must be undone, and contrast=10 must not take effect after the failure. The address 40000 lies
  // within the 0..65535 the tool accepts, so that request does reach the box.
  const Case cases[] = {
      // The box refuses an address beyond its configuration memory: what was set before is
      // put back.
      {{"set", "brightness=90", "config-memory=40000:1", "contrast=10"},
       1,
       "vorska: the driver refused config-memory=40000:1 (nothing was changed): "
       "STATUS_UNSUCCESSFUL (0xC0000001)\n"},
      // A size of the old line count after a new standard is known bad only once the standard
      // is in: the standard and the proc amp go back.
      {{"set", "brightness=90", "standard=pal-b", "resolution=720x480", "contrast=10"},
       2,
       "vorska: bad value resolution=720x480 (resolution 720x480 is not one capture-mode mpeg2 "
       "takes with this standard: 720x576, 704x576, 544x576, 480x576, 352x576)\n"},
  };
  // The cases share one registry file, so the second starts from what the first left behind. The
  // same expected values serve both only because each refusal restores the defaults.
  for (const Case& c : cases) {
    // The third argument labels the case: the refused setting in the first, the new standard that
    // makes the later size wrong in the second. A case added here needs at least three arguments.
    SCOPED_TRACE(c.Args[2]);
    const ToolRun run = Run(c.Args);
    EXPECT_EQ(run.Exit, c.Exit);
    // Only the tool's own lines are compared, since a request the driver fails also puts the
    // driver's message on standard error.
    EXPECT_EQ(tooltest::ToolLines(run.Err), c.Line);
    EXPECT_EQ(run.Out, "");
    // The check is made by a new run, so it covers the settings as saved in the file and not just
    // the state the refused run ended in.
    const ToolRun after = Run({"get", "capture-mode", "resolution", "standard", "bit-rate",
                               "peak-bit-rate", "brightness", "contrast"});
    EXPECT_EQ(after.Out,
              "capture-mode: mpeg2\nresolution: 720x480\nstandard: ntsc-m\nbit-rate: 7000000\n"
              "peak-bit-rate: 8000000\nbrightness: 128\ncontrast: 68\n");
  }
}

TEST_F(ControlsTest, ValuesOutsideWhatTheDriverDescribesAreRefusedUnsent) {
  struct Case {
    std::vector<std::string> Args;
    const char* What;
  };
  // Several values sit one step past a bound: sharpness 0 against 1..15, volume -51 against
  // -50..0. The tool knows the name pal-60, and it is turned down only once the driver's list of
  // standards is known; an unknown name such as pal-z fails earlier, with other wording. For
  // capture the message names the control, standard, and not the option --standard.
  const Case cases[] = {
      {{"set", "brightness=300"}, "bad value brightness=300 (expected 0..255)"},
      {{"set", "sharpness=0"}, "bad value sharpness=0 (expected 1..15)"},
      {{"set", "volume=-51"}, "bad value volume=-51 (expected -50..0)"},
      {{"set", "audio-rate=22050"}, "bad value audio-rate=22050 (expected one of 48000, 44100, 32000)"},
      {{"set", "standard=pal-60"},
       "bad value standard=pal-60 (the box's video decoder does not take this standard)"},
      {{"capture", "-o", "-", "--standard", "pal-60"},
       "bad value standard=pal-60 (the box's video decoder does not take this standard)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const ToolRun run = Run(c.Args);
    EXPECT_EQ(run.Exit, 2);
    // Standard error is compared unfiltered here, unlike in the driver refusals above: a request
    // that is not sent leaves no driver line.
    EXPECT_EQ(run.Err, std::string("vorska: ") + c.What + "\n");
    EXPECT_EQ(run.Out, "");
  }
  // A control can read as a value that set does not take: sharpness reads 0 although its settable
  // range begins at 1. The 0 is the expected reading, not a slip for 1.
  EXPECT_EQ(Run({"get", "brightness", "sharpness"}).Out, "brightness: 128\nsharpness: 0\n");
}

TEST_F(ControlsTest, CommandLineRefusalsComeBeforeThePlugIn) {
  struct Case {
    std::vector<std::string> Args;
    const char* What;
  };
  // These errors can be found from the arguments alone. "brightness=bright" is no number and fails
  // here, while brightness=300 is a number and has to wait for the driver's range. The first case
  // spells out the full list of controls, so adding, renaming or reordering a control changes its
  // text.
  const Case cases[] = {
      {{"get", "loudness"},
       "unknown control 'loudness' (controls: brightness, contrast, hue, saturation, sharpness, "
       "standard, output-enable, quality, video-input, audio-input, capture-mode, bit-rate, "
       "peak-bit-rate, vbr, resolution, volume, audio-rate, mute, bus-speed, signal, "
       "config-memory, decoder-preload)"},
      {{"get"}, "get needs at least one control name (see vorska controls)"},
      {{"get", "decoder-preload"}, "control decoder-preload can only be set"},
      {{"set", "brightness"}, "expected NAME=VALUE, not 'brightness'"},
      {{"set", "brightness=bright"}, "bad value 'bright' for brightness (expected a number)"},
      {{"set", "standard=pal-z"},
       "bad value 'pal-z' for standard (expected a standard such as ntsc-m, pal-b or secam-l)"},
      {{"set", "capture-mode=mpeg4"}, "bad value 'mpeg4' for capture-mode (expected mpeg2, mpeg1)"},
      {{"set", "resolution=720"},
       "bad value '720' for resolution (expected WIDTHxHEIGHT such as 720x480)"},
      {{"set", "quality=10001"}, "bad value '10001' for quality (expected 0..10000)"},
      {{"set", "mute=maybe"}, "bad value 'maybe' for mute (expected on or off)"},
      {{"set", "signal=1"}, "control signal is read-only"},
      {{"set", "config-memory=5"},
       "bad value '5' for config-memory (expected ADDRESS:VALUE, an address of 0..65535 and a "
       "byte of 0..255)"},
      {{"reg", "read", "0x21"}, "reg read needs DEV REG"},
      {{"reg", "poke", "1", "2"}, "reg needs read DEV REG or write DEV REG VALUE"},
      {{"reg", "write", "0x21", "0x0a", "256"},
       "bad value '256' for VALUE (expected 0..255, decimal or 0x-hexadecimal)"},
      {{"inputs", "all"}, "unexpected argument 'all' (one command at a time)"},
      {{"capture", "--duration", "5"}, "capture needs -o FILE (or -o - for standard output)"},
      {{"capture", "-o", "x.mpg", "--duration", "-1"},
       "bad value '-1' for --duration (expected seconds above 0, such as 5, 2.5 or 00:01:30)"},
      {{"capture", "-o", "x.mpg", "--size", "1T"},
       "bad value '1T' for --size (expected bytes above 0, optionally with K, M or G)"},
      {{"capture", "-o", "x.mpg", "--mode", "mpeg3"},
       "bad value 'mpeg3' for --mode (expected mpeg2, mpeg1)"},
      {{"capture", "-o", "x.mpg", "--input", "tuner"},
       "bad value 'tuner' for --input (expected composite, svideo)"},
      {{"controls", "--frobnicate"}, "unknown option --frobnicate (see vorska controls --help)"},
      {{"play"}, "play needs a FILE (or - for standard input)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const ToolRun run = Run(c.Args);
    EXPECT_EQ(run.Exit, 2);
    EXPECT_EQ(run.Err, std::string("vorska: ") + c.What + "\n");
    EXPECT_EQ(run.Out, "");
    // A run that gets as far as the box saves its settings, so a missing file shows that it
    // stopped sooner. The cases share the path: one that did create the file would make the ones
    // after it fail too.
    EXPECT_FALSE(std::filesystem::exists(Registry())) << "the box was plugged in";
  }
}

TEST_F(ControlsTest, EveryCommandHasItsHelp) {
  for (const char* command : {"status", "capture", "play", "controls", "get", "set", "inputs", "reg"}) {
    SCOPED_TRACE(command);
    // RunTool is called directly, without the fixture's options, so help is shown to work with
    // nothing but the command and --help.
    const ToolRun run = RunTool({command, "--help"});
    EXPECT_EQ(run.Exit, 0);
    // rfind with position 0 can match only at the very start, which makes this a test that the
    // output begins with the usage line.
    EXPECT_EQ(run.Out.rfind(std::string("usage: vorska [options] ") + command, 0), 0u) << run.Out;
    EXPECT_NE(run.Out.find("--json"), std::string::npos);
    EXPECT_NE(run.Out.find("exit status"), std::string::npos);
  }
  // The help of set describes controls it cannot change as well, such as the read-only bus-speed.
  const std::string set = RunTool({"set", "--help"}).Out;
  for (const char* name : {"brightness", "decoder-preload", "config-memory", "bus-speed"})
    EXPECT_NE(set.find(std::string("  ") + name + " "), std::string::npos) << name;
  // The short form -h is used here so that it is covered along with --help.
  const std::string capture = RunTool({"capture", "-h"}).Out;
  for (const char* option : {"-o, --output FILE", "-y", "--duration SECONDS", "--size BYTES",
                             "--mode", "--bit-rate", "--peak-bit-rate", "--vbr, --cbr",
                             "--resolution", "--standard", "--input", "--audio-rate"})
    EXPECT_NE(capture.find(option), std::string::npos) << option;
  const std::string top = RunTool({"--help"}).Out;
  for (const char* word : {"capture -o FILE|-", "play FILE|-", "controls", "get NAME...",
                           "set NAME=VALUE...", "inputs", "reg read DEV REG", "-v, --verbose",
                           "--log FILE"})
    EXPECT_NE(top.find(word), std::string::npos) << word;
}

TEST_F(ControlsTest, InputsListThePinsTheRoutingAndTheSignal) {
  ToolRun run = Run({"inputs"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "crossbar inputs:\n"
            "  0  composite      related pin 2\n"
            "  1  svideo         related pin 2\n"
            "  2  line audio     related pin 2\n"
            "crossbar outputs:\n"
            "  0  video decoder  from composite (input 0)\n"
            "  1  audio decoder  from line audio (input 2)\n"
            "video input     composite\n"
            "audio input     line\n"
            "signal          locked, 525 lines\n");
  run = Run({"inputs", "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const auto json = Json(run);
  EXPECT_EQ(json.at("inputs.1.type"), "\"svideo\"");
  EXPECT_EQ(json.at("outputs.0.input"), "0");
  // An output names its source by input number: 2 is the line audio entry in the list of inputs
  // above.
  EXPECT_EQ(json.at("outputs.1.input"), "2");
  EXPECT_EQ(json.at("audio_input"), "\"line\"");
  EXPECT_EQ(json.at("signal.lines"), "525");
  // The routes change through the crossbar (the audio route lives for the run only).
  run = Run({"set", "--json", "audio-input=none", "video-input=svideo"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  // The raw text is compared, not the flattened leaves, so the spacing and the order of the keys
  // count too.
  EXPECT_EQ(run.Out, "{\"audio_input\":\"none\",\"video_input\":\"svideo\"}\n");
}

TEST_F(ControlsTest, RegReadsAndWritesABusRegisterThroughTheDriver) {
  // The video input decoder's brightness register holds the brightness the bring-up wrote.
  ToolRun run = Run({"reg", "read", "0x21", "0x0a"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  // 0x80 is 128, the default brightness. The text form prints the register in hexadecimal and the
  // JSON form below in decimal.
  EXPECT_EQ(run.Out, "0x80\n");
  // The same register again, in decimal: 33 is 0x21 and 10 is 0x0a. It also shows that --json is
  // accepted after the operands.
  run = Run({"reg", "read", "33", "10", "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Out, "{\"device\":33,\"register\":10,\"value\":128}\n");

  const std::string trace = scratch_ / "trace.txt";
  run = Run({"--trace", trace, "reg", "write", "0x21", "0x0a", "0x50"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Out, "");
  const std::string text = tooltest::ReadFile(trace);
  const size_t command = text.find("# command: reg");
  ASSERT_NE(command, std::string::npos);
  EXPECT_NE(text.find("C 41 00 0021 0072 0002 : 0a 50", command), std::string::npos) << text;
}

// One run owns the box and its settings file: a second run meets the lock and fails at once,
// before the plug-in, naming the holder; with --wait it runs after it, so that changes made
// at once all stay (five sets at once used to keep one of the five).
TEST_F(ControlsTest, ASecondRunMeetsTheHoldersLockOrWaitsForIt) {
  // The test process takes the lock itself, which is why the message below must name getpid() as
  // the holder.
  vorska::SettingsLock held;
  long holder = 0;
  std::string why;
  ASSERT_EQ(held.Acquire(Registry(), false, &holder, &why), STATUS_SUCCESS) << why;
  const std::string trace = scratch_ / "trace.txt";
  ToolRun run = Run({"--trace", trace, "set", "brightness=100"});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err, "vorska: the box is in use by process " + std::to_string(::getpid()) +
                         " (settings file " + Registry() +
                         "); `vorska serve` lets several commands share the box, or --wait "
                         "waits for it: STATUS_DEVICE_BUSY (0x80000011)\n");
  EXPECT_FALSE(std::filesystem::exists(Registry()));
  EXPECT_FALSE(std::filesystem::exists(trace));  // nothing was touched
  // The lock has to go before the background runs start. They wait for it, and this test waits for
  // them, so keeping it would leave each side waiting for the other.
  held.Release();

  // Five different controls, so that a change lost to another run's save would show in the final
  // get as that control's old value.
  const std::vector<std::string> sets = {"brightness=100", "contrast=50", "saturation=70",
                                         "hue=20", "volume=-12"};
  // All five are started before any is waited for, which is what makes them compete for the lock.
  // Run would not do here, as it returns only when its program has ended. Each tool gets an output
  // file of its own, named after its setting.
  std::vector<std::unique_ptr<BackgroundTool>> tools;
  for (const std::string& set : sets)
    tools.push_back(std::make_unique<BackgroundTool>(
        std::vector<std::string>{"--virtual-time", "--registry", Registry(), "--wait", "set", set},
        scratch_ / ("out." + set)));
  // The tools are collected in the order they started, but may take the lock in any order; the
  // result is the same because no two set the same control.
  for (auto& tool : tools) {
    const ToolRun done = tool->Wait();
    EXPECT_EQ(done.Exit, 0) << done.Err;
  }
  run = Run({"get", "brightness", "contrast", "saturation", "hue", "volume"});
  EXPECT_EQ(run.Out, "brightness: 100\ncontrast: 50\nsaturation: 70\nhue: 20\nvolume: -12\n");
  // The lock lives as long as its holder's run.
  EXPECT_FALSE(std::filesystem::exists(vorska::SettingsLock::LockFileName(Registry())));
}

}  // namespace
