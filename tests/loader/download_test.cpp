// The firmware download on the wire: the loader stage and the main image of each box variant in
// their exact order, the unknown variant, the failing request of each phase, and the choice
// between the release file, the debug file and the built-in image.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "box/trace.h"
#include "loader/variants.h"
#include "platform/files.h"
#include "tests/loader/harness.h"

namespace loadertest {
namespace {

using vorskaboot::FirmwareImage;

constexpr LONGLONG OneSecond = 10'000'000;  // in the clock's 100 ns units
constexpr char StallStatus[] = " ! c0000004";

// A request line as the box records it when the request failed: no data stage moved.
std::string Failed(const std::string& line) {
  return line.substr(0, line.find(" :")) + StallStatus;
}

// The lines of one pass alone.
std::vector<std::string> Pass(const FirmwareImage& image, bool external) {
  std::vector<std::string> out;
  for (ULONG i = 0; i < image.Count && image.Records[i].Type == 0; ++i) {
    const auto& r = image.Records[i];
    if ((r.Address > 0x1B3F) != external) continue;
    out.push_back(external ? ExternalWriteLine(r.Address, r.Data, r.Length)
                           : FirmwareLoadLine(r.Address, r.Data, r.Length));
  }
  return out;
}

// The box behind a port that notes the virtual time of every control transfer. It does not pass
// the port on, so a box behind it never leaves the bus.
class TimedPort final : public UsbDevice {
 public:
  explicit TimedPort(UsbDevice& device) : device_(device) {}
  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) override {
    times_.push_back(VirtualClockNow());  // the loader sends one request at a time
    return device_.ControlTransfer(setup, data);
  }
  UsbTransferResult BulkTransfer(UCHAR endpoint, UCHAR* buffer, ULONG length) override {
    return device_.BulkTransfer(endpoint, buffer, length);
  }
  USBD_STATUS ResetPipe(UCHAR endpoint) override { return device_.ResetPipe(endpoint); }
  NTSTATUS GetPortStatus(ULONG* status) override { return device_.GetPortStatus(status); }
  const std::vector<LONGLONG>& Times() const { return times_; }

 private:
  UsbDevice& device_;
  std::vector<LONGLONG> times_;
};

class DownloadTest : public LoaderTest {
 protected:
  std::unique_ptr<TimedPort> port_;  // outlives the manager, which TearDown ends
};

TEST_F(DownloadTest, EachVariantGetsItsImageInWireOrder) {
  struct Case {
    UCHAR Variant;
    const FirmwareImage* Image;
    UsbCompletionMode Mode;
  };
  const Case cases[] = {
      {1, &vorskaboot::mainhex_a, UsbCompletionMode::Synchronous},
      {2, &vorskaboot::mainhex_b, UsbCompletionMode::Pending},
      {3, &vorskaboot::mainhex_c, UsbCompletionMode::Synchronous},
      {4, &vorskaboot::mainhex_a, UsbCompletionMode::Pending},
  };
  LoadLoader();
  std::vector<std::vector<box::TraceEntry>> mainParts;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "variant " << int(c.Variant));
    box::UnprogrammedBox& box = NewBox(VariantBox(c.Variant));
    ClockResetStatistics();
    PnpDevice* node = Plug(box, c.Mode);

    EXPECT_EQ(node->StartStatus, STATUS_SUCCESS);
    std::vector<std::string> script = {DescriptorReadLine(box.DeviceDescriptorBytes())};
    Append(&script, LoaderStageScript());
    Append(&script, MainImageScript(*c.Image));
    EXPECT_EQ(box::CompareTraceScript(script, LoaderTraffic(box)), "");
    // One second after the loader stage starts, one before the main firmware starts.
    EXPECT_EQ(GetClockStatistics().Stalls, 2u);
    EXPECT_EQ(GetClockStatistics().StalledTime, 2 * OneSecond);
    EXPECT_TRUE(box.Departed());
    mainParts.push_back(box.Trace(1 + 1 + LoaderStageScript().size()));
    EXPECT_EQ(manager_->ProcessEvents(), 1u);
  }
  EXPECT_EQ(mainParts[0], mainParts[3]) << "variants 1 and 4 get the same image";
  EXPECT_NE(mainParts[0], mainParts[1]);
}

// The two one-second pauses stand after the loader stage's run and between the main image's
// last hold and its run; nothing else waits.
TEST_F(DownloadTest, ThePausesStandWhereTheSequencePutsThem) {
  LoadLoader();
  box::UnprogrammedBox& box = NewBox();
  port_ = std::make_unique<TimedPort>(box);
  const LONGLONG start = VirtualClockNow();
  PnpDevice* node = Plug(*port_);
  ASSERT_EQ(node->StartStatus, STATUS_SUCCESS);
  ASSERT_EQ(box.Running(), box::BootProgram::MainFirmware);

  const size_t loaderEnd = 1 + 1 + LoaderStageScript().size();  // the hub's read, the loader's
  const size_t total = loaderEnd + MainImageScript(vorskaboot::mainhex_a).size();
  const std::vector<LONGLONG>& times = port_->Times();
  ASSERT_EQ(times.size(), total);
  for (size_t i = 0; i < total; ++i) {
    const LONGLONG expected = i < loaderEnd ? 0 : i < total - 2 ? OneSecond : 2 * OneSecond;
    ASSERT_EQ(times[i] - start, expected) << "request " << i << ": " << box::RenderTraceEntry(box.Trace()[i]);
  }
}

TEST_F(DownloadTest, UnknownVariantFailsAfterTheLoaderStageRan) {
  LoadLoader(0x30, {0x12345678});
  box::UnprogrammedBox& box = NewBox(ForeignIdsBox(0x1234, 0x5678));
  PnpDevice* node = Plug(box);

  EXPECT_EQ(node->StartStatus, STATUS_INSUFFICIENT_RESOURCES);
  std::vector<std::string> script = {DescriptorReadLine(box.DeviceDescriptorBytes())};
  Append(&script, LoaderStageScript());
  EXPECT_EQ(box::CompareTraceScript(script, LoaderTraffic(box)), "");
  EXPECT_EQ(box.Running(), box::BootProgram::LoaderStage);
  EXPECT_EQ(GetClockStatistics().Stalls, 1u);
  EXPECT_FALSE(node->HasStack) << "a failed start is removed again";
}

TEST_F(DownloadTest, AFailingRequestStopsItsPhase) {
  const FirmwareImage& a = vorskaboot::mainhex_a;
  const std::string descriptor = DescriptorReadLine(NewBox().DeviceDescriptorBytes());
  const std::vector<std::string> loader = Pass(vorskaboot::loaderhex, false);
  const std::vector<std::string> external = Pass(a, true);
  const std::vector<std::string> internal = Pass(a, false);
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) Append(&out, p);
    return out;
  };
  auto upTo = [](const std::vector<std::string>& lines, size_t failing) {
    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<long>(failing));
    out.push_back(Failed(lines[failing]));
    return out;
  };
  size_t vector3 = 0;  // where the main image's record at 0x0003 stands in its internal pass
  while (internal[vector3].rfind("C 40 a0 0003", 0) != 0) ++vector3;
  const auto hold = CpuResetLines(1);
  const auto run = CpuResetLines(0);
  const auto loaderStage = LoaderStageScript();

  struct Case {
    const char* Name;
    box::BootFault Fault;
    std::vector<std::string> Script;
    ULONG Stalls;
  };
  const Case cases[] = {
      {"descriptor read", FailRequest(0x06, std::nullopt, 2),  // the first read is the hub's
       {Failed(descriptor)}, 0},
      {"loader stage record", FailRequest(0xA0, vorskaboot::loaderhex.Records[2].Address),
       join({{descriptor}, hold, hold, upTo(loader, 2)}), 1},
      {"external record: the pass ends, the internal pass runs, the start fails",
       FailRequest(0xA3, std::nullopt, 5),
       join({{descriptor}, loaderStage, upTo(external, 4), hold, internal}), 1},
      {"internal record: the pass ends with the CPU held",
       FailRequest(0xA0, 0x0003),  // a vector of the main image only
       join({{descriptor}, loaderStage, external, hold, upTo(internal, vector3)}), 1},
  };
  LoadLoader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    box::UnprogrammedBox& box = NewBox();
    box.ScriptFault(c.Fault);
    ClockResetStatistics();
    PnpDevice* node = Plug(box);

    EXPECT_EQ(node->StartStatus, STATUS_UNSUCCESSFUL);  // a stall as the stack reports it
    EXPECT_EQ(box::CompareTraceScript(c.Script, LoaderTraffic(box)), "");
    EXPECT_EQ(GetClockStatistics().Stalls, c.Stalls);
    EXPECT_FALSE(box.Departed());
    EXPECT_TRUE(box.CpuHeld());
  }
}

TEST_F(DownloadTest, AReleaseFileReplacesTheBuiltInImages) {
  struct Case {
    const char* Name;
    box::UnprogrammedBoxConfig Box;
    const FirmwareImage* FileImage;
    bool Programmed;  // the file holds the box's own firmware
    bool LowerCase = false;
  };
  const Case cases[] = {
      {"variant 1", VariantBox(1), &vorskaboot::mainhex_c, false},  // a foreign image: no effect
      {"variant 3", VariantBox(3), &vorskaboot::mainhex_c, true},
      {"variant 2", VariantBox(2), &vorskaboot::mainhex_a, false},
      {"variant 3, lower-case digits", VariantBox(3), &vorskaboot::mainhex_c, true, true},
      // IDs without a built-in image: the file is used all the same (the box runs variant 1's).
      {"unknown IDs", ForeignIdsBox(0x1234, 0x5678), &vorskaboot::mainhex_a, true},
  };
  LoadLoader(0x30, {0x12345678});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteDriversFile("VORSKA.HEX", HexText(*c.FileImage, c.LowerCase));
    WriteDriversFile("VORSKAD.HEX", HexText(vorskaboot::mainhex_b));
    DbgPrintClear();
    box::UnprogrammedBox& box = NewBox(c.Box);
    PnpDevice* node = Plug(box);

    EXPECT_EQ(node->StartStatus, STATUS_SUCCESS);
    std::vector<std::string> script = {DescriptorReadLine(box.DeviceDescriptorBytes())};
    Append(&script, LoaderStageScript());
    Append(&script, MainImageScript(*c.FileImage));
    EXPECT_EQ(box::CompareTraceScript(script, LoaderTraffic(box)), "");
    EXPECT_EQ(box.Departed(), c.Programmed);
    if (!c.Programmed) {
      EXPECT_EQ(box.Running(), box::BootProgram::Unknown);
    }
    EXPECT_EQ(DbgPrintCaptured(), "");
    EXPECT_EQ(manager_->ProcessEvents(), c.Programmed ? 1u : 0u);
    manager_->Unplug(node);
  }
}

// The CPU reset byte goes to both addresses; only the second write's result counts, and only
// where the sequence looks at it: the loader stage's hold and run, and the main firmware's run.
TEST_F(DownloadTest, AFailingResetWriteCountsOnlyWhereTheSequenceLooksAtIt) {
  std::vector<std::string> whole = {DescriptorReadLine(NewBox().DeviceDescriptorBytes())};
  Append(&whole, LoaderStageScript());
  Append(&whole, MainImageScript(vorskaboot::mainhex_a));
  // The script with the nth write at `address` failed, and with nothing after it when `stops`.
  auto failing = [&](USHORT address, ULONG nth, bool stops) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "C 40 a0 %04x ", address);
    std::vector<std::string> out;
    ULONG seen = 0;
    for (const std::string& line : whole) {
      if (line.rfind(prefix, 0) == 0 && ++seen == nth) {
        out.push_back(Failed(line));
        if (stops) break;
      } else {
        out.push_back(line);
      }
    }
    return out;
  };

  struct Case {
    const char* Name;
    USHORT Address;
    ULONG Nth;  // of the writes at that address: the loader stage's hold, the hold before its
                // records, its run, the hold before the main internal pass, before the run, run
    NTSTATUS Status;
    ULONG Stalls;
    box::BootProgram Running;
  };
  const Case cases[] = {
      {"first address of the first hold: not looked at", 0x7F92, 1, STATUS_SUCCESS, 2,
       box::BootProgram::MainFirmware},
      {"the loader stage's hold", 0xE600, 1, STATUS_UNSUCCESSFUL, 1, box::BootProgram::None},
      {"the loader stage's run", 0xE600, 3, STATUS_UNSUCCESSFUL, 1,
       box::BootProgram::LoaderStage},  // the first address already started it
      {"the hold before the main internal pass", 0xE600, 4, STATUS_SUCCESS, 2,
       box::BootProgram::MainFirmware},
      {"the hold before the main run", 0xE600, 5, STATUS_SUCCESS, 2,
       box::BootProgram::MainFirmware},
  };
  LoadLoader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    box::UnprogrammedBox& box = NewBox();
    box.ScriptFault(FailRequest(0xA0, c.Address, c.Nth));
    ClockResetStatistics();
    PnpDevice* node = Plug(box);

    EXPECT_EQ(node->StartStatus, c.Status);
    EXPECT_EQ(box::CompareTraceScript(failing(c.Address, c.Nth, !NT_SUCCESS(c.Status)),
                                      LoaderTraffic(box)),
              "");
    EXPECT_EQ(GetClockStatistics().Stalls, c.Stalls);
    EXPECT_EQ(box.Running(), c.Running);
    manager_->ProcessEvents();
  }
}

// Without memory for an URB nothing more is sent: the descriptor read's URB fails the start with
// STATUS_INSUFFICIENT_RESOURCES, the download's URBs with STATUS_NO_MEMORY.
TEST_F(DownloadTest, NoMemoryForAnUrb) {
  const std::string descriptor = DescriptorReadLine(NewBox().DeviceDescriptorBytes());
  std::vector<std::string> loaderStage = {descriptor};
  Append(&loaderStage, LoaderStageScript());
  struct Case {
    const char* Name;
    ULONG Allocation;  // of the loader's, counted from AddDevice's copy of the device name
    NTSTATUS Status;
    std::vector<std::string> Script;
    ULONG Stalls;
  };
  const Case cases[] = {
      {"descriptor read", 2, STATUS_INSUFFICIENT_RESOURCES, {}, 0},
      {"the loader stage's hold", 3, STATUS_NO_MEMORY, {descriptor}, 1},
      {"the loader stage's records", 4, STATUS_NO_MEMORY,
       {descriptor, CpuResetLines(1)[0], CpuResetLines(1)[1]}, 1},
      {"the main image's records", 7, STATUS_NO_MEMORY, loaderStage, 1},
  };
  LoadLoader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    box::UnprogrammedBox& box = NewBox();
    ClockResetStatistics();
    PoolFailAllocation(c.Allocation, vorskaboot::LoaderPoolTag);
    PnpDevice* node = Plug(box);
    PoolClearFault();

    EXPECT_EQ(node->AddDeviceStatus, STATUS_SUCCESS);
    EXPECT_EQ(node->StartStatus, c.Status);
    EXPECT_EQ(box::CompareTraceScript(c.Script, LoaderTraffic(box)), "");
    EXPECT_EQ(GetClockStatistics().Stalls, c.Stalls);
  }
}

TEST_F(DownloadTest, TheDebugFileIsUsedWithItsMessageWhenNoReleaseFileIsThere) {
  LoadLoader();
  WriteDriversFile("vorskad.hex", HexText(vorskaboot::mainhex_a));  // names ignore case
  box::UnprogrammedBox& box = NewBox(VariantBox(4));
  PnpDevice* node = Plug(box);

  EXPECT_EQ(node->StartStatus, STATUS_SUCCESS);
  EXPECT_EQ(DbgPrintCaptured(), "Download DBG Firmware as file\n");
  std::vector<std::string> script = {DescriptorReadLine(box.DeviceDescriptorBytes())};
  Append(&script, LoaderStageScript());
  Append(&script, MainImageScript(vorskaboot::mainhex_a));
  EXPECT_EQ(box::CompareTraceScript(script, LoaderTraffic(box)), "");
  EXPECT_TRUE(box.Departed());
}

TEST_F(DownloadTest, AWdm10OnlySystemOpensNoFile) {
  LoadLoader(0x00);
  WriteDriversFile("VORSKA.HEX", HexText(vorskaboot::mainhex_c));
  WriteDriversFile("VORSKAD.HEX", HexText(vorskaboot::mainhex_c));
  const ULONG opens = TotalFileOpens();
  box::UnprogrammedBox& box = NewBox(VariantBox(1));
  PnpDevice* node = Plug(box);

  EXPECT_EQ(node->StartStatus, STATUS_SUCCESS);
  EXPECT_EQ(TotalFileOpens(), opens);
  EXPECT_EQ(DbgPrintCaptured(), "");
  std::vector<std::string> script = {DescriptorReadLine(box.DeviceDescriptorBytes())};
  Append(&script, LoaderStageScript());
  Append(&script, MainImageScript(vorskaboot::mainhex_a));
  EXPECT_EQ(box::CompareTraceScript(script, LoaderTraffic(box)), "");
}

}  // namespace
}  // namespace loadertest
