// The vorska program on a real box: the simulated boxes behind the emulated /dev/bus/usb, the
// program run with --device usb under the preload, its trace compared request by request with
// the same command on the in-process bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "box/unprogrammedbox.h"
#include "box/usbdevfs/usbdevfsbus.h"
#include "box/workingbox.h"
#include "loader/vorskaboot.h"
#include "tests/tool/toolrun.h"
#include "tools/cli.h"

namespace {

using tooltest::BackgroundTool;
using tooltest::RunTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

std::string Ids(const vorskaboot::BoxVariantIds& ids) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", unsigned{ids.VendorId}, unsigned{ids.ProductId});
  return text;
}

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

// The requests from the working box's enumeration on: a run on a box programmed by an earlier
// run starts there, the in-process bus always plugs an un-programmed box and runs the loader.
std::vector<std::string> WorkingBoxRequests(const std::string& trace) {
  const size_t from = trace.find("# working box:");
  return Requests(from == std::string::npos ? std::string() : trace.substr(from));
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

  // The working box as the simulated box of the program's defaults: high speed, a signal in.
  static std::unique_ptr<box::WorkingBox> MakeWorking() {
    auto working = std::make_unique<box::WorkingBox>(box::WorkingBoxConfig().WithSpeed(box::BusSpeed::High));
    working->SetVideoSignal(box::VideoSignalInput::Composite, box::LineStandard::Lines525);
    return working;
  }

  // An un-programmed box of `variant` that returns as the working box.
  UCHAR PlugUnprogrammed(UCHAR variant = 1) {
    box::UnprogrammedBoxConfig config;
    config.Variant = variant;
    config.MakeReturningDevice = []() -> std::unique_ptr<UsbDevice> {
      std::unique_ptr<box::WorkingBox> working = MakeWorking();
      working->Codec().SetRecordOutput(true);  // what its encoder produced, to compare with
      return working;
    };
    boxes_.push_back(std::make_unique<box::UnprogrammedBox>(std::move(config)));
    return bus_->Plug(boxes_.back().get());
  }

  // A working box (programmed by an earlier run) attached at start.
  box::WorkingBox* PlugWorking(UCHAR* address) {
    std::unique_ptr<box::WorkingBox> working = MakeWorking();
    box::WorkingBox* made = working.get();
    boxes_.push_back(std::move(working));
    *address = bus_->Plug(made);
    return made;
  }
  // The working box the un-programmed box plugged in first came back as.
  box::WorkingBox* Returned() const {
    auto* first = dynamic_cast<box::UnprogrammedBox*>(boxes_.front().get());
    return first != nullptr ? dynamic_cast<box::WorkingBox*>(first->ReturningDevice()) : nullptr;
  }

  // The program in this process, with a short wait for a box to appear.
  ToolRun RunHere(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--registry", scratch_ / "key.reg"};
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out, err;
    ToolRun run;
    run.Exit = vorska::RunCommandLine(all, out, err, [](vorska::SessionOptions& o) { o.FindTimeoutMs = 200; });
    run.Out = out.str();
    run.Err = err.str();
    return run;
  }

  ToolRun Run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--registry", scratch_ / "key.reg"};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(all);
  }

  // `vorska --device usb serve` on `socket`, once it listens (or after a bounded wait).
  std::unique_ptr<BackgroundTool> Serve(const std::string& socket) {
    auto service = std::make_unique<BackgroundTool>(
        std::vector<std::string>{"--registry", scratch_ / "key.reg", "--device", "usb", "serve", "--socket", socket},
        scratch_ / "serve.out");
    for (int waited = 0; waited < 20000 && !std::filesystem::exists(socket); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return service;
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

// The capture's stream reads: their count and the bytes each moves follow the wall clock (the
// box fills them as its encoder runs, and the reads in flight at stop end cancelled or part
// full), so no two runs agree on them, real backend or not.
bool IsStreamRead(const std::string& line) { return line.rfind("B 82 65536 ", 0) == 0; }

// The requests whose order and contents the command alone decides: every control transfer,
// every bulk OUT (microcode, command blocks, playback data), every short bulk IN (a command's
// reply), pipe resets. The stream reads are checked apart (endpoint and length, one at least).
std::vector<std::string> Deterministic(const std::vector<std::string>& requests, size_t* streamReads) {
  std::vector<std::string> kept;
  *streamReads = 0;
  for (const std::string& line : requests) {
    if (!IsStreamRead(line)) {
      kept.push_back(line);
      continue;
    }
    ++*streamReads;
    // What a read moved is "N", or "N ! STATUS" when it failed (cancelled at stop).
    const std::string rest = line.substr(11);
    EXPECT_LE(std::stoul(rest), 65536u) << line;
  }
  return kept;
}

TEST_F(RealBoxTool, ASetThatPersistsSendsWhatTheInProcessBusSends) {
  PlugUnprogrammed();
  const ToolRun usb = Run({"--device", "usb", "--trace", scratch_ / "usb.trace", "set", "brightness=140", "contrast=90"});
  ASSERT_EQ(usb.Exit, 0) << usb.Err;
  const ToolRun sim = RunTool({"--virtual-time", "--registry", scratch_ / "sim.reg", "--trace", scratch_ / "sim.trace",
                               "set", "brightness=140", "contrast=90"});
  ASSERT_EQ(sim.Exit, 0) << sim.Err;
  EXPECT_EQ(Requests(tooltest::ReadFile(scratch_ / "usb.trace")),
            Requests(tooltest::ReadFile(scratch_ / "sim.trace")));
  EXPECT_EQ(usb.Out, sim.Out);

  // The next run brings the box up with the saved values: the same on both.
  const ToolRun usbNext = Run({"--device", "usb", "--trace", scratch_ / "usb2.trace", "get", "brightness"});
  ASSERT_EQ(usbNext.Exit, 0) << usbNext.Err;
  EXPECT_EQ(usbNext.Out, "brightness: 140\n");
  const ToolRun simNext = RunTool({"--virtual-time", "--registry", scratch_ / "sim.reg", "--trace",
                                   scratch_ / "sim2.trace", "get", "brightness"});
  ASSERT_EQ(simNext.Exit, 0) << simNext.Err;
  const std::vector<std::string> usbNextRequests = WorkingBoxRequests(tooltest::ReadFile(scratch_ / "usb2.trace"));
  EXPECT_GT(usbNextRequests.size(), 10u);
  EXPECT_EQ(usbNextRequests, WorkingBoxRequests(tooltest::ReadFile(scratch_ / "sim2.trace")));
}

TEST_F(RealBoxTool, ACaptureAndAPlaybackSendWhatTheInProcessBusSends) {
  PlugUnprogrammed();
  const std::string usbFile = scratch_ / "usb.mpg";
  const ToolRun usb = Run({"--device", "usb", "--trace", scratch_ / "usb.trace", "capture", "-o", usbFile, "--duration", "0.5"});
  ASSERT_EQ(usb.Exit, 0) << usb.Err;
  const ToolRun sim = RunTool({"--virtual-time", "--registry", scratch_ / "sim.reg", "--trace", scratch_ / "sim.trace",
                               "capture", "-o", scratch_ / "sim.mpg", "--duration", "0.5"});
  ASSERT_EQ(sim.Exit, 0) << sim.Err;
  size_t usbReads = 0, simReads = 0;
  EXPECT_EQ(Deterministic(Requests(tooltest::ReadFile(scratch_ / "usb.trace")), &usbReads),
            Deterministic(Requests(tooltest::ReadFile(scratch_ / "sim.trace")), &simReads));
  EXPECT_GT(usbReads, 0u);
  EXPECT_GT(simReads, 0u);

  // A playback's requests are all decided by the file: equal, request by request.
  Returned()->SetRecordDecoderInput(true);
  const ToolRun usbPlay = Run({"--device", "usb", "--trace", scratch_ / "usbplay.trace", "play", usbFile});
  ASSERT_EQ(usbPlay.Exit, 0) << usbPlay.Err;
  const ToolRun simPlay = RunTool({"--virtual-time", "--registry", scratch_ / "sim.reg", "--trace",
                                   scratch_ / "simplay.trace", "play", usbFile});
  ASSERT_EQ(simPlay.Exit, 0) << simPlay.Err;
  const std::vector<std::string> usbPlayRequests = WorkingBoxRequests(tooltest::ReadFile(scratch_ / "usbplay.trace"));
  EXPECT_GT(usbPlayRequests.size(), 10u);
  EXPECT_EQ(usbPlayRequests, WorkingBoxRequests(tooltest::ReadFile(scratch_ / "simplay.trace")));
  EXPECT_EQ(Returned()->RecordedDecoderInput().size(), tooltest::ReadFile(usbFile).size());
}

// Each variant's un-programmed IDs get the loader and return as the working box.
class RealBoxVariant : public RealBoxTool, public ::testing::WithParamInterface<int> {};

TEST_P(RealBoxVariant, IsProgrammedAndBroughtUp) {
  const UCHAR variant = static_cast<UCHAR>(GetParam());
  PlugUnprogrammed(variant);
  const ToolRun run = Run({"--device", "usb", "--json", "status"});
  ASSERT_EQ(run.Exit, 0) << run.Err;
  std::map<std::string, std::string> leaves;
  ASSERT_TRUE(tooltest::FlattenJson(run.Out, &leaves)) << run.Out;
  EXPECT_EQ(leaves["variant"], std::to_string(variant));
  EXPECT_EQ(leaves["board_code"], "\"0x1003\"");
  // The box stays programmed: the working box is on the bus for the next run.
  bus_->WaitIdle();
  ASSERT_EQ(bus_->Attached().size(), 1u);
  EXPECT_EQ(bus_->DeviceAt(bus_->Attached()[0]), Returned());
}
INSTANTIATE_TEST_SUITE_P(Variants, RealBoxVariant, ::testing::Values(1, 2, 3, 4));

// The file is MPEG that ffprobe reads, and it is what the box's encoder produced, in order
// (the tool ends the file at a whole picture, so its tail is held back and closed).
void ExpectBoxStream(const std::string& path, box::WorkingBox* working) {
  const std::string file = tooltest::ReadFile(path);
  const std::vector<UCHAR> produced = working->Codec().RecordedOutput();
  ASSERT_GT(file.size(), 0u);
  const auto differs = std::mismatch(file.begin(), file.end(), produced.begin(), produced.end(),
                                     [](char a, UCHAR b) { return static_cast<UCHAR>(a) == b; });
  EXPECT_GE(static_cast<size_t>(differs.first - file.begin()), file.size() / 2);
  const ToolRun probe = tooltest::RunProgram(
      "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path});
  EXPECT_EQ(probe.Exit, 0) << probe.Err;
  EXPECT_NE(probe.Out.find("mpeg2video"), std::string::npos) << probe.Out;
}

TEST_F(RealBoxTool, ACaptureHoldsWhatTheBoxSentAndPlaysBack) {
  PlugUnprogrammed();
  const std::string file = scratch_ / "capture.mpg";
  const ToolRun captured = Run({"--device", "usb", "capture", "-o", file, "--duration", "1"});
  ASSERT_EQ(captured.Exit, 0) << captured.Err;
  box::WorkingBox* working = Returned();
  ASSERT_NE(working, nullptr);
  ExpectBoxStream(file, working);
  const std::string bytes = tooltest::ReadFile(file);

  // The box is the working box now: the next run takes it as it is.
  working->SetRecordDecoderInput(true);
  const ToolRun played = Run({"--device", "usb", "play", file});
  ASSERT_EQ(played.Exit, 0) << played.Err;
  EXPECT_EQ(working->RecordedDecoderInput().size(), bytes.size());
}

// A stage the box stalls ends that read (a stall is final for it) and the capture with an
// error; the driver clears the halt (CLEAR_HALT through libusb), so the next capture works.
TEST_F(RealBoxTool, AStallEndsTheCaptureAndThePipeResetLetsTheNextOneRun) {
  PlugUnprogrammed();
  const std::string file = scratch_ / "stalled.mpg";
  BackgroundTool tool({"--registry", scratch_ / "key.reg", "--device", "usb", "capture", "-o", file},
                      scratch_ / "out");
  ASSERT_TRUE(tooltest::WaitForFileSize(file, 64 * 1024, 20000));
  box::WorkingBox* working = Returned();
  ASSERT_NE(working, nullptr);
  const size_t before = working->TraceSize();
  working->ScriptFault(box::TransferFault::OnBulk(box::BoxBulkInEndpoint).Fail(USBD_STATUS_STALL_PID));
  const ToolRun stalled = tool.Wait();
  EXPECT_EQ(stalled.Exit, 1);
  EXPECT_NE(stalled.Err.find("vorska: a capture read failed"), std::string::npos) << stalled.Err;
  bool reset = false;
  for (const box::TraceEntry& entry : working->Trace(before))
    reset = reset || (entry.Kind == box::TraceKind::ResetPipe && entry.Endpoint == box::BoxBulkInEndpoint);
  EXPECT_TRUE(reset);
  EXPECT_FALSE(working->EndpointHalted(box::BoxBulkInEndpoint));
  ExpectBoxStream(file, working);

  const ToolRun next = Run({"--device", "usb", "capture", "-o", scratch_ / "next.mpg", "--duration", "0.5"});
  EXPECT_EQ(next.Exit, 0) << next.Err;
}

TEST_F(RealBoxTool, ASettingPersistsAcrossRunsOnAWorkingBoxAttachedAtStart) {
  UCHAR address = 0;
  PlugWorking(&address);
  const ToolRun set = Run({"--device", "usb", "set", "brightness=140"});
  ASSERT_EQ(set.Exit, 0) << set.Err;
  const ToolRun get = Run({"--device", "usb:1-" + std::to_string(address), "get", "brightness"});
  ASSERT_EQ(get.Exit, 0) << get.Err;
  EXPECT_EQ(get.Out, "brightness: 140\n");
}

TEST_F(RealBoxTool, AnUnplugDuringACaptureEndsItWithEveryByteReceived) {
  PlugUnprogrammed();
  const std::string file = scratch_ / "cut.mpg";
  BackgroundTool tool({"--registry", scratch_ / "key.reg", "--log", scratch_ / "log", "--device", "usb", "capture", "-o", file},
                      scratch_ / "out");
  ASSERT_TRUE(tooltest::WaitForFileSize(file, 64 * 1024, 20000));
  bus_->WaitIdle();
  box::WorkingBox* working = Returned();
  ASSERT_NE(working, nullptr);
  bus_->Unplug(bus_->Attached()[0]);
  const ToolRun run = tool.Wait();
  EXPECT_EQ(run.Exit, 1) << run.Err;
  EXPECT_NE(run.Err.find("STATUS_DEVICE_NOT_CONNECTED"), std::string::npos) << run.Err;
  ExpectBoxStream(file, working);
}

TEST_F(RealBoxTool, ListShowsEachBoxAndDevicePicksOne) {
  UCHAR first = 0, second = 0;
  box::WorkingBox* one = PlugWorking(&first);
  box::WorkingBox* two = PlugWorking(&second);
  PlugUnprogrammed(3);
  const ToolRun list = RunHere({"list"});
  ASSERT_EQ(list.Exit, 0) << list.Err;
  EXPECT_EQ(list.Out, "1-" + std::to_string(first) + "     1209:0002  working                    high speed\n" +
                          "1-" + std::to_string(second) + "     1209:0002  working                    high speed\n" +
                          "1-" + std::to_string(second + 1) + "     " + Ids(vorskaboot::BoxVariants[2]) +
                          "  un-programmed (variant 3)  full speed\n");
  const ToolRun json = RunHere({"list", "--json"});
  std::map<std::string, std::string> leaves;
  ASSERT_TRUE(tooltest::FlattenJson(json.Out, &leaves)) << json.Out;
  EXPECT_EQ(leaves["boxes.1.device"], "\"usb:1-" + std::to_string(second) + "\"");
  EXPECT_EQ(leaves["boxes.2.state"], "\"un-programmed\"");
  EXPECT_EQ(leaves["boxes.2.variant"], "3");

  const ToolRun status = Run({"--device", "usb:1-" + std::to_string(second), "status"});
  ASSERT_EQ(status.Exit, 0) << status.Err;
  EXPECT_EQ(one->TraceSize(), 0u);
  EXPECT_GT(two->TraceSize(), 0u);
}

TEST_F(RealBoxTool, ErrorsNameTheDeviceAndWhatToDo) {
  ToolRun run = RunHere({"--device", "usb", "status"});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err.rfind("vorska: no box found on the USB bus within 200 ms (looked for 1209:0003, ", 0), 0u) << run.Err;
  run = RunHere({"--device", "usb:1-9", "status"});
  EXPECT_EQ(run.Err.rfind("vorska: no USB device at 1-9 within 200 ms (see vorska list)", 0), 0u) << run.Err;
  run = RunHere({"--device", "usb", "--virtual-time", "status"});
  EXPECT_EQ(run.Exit, 2);
  EXPECT_EQ(run.Err, "vorska: --virtual-time works only with the simulated box (--device sim)\n");

  UCHAR address = 0;
  PlugWorking(&address);
  bus_->SetClaimedElsewhere(address, true);
  run = RunHere({"--device", "usb", "status"});
  EXPECT_EQ(run.Exit, 1);
  // The driver's own error comes first; the tool's line says what to do.
  EXPECT_EQ(tooltest::ToolLines(run.Err).rfind("vorska: the box at " + box::UsbdevfsBus::NodePath(address) +
                              " is in use by another program",
                          0),
            0u)
      << run.Err;
}

TEST_F(RealBoxTool, PermissionDeniedOnTheNodePointsAtTheUdevRule) {
  const std::optional<unsigned> user = tooltest::UnprivilegedUser();
  if (!user) GTEST_SKIP() << "needs root to run the program as another user";
  UCHAR address = 0;
  PlugWorking(&address);
  bus_->RestrictNode(address);
  ::chmod(scratch_.Path().c_str(), 0777);
  const ToolRun run = tooltest::RunToolConfined(
      {"--registry", scratch_ / "other.reg", "--device", "usb", "status"}, {user, std::nullopt});
  EXPECT_EQ(run.Exit, 1);
  EXPECT_EQ(run.Err.rfind("vorska: permission denied on " + box::UsbdevfsBus::NodePath(address) +
                              ": install packaging/udev/60-vorska.rules",
                          0),
            0u)
      << run.Err;
}

// The udev rule the errors point at names every ID the box shows.
TEST(UdevRule, GivesEveryVariantAndTheWorkingBoxToTheUser) {
  const std::string rules = tooltest::ReadFile(std::string(VORSKA_SOURCE_DIR) + "/" + vorska::UdevRuleFile);
  auto listed = [&](USHORT vendor, USHORT product) {
    char line[96];
    std::snprintf(line, sizeof line, "ATTR{idVendor}==\"%04x\", ATTR{idProduct}==\"%04x\", GROUP=\"plugdev\"",
                  unsigned{vendor}, unsigned{product});
    return rules.find(line) != std::string::npos;
  };
  for (const vorskaboot::BoxVariantIds& ids : vorskaboot::BoxVariants)
    EXPECT_TRUE(listed(ids.VendorId, ids.ProductId)) << int{ids.Variant};
  EXPECT_TRUE(listed(box::WorkingBoxVendorId, box::WorkingBoxProductId));
}

// The service keeps a real box attached and answers its clients from it; at its end the box
// stays programmed on the bus.
TEST_F(RealBoxTool, TheServiceServesARealBox) {
  PlugUnprogrammed();
  const std::string socket = scratch_ / "run/box0.sock";
  std::unique_ptr<BackgroundTool> service = Serve(socket);
  ASSERT_TRUE(std::filesystem::exists(socket)) << "the service did not come up";
  const ToolRun set = RunTool({"--socket", socket, "set", "brightness=150"});
  EXPECT_EQ(set.Exit, 0) << set.Err;
  const ToolRun get = RunTool({"--socket", socket, "get", "brightness"});
  EXPECT_EQ(get.Out, "brightness: 150\n") << get.Err;
  service->Signal(SIGTERM);
  const ToolRun end = service->Wait();
  EXPECT_EQ(end.Exit, 0) << end.Err;
  bus_->WaitIdle();
  ASSERT_EQ(bus_->Attached().size(), 1u);
  EXPECT_EQ(bus_->DeviceAt(bus_->Attached()[0]), Returned());
}

// The box unplugged while served: the service ends the capture and its client, saves the
// settings, and exits 1 saying so.
TEST_F(RealBoxTool, TheServiceEndsWhenTheBoxLeavesTheBus) {
  PlugUnprogrammed();
  const std::string socket = scratch_ / "run/box0.sock";
  std::unique_ptr<BackgroundTool> service = Serve(socket);
  ASSERT_TRUE(std::filesystem::exists(socket)) << "the service did not come up";
  const ToolRun set = RunTool({"--socket", socket, "set", "brightness=150"});
  ASSERT_EQ(set.Exit, 0) << set.Err;
  const std::string file = scratch_ / "served.mpg";
  BackgroundTool capture({"--socket", socket, "capture", "-o", file}, scratch_ / "capture.out");
  ASSERT_TRUE(tooltest::WaitForFileSize(file, 64 * 1024, 20000));
  bus_->WaitIdle();
  bus_->Unplug(bus_->Attached()[0]);

  const ToolRun end = service->Wait();
  EXPECT_EQ(end.Exit, 1);
  EXPECT_EQ(tooltest::ToolLines(end.Err),
            "vorska serve: the box left the bus: streams stopped, clients closed, settings saved\n")
      << end.Err;
  EXPECT_FALSE(std::filesystem::exists(socket));
  const ToolRun client = capture.Wait();
  EXPECT_EQ(client.Exit, 1);
  EXPECT_NE(client.Err.find("STATUS_DEVICE_NOT_CONNECTED"), std::string::npos) << client.Err;
  EXPECT_NE(client.Err.find("the box left the bus"), std::string::npos) << client.Err;
  EXPECT_GE(std::filesystem::file_size(file), 64u * 1024);
  EXPECT_NE(tooltest::ReadFile(scratch_ / "key.reg").find("\"Brightness\"=dword:00000096"), std::string::npos);
}

}  // namespace
