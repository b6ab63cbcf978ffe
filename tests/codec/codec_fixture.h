// Test fixture of the codec suites: the shared box-and-device base (tests/support) in either
// completion mode and in virtual time, with the DeviceContext configured as the bring-up
// leaves it (pipes selected, bulk objects allocated, the defaults set), and the drivers
// directory of the build's shipped microcode or a private one a test fills with its own
// containers. Helpers spell the box's trace lines of the codec commands and boil a trace down
// to the order of its steps.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "box/workingbox.h"
#include "functional/transport/usbdi.h"
#include "functional/transport/vendorcmd.h"
#include "functional/devicecontext.h"
#include "functional/codec/decoder.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/usbbus.h"
#include "tests/support/boxdevice_fixture.h"
#include "tests/support/boxtrace.h"

namespace codec_test {

using test_support::Bytes;
using test_support::Control;
using test_support::FailCommand;
using test_support::Hex;
using test_support::Script;

// Vendor commands as the box traces them.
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
  test_support::SetCommonBringUpDefaults(device);
  device->CaptureMode = CaptureModeMpeg2;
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

class CodecTest : public test_support::BoxDeviceTest {
 protected:
  explicit CodecTest(CodecFixtureOptions options = {})
      : BoxDeviceTest({.Speed = options.Speed, .Mode = options.Mode, .VirtualTime = true}) {}

  void SetUp() override {
    BoxDeviceTest::SetUp();
    SetDriversDirectory(VORSKA_DRIVERS_DIR);
    ASSERT_EQ(ConfigureDevice(device_.get()), STATUS_SUCCESS);
    ASSERT_EQ(AllocateTransferObjects(device_.get()), STATUS_SUCCESS);
    SetBringUpDefaults(device_.get());
    TakePoolBaseline();
    filesBaseline_ = OpenFileCount();
    Mark();
  }

  void TearDown() override {
    BoxDeviceTest::TearDown();
    EXPECT_EQ(OpenFileCount(), filesBaseline_) << "file left open";
    FreeTransferObjects(device_.get());
    FreeConfiguration(device_.get());
    SetDriversDirectory("");
  }

  Script TracedSteps() const { return Steps(TracedEntries()); }

  // The playback pause and run of the stream state handling, through the driver: the decoder
  // prepared, its microcode run, playback started, its units set up, the chip ready.
  void RunDecoder() {
    ASSERT_EQ(PrepareDecoder(Device()), STATUS_SUCCESS);
    ASSERT_EQ(SendChipCommand(Device(), 0x25), STATUS_SUCCESS);
    ASSERT_EQ(SendChipCommand(Device(), 0x26), STATUS_SUCCESS);
    ASSERT_EQ(InitializeDecoderUnits(Device()), STATUS_SUCCESS);
    Device()->MicrocodeFamily = MicrocodeFamilyDecoder;
    Device()->CodecMode = CodecModeReady;
  }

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

 private:
  ULONG filesBaseline_ = 0;
};

}  // namespace codec_test
