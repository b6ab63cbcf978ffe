// Settings a full-speed bus cannot carry, seen through the built program: a full-speed run
// captures at the bus's bound and leaves the rates the user stored for the next high-speed
// run.
#include <gtest/gtest.h>

#include "tests/tool/toolrun.h"

namespace {

using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

TEST(BusBound, AFullSpeedRunUsesTheBoundAndKeepsWhatTheUserStored) {
  ScratchDir scratch;
  const std::vector<std::string> base = {"--virtual-time", "--registry", scratch / "key.reg"};
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> all = base;
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  };
  ToolRun r = run({"set", "bit-rate=7000000", "peak-bit-rate=8000000", "vbr=on"});
  ASSERT_EQ(r.Exit, 0) << r.Err;

  // On a full-speed box the run takes 6,000,000, also when the capture changes another field.
  r = run({"--box-speed", "full", "get", "bit-rate", "peak-bit-rate"});
  EXPECT_EQ(r.Out, "bit-rate: 6000000\npeak-bit-rate: 6000000\n");
  r = run({"--box-speed", "full", "capture", "-o", scratch / "full.mpg", "--duration", "0.5",
           "--mode", "mpeg2", "--json"});
  ASSERT_EQ(r.Exit, 0) << r.Err;
  EXPECT_NE(r.Out.find("\"configured_bit_rate\":6000000"), std::string::npos) << r.Out;

  // The stored values are the user's, and the next high-speed run takes them.
  const std::string key = ReadFile(scratch / "key.reg");
  EXPECT_NE(key.find("\"BitRate\"=dword:006acfc0"), std::string::npos) << key;
  EXPECT_NE(key.find("\"PeakBitRate\"=dword:007a1200"), std::string::npos) << key;
  r = run({"get", "bit-rate", "peak-bit-rate"});
  EXPECT_EQ(r.Out, "bit-rate: 7000000\npeak-bit-rate: 8000000\n");
}

}  // namespace
