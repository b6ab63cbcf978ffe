// vorska capture and play, run as the built program: a capture's bytes are the box's stream
// (--box-stream writes what the box's encoder produced) and its size follows the programmed
// rate; standard output gets the same bytes; --size, -y, an interrupt in real time, a reader
// that closes the pipe, the summary; play sends every byte of a captured file and refuses
// what is not MPEG before the box is plugged in.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "box/mpegstream.h"
#include "tests/tool/toolrun.h"
#include "tools/cli.h"

namespace {

using tooltest::BackgroundTool;
using tooltest::FlattenJson;
using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

constexpr size_t CaptureBuffer = 131072;  // the capture stream's allocator framing
constexpr double DefaultBitRate = 7000000;  // high-speed bus, MPEG-2

class StreamTest : public ::testing::Test {
 protected:
  std::vector<std::string> Args(std::vector<std::string> args, bool virtualTime = true) {
    std::vector<std::string> all = {"--registry", scratch_ / "key.reg", "--box-stream",
                                    BoxStream()};
    if (virtualTime) all.insert(all.begin(), "--virtual-time");
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  ToolRun Run(std::vector<std::string> args) { return RunTool(Args(std::move(args))); }
  std::map<std::string, std::string> Json(const std::string& text) {
    std::map<std::string, std::string> leaves;
    EXPECT_TRUE(FlattenJson(text, &leaves)) << text;
    return leaves;
  }
  std::string BoxStream() const { return scratch_ / "box.mpg"; }
  // The bytes are the beginning of what the box's encoder produced, but for the packs the
  // tool rewrote where it cut the stream (at most the last buffer's worth).
  ::testing::AssertionResult IsTheBoxsStream(const std::string& bytes) {
    const std::string produced = ReadFile(BoxStream());
    if (bytes.empty()) return ::testing::AssertionFailure() << "nothing captured";
    size_t same = 0;
    while (same < bytes.size() && same < produced.size() && bytes[same] == produced[same]) ++same;
    if (same + CaptureBuffer < bytes.size())
      return ::testing::AssertionFailure()
             << bytes.size() << " bytes captured differ from the box's " << produced.size()
             << " at " << same;
    return ::testing::AssertionSuccess();
  }

  ScratchDir scratch_;
};

TEST_F(StreamTest, FiveSecondsAtTheProgrammedRateAreTheBoxsStream) {
  const std::string file = scratch_ / "five.mpg";
  // A constant rate, so that the size follows it (a variable rate spends less on a still picture).
  const ToolRun run = Run({"capture", "-o", file, "--duration", "5", "--cbr", "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  const auto json = Json(run.Out);
  const std::string bytes = ReadFile(file);
  EXPECT_EQ(json.at("bytes"), std::to_string(bytes.size()));
  EXPECT_GE(std::stoul(json.at("buffers")), bytes.size() / CaptureBuffer);
  EXPECT_EQ(json.at("dropped_bytes"), "0");
  EXPECT_EQ(json.at("end"), "\"duration\"");
  // The pictures in the file: five seconds, to the next picture the file may end before.
  const double seconds = std::stod(json.at("seconds"));
  EXPECT_GE(seconds, 5.0);
  EXPECT_LT(seconds, 5.0 + 0.11);
  // Five seconds of stream at the programmed rate (video and audio with their packing come to
  // within a few percent of it), to within the last buffer.
  const double expected = 5 * DefaultBitRate / 8;
  EXPECT_GE(static_cast<double>(bytes.size()), expected * 0.92);
  EXPECT_LE(static_cast<double>(bytes.size()), expected * 1.08 + CaptureBuffer);
  EXPECT_TRUE(IsTheBoxsStream(bytes));
  // An MPEG-2 program stream: it starts with a pack header.
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\xba", 4));
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]) & 0xC0, 0x40);
}

TEST_F(StreamTest, StandardOutputGetsTheSameBytesAndErrorTheSummary) {
  const ToolRun run = Run({"capture", "-o", "-", "--duration", "1"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_TRUE(IsTheBoxsStream(run.Out));
  EXPECT_EQ(run.Err.rfind("captured " + std::to_string(run.Out.size()) + " bytes in ", 0), 0u)
      << run.Err;
  EXPECT_NE(run.Err.find("to standard output (duration reached)\n"), std::string::npos);
  // With --json the summary is an object on standard error, as the data has standard output.
  const ToolRun json = Run({"capture", "-o", "-", "--size", "300000", "--json"});
  ASSERT_EQ(json.Exit, 0) << json.Err;
  EXPECT_EQ(Json(json.Err).at("bytes"), std::to_string(json.Out.size()));
}

TEST_F(StreamTest, SizeIsNeverExceeded) {
  for (const size_t size : {CaptureBuffer, size_t{300000}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string file = scratch_ / "sized.mpg";
    const ToolRun run = Run({"capture", "-y", "-o", file, "--size", std::to_string(size)});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const size_t got = ReadFile(file).size();
    EXPECT_LE(got, size);
    EXPECT_GT(got, 0u);
    EXPECT_NE(run.Err.find("(size reached)"), std::string::npos) << run.Err;
  }
  // Not one picture fits: the file is empty, and a warning says so.
  const ToolRun run = Run({"capture", "-y", "-o", scratch_ / "k.mpg", "--size", "1K"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(ReadFile(scratch_ / "k.mpg").size(), 0u);
  EXPECT_NE(run.Err.find("vorska: warning: not one whole picture fits in 1024 bytes"),
            std::string::npos)
      << run.Err;
}

TEST_F(StreamTest, AnExistingFileNeedsOverwrite) {
  const std::string file = scratch_ / "old.mpg";
  tooltest::WriteFile(file, "keep me");
  ToolRun run = Run({"capture", "-o", file, "--size", "1"});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err, "vorska: output file " + file +
                         " exists (give -y to overwrite it): STATUS_OBJECT_NAME_COLLISION "
                         "(0xC0000035)\n");
  EXPECT_EQ(ReadFile(file), "keep me");
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "key.reg")) << "the box was plugged in";
  run = Run({"capture", "-y", "-o", file, "--size", "300000"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_GT(ReadFile(file).size(), 100000u);
  EXPECT_LE(ReadFile(file).size(), 300000u);
}

TEST_F(StreamTest, ADeviceIsWrittenWithoutOverwrite) {
  // -y guards a file's contents; /dev/null has none to lose.
  const ToolRun run = Run({"capture", "-o", "/dev/null", "--size", "1"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
}

TEST_F(StreamTest, SettingsForTheRunGoInBeforeTheStreamAndStay) {
  const std::string file = scratch_ / "mpeg1.mpg";
  ToolRun run = Run({"capture", "-o", file, "--size", "200000", "--mode", "mpeg1", "--resolution",
                     "352x240", "--cbr", "--bit-rate", "1500000", "--audio-rate", "44100",
                     "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(Json(run.Out).at("configured_bit_rate"), "1500000");
  const std::string bytes = ReadFile(file);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[4]) & 0xF0, 0x20) << "not an MPEG-1 pack header";
  run = Run({"get", "capture-mode", "resolution", "vbr", "bit-rate", "audio-rate"});
  EXPECT_EQ(run.Out,
            "capture-mode: mpeg1\nresolution: 352x240\nvbr: off\nbit-rate: 1500000\n"
            "audio-rate: 44100\n");
}

TEST_F(StreamTest, AnInterruptInARealTimeCaptureLeavesACompleteFile) {
  const std::string file = scratch_ / "interrupted.mpg";
  BackgroundTool tool(Args({"capture", "-o", file, "--json"}, false), scratch_ / "out.json");
  ASSERT_TRUE(tooltest::WaitForFileSize(file, 2 * CaptureBuffer, 20000));
  tool.Signal(SIGINT);
  const ToolRun run = tool.Wait();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  const std::string bytes = ReadFile(file);
  const auto json = Json(run.Out);
  EXPECT_EQ(json.at("bytes"), std::to_string(bytes.size()));
  EXPECT_EQ(json.at("end"), "\"interrupt\"");
  // In real time a slow machine (a sanitizer build) may let the box's buffer overflow: then the
  // box says so, and what arrived is no longer its stream byte for byte, but still its packs.
  if (json.at("dropped_bytes") == "0")
    EXPECT_TRUE(IsTheBoxsStream(bytes));
  else
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\xba", 4));
  // It ends whole, with the program end code.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\0\0\1\xb9", 4));
  // The settings were saved at the unplug.
  EXPECT_TRUE(std::filesystem::exists(scratch_ / "key.reg"));
}

TEST_F(StreamTest, ASecondInterruptEndsAtOnce) {
  BackgroundTool tool(Args({"capture", "-o", scratch_ / "twice.mpg"}), scratch_ / "out");
  ASSERT_TRUE(tooltest::WaitForFileSize(scratch_ / "twice.mpg", 1, 20000));
  tool.Signal(SIGINT);
  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Wait().Exit, 130);
}

// A file whose packs claim a mux rate of 1 (50 bytes/s) and whose pictures are 16x16: the box
// takes it at a few bytes a second, and a write stays out for minutes. In real time an
// interrupt still ends the playback soon, as an interrupted playback (exit 0, settings saved).
TEST_F(StreamTest, AnInterruptStopsAPlaybackTheBoxTakesAtAFewBytesASecond) {
  std::string file(1 << 20, '\0');
  box::FillProgramStream({box::MpegSystem::Mpeg2, 400}, 0, reinterpret_cast<UCHAR*>(file.data()),
                         static_cast<ULONG>(file.size()));
  file.replace(64, 8, std::string("\0\0\1\xB3\x01\x00\x10\x11", 8));  // 16x16, 23.976 Hz
  const std::string input = scratch_ / "slow.mpg";
  tooltest::WriteFile(input, file);
  const std::string trace = scratch_ / "trace.txt";
  BackgroundTool tool(Args({"--trace", trace, "play", input, "--json"}, false),
                      scratch_ / "out.json");
  // Once the box holds all it takes (its 256 KiB buffer, four writes), the next write waits.
  bool full = false;
  for (int waited = 0; !full && waited < 30000; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = ReadFile(trace);
    const size_t play = text.find("# command: play");
    size_t writes = 0;
    for (size_t at = play; play != std::string::npos &&
                           (at = text.find("\nB 02 65536 65536", at + 1)) != std::string::npos;)
      ++writes;
    full = writes >= 4;
  }
  ASSERT_TRUE(full) << "the playback did not fill the box";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tool.Signal(SIGINT);
  const std::optional<ToolRun> run = tool.WaitAtMost(20000);
  ASSERT_TRUE(run.has_value()) << "the playback did not stop";
  EXPECT_EQ(run->Exit, 0) << run->Err;
  const auto json = Json(run->Out);
  EXPECT_EQ(json.at("interrupted"), "true");
  EXPECT_LT(std::stoull(json.at("bytes")), file.size());
}

TEST_F(StreamTest, AReaderThatClosesThePipeEndsTheCaptureCleanly) {
  BackgroundTool tool(Args({"capture", "-o", "-"}));  // runs until the reader goes
  std::string head;
  ASSERT_TRUE(tool.ReadOut(size_t{1} << 20, &head));
  tool.CloseOut();
  const ToolRun run = tool.Wait();
  EXPECT_EQ(run.Exit, 0) << run.Err;
  EXPECT_NE(run.Err.find("(reader closed the pipe)"), std::string::npos) << run.Err;
  EXPECT_TRUE(IsTheBoxsStream(head));
}

TEST_F(StreamTest, PlaySendsEveryByteOfACapturedFile) {
  const std::string file = scratch_ / "captured.mpg";
  ASSERT_EQ(Run({"capture", "-o", file, "--duration", "2"}).Exit, 0);
  const size_t size = ReadFile(file).size();
  const ToolRun run = Run({"play", file, "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const auto json = Json(run.Out);
  EXPECT_EQ(json.at("bytes"), std::to_string(size));
  EXPECT_EQ(json.at("box_received_bytes"), std::to_string(size));
  EXPECT_EQ(json.at("lines"), "525");
  // Two seconds of 29.97 pictures, as the box's decoder counts them.
  EXPECT_GE(std::stoi(json.at("frames_decoded")), 50);
  // The capture ended whole: every picture decodes.
  EXPECT_EQ(json.at("decode_errors"), "0");
  EXPECT_EQ(json.at("interrupted"), "false");
  const ToolRun text = Run({"play", file});
  ASSERT_EQ(text.Exit, 0) << text.Err;
  EXPECT_EQ(text.Err.rfind("played " + std::to_string(size) + " bytes of " + file, 0), 0u)
      << text.Err;
  // From standard input the same.
  const ToolRun piped = tooltest::RunToolWithInput(Args({"play", "-", "--json"}), file);
  ASSERT_EQ(piped.Exit, 0) << piped.Err;
  EXPECT_EQ(Json(piped.Out).at("box_received_bytes"), std::to_string(size));
}

TEST_F(StreamTest, PlayTakesTheLinesFromTheSequenceHeader) {
  const std::string file = scratch_ / "pal.mpg";
  ASSERT_EQ(Run({"capture", "-o", file, "--duration", "1", "--standard", "pal-b"}).Exit, 0);
  ASSERT_EQ(Run({"set", "standard=ntsc-m"}).Exit, 0);
  const std::string video = scratch_ / "out.y4m";
  const ToolRun run = Run({"--box-output", video, "play", file, "--json"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_EQ(Json(run.Out).at("lines"), "625");
  // The box's analog output shows the 625-line picture the display block asks for.
  EXPECT_EQ(ReadFile(video).rfind("YUV4MPEG2 W720 H576 F25:1 ", 0), 0u) << ReadFile(video).substr(0, 60);
  // The driver took the 625-line standard for the material; the capture side got its own back
  // when the playback ended.
  EXPECT_EQ(Run({"get", "standard", "resolution"}).Out, "standard: ntsc-m\nresolution: 720x480\n");
}

TEST_F(StreamTest, AWriteErrorEndsTheCaptureNamingTheFile) {
  const ToolRun run = Run({"capture", "-y", "-o", "/dev/full", "--duration", "1"});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_NE(run.Err.find("vorska: cannot write to /dev/full: "), std::string::npos) << run.Err;
  EXPECT_TRUE(std::filesystem::exists(scratch_ / "key.reg")) << "the settings were not saved";
}

// Every file the program writes besides the capture: a failed write is named with its file
// and ends the run with exit 1 (the box's video output and its stream were written without a
// look at the result).
TEST_F(StreamTest, EveryOutputThatCannotBeWrittenFailsNamingItsFile) {
  const std::string file = scratch_ / "captured.mpg";
  ASSERT_EQ(Run({"capture", "-o", file, "--duration", "0.5"}).Exit, 0);
  const std::string full = "/dev/full";
  const std::string diskFull = ": STATUS_DISK_FULL (0xC000007F)\n";
  const struct {
    std::vector<std::string> Args;
    std::string Line;
  } cases[] = {
      {{"--box-output", full, "play", file},
       "vorska: cannot write the box's video output to " + full + diskFull},
      {{"--box-stream", full, "capture", "-y", "-o", scratch_ / "c.mpg", "--duration", "0.3"},
       "vorska: cannot write the box's stream to " + full + diskFull},
      {{"--pcap", full, "status"}, "vorska: cannot write pcap file " + full + diskFull},
      {{"--trace", full, "status"}, "vorska: cannot write trace file " + full + diskFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.front());
    std::vector<std::string> args = {"--virtual-time", "--registry", scratch_ / "key.reg"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.Exit, 1);
    ASSERT_GE(run.Err.size(), c.Line.size());
    EXPECT_EQ(run.Err.substr(run.Err.size() - c.Line.size()), c.Line) << run.Err;
  }
}

// A file size limit (ulimit -f) as a user meets it, the signal at its default: the capture
// ends on the failed write, says "disk full" and counts what the file holds (the program was
// killed by SIGXFSZ without a word).
TEST_F(StreamTest, ACaptureOnAFullDiskSaysSoAndKeepsWhatWasWritten) {
  const std::string file = scratch_ / "full.mpg";
  constexpr unsigned long Limit = 300000;  // two buffers and a part of the third
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = Args({"capture", "-y", "-o", file, "--duration", "2"});
    if (json) args.push_back("--json");
    const ToolRun run = tooltest::RunToolConfined(args, {std::nullopt, Limit});
    EXPECT_EQ(run.Exit, 1);
    const std::string line =
        "vorska: cannot write to " + file + ": STATUS_DISK_FULL (0xC000007F)\n";
    ASSERT_GE(run.Err.size(), line.size()) << run.Err;
    EXPECT_EQ(run.Err.substr(run.Err.size() - line.size()), line);
    const size_t size = ReadFile(file).size();
    EXPECT_EQ(size, Limit);
    if (json) {
      // One object: the error, with the summary of what was written inside.
      const auto leaves = Json(run.Out);
      EXPECT_EQ(leaves.at("status"), "\"STATUS_DISK_FULL\"");
      EXPECT_EQ(leaves.at("summary.end"), "\"disk-full\"");
      EXPECT_EQ(leaves.at("summary.bytes"), std::to_string(size));
    } else {
      EXPECT_NE(run.Err.find("captured " + std::to_string(size) + " bytes"), std::string::npos)
          << run.Err;
      EXPECT_NE(run.Err.find("to " + file + " (disk full)\n"), std::string::npos) << run.Err;
    }
  }
}

TEST_F(StreamTest, ATerminalSeesOneProgressLineRewrittenAndTheSummary) {
  std::ostringstream out;
  std::ostringstream err;
  const std::string file = scratch_ / "progress.mpg";
  const int exit = vorska::RunCommandLine(Args({"capture", "-o", file, "--duration", "1"}), out,
                                          err, {}, /*errIsTerminal=*/true);
  EXPECT_EQ(exit, 0) << err.str();
  const std::string text = err.str();
  const size_t progress = text.find("\r\033[K00:00:0");
  ASSERT_NE(progress, std::string::npos) << text;
  EXPECT_NE(text.find("  0 B dropped", progress), std::string::npos) << text;
  // The summary comes on a line of its own, after the progress line was cleared.
  EXPECT_NE(text.find("\r\033[Kcaptured "), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(out.str(), "");
}

TEST_F(StreamTest, PlayRefusesWhatIsNotMpegBeforeAnythingIsSent) {
  const std::string file = scratch_ / "notes.txt";
  tooltest::WriteFile(file, "this is not a program stream\n");
  const std::string trace = scratch_ / "trace.txt";
  const ToolRun run = Run({"--trace", trace, "play", file});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err, "vorska: " + file +
                         " is not an MPEG program or system stream (nothing was sent): "
                         "STATUS_INVALID_IMAGE_FORMAT (0xC000007B)\n");
  EXPECT_FALSE(std::filesystem::exists(trace)) << "the box was plugged in";
}

TEST_F(StreamTest, VerboseShowsTheDriversOutputWithTimeAndName) {
  const std::string drivers = scratch_ / "drivers";
  std::filesystem::create_directory(drivers);
  tooltest::CopyShippedDrivers(drivers);
  // A firmware file that is refused: the loader says why in its one line.
  tooltest::WriteFile(drivers + "/VORSKA.HEX", "no records here\r\n");
  const std::string log = scratch_ / "drivers.log";
  const ToolRun run = Run({"--drivers-dir", drivers, "-v", "--log", log, "status"});
  EXPECT_EQ(run.Exit, 1);
  const std::string logged = ReadFile(log);
  EXPECT_NE(logged.find("] vorskaboot: refused firmware file "), std::string::npos) << logged;
  EXPECT_TRUE(std::regex_search(logged, std::regex("^\\[ +[0-9]+\\.[0-9]{6}\\] vorskaboot: ")))
      << logged;
  EXPECT_NE(run.Err.find(logged), std::string::npos) << run.Err;
  // Without -v the drivers' errors show, and the tool's line that explains the failure.
  const ToolRun quiet = Run({"--drivers-dir", drivers, "status"});
  EXPECT_NE(quiet.Err.find("] vorskaboot: refused firmware file "), std::string::npos) << quiet.Err;
  EXPECT_EQ(quiet.Err.find("] vorskaboot: device descriptor"), std::string::npos) << quiet.Err;
  EXPECT_NE(tooltest::ToolLines(quiet.Err).find("line 1: nothing to load"), std::string::npos)
      << quiet.Err;
}

}  // namespace
