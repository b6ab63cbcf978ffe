// What the drivers say, seen through the built program: one line per bring-up step of both
// drivers, the streams' state changes, the microcode and firmware files with their sizes, the
// arrival and departure of the box; -v shows the steps, -vv the detail (one line per data
// request), and errors reach standard error without either.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "loader/firmware.h"
#include "tests/tool/toolrun.h"

namespace {

using tooltest::DriverLines;
using tooltest::ReadFile;
using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolLines;
using tooltest::ToolRun;

class DriverLog : public ::testing::Test {
 protected:
  ToolRun Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"--virtual-time", "--registry", scratch_ / "key.reg"};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }
  static bool Has(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
  }

  ScratchDir scratch_;
};

TEST_F(DriverLog, VerboseShowsEveryStepOfBothDriversInOrder) {
  const ToolRun run = Run({"-v", "capture", "-o", scratch_ / "c.mpg", "--duration", "0.5"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  const std::string log = DriverLines(run.Err);
  // In the order a kernel log shows them.
  const char* steps[] = {
      "vorskaboot: AddDevice: the un-programmed box arrived",
      "vorskaboot: device descriptor: [0-9A-F]{4}:[0-9A-F]{4}",
      "vorskaboot: loader stage: [0-9]+ records, [0-9]+ bytes, running",
      "vorskaboot: firmware: built-in image for ",
      "vorskaboot: main image: [0-9]+ records, [0-9]+ bytes, CPU started",
      "vorskaboot: IRP_MN_SURPRISE_REMOVAL: the box left the bus",
      "vorskaboot: IRP_MN_REMOVE_DEVICE",
      "vorskacap: SRB_INITIALIZE_DEVICE: the box arrived",
      "vorskacap: bring-up: configured, high-speed bus",
      "vorskacap: bring-up: settings: mode MPEG-2",
      "vorskacap: bring-up: codec chip reset 00000000",
      "vorskacap: bring-up: board code 0x1003",
      "vorskacap: bring-up complete",
      "vorskacap: input detection: signal on input 0",
      "vorskacap: stream 0: opened",
      "vorskacap: microcode c3mem617.ux: [0-9]+ bytes, [0-9]+ records loaded",
      "vorskacap: codec memory erased",
      "vorskacap: microcode c3m2n618.ux: [0-9]+ bytes",
      "vorskacap: capture stream: stop -> pause",
      "vorskacap: capture stream: pause -> run",
      "vorskacap: capture stream: run -> stop",
      "vorskacap: stream 0: closed",
      "vorskacap: SRB_SURPRISE_REMOVAL: the box left the bus",
      "vorskacap: SRB_UNINITIALIZE_DEVICE",
  };
  std::smatch found;
  std::string rest = log;
  for (const char* step : steps) {
    ASSERT_TRUE(std::regex_search(rest, found, std::regex(std::string("\\] ") + step)))
        << step << " is missing (or out of order) in\n" << log;
    rest = found.suffix();
  }
  // A microcode file's size is its size on disk.
  const auto size = std::filesystem::file_size(std::string(VORSKA_DRIVERS_DIR) + "/c3m2n618.ux");
  EXPECT_TRUE(Has(log, "microcode c3m2n618.ux: " + std::to_string(size) + " bytes")) << log;
  // Every line is a kernel log line; no line per buffer at this level.
  EXPECT_EQ(ToolLines(run.Err).find("] vorska"), std::string::npos) << run.Err;
  EXPECT_FALSE(Has(log, "read: ")) << log;
}

TEST_F(DriverLog, TwoVsShowTheDetailAndNoneOnlyTheTrouble) {
  const ToolRun detail = Run({"-vv", "capture", "-o", scratch_ / "d.mpg", "--duration", "0.5"});
  ASSERT_EQ(detail.Exit, 0) << detail.Err;
  EXPECT_TRUE(Has(detail.Err, "\\] vorskacap: read: 131072 bytes 00000000")) << detail.Err;
  EXPECT_TRUE(Has(detail.Err, "\\] vorskacap: input detection: input 0 locked")) << detail.Err;
  // -v -v is -vv.
  const ToolRun twice = Run({"-v", "-v", "status"});
  EXPECT_TRUE(Has(twice.Err, "input detection: input 0 locked")) << twice.Err;

  // A run that goes well says nothing of the drivers without -v, but the log file has the steps.
  const std::string file = scratch_ / "drivers.log";
  const ToolRun quiet = Run({"--log", file, "status"});
  ASSERT_EQ(quiet.Exit, 0) << quiet.Err;
  EXPECT_EQ(quiet.Err, "");
  EXPECT_TRUE(Has(ReadFile(file), "\\] vorskacap: bring-up complete")) << ReadFile(file);
  EXPECT_FALSE(Has(ReadFile(file), "input detection: input 0 locked"));

  // A failure reaches standard error as the driver says it: the request, where, the status.
  const ToolRun refused = Run({"set", "config-memory=40000:1"});
  EXPECT_EQ(refused.Exit, 1);
  EXPECT_TRUE(Has(DriverLines(refused.Err),
                  "^\\[ +[0-9]+\\.[0-9]{6}\\] vorskacap: vendor request 0x[0-9A-F]{2} value 0x9C40 "
                  "index 0x[0-9A-F]{4} \\(out, 0 bytes\\) failed C0000001\n"))
      << refused.Err;
  // With -v the refused request itself is a step: the property, the status.
  const ToolRun refusedVerbose = Run({"-v", "set", "config-memory=40000:1"});
  EXPECT_TRUE(Has(refusedVerbose.Err, "\\] vorskacap: property set: set [0-9A-F]{8} id [0-9]+ refused C0000001\n"))
      << refusedVerbose.Err;
}

TEST_F(DriverLog, TheFirmwareFileUsedIsNamedWithItsSize) {
  const std::string drivers = scratch_ / "drivers";
  std::filesystem::create_directory(drivers);
  tooltest::CopyShippedDrivers(drivers);
  const std::string hex = tooltest::HexText(vorskaboot::mainhex_a);
  tooltest::WriteFile(drivers + "/VORSKA.HEX", hex);
  const ToolRun run = Run({"--drivers-dir", drivers, "-v", "status"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  EXPECT_TRUE(Has(run.Err, "\\] vorskaboot: firmware: file \\\\systemroot\\\\SYSTEM32\\\\DRIVERS\\\\VORSKA.HEX, " +
                               std::to_string(hex.size()) + " bytes, [0-9]+ records"))
      << run.Err;
  // The debug file is a warning: it shows without -v.
  std::filesystem::rename(drivers + "/VORSKA.HEX", drivers + "/VORSKAD.HEX");
  const ToolRun debug = Run({"--drivers-dir", drivers, "status"});
  ASSERT_EQ(debug.Exit, 0) << debug.Err;
  EXPECT_TRUE(Has(debug.Err, "\\] vorskaboot: Download DBG Firmware as file\n")) << debug.Err;
}

}  // namespace
