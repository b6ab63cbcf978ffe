// Test fixture of the codec suites: a simulated working box on a USB bus (either completion
// mode), a registry store for the bus's device object, a DeviceContext configured as the
// bring-up leaves it (pipes selected, bulk objects allocated, the defaults set), the virtual
// clock, and the drivers directory of the build's shipped microcode or a private one a test
// fills with its own containers. Helpers spell the box's trace lines of the codec commands
// and boil a trace down to the order of its steps.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "box/workingbox.h"
#include "functional/usbdi.h"
#include "functional/vorskacap.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/usbbus.h"
#include "tests/support/boxtrace.h"

namespace codec_test {

using Bytes = std::vector<UCHAR>;
using Script = std::vector<std::string>;

inline std::string Hex(const Bytes& bytes) {
  std::string text;
  char item[4];
  for (UCHAR b : bytes) {
    std::snprintf(item, sizeof item, "%02x", b);
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

// Vendor commands as the box traces them.
inline std::string Control(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length,
                           const Bytes& data) {
  char head[64];
  std::snprintf(head, sizeof head, "C %02x %02x %04x %04x %04x", type, request, value, index, length);
  return data.empty() ? std::string(head) : std::string(head) + " : " + Hex(data);
}
inline std::string Out(UCHAR code, const Bytes& data, USHORT value = 0) {
  return Control(0x41, 0, value, code, static_cast<USHORT>(data.size()), data);
}
inline std::string NoData(UCHAR code, USHORT value = 0) { return Control(0x41, 0, value, code, 0, {}); }
inline std::string Chip(UCHAR code) { return NoData(code); }
inline std::string Block(const Bytes& block) { return Out(0x20, block); }
inline std::string BulkOut(ULONG length) { return "B 02 " + std::to_string(length) + " " + std::to_string(length); }
inline std::string BulkIn(ULONG length) { return "B 82 " + std::to_string(length) + " " + std::to_string(length); }

// Bytes of 32-bit big-endian words, for command blocks.
inline Bytes Words(UCHAR lead, std::initializer_list<ULONG> words) {
  Bytes b = {lead, 0, 0, 0, static_cast<UCHAR>(words.size())};
  for (ULONG w : words)
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<UCHAR>(w >> shift));
  return b;
}

// A scripted failure (stall) of the nth vendor command `command` from now.
inline box::TransferFault FailCommand(UCHAR command, ULONG nth = 1) {
  box::TransferFault fault;
  fault.Target = box::FaultTarget::Control;
  fault.Nth = nth;
  fault.Command = command;
  fault.Status = USBD_STATUS_STALL_PID;
  return fault;
}
// Command blocks are scripted by their vendor command: the nth block from now.
inline constexpr UCHAR CodecBlockCommand = 0x20;

// The trace as the order of its steps: "ctl:02" control commands, "chip:25" chip commands,
// "cmd:72" other vendor commands, "blk:a035" command blocks by their first opcode ("blk!" a
// refused one, whose data never moved), "word" the
// chip word read, "poll" an erase status read, "load" a run of microcode records with their
// bulk data, "bulk" other bulk transfers; a failed request gets "!" appended.
inline Script Steps(const std::vector<box::TraceEntry>& entries) {
  Script steps;
  char text[32];
  for (const box::TraceEntry& e : entries) {
    std::string step;
    bool record = false;
    if (e.Kind == box::TraceKind::Bulk) {
      record = !steps.empty() && steps.back() == "load";
      step = record ? "load" : "bulk";
    } else if (e.Kind == box::TraceKind::Control) {
      const UCHAR code = static_cast<UCHAR>(e.Setup.wIndex);
      if (e.Setup.bRequest == 7) {
        step = "word";
      } else if (code >= 0x10 && code <= 0x13) {
        step = "load";
        record = !steps.empty() && steps.back() == "load";
      } else if (code == 0x20) {
        // A refused block moved no data, so its opcode is not known: "blk!".
        if (e.Data.size() >= 11) std::snprintf(text, sizeof text, "blk:%02x%02x", e.Data[9], e.Data[10]);
        step = e.Data.size() >= 11 ? text : "blk";
      } else if (code == 0x2D) {
        step = "poll";
      } else {
        const char* kind = code >= 0x01 && code <= 0x05 ? "ctl" : code >= 0x21 && code <= 0x2C ? "chip" : "cmd";
        std::snprintf(text, sizeof text, "%s:%02x", kind, code);
        step = text;
      }
    } else {
      step = e.Kind == box::TraceKind::ResetPipe ? "reset" : "port";
    }
    if (e.Failed()) step += "!";
    if (record && !e.Failed()) continue;  // the run of records stays one step
    steps.push_back(step);
  }
  return steps;
}

// The DeviceContext fields the bring-up sets before the settings are loaded.
inline void SetBringUpDefaults(DeviceContext* device) {
  device->CodecMode = CodecModeUnprepared;
  device->AudioSamplingFrequency = 48000;
  device->VideoStandard = 1;  // KS_AnalogVideo_NTSC_M
  device->CaptureMode = CaptureModeMpeg2;
  device->MinBitRate = 1000000;
  device->DefaultBitRate = device->HighSpeedBus ? 7000000 : 4200000;
  device->MaxBitRate = device->HighSpeedBus ? 8000000 : 6000000;
  device->BitRate = device->DefaultBitRate;
  device->PeakBitRate = device->MaxBitRate;
  device->VariableBitRateSupport = 1;
  device->HorzResolution = 720;
  device->VertResolution = 480;
}

// A drivers directory of the test's own, removed at the end.
class TempDriversDirectory {
 public:
  TempDriversDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorska-codec-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDriversDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDriversDirectory(const TempDriversDirectory&) = delete;
  TempDriversDirectory& operator=(const TempDriversDirectory&) = delete;

  const std::string& Path() const { return path_; }
  void Write(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void CopyShipped(const std::string& name) const {
    std::filesystem::copy_file(std::string(VORSKA_DRIVERS_DIR) + "/" + name, path_ + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }

 private:
  std::string path_;
};

struct CodecFixtureOptions {
  box::BusSpeed Speed = box::BusSpeed::Full;
  UsbCompletionMode Mode = UsbCompletionMode::Synchronous;
};

class CodecTest : public ::testing::Test {
 protected:
  explicit CodecTest(CodecFixtureOptions options = {})
      : box_(box::WorkingBoxConfig().WithSpeed(options.Speed)), bus_(&box_, options.Mode) {}

  void SetUp() override {
    PlatformClearFaults();
    SetDriversDirectory(VORSKA_DRIVERS_DIR);
    AttachRegistryStore(bus_.Pdo(), &store_);
    device_->LowerDevice = bus_.Pdo();
    ASSERT_EQ(ConfigureDevice(device_.get()), STATUS_SUCCESS);
    ASSERT_EQ(AllocateTransferObjects(device_.get()), STATUS_SUCCESS);
    SetBringUpDefaults(device_.get());
    poolBaseline_ = PoolLiveCount(VorskaPoolTag);
    filesBaseline_ = OpenFileCount();
    Mark();
  }

  void TearDown() override {
    PoolClearFault();
    bus_.WaitIdle();
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), poolBaseline_) << "pool blocks left behind";
    EXPECT_EQ(OpenFileCount(), filesBaseline_) << "file left open";
    EXPECT_EQ(store_.OpenKeyCount(), 0u) << "registry key left open";
    EXPECT_EQ(PlatformFaultCount(), 0u) << PlatformFaultLog();
    FreeTransferObjects(device_.get());
    FreeConfiguration(device_.get());
    SetDriversDirectory("");
  }

  DeviceContext* Device() { return device_.get(); }

  // Starts a trace window: Traced(), Steps() and TracedCount() look only at what came after.
  void Mark() { mark_ = box_.TraceSize(); }
  ::testing::AssertionResult Traced(const Script& expected) { return box::TraceMatches(box_, expected, mark_); }
  size_t TracedCount() const { return box_.TraceSize() - mark_; }
  Script TracedSteps() const { return Steps(box_.Trace(mark_)); }
  std::vector<box::TraceEntry> TracedEntries() const { return box_.Trace(mark_); }

  // Uses a private drivers directory (for containers a test builds).
  void UseDirectory(const TempDriversDirectory& directory) { SetDriversDirectory(directory.Path()); }

  // One vendor OUT command straight to the box, past the driver.
  void BoxCommand(UCHAR code, Bytes data = {}) {
    USB_SETUP_PACKET setup{0x41, 0, 0, code, static_cast<USHORT>(data.size())};
    ASSERT_TRUE(USBD_SUCCESS(box_.ControlTransfer(setup, data.empty() ? nullptr : data.data()).UrbStatus))
        << "command " << int{code};
  }
  // Brings the box's codec chip, past the driver, to a programmed MPEG-1 or MPEG-2 encoder
  // (identification block, start, 0x27, the last programming block, a width and a rate), or
  // to a decoder with playback started and its units set up.
  void BoxEncoderReady(UCHAR mpegVersion) {
    LoadIdentification({'V', 'S', 'K', 'M', 0x02, mpegVersion, 0x02, 0x0D});
    BoxCommand(0x25);
    BoxCommand(0x27);
    BoxCommand(0x20, Words(0, {0xFFFFFFFF, 0xA0350101, 1}));
    BoxCommand(0x20, Words(1, {0xFFFFFFFF, 0xB1130002, 0, 4}));
    BoxCommand(0x20, Words(1, {0xFFFFFFFF, 0xA00D0001, 4200000}));
  }
  void BoxDecoderReady() {
    LoadIdentification({'V', 'S', 'K', 'M', 0x03, 0x00, 0x00, 0x00});
    BoxCommand(0x25);
    BoxCommand(0x26);
    for (ULONG unit : {14u, 2u, 3u}) BoxCommand(0x20, Words(0, {0xFFFFFFFF, 0x00030001 | unit << 8, 0}));
  }
  void LoadIdentification(Bytes id) {
    BoxCommand(0x10, {0, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(id.size())});
    box_.BulkTransfer(box::BoxBulkOutEndpoint, id.data(), static_cast<ULONG>(id.size()));
  }

  VirtualClockScope clock_;
  box::WorkingBox box_;
  UsbBus bus_;
  RegistryStore store_;
  std::unique_ptr<DeviceContext> device_ = std::make_unique<DeviceContext>();

 private:
  ULONG poolBaseline_ = 0;
  ULONG filesBaseline_ = 0;
  size_t mark_ = 0;
};

}  // namespace codec_test
