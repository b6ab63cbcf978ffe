// The device-specific set over the simulated box: encoder settings as one record, the
// capabilities, audio volume, format and mute, configuration memory, register access, the
// playback steps, the ids published without a handler, and the short-buffer answers.
#include "functional/chips/videodecoder_regs.h"
#include "functional/settings.h"
#include "platform/files.h"
#include "property_fixture.h"

namespace property_test {
namespace {

using PrivateSetTest = PropertyTest;
// Each TEST_P below runs under every completion mode this macro supplies, so expectations must not
// depend on when a request completes.
INSTANTIATE_OVER_COMPLETION_MODES(PrivateSetTest);

namespace pp = private_property;

// Builds the record with the header bytes still zero; Request writes the KSPROPERTY over them
// before sending. Values are not checked here, so a case can pass refused combinations.
PropertyBytes EncoderSettings(ULONG average, ULONG peak, ULONG vbr, ULONG width, ULONG height, ULONG mode) {
  PropertyBytes b(pp::EncoderSettingsSize);
  b.Put(pp::EncoderAverageBitRate, average);
  b.Put(pp::EncoderPeakBitRate, peak);
  b.Put(pp::EncoderVariableBitRate, vbr);
  b.Put(pp::EncoderHorzResolution, width);
  b.Put(pp::EncoderVertResolution, height);
  b.Put(pp::EncoderCaptureMode, mode);
  return b;
}

// One field set and all others zero, which suits the private items that carry a single value.
PropertyBytes Slot(ULONG size, ULONG offset, ULONG value) { return WithValue(size, offset, value); }

// A set either takes the rates, flag and mode together or refuses them together, while the
// resolution is judged separately. The 640x480 case shows the split: the request answers
// STATUS_NOT_SUPPORTED, yet 5000000/6000000 is kept and the size stays 720x480.
TEST_P(PrivateSetTest, EncoderSettingsAreCheckedStoredAndPersisted) {
  // The two flags are separate from Status because a failing status does not by itself mean that
  // nothing was stored.
  struct Case {
    ULONG Average, Peak, Vbr, Width, Height, Mode;
    NTSTATUS Status;
    bool RatesStored;
    bool ResolutionStored;
  } cases[] = {
      {2000000, 3000000, 1, 704, 480, 0, STATUS_SUCCESS, true, true},
      {3000000, 0, 0, 352, 240, 1, STATUS_SUCCESS, true, true},
      {1500000, 0, 1, 352, 240, 1, STATUS_INVALID_PARAMETER, false, false},   // MPEG-1 with VBR
      {4000000, 3000000, 1, 720, 480, 0, STATUS_INVALID_PARAMETER, false, false},  // peak below average
      {7000000, 7500000, 1, 720, 480, 0, STATUS_INVALID_PARAMETER, false, false},  // above full speed
      {900000, 6000000, 1, 720, 480, 0, STATUS_INVALID_PARAMETER, false, false},
      {2000000, 3000000, 1, 720, 480, 2, STATUS_INVALID_PARAMETER, false, false},
      {5000000, 6000000, 1, 640, 480, 0, STATUS_NOT_SUPPORTED, true, false},  // rates kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Average << "/" << c.Peak << " mode " << c.Mode);
    // A new bring-up for each case restores the defaults, so a refused case is compared with
    // 4200000/6000000, VBR on, mode 0 and 720x480 and not with the previous case's values.
    Up();
    const PropertyAnswer a =
        SetPrivate(KSPROPERTY_PRIVATE_ENCODER_SETTINGS, pp::EncoderSettingsSize,
                   EncoderSettings(c.Average, c.Peak, c.Vbr, c.Width, c.Height, c.Mode));
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(Box().TraceSize(), 0u) << "only stored: the encoder hears of it at its next start";
    // Reading back through the property shows what the device holds, which the status of the set
    // alone does not tell.
    const PropertyAnswer get = GetPrivate(KSPROPERTY_PRIVATE_ENCODER_SETTINGS, pp::EncoderSettingsSize);
    EXPECT_EQ(get.Bytes, pp::EncoderSettingsSize);
    EXPECT_EQ(get.Data.Le32(pp::EncoderAverageBitRate), c.RatesStored ? c.Average : 4200000u);
    EXPECT_EQ(get.Data.Le32(pp::EncoderPeakBitRate), c.RatesStored ? c.Peak : 6000000u);
    EXPECT_EQ(get.Data.Le32(pp::EncoderVariableBitRate), c.RatesStored ? c.Vbr : 1u);
    EXPECT_EQ(get.Data.Le32(pp::EncoderCaptureMode), c.RatesStored ? c.Mode : 0u);
    EXPECT_EQ(get.Data.Le32(pp::EncoderHorzResolution), c.ResolutionStored ? c.Width : 720u);
    EXPECT_EQ(get.Data.Le32(pp::EncoderVertResolution), c.ResolutionStored ? c.Height : 480u);
    // A refused set must leave no registry value at all. Checking presence catches a default
    // written back, which comparing values would miss.
    EXPECT_EQ(HasStored(RegBitRate), c.RatesStored);
    EXPECT_EQ(HasStored(RegCaptureMode), c.RatesStored);
    if (c.RatesStored) {
      EXPECT_EQ(Stored(RegBitRate), c.Average);
      EXPECT_EQ(Stored(RegPeakBitRate), c.Peak);
      EXPECT_EQ(Stored(RegVariableBitRateSupport), c.Vbr);
      EXPECT_EQ(Stored(RegCaptureMode), c.Mode);
    }
    // For the resolution only the presence of the stored width is checked; the values themselves
    // were compared through the get above.
    EXPECT_EQ(HasStored(RegHorzResolution), c.ResolutionStored);
    NextCase();
  }
}

// The capture mode decides the default rate's kind, the VBR flag and the length of the resolution
// list. In mode 0 the bus speed moves the maximum, 8000000 on high speed against 6000000 on full
// speed, while in mode 1 both speeds answer 5000000. The line class sets the height: 576 or 480 in
// mode 0, 288 or 240 in mode 1.
TEST_P(PrivateSetTest, CompressionCapsFollowModeBusAndLineClass) {
  struct Case {
    box::BusSpeed Speed;
    ULONG Standard;
    ULONG Mode;
    ULONG Max, Default, Vbr, Count, FirstWidth, Height;
  } cases[] = {
      {box::BusSpeed::High, KS_AnalogVideo_PAL_B, 0, 8000000, 7000000, 1, 5, 720, 576},
      {box::BusSpeed::Full, KS_AnalogVideo_NTSC_M, 0, 6000000, 4200000, 1, 5, 720, 480},
      {box::BusSpeed::High, KS_AnalogVideo_SECAM_L, 1, 5000000, 1150000, 0, 3, 480, 288},
      {box::BusSpeed::Full, KS_AnalogVideo_PAL_M, 1, 5000000, 1150000, 0, 3, 480, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Standard << " mode " << c.Mode);
    // Mode and standard are given as registry values because Up stores them before the bring-up,
    // which then reads them as a saved configuration.
    Up(box::WorkingBoxConfig().WithSpeed(c.Speed), {{RegCaptureMode, c.Mode}, {RegVideoCaptureStandard, c.Standard}});
    const PropertyAnswer a = GetPrivate(KSPROPERTY_PRIVATE_COMPRESSION_CAPS, pp::CompressionCapsSize);
    ASSERT_EQ(a.Status, STATUS_SUCCESS);
    EXPECT_EQ(a.Bytes, pp::CompressionCapsSize);
    EXPECT_EQ(a.Data.Le32(pp::CapsMinBitRate), 1000000u);
    EXPECT_EQ(a.Data.Le32(pp::CapsMaxBitRate), c.Max);
    EXPECT_EQ(a.Data.Le32(pp::CapsVariableBitRate), c.Vbr);
    EXPECT_EQ(a.Data.Le32(pp::CapsDefaultBitRate), c.Default);
    EXPECT_EQ(a.Data.Le32(pp::CapsBitRateStep), 1000u);
    // An assertion and not an expectation, since the count drives the loop and the offsets below.
    ASSERT_EQ(a.Data.Le32(pp::CapsResolutionCount), c.Count);
    EXPECT_EQ(a.Data.Le32(pp::CapsResolutions), c.FirstWidth);
    // Resolutions are pairs of 8 bytes, width first and height at +4. Every entry has the same
    // height.
    for (ULONG i = 0; i < c.Count; ++i)
      EXPECT_EQ(a.Data.Le32(pp::CapsResolutions + 8 * i + 4), c.Height) << i;
    // The last entry is the narrowest width. With five entries it starts 8 * 4 = 32 bytes into the
    // list, and the first unused entry starts at 40.
    EXPECT_EQ(a.Data.Le32(pp::CapsResolutions + 8 * (c.Count - 1)), c.Mode == 0 ? 352u : 320u);
    // The rest of the 128 bytes is not written.
    EXPECT_EQ(a.Data.Le32(pp::CapsResolutions + 8 * c.Count), 0u);
    NextCase();
  }
  // A capture mode that is neither answers no data.
  Up();
  // The field is set directly because the encoder settings property refuses modes such as 2, so a
  // request could not bring the device into this state.
  Device()->CaptureMode = 5;
  const PropertyAnswer none = GetPrivate(KSPROPERTY_PRIVATE_COMPRESSION_CAPS, pp::CompressionCapsSize);
  // Success with a byte count of zero is how the caller learns that there are no capabilities to
  // read.
  EXPECT_EQ(none.Status, STATUS_SUCCESS);
  EXPECT_EQ(none.Bytes, 0u);
}

// Volume, format and mute share one bring-up, so later steps build on what earlier ones stored.
TEST_P(PrivateSetTest, AudioVolumeFormatMuteAndCaps) {
  Up();
  // The accepted range is -50 to 0, both ends included. 256 is tried because its low byte is 0: a
  // check that looked at that byte alone would let it pass. The refused levels come first, so the
  // gets after them must still show the level from bring-up.
  struct VolumeCase {
    LONG Level;
    NTSTATUS Status;
  } volumes[] = {{-51, STATUS_INVALID_PARAMETER}, {1, STATUS_INVALID_PARAMETER}, {256, STATUS_INVALID_PARAMETER},
                 {-50, STATUS_SUCCESS}, {0, STATUS_SUCCESS}, {-20, STATUS_SUCCESS}};
  // Follows the last accepted level. A refused set leaves it alone, so the get in the same round
  // proves that the old level survived.
  LONG current = 0;
  for (const VolumeCase& c : volumes) {
    SCOPED_TRACE(c.Level);
    // Marks the trace anew for each level, so the transfers of an earlier accepted set are not
    // counted against this one.
    Mark();
    // A negative level travels as its two's complement in an unsigned field; Signed and the cast
    // on the stored value turn it back.
    EXPECT_EQ(SetPrivate(KSPROPERTY_PRIVATE_AUDIO_VOLUME, pp::AudioVolumeSize,
                         Slot(pp::AudioVolumeSize, pp::AudioVolumeLevel, static_cast<ULONG>(c.Level))).Status,
              c.Status);
    if (c.Status == STATUS_SUCCESS) {
      current = c.Level;
      EXPECT_EQ(static_cast<LONG>(Stored(RegAudioVolumeLevel)), c.Level);
      // An accepted level is sent to the box at once, unlike the encoder settings, which are only
      // stored.
      EXPECT_GT(TracedCount(), 0u);
    } else {
      EXPECT_EQ(TracedCount(), 0u);
    }
    EXPECT_EQ(GetPrivate(KSPROPERTY_PRIVATE_AUDIO_VOLUME, pp::AudioVolumeSize).Data.Signed(pp::AudioVolumeLevel),
              current);
  }

  PropertyBytes format(pp::AudioFormatSize);
  format.Put(pp::AudioFormatFrequency, 44100);
  format.Data()[pp::AudioFormatFlagA] = 1;
  format.Data()[pp::AudioFormatFlagB] = 2;
  EXPECT_EQ(SetPrivate(KSPROPERTY_PRIVATE_AUDIO_FORMAT, pp::AudioFormatSize, format).Status, STATUS_SUCCESS);
  EXPECT_EQ(Stored(RegAudioSamplingFrequency), 44100u);
  // 22050 is not among the rates the audio capabilities list. The flags change as well, to show
  // that a refused format is dropped whole: the get below must return 44100 with flags 1 and 2,
  // not a mixture with 7 and 8.
  format.Put(pp::AudioFormatFrequency, 22050);
  format.Data()[pp::AudioFormatFlagA] = 7;
  format.Data()[pp::AudioFormatFlagB] = 8;
  Mark();
  EXPECT_EQ(SetPrivate(KSPROPERTY_PRIVATE_AUDIO_FORMAT, pp::AudioFormatSize, format).Status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(TracedCount(), 0u);
  const PropertyAnswer got = GetPrivate(KSPROPERTY_PRIVATE_AUDIO_FORMAT, pp::AudioFormatSize);
  EXPECT_EQ(got.Bytes, pp::AudioFormatSize);
  EXPECT_EQ(got.Data.Le32(pp::AudioFormatFrequency), 44100u);
  EXPECT_EQ(got.Data.Data()[pp::AudioFormatFlagA], 1);
  EXPECT_EQ(got.Data.Data()[pp::AudioFormatFlagB], 2);
  // The registry keeps the accepted rate too, so the refused one would not come back at a later
  // start.
  EXPECT_EQ(Stored(RegAudioSamplingFrequency), 44100u);

  EXPECT_EQ(GetPrivate(KSPROPERTY_PRIVATE_AUDIO_MUTE, pp::AudioMuteSize).Data.Le32(pp::AudioMute), 0u);
  // 0x100 is stored little-endian as 00 01 00 00, so the byte at offset 24 is zero and the request
  // succeeds without muting.
  EXPECT_EQ(SetPrivate(KSPROPERTY_PRIVATE_AUDIO_MUTE, pp::AudioMuteSize, Slot(pp::AudioMuteSize, pp::AudioMute, 0x100)).Status,
            STATUS_SUCCESS);
  EXPECT_EQ(GetPrivate(KSPROPERTY_PRIVATE_AUDIO_MUTE, pp::AudioMuteSize).Data.Le32(pp::AudioMute), 0u)
      << "only the byte at offset 24 counts";
  EXPECT_EQ(SetPrivate(KSPROPERTY_PRIVATE_AUDIO_MUTE, pp::AudioMuteSize, Slot(pp::AudioMuteSize, pp::AudioMute, 1)).Status,
            STATUS_SUCCESS);
  EXPECT_EQ(GetPrivate(KSPROPERTY_PRIVATE_AUDIO_MUTE, pp::AudioMuteSize).Data.Le32(pp::AudioMute), 1u);

  const PropertyAnswer caps = GetPrivate(KSPROPERTY_PRIVATE_AUDIO_CAPS, pp::AudioCapsSize);
  EXPECT_EQ(caps.Bytes, pp::AudioCapsSize);
  // The words from offset 24 on. The 3 is the number of rates and the three rates follow it; -50
  // and 0 are the same volume limits that the sets above were held to.
  const ULONG expected[] = {48000, 3, 48000, 44100, 32000, static_cast<ULONG>(-50), 0, 0, 1};
  for (ULONG i = 0; i < 9; ++i) EXPECT_EQ(caps.Data.Le32(24 + 4 * i), expected[i]) << i;
}

// Get and set are not symmetric: a get returns the whole 32 bytes, while a set names one address
// and one value.
TEST_P(PrivateSetTest, ConfigMemoryReadsThirtyTwoBytesAndWritesOne) {
  Up();
  // Each address gets its own value, 0xA0 to 0xBF, so bytes read from a wrong address or in a
  // wrong order show up.
  for (ULONG a = 0; a < 32; ++a) Box().SetConfigMemory(a, static_cast<UCHAR>(0xA0 + a));
  PropertyBytes write(pp::ConfigMemorySize);
  write.Data()[pp::ConfigMemoryAddress] = 5;
  write.Data()[pp::ConfigMemoryValue] = 0x5A;
  Mark();
  EXPECT_EQ(SetPrivate(KSPROPERTY_PRIVATE_CONFIG_MEMORY, pp::ConfigMemorySize, write).Status, STATUS_SUCCESS);
  // A single transfer without a data stage: the address is the value word, and the index word
  // holds the new byte above the command, 0x5A over 0x32.
  EXPECT_TRUE(Traced({test_support::Control(0x41, 0, 5, 0x5A32, 0, {})}));
  const PropertyAnswer a = GetPrivate(KSPROPERTY_PRIVATE_CONFIG_MEMORY, pp::ConfigMemorySize);
  EXPECT_EQ(a.Status, STATUS_SUCCESS);
  EXPECT_EQ(a.Bytes, pp::ConfigMemorySize);
  // Only address 5 may differ from the fill pattern, which shows that the write left its
  // neighbours alone.
  for (ULONG i = 0; i < 32; ++i) EXPECT_EQ(a.Data.Data()[24 + i], i == 5 ? 0x5A : 0xA0 + i) << i;

  // A read that fails part-way reports its status and no data.
  Box().ScriptFault(test_support::FailCommand(0x31, 10));
  const PropertyAnswer failed = GetPrivate(KSPROPERTY_PRIVATE_CONFIG_MEMORY, pp::ConfigMemorySize);
  // Failing NTSTATUS values are negative, so this accepts any error without fixing which one.
  EXPECT_LT(failed.Status, 0);
  EXPECT_EQ(failed.Bytes, 0u);
}

// Reading a register takes two requests: a set that names the device and register and performs the
// read, then a get that fetches the result. The value is kept on the device between them.
TEST_P(PrivateSetTest, RegisterReadSetThenGetAndRegisterWrite) {
  Up();
  EXPECT_EQ(GetPrivate(KSPROPERTY_PRIVATE_REGISTER_READ, pp::RegisterAccessSize).Data.Le32(pp::RegisterValue), 0u)
      << "nothing read yet";
  PropertyBytes write(pp::RegisterAccessSize);
  // The set high bits stand for junk a caller may leave in the fields. The register must be
  // written as if they were zero.
  write.Put(pp::RegisterDevice, 0xFFFFFF00 | VideoInputDecoderAddress);  // only the low bytes count
  write.Put(pp::RegisterIndex, 0x1200 | VideoDecoderReg::Hue);
  write.Put(pp::RegisterValue, 0x33);
  EXPECT_EQ(SetPrivate(KSPROPERTY_PRIVATE_REGISTER_WRITE, pp::RegisterAccessSize, write).Status, STATUS_SUCCESS);
  EXPECT_EQ(Box().Decoder().Register(VideoDecoderReg::Hue), 0x33);

  PropertyBytes read(pp::RegisterAccessSize);
  read.Put(pp::RegisterDevice, VideoInputDecoderAddress);
  read.Put(pp::RegisterIndex, VideoDecoderReg::Hue);
  // A recognizable value in the field shows which part of it the read replaces: 0xAABBCCDD becomes
  // 0xAABBCC33, where 0x33 is what the write above put in the register.
  read.Put(pp::RegisterValue, 0xAABBCCDD);
  Mark();
  const PropertyAnswer set = SetPrivate(KSPROPERTY_PRIVATE_REGISTER_READ, pp::RegisterAccessSize, read);
  EXPECT_EQ(set.Status, STATUS_SUCCESS);
  // The register number goes out first and the byte is read second. The order matters because the
  // second transfer does not name a register.
  EXPECT_TRUE(Traced({test_support::Control(0x41, 0, 0x21, 0x72, 1, {VideoDecoderReg::Hue}),
                      test_support::Control(0xC1, 0, 0x21, 0x71, 1, {0x33})}));
  const PropertyAnswer get = GetPrivate(KSPROPERTY_PRIVATE_REGISTER_READ, pp::RegisterAccessSize);
  EXPECT_EQ(get.Data.Le32(pp::RegisterValue), 0xAABBCC33u) << "the read byte in the low byte";
  EXPECT_EQ(get.Bytes, pp::RegisterAccessSize);

  // A failed read keeps the last value for the get.
  Box().ScriptFault(test_support::FailCommand(0x71));
  // Zero here would show up in the later get if the failed request had stored the caller's field.
  // The get must still give 0xAABBCC33 in full.
  read.Put(pp::RegisterValue, 0);
  EXPECT_LT(SetPrivate(KSPROPERTY_PRIVATE_REGISTER_READ, pp::RegisterAccessSize, read).Status, 0);
  EXPECT_EQ(GetPrivate(KSPROPERTY_PRIVATE_REGISTER_READ, pp::RegisterAccessSize).Data.Le32(pp::RegisterValue),
            0xAABBCC33u);
}

// The ids from 9 to 17 are published, so the host passes them on, and the refusal comes from the
// handler.
TEST_P(PrivateSetTest, BusSpeedAndTheIdsWithoutAHandler) {
  for (box::BusSpeed speed : {box::BusSpeed::Full, box::BusSpeed::High}) {
    // The speed belongs to the simulated box and is fixed when it is plugged in, so each speed
    // needs its own bring-up.
    Up(box::WorkingBoxConfig().WithSpeed(speed));
    const PropertyAnswer a = GetPrivate(KSPROPERTY_PRIVATE_BUS_SPEED, pp::BusSpeedSize);
    EXPECT_EQ(a.Status, STATUS_SUCCESS);
    EXPECT_EQ(a.Bytes, pp::BusSpeedSize);
    EXPECT_EQ(a.Data.Le32(pp::BusSpeed), speed == box::BusSpeed::High ? 2u : 1u);
    NextCase();
  }
  Up();
  // Indexed by id - 9, so id 9 asks with 44 bytes and id 17 with 32. The sizes have to satisfy the
  // host's check against the published tables, or the handler would not be reached.
  const ULONG sizes[] = {44, 32, 96, 28, 28, 32, 48, 40, 32};
  for (ULONG id = 9; id <= 17; ++id) {
    SCOPED_TRACE(id);
    const ULONG size = sizes[id - 9];
    // Id 17 is tried as a set only. Ids 10 and 12 to 14 are tried both ways, the rest as gets.
    const PropertyAnswer a = id == 17 ? SetPrivate(id, size, PropertyBytes(size)) : GetPrivate(id, size);
    EXPECT_EQ(a.Status, STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(a.Bytes, 0u);
    if (id == 10 || (id >= 12 && id <= 14)) {
      EXPECT_EQ(SetPrivate(id, size, PropertyBytes(size)).Status, STATUS_NOT_IMPLEMENTED);
    }
  }
  // The preload has a handler for its set, but a get is answered like the ids without one.
  EXPECT_EQ(GetPrivate(KSPROPERTY_PRIVATE_DECODER_PRELOAD, pp::DecoderPreloadSize).Status, STATUS_NOT_IMPLEMENTED);
  // Covers everything since the last Up: a request without a handler must not touch the box.
  EXPECT_EQ(Box().TraceSize(), 0u);
}

// A data buffer shorter than the item, as the handler sees it when the host's check is not
// in front of it.
TEST_P(PrivateSetTest, ShortBuffersOverflowForRegistersPreloadAndBusSpeedAndSucceedEmptyElsewhere) {
  Up();
  // Size is the full item size; each call passes one byte less as the data length. The last case
  // uses an id without a handler, whose STATUS_NOT_IMPLEMENTED must not turn into a length error.
  struct Case {
    ULONG Id;
    ULONG Flags;
    ULONG Size;
    NTSTATUS Status;
  } cases[] = {
      {KSPROPERTY_PRIVATE_REGISTER_WRITE, KSPROPERTY_TYPE_SET, 36, STATUS_BUFFER_OVERFLOW},
      {KSPROPERTY_PRIVATE_REGISTER_READ, KSPROPERTY_TYPE_SET, 36, STATUS_BUFFER_OVERFLOW},
      {KSPROPERTY_PRIVATE_REGISTER_READ, KSPROPERTY_TYPE_GET, 36, STATUS_BUFFER_OVERFLOW},
      {KSPROPERTY_PRIVATE_DECODER_PRELOAD, KSPROPERTY_TYPE_SET, 28, STATUS_BUFFER_OVERFLOW},
      {KSPROPERTY_PRIVATE_BUS_SPEED, KSPROPERTY_TYPE_GET, 28, STATUS_BUFFER_OVERFLOW},
      {KSPROPERTY_PRIVATE_ENCODER_SETTINGS, KSPROPERTY_TYPE_GET, 48, STATUS_SUCCESS},
      {KSPROPERTY_PRIVATE_ENCODER_SETTINGS, KSPROPERTY_TYPE_SET, 48, STATUS_SUCCESS},
      {KSPROPERTY_PRIVATE_AUDIO_VOLUME, KSPROPERTY_TYPE_SET, 28, STATUS_SUCCESS},
      {KSPROPERTY_PRIVATE_AUDIO_FORMAT, KSPROPERTY_TYPE_GET, 30, STATUS_SUCCESS},
      {KSPROPERTY_PRIVATE_COMPRESSION_CAPS, KSPROPERTY_TYPE_GET, 128, STATUS_SUCCESS},
      {KSPROPERTY_PRIVATE_AUDIO_CAPS, KSPROPERTY_TYPE_GET, 60, STATUS_SUCCESS},
      {KSPROPERTY_PRIVATE_CONFIG_MEMORY, KSPROPERTY_TYPE_GET, 56, STATUS_SUCCESS},
      {KSPROPERTY_PRIVATE_AUDIO_MUTE, KSPROPERTY_TYPE_SET, 28, STATUS_SUCCESS},
      {12, KSPROPERTY_TYPE_GET, 28, STATUS_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Id << " " << c.Flags);
    // 128 bytes cover the largest item, and the fill makes any write by a handler visible.
    PropertyBytes in(128);
    std::memset(in.Data(), 0xAB, 128);
    // With a real device address in place, the length is the only reason for the register requests
    // to be refused.
    in.Put(pp::RegisterDevice, VideoInputDecoderAddress);
    // Direct passes the lengths to the handler as given, where the host would refuse a short
    // buffer before the handler saw it.
    const PropertyAnswer a = Direct(c.Flags == KSPROPERTY_TYPE_GET ? GetDevicePropertyRequest : SetDevicePropertyRequest,
                                    PROPSETID_DEVICE_PRIVATE, c.Id, c.Flags, c.Size, c.Size - 1, in);
    EXPECT_EQ(a.Status, c.Status);
    EXPECT_EQ(a.Bytes, 0u);
    // The check starts at 28 because the test itself wrote the bytes before that: the header in 0
    // to 23 and the device address in 24 to 27.
    for (ULONG i = 28; i < 128; ++i) ASSERT_EQ(a.Data.Data()[i], 0xAB) << "byte " << i << " written";
  }
  EXPECT_EQ(Box().TraceSize(), 0u) << "nothing is done";
  // Had the short encoder settings been taken, the rate would now come from the fill bytes. It is
  // still the default.
  EXPECT_EQ(Device()->BitRate, 4200000u);
}

// Only the first and last commands and the resulting state are fixed; the steps between them may
// change without breaking this test.
TEST_P(PrivateSetTest, CaptureRestoreReturnsTheBoxToCaptureRouting) {
  Up();
  Mark();
  // The item is a bare 24-byte header without data. Request is called directly because SetPrivate
  // would pass the same size as the data length.
  EXPECT_EQ(Request(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_CAPTURE_RESTORE, KSPROPERTY_TYPE_SET, 24, PropertyBytes(24), 0).Status, STATUS_SUCCESS);
  const std::vector<box::TraceEntry> sent = Box().Trace();
  // Guards front and back below, which are undefined on an empty vector.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front().Setup.wIndex, 0x23);  // chip command 0x23 first
  EXPECT_EQ(sent.back().Setup.wIndex, 0x01);   // control command 0x01 last
  EXPECT_EQ(Box().Counters().LastControlCommand, 0x01);
  EXPECT_EQ(Box().Decoder().SelectedInput(), box::VideoSignalInput::Composite);
  // Whatever the box answers, the request succeeds.
  Box().ScriptFault(box::TransferFault::OnControl().Times(box::FaultForever).Fail(USBD_STATUS_STALL_PID));
  EXPECT_EQ(Request(PROPSETID_DEVICE_PRIVATE, KSPROPERTY_PRIVATE_CAPTURE_RESTORE, KSPROPERTY_TYPE_SET, 24, PropertyBytes(24), 0).Status, STATUS_SUCCESS);
  Box().ClearFaults();
}

TEST_P(PrivateSetTest, DecoderPreloadIsRefusedWhileTheCodecRunsAndDisableClearsThePrimedFlag) {
  Up();
  // A running capture: the encoder holds the chip.
  Device()->CodecMode = CodecModeRunning;
  Device()->DecoderPrimed = 1;
  EXPECT_EQ(SetPrivate(KSPROPERTY_PRIVATE_DECODER_PRELOAD, pp::DecoderPreloadSize,
                       Slot(pp::DecoderPreloadSize, pp::DecoderPreloadEnable, 1)).Status,
            STATUS_UNSUCCESSFUL);
  // A refused enable must keep an earlier preload's flag; the 1 set above would reveal a handler
  // that clears it before checking the mode.
  EXPECT_EQ(Device()->DecoderPrimed, 1u);
  EXPECT_EQ(Device()->CodecMode, CodecModeRunning);
  EXPECT_EQ(Box().TraceSize(), 0u) << "nothing happens";
  // Disabling is allowed even while the codec runs, because it only drops the flag and sends
  // nothing to the box.
  EXPECT_EQ(SetPrivate(KSPROPERTY_PRIVATE_DECODER_PRELOAD, pp::DecoderPreloadSize,
                       Slot(pp::DecoderPreloadSize, pp::DecoderPreloadEnable, 0)).Status,
            STATUS_SUCCESS);
  EXPECT_EQ(Device()->DecoderPrimed, 0u);
  EXPECT_EQ(Box().TraceSize(), 0u);
  // Puts the hand-made state back, since no running capture stands behind it.
  Device()->CodecMode = CodecModeUnprepared;
}

// The preload runs the playback stream's decoder preparation: the decoder microcode is on the
// chip and the playback pause will skip it; a preparation that fails leaves it unprimed.
TEST_P(PrivateSetTest, DecoderPreloadPreparesTheDecoderAheadOfPlayback) {
  Up();
  // The microcode is read from files, so the preparation needs a directory that holds them.
  SetDriversDirectory(VORSKA_DRIVERS_DIR);
  const PropertyAnswer a = SetPrivate(KSPROPERTY_PRIVATE_DECODER_PRELOAD, pp::DecoderPreloadSize,
                                      Slot(pp::DecoderPreloadSize, pp::DecoderPreloadEnable, 1));
  EXPECT_EQ(a.Status, STATUS_SUCCESS);
  EXPECT_EQ(Device()->DecoderPrimed, 1u);
  EXPECT_EQ(Device()->LoadedMicrocode, LoadedMicrocodeDecoder);
  // Preparing must stop short of running, because a running codec makes the next enable fail, as
  // the test above shows.
  EXPECT_NE(Device()->CodecMode, CodecModeRunning);

  // A missing directory makes the microcode load fail, and with it the preparation.
  SetDriversDirectory("/nonexistent-vorska-drivers");
  Device()->LoadedMicrocode = LoadedMicrocodeNone;  // make the next preparation load again
  EXPECT_LT(SetPrivate(KSPROPERTY_PRIVATE_DECODER_PRELOAD, pp::DecoderPreloadSize,
                       Slot(pp::DecoderPreloadSize, pp::DecoderPreloadEnable, 1)).Status,
            0);
  // The first preload left the flag at 1, so 0 here means the failed attempt cleared it. Otherwise
  // playback would skip a preparation that the chip still needs.
  EXPECT_EQ(Device()->DecoderPrimed, 0u);
  SetDriversDirectory("");
}

}  // namespace
}  // namespace property_test
