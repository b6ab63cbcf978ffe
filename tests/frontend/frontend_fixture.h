// Test fixture of the front-end suites: the shared box-and-device base (tests/support) with
// the bring-up defaults in the DeviceContext, and the stored registry values. Wire helpers
// spell the box's trace lines of the serial-bus and audio-codec commands, so expected scripts
// read as the register writes they check.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box/workingbox.h"
#include "functional/devicecontext.h"
#include "platform/registry.h"
#include "tests/support/boxdevice_fixture.h"
#include "tests/support/boxtrace.h"

namespace frontend_test {

using test_support::Append;
using test_support::Bytes;
using test_support::FailCommand;
using test_support::Hex;
using test_support::Script;

// Vendor commands as the box traces them.
inline std::string Out(USHORT value, USHORT index, const Bytes& data) {
  return test_support::Control(0x41, 0, value, index, static_cast<USHORT>(data.size()), data);
}
inline std::string In(USHORT value, USHORT index, const Bytes& answer) {
  return test_support::Control(0xC1, 0, value, index, static_cast<USHORT>(answer.size()), answer);
}
inline std::string NoData(USHORT value, USHORT index) { return Out(value, index, {}); }
// A command without data stage that the firmware's protocol marks as IN.
inline std::string NoDataIn(USHORT value, USHORT index) { return In(value, index, {}); }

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

// A register read of the input decoder: pointer write, then the one-byte read.
inline Script DecoderRead(UCHAR reg, UCHAR value) { return {DecoderWrite({reg}), DecoderReadLine({value})}; }

// Vendor command codes as the box sees them.
inline constexpr UCHAR BusRead = 0x71;
inline constexpr UCHAR BusWrite = 0x72;
inline constexpr UCHAR L3AddressCommand = 0x80;
inline constexpr UCHAR L3DataCommand = 0x81;

// The DeviceContext fields the bring-up sets before the settings are loaded.
inline void SetBringUpDefaults(DeviceContext* device) {
  test_support::SetCommonBringUpDefaults(device);
  for (const PictureControlEntry& control : PictureControls) device->*control.Field = control.Start;
  device->AudioVolumeLevel = AudioVolumeStart;
  device->OutputEnable = 1;
  device->VideoInputIndex = CrossbarInputComposite;
  device->AudioInputIndex = CrossbarInputAudioLine;
}

class FrontEndTest : public test_support::BoxDeviceTest {
 protected:
  void SetUp() override {
    BoxDeviceTest::SetUp();
    SetBringUpDefaults(device_.get());
    TakePoolBaseline();
  }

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
};

}  // namespace frontend_test
