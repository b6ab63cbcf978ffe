// The vorska program on a real box: the simulated boxes behind the emulated /dev/bus/usb, the
// program run with --device usb under the preload, its trace compared request by request with
// the same command on the in-process bus.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "box/unprogrammedbox.h"
#include "box/usbdevfs/usbdevfsbus.h"
#include "box/workingbox.h"
#include "tests/tool/toolrun.h"

namespace {

using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

// What a trace says without its comment lines' wording of where the box came from.
std::vector<std::string> Requests(const std::string& trace) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < trace.size()) {
    const size_t end = trace.find('\n', from);
    const std::string line = trace.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (!line.empty() && line[0] != '#') lines.push_back(line);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

class RealBoxTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!box::UsbdevfsBus::Preloaded()) GTEST_SKIP() << "not run under umockdev-wrapper";
    bus_ = std::make_unique<box::UsbdevfsBus>();
  }
  void TearDown() override {
    bus_.reset();
    boxes_.clear();
  }

  // An un-programmed box of `variant` that returns as the working box (high speed, as the
  // simulated box of the program's defaults).
  UCHAR PlugUnprogrammed(UCHAR variant = 1) {
    box::UnprogrammedBoxConfig config;
    config.Variant = variant;
    config.MakeReturningDevice = []() -> std::unique_ptr<UsbDevice> {
      auto working = std::make_unique<box::WorkingBox>(box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High));
      working->SetVideoSignal(box::VideoSignalInput::Composite, box::LineStandard::Lines525);
      return working;
    };
    boxes_.push_back(std::make_unique<box::UnprogrammedBox>(std::move(config)));
    return bus_->Plug(boxes_.back().get());
  }

  ToolRun Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--registry", scratch_ / "key.reg"};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }

  ScratchDir scratch_;
  std::vector<std::unique_ptr<UsbDevice>> boxes_;  // outlive the bus
  std::unique_ptr<box::UsbdevfsBus> bus_;
};

TEST_F(RealBoxTool, StatusOnTheRealBackendSendsWhatTheInProcessBusSends) {
  PlugUnprogrammed();
  const ToolRun usb = Run({"--device", "usb", "--trace", scratch_ / "usb.trace", "status"});
  ASSERT_EQ(usb.Exit, 0) << usb.Err;
  const ToolRun sim = RunTool({"--virtual-time", "--registry", scratch_ / "sim.reg", "--trace", scratch_ / "sim.trace", "status"});
  ASSERT_EQ(sim.Exit, 0) << sim.Err;
  EXPECT_EQ(Requests(tooltest::ReadFile(scratch_ / "usb.trace")),
            Requests(tooltest::ReadFile(scratch_ / "sim.trace")));
  EXPECT_EQ(usb.Out, sim.Out);
}

}  // namespace
