// SRB_INITIALIZE_DEVICE through the stream class host: the whole bring-up's wire traffic in
// order, the boards whose peripherals are left alone, the defaults that follow the bus speed,
// stored settings and a picture control the chip refuses, and every way the bring-up fails
// (configuration, the worker's thread, each pool allocation), each of which leaves an adapter
// the teardown can end without waiting and without leaks.
#include <cstdio>

#include "adapter_fixture.h"
#include "functional/adapter/streams.h"
#include "functional/settings.h"
#include "functional/transport/usbdi.h"

namespace adapter_test {
namespace {

using frontend_test::Append;
using frontend_test::BoardCodeQuery;
using frontend_test::ControlCommand;
using frontend_test::DecoderRead;
using frontend_test::DecoderWrite;
using frontend_test::EncoderWrite;
using frontend_test::FailCommand;
using frontend_test::Hex;
using frontend_test::L3Address;
using frontend_test::L3Data;
using frontend_test::L3Separator;
using frontend_test::NoData;
using frontend_test::Stalled;

using BringUpTest = AdapterTest;
INSTANTIATE_OVER_COMPLETION_MODES(BringUpTest);

Bytes Zeros(UCHAR first, size_t count) {
  Bytes bytes(1 + count, 0);
  bytes[0] = first;
  return bytes;
}

// The configuration: descriptor read of 521 bytes (the box answers its whole descriptor),
// then SET_CONFIGURATION 1.
Script Configuration(const box::WorkingBox& theBox) {
  char head[64];
  std::snprintf(head, sizeof head, "C 80 06 0200 0000 %04x : ", ConfigurationReadSize);
  return {std::string(head) + Hex(theBox.ConfigurationBytes()), "C 00 09 0001 0000 0000"};
}

// Everything InitializePeripherals sends on board 0x1003 for NTSC-M and the composite input.
Script PeripheralsNtscComposite() {
  Script script = {
      BoardCodeQuery(0x1003), ControlCommand(0x01),
      DecoderWrite({0x00, 0x00, 0x08, 0xC0, 0x33, 0x00, 0x00, 0xEB, 0xE0, 0xF8, 0x47, 0x80, 0x44, 0x40,
                    0x00, 0x01, 0x00, 0x0E, 0x40, 0x11, 0x80, 0x00, 0x11, 0xFE, 0x40, 0x40, 0x80}),
      DecoderWrite({0x40, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
                    0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0xFF, 0xFF, 0xFF, 0x00,
                    0x5B, 0x0A, 0x03, 0x00, 0xBE, 0x00, 0x00}),
      DecoderWrite({0x30, 0xCD, 0x20, 0x03, 0x00, 0xCE, 0xFB, 0x30, 0x00, 0x03, 0x10, 0x00})};
  Append(script, DecoderRead(0x08, 0xF8));
  Append(script, {DecoderWrite({0x09, 0x40}), DecoderWrite({0x0E, 0x89}), DecoderWrite({0x0F, 0x2A}),
                  DecoderWrite({0x10, 0x0E}), DecoderWrite({0x5A, 0x0A}), DecoderWrite({0x5B, 0x03}),
                  DecoderWrite({0x80, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x08, 0xD0, 0x01, 0xC0}),
                  DecoderWrite({0x02, 0xC0}), DecoderWrite({0x09, 0x0F})});
  Append(script, {EncoderWrite(Zeros(0x00, 38)),
                  EncoderWrite({0x26, 0x00, 0x00, 0xC9, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x00}),
                  EncoderWrite(Zeros(0x2F, 11)), EncoderWrite({0x3A, 0x13}),
                  EncoderWrite({0x5A, 0x67, 0x76, 0xA5, 0x6A, 0x2E, 0x2E, 0x00, 0x15, 0xBF, 0x1F, 0x7C,
                                0xF0, 0x21, 0x55, 0x56, 0x67, 0x58, 0x12, 0xF9, 0x00, 0x80, 0x14, 0x80,
                                0xE8, 0x10, 0x42, 0x03, 0x00, 0x05, 0x16, 0x04, 0x16, 0x18, 0x38, 0x40,
                                0x00, 0x00, 0x00})});
  Append(script, {L3Address(0x16), L3Data(0x21), L3Address(0x14), L3Data(0x00), L3Separator(),
                  L3Data(0x80), L3Separator(), L3Data(0xC3)});
  return script;
}

// Brightness, contrast, saturation, hue written to the input decoder, in this order.
Script PictureControls(UCHAR brightness, UCHAR contrast, UCHAR saturation, UCHAR hue) {
  return {DecoderWrite({0x0A, brightness}), DecoderWrite({0x0B, contrast}),
          DecoderWrite({0x0C, saturation}), DecoderWrite({0x0D, hue})};
}

const std::string kChipReset = NoData(0, 0x23);
const std::string kCodecIdle = ControlCommand(0x03);

ULONG StoredDword(RegistryStore& store, const char16_t* name) {
  ULONG value = 0;
  EXPECT_TRUE(store.GetDword(name, &value)) << "value not stored";
  return value;
}

KPRIORITY WorkerPriority(DeviceContext* device) {
  PVOID thread = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(device->WorkerThread, SYNCHRONIZE, *PsThreadType,
                                            KernelMode, &thread, nullptr)))
    return -1;
  KPRIORITY priority = -1;
  Eventually([&] {
    priority = KeQueryPriorityThread(static_cast<PKTHREAD>(thread));
    return priority == LOW_REALTIME_PRIORITY;
  });
  ObDereferenceObject(thread);
  return priority;
}

TEST_P(BringUpTest, BoardWithPeripheralsGetsTheWholeSequenceInOrder) {
  Plug();
  const ULONG threads = PsLiveSystemThreadCount();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);

  Script expected = Configuration(Box());
  expected.push_back(kChipReset);
  Append(expected, PeripheralsNtscComposite());
  expected.push_back(kCodecIdle);
  Append(expected, PictureControls(0x80, 0x44, 0x40, 0x00));
  EXPECT_TRUE(Traced(expected));

  DeviceContext* device = Device();
  EXPECT_EQ(device->Flags, 0u);
  EXPECT_EQ(device->LowerDevice, Pdo());
  EXPECT_EQ(Host().PortConfiguration().StreamDescriptorSize, StreamDescriptorSize);
  EXPECT_NE(device->TransferRequest, nullptr);
  EXPECT_NE(device->BulkUrb, nullptr);
  EXPECT_NE(device->PipeUrb, nullptr);
  EXPECT_EQ(device->BoardCode, 0x1003u);
  EXPECT_EQ(device->CodecMode, CodecModeUnprepared);
  EXPECT_EQ(device->VideoStandard, KS_AnalogVideo_NTSC_M);
  EXPECT_EQ(device->AudioInputIndex, 2);
  EXPECT_EQ(device->AudioSamplingFrequency, 48000u);
  EXPECT_EQ(device->OutputEnable, 1u);
  EXPECT_EQ(device->HorzResolution, 720u);
  EXPECT_EQ(device->VertResolution, 480u);
  EXPECT_EQ(device->Sharpness, 0u);  // no stored value, none applied

  // The worker runs at priority 16 on a thread of its own.
  EXPECT_EQ(PsLiveSystemThreadCount(), threads + 1);
  EXPECT_EQ(WorkerPriority(device), LOW_REALTIME_PRIORITY);

  // What the setters persisted: the input selection and the four picture controls.
  EXPECT_EQ(StoredDword(Store(), RegVideoInputConnected), 0u);
  EXPECT_EQ(StoredDword(Store(), RegBrightness), 128u);
  EXPECT_EQ(StoredDword(Store(), RegContrast), 68u);
  EXPECT_EQ(StoredDword(Store(), RegSaturation), 64u);
  EXPECT_EQ(StoredDword(Store(), RegHue), 0u);
  EXPECT_EQ(Store().Values().size(), 5u);
  // No time was waited.
  EXPECT_EQ(GetClockStatistics().DelayedTime, 0);
}

TEST_P(BringUpTest, OtherBoardsLeaveThePeripheralsAlone) {
  struct Case {
    USHORT Answer;
    ULONG BoardCode;
  };
  for (const Case& c : {Case{0x0103, 0x0103}, Case{0x0003, 0x2003}}) {
    SCOPED_TRACE(c.Answer);
    NextCase();
    Plug(box::WorkingBoxConfig().WithBoardCode(c.Answer));
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    Script expected = Configuration(Box());
    Append(expected, {kChipReset, BoardCodeQuery(c.Answer), kCodecIdle});
    Append(expected, PictureControls(0x80, 0x44, 0x40, 0x00));
    EXPECT_TRUE(Traced(expected));
    EXPECT_EQ(Device()->BoardCode, c.BoardCode);
    EXPECT_EQ(Device()->Flags, 0u);
  }
}

TEST_P(BringUpTest, BitRateDefaultsFollowTheBusSpeed) {
  struct Case {
    box::BusSpeed Speed;
    BOOLEAN HighSpeed;
    ULONG Default;
    ULONG Max;
  };
  for (const Case& c : {Case{box::BusSpeed::Full, 0, 4200000, 6000000},
                        Case{box::BusSpeed::High, 1, 7000000, 8000000}}) {
    SCOPED_TRACE(c.Default);
    NextCase();
    BringUp(box::WorkingBoxConfig().WithSpeed(c.Speed));
    const DeviceContext* device = Device();
    EXPECT_EQ(device->HighSpeedBus, c.HighSpeed);
    EXPECT_EQ(device->MinBitRate, 1000000u);
    EXPECT_EQ(device->DefaultBitRate, c.Default);
    EXPECT_EQ(device->MaxBitRate, c.Max);
    EXPECT_EQ(device->BitRate, c.Default);
    EXPECT_EQ(device->PeakBitRate, c.Max);
    EXPECT_EQ(device->VariableBitRateSupport, 1u);
    EXPECT_EQ(device->CaptureMode, CaptureModeMpeg2);
  }
}

TEST_P(BringUpTest, StoredSettingsReachTheChipsAndTheContext) {
  Plug();
  Store().SetDword(RegBrightness, 200);
  Store().SetDword(RegContrast, 100);
  Store().SetDword(RegSaturation, 30);
  Store().SetDword(RegHue, 5);
  Store().SetDword(RegSharpness, 9);
  Store().SetDword(RegVideoInputConnected, 1);
  Store().SetDword(RegAudioVolumeLevel, static_cast<ULONG>(-20));
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);

  const std::vector<box::TraceEntry> trace = Box().Trace();
  ASSERT_GE(trace.size(), 5u);
  const std::vector<box::TraceEntry> tail(trace.end() - 5, trace.end());
  Script expected = {kCodecIdle};
  Append(expected, PictureControls(200, 100, 30, 5));
  EXPECT_TRUE(box::TraceMatches(tail, expected));
  // The stored S-Video input was selected during the peripheral start-up.
  EXPECT_EQ(Box().Decoder().SelectedInput(), box::VideoSignalInput::SVideo);

  const DeviceContext* device = Device();
  EXPECT_EQ(device->Brightness, 200u);
  EXPECT_EQ(device->Contrast, 100u);
  EXPECT_EQ(device->Saturation, 30u);
  EXPECT_EQ(device->Hue, 5u);
  EXPECT_EQ(device->Sharpness, 9u);
  EXPECT_EQ(device->VideoInputIndex, 1);
  EXPECT_EQ(device->AudioVolumeLevel, -20);
  EXPECT_EQ(Box().Decoder().Register(0x0A), 200);
}

// A stored brightness the chip refuses: the field takes the chip's byte (not persisted), or
// keeps the stored value when the chip cannot be read either. The board without peripherals
// leaves the decoder's register as the test set it, and the picture writes are the only bus
// traffic: brightness is the first bus write, its read-back the first bus read.
TEST_P(BringUpTest, RefusedBrightnessTakesTheByteReadBackFromTheChip) {
  constexpr UCHAR ChipBrightness = 0x9C;
  constexpr UCHAR BusWrite = 0x72;
  constexpr UCHAR BusRead = 0x71;
  struct Case {
    const char* Name;
    bool ReadFails;
    ULONG Expected;
  };
  for (const Case& c : {Case{"ReadBack", false, ChipBrightness}, Case{"Unreadable", true, 200}}) {
    SCOPED_TRACE(c.Name);
    NextCase();
    Plug(box::WorkingBoxConfig().WithBoardCode(0x0103));
    Store().SetDword(RegBrightness, 200);
    const UCHAR preset[] = {0x0A, ChipBrightness};
    Box().Decoder().Write(preset, sizeof preset);
    Box().ScriptFault(FailCommand(BusWrite));
    if (c.ReadFails) Box().ScriptFault(FailCommand(BusRead));
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);

    const std::vector<box::TraceEntry> trace = Box().Trace();
    ASSERT_GE(trace.size(), 6u);
    const std::vector<box::TraceEntry> tail(trace.end() - 6, trace.end());
    const std::string read = frontend_test::DecoderReadLine({ChipBrightness});
    EXPECT_TRUE(box::TraceMatches(
        tail, {Stalled(DecoderWrite({0x0A, 200})), DecoderWrite({0x0A}),
               c.ReadFails ? Stalled(read) : read, DecoderWrite({0x0B, 0x44}), DecoderWrite({0x0C, 0x40}),
               DecoderWrite({0x0D, 0x00})}));
    EXPECT_EQ(Device()->Brightness, c.Expected);
    EXPECT_EQ(StoredDword(Store(), RegBrightness), 200u);  // the read-back is not persisted
    EXPECT_EQ(Device()->Contrast, 68u);
    EXPECT_EQ(Device()->Flags, 0u);  // nothing of this fails the bring-up
  }
}

// A failed bring-up: the request fails with 0xFFFFFFFF, Flags is exactly DeviceFailed and no
// worker runs.
void ExpectFailedBringUp(const DeviceContext* device, NTSTATUS status, ULONG threads) {
  EXPECT_EQ(status, BringUpFailedStatus);
  EXPECT_EQ(device->Flags, DeviceFailed);
  EXPECT_EQ(device->WorkerThread, nullptr);
  EXPECT_EQ(PsLiveSystemThreadCount(), threads);
}

TEST_P(BringUpTest, ConfigurationFailureEndsTheBringUpBeforeAnyCommand) {
  Plug(box::WorkingBoxConfig().WithoutInterface());
  const ULONG threads = PsLiveSystemThreadCount();
  const NTSTATUS status = Initialize();
  ExpectFailedBringUp(Device(), status, threads);
  // Only the descriptor read: no selection, no vendor command, no transfer object.
  ASSERT_EQ(Box().TraceSize(), 1u);
  EXPECT_EQ(Box().Trace()[0].Setup.bRequest, USB_REQUEST_GET_DESCRIPTOR);
  EXPECT_EQ(Device()->TransferRequest, nullptr);

  Mark();
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_EQ(Device()->Flags, DeviceFailed | DeviceReleased);
  EXPECT_EQ(Device()->ConfigurationDescriptorBuffer, nullptr);
  EXPECT_EQ(TracedCount(), 0u);
}

TEST_P(BringUpTest, WorkerThatCannotStartFailsTheBringUp) {
  Plug();
  const ULONG threads = PsLiveSystemThreadCount();
  PsFailThreadCreation(1);
  const NTSTATUS status = Initialize();
  ExpectFailedBringUp(Device(), status, threads);
  // The bring-up itself ran to its end: only the worker's start failed it.
  EXPECT_NE(Device()->PipeUrb, nullptr);
  ASSERT_GT(Box().TraceSize(), 0u);
  EXPECT_EQ(box::RenderTraceEntry(Box().Trace().back()), DecoderWrite({0x0D, 0x00}));  // the hue

  // A data request that still arrives is not left without an owner.
  HostStream* capture = AttachStream(0, KSSTATE_RUN);
  DataRequest* read = Send(NewRead(capture, 4096, 17));
  ASSERT_TRUE(read->Request->IsComplete());
  EXPECT_EQ(read->Request->Outcome().Status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(read->Header.DataUsed, 0u);

  Mark();
  EXPECT_EQ(Remove(), STATUS_SUCCESS);  // does not wait for a worker that never ran
  EXPECT_EQ(Device()->TransferRequest, nullptr);
  EXPECT_EQ(Device()->BulkUrb, nullptr);
  EXPECT_EQ(Device()->PipeUrb, nullptr);
  EXPECT_EQ(Device()->InterfaceInfo, nullptr);
  EXPECT_EQ(TracedCount(), 0u);
}

// Every allocation of a successful bring-up, failed in turn: the outcome is a working adapter or
// a failed one, never a leak, a fault or a hang, and a transfer object that cannot be
// allocated fails the bring-up. The allocation paths do not depend on how the bus completes,
// so one mode is enough.
using AllocationSweep = AdapterTest;
INSTANTIATE_TEST_SUITE_P(CallerThread, AllocationSweep, ::testing::Values(UsbCompletionMode::Synchronous));

TEST_P(AllocationSweep, EachFailedAllocationLeavesNothingBehind) {
  Plug();
  const ULONG before = PoolTotalAllocationCount();
  ASSERT_EQ(Initialize(), STATUS_SUCCESS);
  const ULONG allocations = PoolTotalAllocationCount() - before;
  ASSERT_GT(allocations, 3u);

  ULONG failed = 0;
  for (ULONG nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE(nth);
    NextCase();
    Plug();
    const ULONG objectsBefore = PoolTotalLiveCount();
    PoolFailAllocation(nth);
    const NTSTATUS status = Initialize();
    PoolClearFault();
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(Device()->Flags, 0u);
      EXPECT_NE(Device()->PipeUrb, nullptr);
    } else {
      ++failed;
      EXPECT_EQ(status, BringUpFailedStatus);
      EXPECT_EQ(Device()->Flags, DeviceFailed);
    }
    EXPECT_EQ(Remove(), STATUS_SUCCESS);
    EXPECT_EQ(PoolTotalLiveCount(), objectsBefore);
  }
  // At least the configuration's and the three transfer objects' allocations are fatal.
  EXPECT_GE(failed, 4u);
}

}  // namespace
}  // namespace adapter_test
