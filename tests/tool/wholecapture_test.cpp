// Captures end whole, seen as a user sees them with ffprobe, ffmpeg and the box's own decoder:
// the pictures last as long as --duration asked (within a group of pictures) at every rate and
// mode, --size is never exceeded, ffmpeg decodes every capture without an error line, a
// played-back capture counts no decode error, and the file ends with the program end code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/tool/toolrun.h"

namespace {

using tooltest::ReadFile;
using tooltest::RunProgram;
using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

constexpr double GroupOfPictures = 0.5;  // seconds

// A program on the search path ("" when there is none).
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

class WholeCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ffprobe_ = OnPath("ffprobe");
    ffmpeg_ = OnPath("ffmpeg");
    if (ffprobe_.empty() || ffmpeg_.empty()) GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
  }
  ToolRun Run(std::vector<std::string> args, const std::string& registry = "key.reg") {
    std::vector<std::string> all = {"--virtual-time", "--registry", scratch_ / registry};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }
  double Duration(const std::string& file) {
    const ToolRun probe = RunProgram(ffprobe_, {"-v", "error", "-show_entries", "format=duration",
                                                "-of", "csv=p=0", file});
    EXPECT_EQ(probe.Exit, 0) << probe.Err;
    return probe.Out.empty() ? -1 : std::stod(probe.Out);
  }
  // What ffmpeg says while it decodes every picture and sound frame (nothing for a whole file).
  std::string DecodeErrors(const std::string& file) {
    const ToolRun decode = RunProgram(ffmpeg_, {"-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decode.Exit, 0);
    return decode.Err;
  }
  // The box's decoder, through play.
  std::string PlayedErrors(const std::string& file) {
    const ToolRun play = Run({"play", file, "--json"});
    EXPECT_EQ(play.Exit, 0) << play.Err;
    std::map<std::string, std::string> json;
    EXPECT_TRUE(tooltest::FlattenJson(play.Out, &json)) << play.Out;
    return json["decode_errors"];
  }
  static bool EndsWithTheEndCode(const std::string& bytes) {
    return bytes.size() >= 4 && bytes.compare(bytes.size() - 4, 4, std::string("\0\0\1\xb9", 4)) == 0;
  }

  ScratchDir scratch_;
  std::string ffprobe_;
  std::string ffmpeg_;
};

struct DurationCase {
  const char* Name;
  std::vector<std::string> Set;  // applied with set before the capture
  std::vector<std::string> Options;
  double Seconds;
};

class WholeDuration : public WholeCapture, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(WholeDuration, LastsAsAskedAndDecodesWithoutAnError) {
  const DurationCase& c = GetParam();
  if (!c.Set.empty()) {
    std::vector<std::string> set = {"set"};
    set.insert(set.end(), c.Set.begin(), c.Set.end());
    const ToolRun r = Run(set);
    ASSERT_EQ(r.Exit, 0) << r.Err;
  }
  const std::string file = scratch_ / "capture.mpg";
  std::vector<std::string> capture = {"capture", "-o", file, "--duration", std::to_string(c.Seconds)};
  capture.insert(capture.end(), c.Options.begin(), c.Options.end());
  const ToolRun run = Run(capture);
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_NE(run.Err.find("(duration reached)"), std::string::npos) << run.Err;
  const double seconds = Duration(file);
  EXPECT_GE(seconds, c.Seconds - 0.05) << "shorter than asked";
  EXPECT_LE(seconds, c.Seconds + GroupOfPictures);
  EXPECT_EQ(DecodeErrors(file), "");
  EXPECT_EQ(PlayedErrors(file), "0");
  EXPECT_TRUE(EndsWithTheEndCode(ReadFile(file)));
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndModes, WholeDuration,
    ::testing::Values(
        DurationCase{"mpeg1_1150k", {}, {"--mode", "mpeg1", "--resolution", "352x240", "--cbr", "--bit-rate", "1150000"}, 4},
        DurationCase{"mpeg1_625_5M", {"standard=pal-b"}, {"--mode", "mpeg1", "--resolution", "352x288", "--cbr", "--bit-rate", "5000000"}, 2.3},
        DurationCase{"mpeg2_cbr_1M", {}, {"--cbr", "--bit-rate", "1000000"}, 3.1},
        DurationCase{"mpeg2_vbr_8M", {}, {"--vbr", "--bit-rate", "8000000", "--peak-bit-rate", "8000000"}, 2},
        DurationCase{"mpeg2_625_352", {"standard=pal-b", "resolution=352x576"}, {"--cbr", "--bit-rate", "2000000"}, 1.7},
        DurationCase{"short", {}, {}, 0.2}),
    [](const ::testing::TestParamInfo<DurationCase>& p) { return std::string(p.param.Name); });

TEST_F(WholeCapture, SizeIsNeverExceededAndTheFileEndsWhole) {
  for (const char* mode : {"mpeg1", "mpeg2"}) {
    for (const unsigned long size : {150000ul, 777777ul}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(size));
      const std::string file = scratch_ / "sized.mpg";
      std::vector<std::string> args = {"capture", "-y", "-o", file, "--size", std::to_string(size),
                                       "--mode", mode};
      if (std::string(mode) == "mpeg1")
        args.insert(args.end(), {"--resolution", "352x240", "--cbr", "--bit-rate", "1150000"});
      const ToolRun run = Run(args, std::string(mode) + ".reg");
      ASSERT_EQ(run.Exit, 0) << run.Err;
      const std::string bytes = ReadFile(file);
      EXPECT_LE(bytes.size(), size);
      EXPECT_GT(bytes.size(), 0u);  // ends in front of a reference picture: up to three may go
      EXPECT_TRUE(EndsWithTheEndCode(bytes));
      EXPECT_EQ(DecodeErrors(file), "");
      EXPECT_EQ(PlayedErrors(file), "0");
    }
  }
}

}  // namespace
