// Test fixture of the front-end suites: a simulated working box on a USB bus, a registry store
// for the bus's device object, and a zero-filled DeviceContext with the bring-up defaults; at
// the end it checks that no pool block leaked, no key stayed open and the platform saw no
// misuse. Wire
// helpers spell the box's trace lines of the serial-bus and audio-codec commands, so expected
// scripts read as the register writes they check.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "box/workingbox.h"
#include "functional/vorskacap.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/usbbus.h"
#include "tests/support/boxtrace.h"

namespace frontend_test {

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

inline std::string Control(UCHAR type, USHORT value, USHORT index, const Bytes& data, USHORT length) {
  char head[64];
  std::snprintf(head, sizeof head, "C %02x 00 %04x %04x %04x", type, value, index, length);
  return data.empty() ? std::string(head) : std::string(head) + " : " + Hex(data);
}

// Vendor commands as the box traces them.
inline std::string Out(USHORT value, USHORT index, const Bytes& data) {
  return Control(0x41, value, index, data, static_cast<USHORT>(data.size()));
}
inline std::string In(USHORT value, USHORT index, const Bytes& answer) {
  return Control(0xC1, value, index, answer, static_cast<USHORT>(answer.size()));
}
inline std::string NoData(USHORT value, USHORT index) { return Control(0x41, value, index, {}, 0); }
// A command without data stage that the firmware's protocol marks as IN.
inline std::string NoDataIn(USHORT value, USHORT index) { return Control(0xC1, value, index, {}, 0); }

// The line of a request the box stalled: no data stage moved.
inline std::string Stalled(const std::string& line) {
  const size_t data = line.find(" : ");
  return (data == std::string::npos ? line : line.substr(0, data)) + " ! c0000004";
}

inline std::string BoardCodeQuery(USHORT answer) {
  return In(0, 0x00, {static_cast<UCHAR>(answer), static_cast<UCHAR>(answer >> 8)});
}
inline std::string ControlCommand(UCHAR code) { return NoDataIn(0, code); }

// Serial bus: a write (first byte the register) and a read, at the input decoder (0x21) or
// the output encoder (0x44).
inline std::string DecoderWrite(const Bytes& bytes) { return Out(0x21, 0x72, bytes); }
inline std::string EncoderWrite(const Bytes& bytes) { return Out(0x44, 0x72, bytes); }
inline std::string DecoderReadLine(const Bytes& answer) { return In(0x21, 0x71, answer); }

// L3 commands of the audio codec.
inline std::string L3Address(USHORT address) { return NoDataIn(address, 0x80); }
inline std::string L3Data(UCHAR byte) { return NoDataIn(byte, 0x81); }
inline std::string L3Separator() { return NoDataIn(0, 0x82); }

// Appends lines or scripts: Append(script, {a, b}); Append(script, other).
inline void Append(Script& script, const Script& more) { script.insert(script.end(), more.begin(), more.end()); }

// A register read of the input decoder: pointer write, then the one-byte read.
inline Script DecoderRead(UCHAR reg, UCHAR value) { return {DecoderWrite({reg}), DecoderReadLine({value})}; }

// A scripted failure of the next vendor command `command` (bRequest 0): the box stalls it.
inline box::TransferFault FailCommand(UCHAR command, ULONG nth = 1) {
  return box::TransferFault::OnCommand(command).At(nth).Fail(USBD_STATUS_STALL_PID);
}

// Vendor command codes as the box sees them.
inline constexpr UCHAR BusRead = 0x71;
inline constexpr UCHAR BusWrite = 0x72;
inline constexpr UCHAR L3AddressCommand = 0x80;
inline constexpr UCHAR L3DataCommand = 0x81;

// The DeviceContext fields the bring-up sets before the settings are loaded.
inline void SetBringUpDefaults(DeviceContext* device) {
  device->Brightness = 128;
  device->Contrast = 68;
  device->Hue = 0;
  device->Saturation = 64;
  device->CodecMode = CodecModeUnprepared;
  device->AudioSamplingFrequency = 48000;
  device->AudioVolumeLevel = 0;
  device->OutputEnable = 1;
  device->VideoInputIndex = 0;
  device->AudioInputIndex = 2;
  device->CaptureMode = 0;
  device->VideoStandard = 1;
  device->MinBitRate = 1000000;
  device->DefaultBitRate = device->HighSpeedBus ? 7000000 : 4200000;
  device->MaxBitRate = device->HighSpeedBus ? 8000000 : 6000000;
  device->BitRate = device->DefaultBitRate;
  device->PeakBitRate = device->MaxBitRate;
  device->VariableBitRateSupport = 1;
  device->HorzResolution = 720;
  device->VertResolution = 480;
}

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformClearFaults();
    AttachRegistryStore(bus_.Pdo(), &store_);
    device_->LowerDevice = bus_.Pdo();
    SetBringUpDefaults(device_.get());
    poolBaseline_ = PoolLiveCount(VorskaPoolTag);
  }
  void TearDown() override {
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), poolBaseline_) << "pool blocks leaked";
    EXPECT_EQ(store_.OpenKeyCount(), 0u) << "registry key left open";
    EXPECT_EQ(PlatformFaultCount(), 0u) << PlatformFaultLog();
  }

  DeviceContext* Device() { return device_.get(); }

  // Starts a trace window: Traced() then compares only what came after.
  void Mark() { mark_ = box_.TraceSize(); }
  ::testing::AssertionResult Traced(const Script& expected) { return box::TraceMatches(box_, expected, mark_); }
  size_t TracedCount() const { return box_.TraceSize() - mark_; }

  // Registry contents as name/value pairs, for "exactly these were written" checks.
  ULONG Stored(const char16_t* name) {
    ULONG value = 0;
    EXPECT_TRUE(store_.GetDword(name, &value)) << "value not stored";
    return value;
  }
  bool Has(const char16_t* name) {
    RegistryValue value;
    return store_.GetValue(name, &value);
  }
  std::vector<std::u16string> StoredNames() const {
    std::vector<std::u16string> names;
    for (const RegistryValue& value : store_.Values()) names.push_back(value.Name);
    return names;
  }

  box::WorkingBox box_;
  UsbBus bus_{&box_};
  RegistryStore store_;
  std::unique_ptr<DeviceContext> device_ = std::make_unique<DeviceContext>();

 private:
  ULONG poolBaseline_ = 0;
  size_t mark_ = 0;
};

}  // namespace frontend_test
