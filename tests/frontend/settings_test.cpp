// The settings store: LoadSettings with stored, missing, short and out-of-range values and the
// derived fields; the setters persisting exactly their values and nothing on failure; the
// microcode path composition with its refusals; the on-demand values; and a settings file
// written by one run read back by the next.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "frontend_fixture.h"
#include "functional/adapter/controls.h"
#include "functional/chips/videodecoder.h"
#include "functional/settings.h"

namespace frontend_test {
namespace {

using Names = std::vector<std::u16string>;

// Base of the settings suites. Each test starts from an empty store and a context holding the
// bring-up defaults, seeds values through the two store helpers, runs the load and then compares
// context fields with what the store holds.
class SettingsTest : public FrontEndTest {
 protected:
  // Stores raw bytes under a chosen type, so a test can build values of odd length; an empty list
  // gives a value that exists but has no data. The ASSERT leaves just this helper, so a failed
  // store marks the test as failed while its body runs on.
  void StoreBytes(const char16_t* name, ULONG type, const Bytes& data) {
    ASSERT_EQ(store_.SetValue(name, type, data.data(), static_cast<ULONG>(data.size())), STATUS_SUCCESS);
  }
  void StoreDword(const char16_t* name, ULONG value) { ASSERT_EQ(store_.SetDword(name, value), STATUS_SUCCESS); }
  void Load() {
    LoadSettings(Device());
    // A snapshot of the whole store after the load, seeded values included. It tells what the load
    // wrote only if the store was empty before, as in the test with nothing stored.
    loaded_ = store_.Values();
  }
  // The values LoadSettings itself wrote (the resolution and encoder setters persist).
  std::vector<RegistryValue> loaded_;
};

// ---- load: one value at a time -----------------------------------------------------------------

struct LoadCase {
  // One stored number and the field value expected after the load. For a refused number, Expected
  // is the value the field falls back to.
  const char16_t* Name;
  ULONG Stored;
  ULONG DeviceContext::*Field;  // nullptr: the signed volume field
  ULONG Expected;
};

// Brings the signed volume and the unsigned fields to one type for the comparison: a volume of -50
// compares as 0xFFFFFFCE on both sides.
ULONG FieldOf(const DeviceContext* device, const LoadCase& c) {
  if (c.Field == nullptr) return static_cast<ULONG>(device->AudioVolumeLevel);
  return device->*c.Field;
}

class LoadValue : public SettingsTest, public ::testing::WithParamInterface<LoadCase> {};

// The store holds just the one value under test, so the result comes from its own bounds check and
// not from how it combines with others.
TEST_P(LoadValue, TakesItOnlyWithinItsBounds) {
  const LoadCase& c = GetParam();
  StoreDword(c.Name, c.Stored);
  Load();
  EXPECT_EQ(FieldOf(Device(), c), c.Expected);
}

// Typed as a member pointer so that the volume rows fit the Field column; FieldOf takes null as
// the sign to read AudioVolumeLevel, whose type differs from the other fields.
constexpr ULONG DeviceContext::*kVolume = nullptr;

// The rows sit on both sides of each limit. CaptureMode 0x101 counts as 1 because the low byte
// decides, while Brightness 256 is judged at full width: it falls back to 128 and is not cut to 0.
// A standard must be a single bit no higher than 0x80000, so 0x11 with two bits set falls back to
// 1. The volume runs from -50 to 0; both -51 and 1 give 0. Sharpness 0 loads as 0 although
// SetSharpness refuses it.
INSTANTIATE_TEST_SUITE_P(
    Bounds, LoadValue,
    ::testing::Values(LoadCase{u"CaptureMode", 0x101, &DeviceContext::CaptureMode, 1},  // low byte
                      LoadCase{u"CaptureMode", 2, &DeviceContext::CaptureMode, 0},
                      LoadCase{u"VideoCaptureStandard", 8, &DeviceContext::VideoStandard, 1},
                      LoadCase{u"VideoCaptureStandard", 0x200, &DeviceContext::VideoStandard, 0x200},
                      LoadCase{u"VideoCaptureStandard", 0x80000, &DeviceContext::VideoStandard, 0x80000},
                      LoadCase{u"VideoCaptureStandard", 0x100000, &DeviceContext::VideoStandard, 1},
                      // several standards at once name none
                      LoadCase{u"VideoCaptureStandard", 0x11, &DeviceContext::VideoStandard, 1},
                      LoadCase{u"VideoCaptureStandard", 0xFFFFFFFF, &DeviceContext::VideoStandard, 1},
                      LoadCase{u"Brightness", 255, &DeviceContext::Brightness, 255},
                      LoadCase{u"Brightness", 256, &DeviceContext::Brightness, 128},
                      LoadCase{u"Contrast", 127, &DeviceContext::Contrast, 127},
                      LoadCase{u"Contrast", 128, &DeviceContext::Contrast, 68},
                      LoadCase{u"Saturation", 0, &DeviceContext::Saturation, 0},
                      LoadCase{u"Saturation", 0x80000040, &DeviceContext::Saturation, 64},
                      LoadCase{u"Hue", 127, &DeviceContext::Hue, 127},
                      LoadCase{u"Hue", 128, &DeviceContext::Hue, 0},
                      LoadCase{u"Sharpness", 0, &DeviceContext::Sharpness, 0},
                      LoadCase{u"Sharpness", 15, &DeviceContext::Sharpness, 15},
                      LoadCase{u"Sharpness", 16, &DeviceContext::Sharpness, 0},
                      LoadCase{u"AudioVolumeLevel", static_cast<ULONG>(-50), kVolume, static_cast<ULONG>(-50)},
                      LoadCase{u"AudioVolumeLevel", static_cast<ULONG>(-51), kVolume, 0},
                      LoadCase{u"AudioVolumeLevel", 1, kVolume, 0},
                      LoadCase{u"AudioSamplingFrequency", 32000, &DeviceContext::AudioSamplingFrequency, 32000},
                      LoadCase{u"AudioSamplingFrequency", 44100, &DeviceContext::AudioSamplingFrequency, 44100},
                      LoadCase{u"AudioSamplingFrequency", 22050, &DeviceContext::AudioSamplingFrequency, 48000}));

// The second load starts with index 1 left by the first. Ending at 0 shows that a refused input
// resets the index to the composite input and does not keep the one before.
TEST_F(SettingsTest, StoredInputIsTakenWhenItIsAVideoInput) {
  StoreDword(u"VideoInputConnected", 1);
  Load();
  EXPECT_EQ(Device()->VideoInputIndex, 1);
  StoreDword(u"VideoInputConnected", 2);
  Load();
  EXPECT_EQ(Device()->VideoInputIndex, 0);
}

// Here the mode and standard are absent too, so the load has to derive rates and resolution from
// the bring-up mode 0 and standard 1: 4.2 Mbit/s with a 6 Mbit/s peak at 720 x 480.
TEST_F(SettingsTest, NothingStoredLeavesTheBringUpValuesAndWritesNothing) {
  Device()->AudioSamplingFrequency = 48000;
  Load();
  EXPECT_EQ(Device()->CaptureMode, 0u);
  EXPECT_EQ(Device()->VideoStandard, 1u);
  EXPECT_EQ(Device()->BitRate, 4200000u);
  EXPECT_EQ(Device()->PeakBitRate, 6000000u);
  EXPECT_EQ(Device()->VariableBitRateSupport, 1u);
  EXPECT_EQ(Device()->HorzResolution, 720u);
  EXPECT_EQ(Device()->VertResolution, 480u);
  EXPECT_EQ(Device()->Brightness, 128u);
  EXPECT_EQ(Device()->Sharpness, 0u);
  // The store began empty, so an entry here could come only from the load. Defaults must stay
  // unwritten, or they would look like a user's choice on the next run.
  EXPECT_TRUE(loaded_.empty());
  EXPECT_EQ(box_.TraceSize(), 0u);  // the load never touches the box
}

TEST_F(SettingsTest, MissingKeyKeepsEveryDefault) {
  StoreDword(u"CaptureMode", 1);
  StoreDword(u"Brightness", 10);
  // The two values stay in the store, but the open that would reach them fails. CaptureMode 0 and
  // Brightness 128 therefore prove that the load gave up at the open and did not read 1 and 10.
  store_.FailNextOpen(STATUS_OBJECT_NAME_NOT_FOUND);
  Device()->VideoInputIndex = 1;  // LoadSettings would reset it once the key is open
  Load();
  EXPECT_EQ(Device()->CaptureMode, 0u);
  EXPECT_EQ(Device()->Brightness, 128u);
  EXPECT_EQ(Device()->VideoInputIndex, 1);
}

// ---- load: derived fields ------------------------------------------------------------------------

struct DerivedCase {
  // Inputs first, then the expected results. Max is the bound of the mode and bus, Default is
  // expected in both DefaultBitRate and BitRate, and Peak is the peak rate in effect, which is 0
  // in the MPEG-1 rows.
  ULONG CaptureMode;
  ULONG Standard;
  BOOLEAN HighSpeed;
  ULONG Max, Default, Peak, VariableBitRate, Width, Height;
};

class DerivedFields : public SettingsTest, public ::testing::WithParamInterface<DerivedCase> {};

// Neither rates nor a resolution are stored, so BitRate must equal the mode's default and the
// frame size must come from mode and standard alone. The bus speed has to be set before the load,
// because the load derives the bounds from it.
TEST_P(DerivedFields, FollowTheModeBusAndStandard) {
  const DerivedCase& c = GetParam();
  Device()->HighSpeedBus = c.HighSpeed;
  StoreDword(u"CaptureMode", c.CaptureMode);
  StoreDword(u"VideoCaptureStandard", c.Standard);
  Load();
  EXPECT_EQ(Device()->MinBitRate, 1000000u);
  EXPECT_EQ(Device()->MaxBitRate, c.Max);
  EXPECT_EQ(Device()->DefaultBitRate, c.Default);
  EXPECT_EQ(Device()->BitRate, c.Default);
  EXPECT_EQ(Device()->PeakBitRate, c.Peak);
  EXPECT_EQ(Device()->VariableBitRateSupport, c.VariableBitRate);
  EXPECT_EQ(Device()->HorzResolution, c.Width);
  EXPECT_EQ(Device()->VertResolution, c.Height);
}

// In MPEG-2 the bus decides: full speed gives a bound of 6,000,000 and a default of 4,200,000,
// high speed 8,000,000 and 7,000,000. The MPEG-1 rows keep 5,000,000 and 1,150,000 on either bus,
// with no variable rate. The standard picks the height: 480 or 576 lines in MPEG-2, 240 or 288 in
// MPEG-1.
INSTANTIATE_TEST_SUITE_P(Modes, DerivedFields,
                         ::testing::Values(DerivedCase{0, 0x1, FALSE, 6000000, 4200000, 6000000, 1, 720, 480},
                                           DerivedCase{0, 0x10, FALSE, 6000000, 4200000, 6000000, 1, 720, 576},
                                           DerivedCase{0, 0x1, TRUE, 8000000, 7000000, 8000000, 1, 720, 480},
                                           DerivedCase{1, 0x1, FALSE, 5000000, 1150000, 0, 0, 320, 240},
                                           DerivedCase{1, 0x1000, TRUE, 5000000, 1150000, 0, 0, 320, 288},
                                           // other 525-line standards start with 525-line heights
                                           DerivedCase{0, KS_AnalogVideo_NTSC_M_J, FALSE, 6000000, 4200000, 6000000, 1, 720, 480},
                                           DerivedCase{1, KS_AnalogVideo_NTSC_M_J, FALSE, 5000000, 1150000, 0, 0, 320, 240},
                                           DerivedCase{0, KS_AnalogVideo_PAL_M, FALSE, 6000000, 4200000, 6000000, 1, 720, 480}));

// With no stored resolution the start pair is one the resolution setter itself accepts.
TEST_F(SettingsTest, TheStartResolutionIsAValidPairForTheStandard) {
  for (ULONG standard : {KS_AnalogVideo_NTSC_M, KS_AnalogVideo_NTSC_M_J, KS_AnalogVideo_PAL_M,
                         KS_AnalogVideo_PAL_B, KS_AnalogVideo_SECAM_L}) {
    SCOPED_TRACE(standard);
    // The SetResolution call that ends each pass persists its pair. Left in place, that pair would
    // be a stored resolution for the next pass, which is meant to check the start pair.
    store_.DeleteValue(u"HorzResolution");
    store_.DeleteValue(u"VertResolution");
    StoreDword(u"VideoCaptureStandard", standard);
    Load();
    // Feeding the start pair back into the setter ties the load's table of start sizes to the
    // setter's table of valid ones; a standard that is treated differently in the two shows up
    // here.
    EXPECT_EQ(SetResolution(Device(), Device()->HorzResolution, Device()->VertResolution),
              STATUS_SUCCESS);
  }
}

TEST_F(SettingsTest, StoredResolutionNeedsBothValuesAndAValidPair) {
  // Width and Height say which of the two values to store. Standard 0x10 starts at 720 x 576, so
  // that pair is the expected answer whenever the stored one is not taken.
  const struct {
    bool Width, Height;
    ULONG W, H;
    ULONG ExpectW, ExpectH;
  } cases[] = {
      {true, true, 704, 576, 704, 576},   // valid for PAL-B MPEG-2: taken and persisted
      {true, false, 704, 576, 720, 576},  // only one of the two
      {true, true, 704, 480, 720, 576},   // a 525-line pair on a 625-line standard
  };
  for (const auto& c : cases) {
    // The first case leaves 576 stored as the height. Without the clear, the second case, which
    // stores just a width, would find a complete pair and accept it.
    store_.Clear();
    StoreDword(u"VideoCaptureStandard", 0x10);
    if (c.Width) StoreDword(u"HorzResolution", c.W);
    if (c.Height) StoreDword(u"VertResolution", c.H);
    Load();
    EXPECT_EQ(Device()->HorzResolution, c.ExpectW);
    EXPECT_EQ(Device()->VertResolution, c.ExpectH);
  }
}

TEST_F(SettingsTest, StoredEncoderSettingsNeedAllThreeAndPassTheSetter) {
  // The three values are taken or dropped together. With a rate of 3,000,000 and a peak of
  // 2,000,000 the peak is below the rate, so the valid rate is dropped as well and the mode's
  // defaults 4,200,000, 6,000,000 and 1 stand.
  const struct {
    ULONG CaptureMode;
    bool Peak;
    ULONG Rate, PeakRate, Vbr;
    ULONG ExpectRate, ExpectPeak, ExpectVbr;
  } cases[] = {
      {0, true, 3000000, 5000000, 0, 3000000, 5000000, 0},
      {0, false, 3000000, 5000000, 0, 4200000, 6000000, 1},  // peak missing
      {0, true, 3000000, 2000000, 0, 4200000, 6000000, 1},   // peak below the rate
      {1, true, 2000000, 99, 0, 2000000, 99, 0},             // MPEG-1 peak unbounded
      {1, true, 2000000, 0, 1, 1150000, 0, 0},               // MPEG-1 with variable rate
  };
  for (const auto& c : cases) {
    // The first case stores a peak; it has to go, or the case with the missing peak would find all
    // three values.
    store_.Clear();
    StoreDword(u"CaptureMode", c.CaptureMode);
    StoreDword(u"BitRate", c.Rate);
    StoreDword(u"VariableBitRateSupport", c.Vbr);
    if (c.Peak) StoreDword(u"PeakBitRate", c.PeakRate);
    Load();
    EXPECT_EQ(Device()->BitRate, c.ExpectRate);
    EXPECT_EQ(Device()->PeakBitRate, c.ExpectPeak);
    EXPECT_EQ(Device()->VariableBitRateSupport, c.ExpectVbr);
    // The mode is loaded on its own: it holds even in the cases where the three rate settings are
    // refused, and it decides which defaults replace them.
    EXPECT_EQ(Device()->CaptureMode, c.CaptureMode);
  }
}

// A full-speed bus cannot carry the rates a high-speed run stored: the run takes the bus's
// bound and the registry keeps what the user stored, also across a change of the other fields,
// until the user changes the rate itself.
TEST_F(SettingsTest, RatesBeyondTheBusAreBoundedForTheRunAndStayStored) {
  StoreDword(u"CaptureMode", 0);
  StoreDword(u"BitRate", 7000000);
  StoreDword(u"PeakBitRate", 8000000);
  StoreDword(u"VariableBitRateSupport", 1);
  Load();  // full speed: up to 6,000,000
  // Both rates are cut to the bus bound, 7,000,000 and 8,000,000 alike to 6,000,000. The stored
  // pair is valid for a high-speed bus, which is why it is bounded and not replaced by the
  // defaults.
  EXPECT_EQ(Device()->BitRate, 6000000u);
  EXPECT_EQ(Device()->PeakBitRate, 6000000u);
  EXPECT_EQ(Device()->VariableBitRateSupport, 1u);
  EXPECT_EQ(Stored(u"BitRate"), 7000000u);
  EXPECT_EQ(Stored(u"PeakBitRate"), 8000000u);

  // Only the rate control changes (the record carries the run's rates back).
  ASSERT_EQ(SetEncoderSettings(Device(), 6000000, 6000000, 0, 0), STATUS_SUCCESS);
  // The 6,000,000 passed in equals the rate the run already uses, so it does not count as a change
  // and the stored 7,000,000 survives. Writing it regardless would lose the user's rate for a
  // later high-speed run.
  EXPECT_EQ(Stored(u"BitRate"), 7000000u);
  EXPECT_EQ(Stored(u"PeakBitRate"), 8000000u);
  EXPECT_EQ(Stored(u"VariableBitRateSupport"), 0u);
  // The user's own rate replaces the stored one; the untouched peak stays.
  ASSERT_EQ(SetEncoderSettings(Device(), 5000000, 6000000, 0, 0), STATUS_SUCCESS);
  // 5,000,000 differs from the run's 6,000,000 and is written. The peak is judged separately: it
  // still equals the run's value, so the stored 8,000,000 stays.
  EXPECT_EQ(Stored(u"BitRate"), 5000000u);
  EXPECT_EQ(Stored(u"PeakBitRate"), 8000000u);
  EXPECT_EQ(Device()->BitRate, 5000000u);

  // The next high-speed run takes the stored values as they are.
  store_.Clear();
  StoreDword(u"CaptureMode", 0);
  StoreDword(u"BitRate", 7000000);
  StoreDword(u"PeakBitRate", 8000000);
  StoreDword(u"VariableBitRateSupport", 1);
  Device()->HighSpeedBus = TRUE;
  Load();
  EXPECT_EQ(Device()->BitRate, 7000000u);
  EXPECT_EQ(Device()->PeakBitRate, 8000000u);

  // What no bus carries is refused as before: the mode's defaults.
  store_.Clear();
  Device()->HighSpeedBus = FALSE;
  StoreDword(u"CaptureMode", 0);
  // 9,000,000 lies above even the high-speed bound of 8,000,000. Such a rate is not cut to
  // 6,000,000 but dropped for the default of 4,200,000, and the registry entry is left as it was.
  StoreDword(u"BitRate", 9000000);
  StoreDword(u"PeakBitRate", 9000000);
  StoreDword(u"VariableBitRateSupport", 1);
  Load();
  EXPECT_EQ(Device()->BitRate, 4200000u);
  EXPECT_EQ(Stored(u"BitRate"), 9000000u);
}

// ---- numbers of other sizes and types ---------------------------------------------------------------

TEST_F(SettingsTest, NumbersAreReadFromTheirBytesWhateverTheType) {
  // The key is opened again for each case and closed at the end of the pass, so every successful
  // open in this test has its own close.
  HANDLE key = nullptr;
  // Bytes are read lowest first and the type is ignored: 0x44, 0xAC gives 0xAC44, which is 44100,
  // with the missing upper bytes taken as zero. Of five bytes the last is dropped. A value without
  // data is an error, distinct from a missing one.
  const struct {
    ULONG Type;
    Bytes Data;
    NTSTATUS Status;
    ULONG Value;
  } cases[] = {
      {REG_DWORD, {0x44, 0xAC, 0x00, 0x00}, STATUS_SUCCESS, 44100},
      {REG_BINARY, {0x07}, STATUS_SUCCESS, 7},                 // shorter: zero-extended
      {REG_BINARY, {0x44, 0xAC}, STATUS_SUCCESS, 44100},
      {REG_BINARY, {0x01, 0x02, 0x03, 0x04, 0x05}, STATUS_SUCCESS, 0x04030201},  // first four
      {REG_SZ, {0x31, 0x00, 0x00, 0x00}, STATUS_SUCCESS, 0x31},
      {REG_BINARY, {}, STATUS_DATA_ERROR, 0xEEEEEEEE},         // no number at all
  };
  for (const auto& c : cases) {
    store_.Clear();
    StoreBytes(u"Value", c.Type, c.Data);
    ASSERT_EQ(IoOpenDeviceRegistryKey(bus_.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    // A marker that none of the cases stores. Finding it unchanged after an error shows that a
    // failed read leaves the caller's variable alone, so callers can preset their default there.
    ULONG value = 0xEEEEEEEE;
    EXPECT_EQ(ReadDwordSetting(Device(), key, u"Value", &value), c.Status);
    EXPECT_EQ(value, c.Value);
    ZwClose(key);
  }
  ASSERT_EQ(IoOpenDeviceRegistryKey(bus_.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
  ULONG value = 0xEEEEEEEE;
  EXPECT_EQ(ReadDwordSetting(Device(), key, u"Missing", &value), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(value, 0xEEEEEEEEu);
  ZwClose(key);
}

// The same size rules seen through the load: the single byte 0x07 is a valid Sharpness of 7, while
// the empty Brightness yields no number and the start value 128 remains.
TEST_F(SettingsTest, ShortAndEmptyValuesAtLoad) {
  StoreBytes(u"Sharpness", REG_BINARY, {0x07});
  StoreBytes(u"Brightness", REG_BINARY, {});
  Load();
  EXPECT_EQ(Device()->Sharpness, 7u);
  EXPECT_EQ(Device()->Brightness, 128u);
}

TEST_F(SettingsTest, ReadFailsCleanlyWhenMemoryRunsOut) {
  StoreDword(u"Value", 5);
  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceRegistryKey(bus_.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
  // The key is opened before the fault is armed, so the failure hits an allocation of the read
  // itself. Each of the two must give the same status and leave the output untouched.
  for (ULONG nth : {1u, 2u}) {  // the name buffer, the answer buffer
    PoolFailAllocation(nth, VorskaPoolTag);
    ULONG value = 0xEEEEEEEE;
    EXPECT_EQ(ReadDwordSetting(Device(), key, u"Value", &value), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(value, 0xEEEEEEEEu);
  }
  // Disarms the fault so that it cannot hit an allocation made after the loop.
  PoolClearFault();
  ZwClose(key);
}

// ---- setters ---------------------------------------------------------------------------------------

struct EncoderCase {
  // Arguments of SetEncoderSettings, with the bus speed that sets the MPEG-2 bound and the status
  // expected for them.
  BOOLEAN HighSpeed;
  ULONG Rate, Peak, Vbr, Mode;
  NTSTATUS Status;
};

class EncoderSettings : public SettingsTest, public ::testing::WithParamInterface<EncoderCase> {};

// No load runs here, so a refused call must leave the bring-up values in the context. The store
// starts empty, which makes an empty name list proof that nothing was written before the refusal.
TEST_P(EncoderSettings, PersistsAllFourOrNothing) {
  const EncoderCase& c = GetParam();
  Device()->HighSpeedBus = c.HighSpeed;
  EXPECT_EQ(SetEncoderSettings(Device(), c.Rate, c.Peak, c.Vbr, c.Mode), c.Status);
  if (c.Status == STATUS_SUCCESS) {
    // The comparison includes the order of the names. CaptureMode is written even when it equals
    // the context's value, as in the accepted cases with mode 0.
    EXPECT_EQ(StoredNames(), (Names{u"BitRate", u"PeakBitRate", u"VariableBitRateSupport", u"CaptureMode"}));
    EXPECT_EQ(Stored(u"BitRate"), c.Rate);
    EXPECT_EQ(Stored(u"PeakBitRate"), c.Peak);
    EXPECT_EQ(Stored(u"VariableBitRateSupport"), c.Vbr);
    EXPECT_EQ(Stored(u"CaptureMode"), c.Mode);
    EXPECT_EQ(Device()->BitRate, c.Rate);
    EXPECT_EQ(Device()->PeakBitRate, c.Peak);
    EXPECT_EQ(Device()->CaptureMode, c.Mode);
  } else {
    EXPECT_TRUE(StoredNames().empty());
    EXPECT_EQ(Device()->BitRate, 4200000u);
    EXPECT_EQ(Device()->CaptureMode, 0u);
  }
  // Holds in each case, also after 7,500,000 was accepted on a high-speed bus. The setter
  // therefore takes its bound from the bus and the mode passed in, not from MaxBitRate, which can
  // be out of step until the next load.
  EXPECT_EQ(Device()->MaxBitRate, 6000000u);  // derived fields follow the load only
}

// MPEG-2 rates start at 1,000,000, and the peak may equal the rate but not lie below it or above
// the bus bound: 3,999,999 and 6,000,001 both fail for a rate of 4,000,000. In MPEG-1 the rate
// ends at 5,000,000, the peak is not checked, and a variable rate is refused. Mode 2 does not
// exist.
INSTANTIATE_TEST_SUITE_P(
    Bounds, EncoderSettings,
    ::testing::Values(EncoderCase{FALSE, 7500000, 8000000, 1, 0, STATUS_INVALID_PARAMETER},
                      EncoderCase{TRUE, 7500000, 8000000, 1, 0, STATUS_SUCCESS},
                      EncoderCase{FALSE, 1000000, 6000000, 0, 0, STATUS_SUCCESS},
                      EncoderCase{FALSE, 999999, 6000000, 0, 0, STATUS_INVALID_PARAMETER},
                      EncoderCase{FALSE, 4000000, 4000000, 1, 0, STATUS_SUCCESS},
                      EncoderCase{FALSE, 4000000, 3999999, 1, 0, STATUS_INVALID_PARAMETER},
                      EncoderCase{FALSE, 4000000, 6000001, 1, 0, STATUS_INVALID_PARAMETER},
                      EncoderCase{FALSE, 5000000, 0xFFFFFFFF, 0, 1, STATUS_SUCCESS},
                      EncoderCase{FALSE, 5000001, 0, 0, 1, STATUS_INVALID_PARAMETER},
                      EncoderCase{FALSE, 1150000, 0, 1, 1, STATUS_INVALID_PARAMETER},
                      EncoderCase{FALSE, 1150000, 0, 0, 2, STATUS_INVALID_PARAMETER}));

TEST_F(SettingsTest, ResolutionFollowsModeAndLineClass) {
  EXPECT_EQ(SetResolution(Device(), 704, 480), STATUS_SUCCESS);
  EXPECT_EQ(StoredNames(), (Names{u"HorzResolution", u"VertResolution"}));
  EXPECT_EQ(Stored(u"HorzResolution"), 704u);
  EXPECT_EQ(Stored(u"VertResolution"), 480u);
  store_.Clear();
  // Standard and mode are assigned straight in the context, so after the clear SetResolution is
  // the only call here that could write to the store.
  Device()->VideoStandard = 0x10;
  EXPECT_EQ(SetResolution(Device(), 704, 480), STATUS_NOT_SUPPORTED);
  Device()->CaptureMode = 1;
  EXPECT_EQ(SetResolution(Device(), 720, 576), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(StoredNames().empty());
  // Both refused calls leave the last accepted width, even though it no longer fits the standard
  // set above.
  EXPECT_EQ(Device()->HorzResolution, 704u);
}

// One picture control: its setter, context field, registry name and decoder register. Good must be
// a valid value whose predecessor is valid too, since the test also sets Good - 1; Bad must be out
// of range.
struct ProcAmpCase {
  const char* Name;
  NTSTATUS (*Set)(DeviceContext*, ULONG);
  ULONG DeviceContext::*Field;
  const char16_t* Value;
  UCHAR Register;
  ULONG Good, Bad;
};

class ProcAmp : public SettingsTest, public ::testing::WithParamInterface<ProcAmpCase> {};

// Follows a setter through its stages: the range check comes before any bus traffic, the chip
// write before the context, and the registry last. A failure at one stage must leave the later
// ones untouched.
TEST_P(ProcAmp, ChecksWritesStoresAndPersists) {
  const ProcAmpCase& c = GetParam();
  const ULONG before = Device()->*c.Field;

  EXPECT_EQ(c.Set(Device(), c.Bad), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(box_.TraceSize(), 0u);

  // The fault stays until it is cleared, so a repeated write could not get through and hide the
  // failure.
  box_.ScriptFault(FailCommand(BusWrite).Times(box::FaultForever));
  EXPECT_EQ(c.Set(Device(), c.Good), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(Device()->*c.Field, before);
  EXPECT_TRUE(StoredNames().empty());
  box_.ClearFaults();

  EXPECT_EQ(c.Set(Device(), c.Good), STATUS_SUCCESS);
  EXPECT_EQ(Device()->*c.Field, c.Good);
  EXPECT_EQ(StoredNames(), Names{c.Value});
  EXPECT_EQ(Stored(c.Value), c.Good);
  // Sharpness takes just the low four bits of register 0x09; the upper bits hold other settings
  // and are masked off. The other controls fill their whole register.
  EXPECT_EQ(box_.Decoder().Registers()[c.Register] & (c.Register == 0x09 ? 0x0F : 0xFF), c.Good);

  // A value the key cannot take still counts: the chip and the context have it.
  store_.FailNextSet(STATUS_ACCESS_DENIED);
  EXPECT_EQ(c.Set(Device(), c.Good - 1), STATUS_SUCCESS);
  EXPECT_EQ(Device()->*c.Field, c.Good - 1);
  // The failed store leaves the earlier value in the registry. For Brightness the run goes on with
  // 254 while 255 stays stored, and a later load would bring 255 back.
  EXPECT_EQ(Stored(c.Value), c.Good);
}

// Good and Bad are neighbours at most limits. Hue 0x10000 has a zero low word, so it is refused
// only if the check sees all 32 bits. SharpnessLow uses Good 2, which makes Good - 1 the lowest
// allowed value, 1. The case names become part of the test names and must be unique, hence the two
// for Sharpness.
INSTANTIATE_TEST_SUITE_P(
    Controls, ProcAmp,
    ::testing::Values(ProcAmpCase{"Brightness", SetBrightness, &DeviceContext::Brightness, u"Brightness", 0x0A, 255, 256},
                      ProcAmpCase{"Contrast", SetContrast, &DeviceContext::Contrast, u"Contrast", 0x0B, 127, 128},
                      ProcAmpCase{"Saturation", SetSaturation, &DeviceContext::Saturation, u"Saturation", 0x0C, 127, 128},
                      ProcAmpCase{"Hue", SetHue, &DeviceContext::Hue, u"Hue", 0x0D, 100, 0x10000},
                      ProcAmpCase{"SharpnessHigh", SetSharpness, &DeviceContext::Sharpness, u"Sharpness", 0x09, 15, 16},
                      ProcAmpCase{"SharpnessLow", SetSharpness, &DeviceContext::Sharpness, u"Sharpness", 0x09, 2, 0}),
    [](const ::testing::TestParamInfo<ProcAmpCase>& param) { return std::string(param.param.Name); });

// Sharpness is changed in the context alone, without a chip write. Reading back 9 with an empty
// trace shows that the getters do not ask the decoder.
TEST_F(SettingsTest, GettersAnswerFromTheContext) {
  Device()->Sharpness = 9;
  EXPECT_EQ(GetBrightness(Device()), 128u);
  EXPECT_EQ(GetContrast(Device()), 68u);
  EXPECT_EQ(GetSaturation(Device()), 64u);
  EXPECT_EQ(GetHue(Device()), 0u);
  EXPECT_EQ(GetSharpness(Device()), 9u);
  EXPECT_EQ(box_.TraceSize(), 0u);
}

TEST_F(SettingsTest, VideoInputRoutesOnlyVideoConnectors) {
  EXPECT_EQ(SetVideoInput(Device(), 1), STATUS_SUCCESS);
  EXPECT_TRUE(Traced({DecoderWrite({0x02, 0xC9}), DecoderWrite({0x09, 0x9F})}));
  EXPECT_EQ(Device()->VideoInputIndex, 1);
  EXPECT_EQ(Stored(u"VideoInputConnected"), 1u);

  // Starts a new count, so the writes of the accepted switch above are not charged to the refused
  // ones.
  Mark();
  for (LONG index : {2, 3, -1}) EXPECT_EQ(SetVideoInput(Device(), index), STATUS_NOT_IMPLEMENTED) << index;
  EXPECT_EQ(TracedCount(), 0u);

  box_.ScriptFault(FailCommand(BusWrite, 2));
  // Any failure status will do here. What matters is that the index and the stored value stay at 1
  // when the switch to input 0 fails on the bus.
  EXPECT_LT(SetVideoInput(Device(), 0), 0);
  EXPECT_EQ(Device()->VideoInputIndex, 1);
  EXPECT_EQ(Stored(u"VideoInputConnected"), 1u);
}

// Unlike SetEncoderSettings this setter has no bounds: 123 is far below the MPEG-2 minimum of
// 1,000,000. The context changes even if the store cannot be opened, so the two then differ, 456
// against 123, and the returned status is the sign of it.
TEST_F(SettingsTest, StoreBitRateTakesAnyValueAndReportsTheWrite) {
  EXPECT_EQ(StoreBitRate(Device(), 123), STATUS_SUCCESS);
  EXPECT_EQ(Stored(u"BitRate"), 123u);
  store_.FailNextOpen(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(StoreBitRate(Device(), 456), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Device()->BitRate, 456u);
  EXPECT_EQ(Stored(u"BitRate"), 123u);
}

// ---- microcode paths ----------------------------------------------------------------------------------

Bytes Wide(std::u16string_view text, bool terminated) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<UCHAR>(c));
    bytes.push_back(static_cast<UCHAR>(c >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// DestinationBytes is the size told to the function, in bytes and not characters; the buffer
// behind it is larger in every case.
struct PathCase {
  const char* Name;
  bool Present;
  ULONG Type;
  Bytes Data;
  ULONG DestinationBytes;
  NTSTATUS Status;
  std::u16string Path;  // when the status is success
};

class MicrocodePath : public SettingsTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(MicrocodePath, ComposesOrLeavesTheDestination) {
  const PathCase& c = GetParam();
  if (c.Present) StoreBytes(u"Mpeg2EncoderMicrocodePAL", c.Type, c.Data);
  // 600 characters are 1200 bytes, more than the largest size passed in. A write past the stated
  // size thus lands in the '#' filling, where it can be seen, and not outside the buffer.
  std::vector<WCHAR> destination(600, u'#');
  EXPECT_EQ(ComposeMicrocodePath(Device(), u"Mpeg2EncoderMicrocodePAL", c.DestinationBytes, destination.data()),
            c.Status);
  if (c.Status == STATUS_SUCCESS) {
    EXPECT_EQ(std::u16string(destination.data()), c.Path);
    // Path.size() is the index of the terminator, so this looks at the character right after it:
    // index 37 for the test path of 36 characters.
    EXPECT_EQ(destination[c.Path.size() + 1], u'#');  // nothing written past the terminator
  } else {
    // A refusal must come before the first character is copied, so not even the folder prefix may
    // show up in the buffer.
    EXPECT_EQ(destination, std::vector<WCHAR>(600, u'#'));
  }
}

const std::u16string kTestPath = u"\\systemroot\\SYSTEM32\\DRIVERS\\test.ux";  // 37 characters with its NUL

// 37 characters need 74 bytes: 74 fits and 73 does not. The odd fifteenth byte is dropped, and a
// multi-string counts up to its first NUL; the literal needs its explicit length 16, or it would
// end there itself. A value without data and one holding just a terminator give different errors.
// The rest must be a bare file name: separators, a colon, ".." and control characters are refused,
// which keeps the path inside the drivers folder.
INSTANTIATE_TEST_SUITE_P(
    Names, MicrocodePath,
    ::testing::Values(
        PathCase{"Plain", true, REG_SZ, Wide(u"test.ux", true), 1024, STATUS_SUCCESS, kTestPath},
        PathCase{"Unterminated", true, REG_BINARY, Wide(u"test.ux", false), 1024, STATUS_SUCCESS, kTestPath},
        PathCase{"OddByte", true, REG_BINARY, [] { Bytes b = Wide(u"test.ux", false); b.push_back(0x41); return b; }(),
                 1024, STATUS_SUCCESS, kTestPath},
        PathCase{"EndsAtNul", true, REG_MULTI_SZ, Wide(std::u16string(u"test.ux\0other.ux", 16), true), 1024,
                 STATUS_SUCCESS, kTestPath},
        PathCase{"ExactFit", true, REG_SZ, Wide(u"test.ux", true), 74, STATUS_SUCCESS, kTestPath},
        PathCase{"NoRoomForNul", true, REG_SZ, Wide(u"test.ux", true), 73, STATUS_BUFFER_TOO_SMALL, {}},
        PathCase{"TooLong", true, REG_SZ, Wide(std::u16string(300, u'a'), true), 520, STATUS_BUFFER_TOO_SMALL, {}},
        PathCase{"Missing", false, REG_SZ, {}, 1024, STATUS_OBJECT_NAME_NOT_FOUND, {}},
        PathCase{"Empty", true, REG_SZ, {}, 1024, STATUS_INSUFFICIENT_RESOURCES, {}},
        PathCase{"EmptyString", true, REG_SZ, Wide(u"", true), 1024, STATUS_OBJECT_NAME_INVALID, {}},
        PathCase{"Parent", true, REG_SZ, Wide(u"..\\evil.ux", true), 1024, STATUS_OBJECT_NAME_INVALID, {}},
        PathCase{"DotDot", true, REG_SZ, Wide(u"..", true), 1024, STATUS_OBJECT_NAME_INVALID, {}},
        PathCase{"Subfolder", true, REG_SZ, Wide(u"sub\\x.ux", true), 1024, STATUS_OBJECT_NAME_INVALID, {}},
        PathCase{"Slash", true, REG_SZ, Wide(u"a/x.ux", true), 1024, STATUS_OBJECT_NAME_INVALID, {}},
        PathCase{"Drive", true, REG_SZ, Wide(u"C:x.ux", true), 1024, STATUS_OBJECT_NAME_INVALID, {}},
        PathCase{"Device", true, REG_SZ, Wide(u"\\??\\C:\\x.ux", true), 1024, STATUS_OBJECT_NAME_INVALID, {}},
        PathCase{"Control", true, REG_SZ, Wide(u"a\tb.ux", true), 1024, STATUS_OBJECT_NAME_INVALID, {}}),
    [](const ::testing::TestParamInfo<PathCase>& param) { return std::string(param.param.Name); });

// ---- on-demand numbers -----------------------------------------------------------------------------------

TEST_F(SettingsTest, MuxDelayAndFlushSwitchAreReadOnDemand) {
  // The flag is true for any nonzero number. In the last case the number is 0x01000000, whose low
  // byte is 0, so narrowing it to a BOOLEAN before the test against zero would lose it.
  const struct {
    bool Present;
    Bytes Data;
    ULONG Delay;
    BOOLEAN Flush;
  } cases[] = {
      {false, {}, 0, FALSE},
      {true, {}, 0, FALSE},
      {true, {0, 0, 0, 0}, 0, FALSE},
      {true, {5, 0, 0, 0}, 5, TRUE},
      {true, {0, 0, 0, 1}, 0x01000000, TRUE},
  };
  for (const auto& c : cases) {
    store_.Clear();
    if (c.Present) StoreBytes(u"Mpeg2MuxAudioDelay", REG_BINARY, c.Data);
    if (c.Present) StoreBytes(u"FlushEncoder", REG_BINARY, c.Data);
    // Both outputs start from values that no case expects. Unlike ReadDwordSetting, these two
    // readers must write their output even if the value is missing or empty, and the answer is
    // then 0 and FALSE.
    ULONG delay = 0xEEEEEEEE;
    BOOLEAN flush = 0xEE;
    ReadMuxAudioDelay(Device(), u"Mpeg2MuxAudioDelay", &delay);
    ReadFlushEncoder(Device(), u"FlushEncoder", &flush);
    EXPECT_EQ(delay, c.Delay);
    EXPECT_EQ(flush, c.Flush);
  }
  // An unreadable key answers the defaults too.
  StoreDword(u"FlushEncoder", 1);
  store_.FailNextOpen(STATUS_ACCESS_DENIED);
  BOOLEAN flush = 0xEE;
  // The caller gets the error and a usable FALSE at once; the stored 1 must not come through,
  // since the key could not be opened.
  EXPECT_EQ(ReadFlushEncoder(Device(), u"FlushEncoder", &flush), STATUS_ACCESS_DENIED);
  EXPECT_EQ(flush, FALSE);
}

// ---- the settings file across runs -------------------------------------------------------------------

TEST(SettingsFile, WrittenByOneRunIsReadByTheNext) {
  // The process id keeps test processes that run at the same time from sharing one file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vorska_frontend_" + std::to_string(::getpid()) + ".reg")).string();
  // Removes a file left by an aborted run, whose values could otherwise be taken for those written
  // below.
  std::remove(path.c_str());
  {
    box::WorkingBox theBox;
    UsbBus bus(&theBox);
    RegistryStore store;
    store.SetBackingFile(path);
    AttachRegistryStore(bus.Pdo(), &store);
    auto device = std::make_unique<DeviceContext>();
    device->LowerDevice = bus.Pdo();
    SetBringUpDefaults(device.get());
    ASSERT_EQ(SetBrightness(device.get(), 200), STATUS_SUCCESS);
    ASSERT_EQ(SetSharpness(device.get(), 5), STATUS_SUCCESS);
    ASSERT_EQ(SetVideoStandard(device.get(), 0x1000), STATUS_SUCCESS);  // repairs to 720 x 576
    ASSERT_EQ(SetEncoderSettings(device.get(), 3000000, 5000000, 1, 0), STATUS_SUCCESS);
    ASSERT_EQ(SetVideoInput(device.get(), 1), STATUS_SUCCESS);
    // Detaches the store before the scope ends. The store was created after the bus and is
    // destroyed before it, so the bus device would otherwise keep a pointer to a dead object.
    AttachRegistryStore(bus.Pdo(), nullptr);
  }
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // Brightness 200 is 0xc8, written as eight hex digits. Checking the text itself pins the file
  // format, which a matching change in both writer and reader would otherwise hide.
  EXPECT_NE(text.str().find("\"Brightness\"=dword:000000c8"), std::string::npos) << text.str();

  box::WorkingBox theBox;
  UsbBus bus(&theBox);
  RegistryStore store;
  ASSERT_EQ(store.Load(path), STATUS_SUCCESS);
  AttachRegistryStore(bus.Pdo(), &store);
  auto device = std::make_unique<DeviceContext>();
  device->LowerDevice = bus.Pdo();
  // The second context starts from the defaults again, such as Brightness 128 and input 0, so the
  // values expected below that differ from them must have come through the file.
  SetBringUpDefaults(device.get());
  LoadSettings(device.get());
  EXPECT_EQ(device->Brightness, 200u);
  EXPECT_EQ(device->Sharpness, 5u);
  EXPECT_EQ(device->VideoStandard, 0x1000u);
  EXPECT_EQ(device->HorzResolution, 720u);
  EXPECT_EQ(device->VertResolution, 576u);
  EXPECT_EQ(device->BitRate, 3000000u);
  EXPECT_EQ(device->PeakBitRate, 5000000u);
  EXPECT_EQ(device->VideoInputIndex, 1);
  AttachRegistryStore(bus.Pdo(), nullptr);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace frontend_test
