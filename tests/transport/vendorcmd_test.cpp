// Vendor commands on the wire: every operation's setup packet and data stage as the box
// receives them, the outputs the operations fill, and how failures come back.
#include <functional>

#include "functional/transport/serialbus.h"
#include "functional/transport/vendorcmd.h"
#include "transport_fixture.h"

namespace {

using VendorCommandTest = TransportTest;
INSTANTIATE_OVER_COMPLETION_MODES(VendorCommandTest);

struct WireCase {
  const char* Name;
  std::function<NTSTATUS(DeviceContext*)> Send;
  std::vector<std::string> Trace;
};

const UCHAR BlockHeader[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
const UCHAR FillHeader[] = {0x00, 0x00, 0x00, 0x08, 0x01};
const UCHAR ByteRecord[] = {0x00, 0x00, 0x40, 0x04, 0x05};
const UCHAR Delay300[] = {0x01, 0x2C};  // 300, high byte first
// Lead byte, two words: one command with its target and op word, no arguments.
const UCHAR CodecBlock[] = {0x01, 0x00, 0x00, 0x00, 0x02, 0x12, 0x34, 0x56, 0x78, 0x00, 0x01, 0x00, 0x00};
const UCHAR BusBytes[] = {0x0A, 0x80, 0x7F};

// Each case runs on a box fresh from power-on, whose answers the IN data shows.
const std::vector<WireCase>& WireCases() {
  static const std::vector<WireCase> cases = {
      {"BoardCode", [](DeviceContext* d) { return ReadBoardCode(d); },
       {"C c1 00 0000 0000 0002 : 03 10"}},
      {"ControlCommand03", [](DeviceContext* d) { return SendControlCommand(d, ControlCmdCodecIdle); },
       {"C c1 00 0000 0003 0000"}},
      {"MicrocodeBlock",
       [](DeviceContext* d) { return SendMicrocodeCommand(d, MicrocodeCmdBlock, BlockHeader, 8); },
       {"C 41 00 0000 0010 0008 : 00 01 00 00 00 00 00 10"}},
      {"MicrocodeFill",
       [](DeviceContext* d) { return SendMicrocodeCommand(d, MicrocodeCmdFill, FillHeader, 5); },
       {"C 41 00 0000 0011 0005 : 00 00 00 08 01"}},
      {"MicrocodeByte",
       [](DeviceContext* d) { return SendMicrocodeCommand(d, MicrocodeCmdByte, ByteRecord, 5); },
       {"C 41 00 0000 0012 0005 : 00 00 40 04 05"}},
      // Count 300 = 0x012C goes high byte first (setup bytes 0x01, 0x2C), then the box's
      // two-byte acknowledgement is read on bulk IN.
      {"MicrocodeDelay300",
       [](DeviceContext* d) { return SendMicrocodeCommand(d, MicrocodeCmdDelay, Delay300, 2); },
       {"C 41 00 2c01 0013 0000", "B 82 2 2"}},
      {"WriteBlock",
       [](DeviceContext* d) {
         static const UCHAR data[16] = {1, 2, 3};
         return WriteBlock(d, sizeof(data), data);
       },
       {"B 02 16 16"}},
      {"CodecBlock",
       [](DeviceContext* d) { return WriteCodecBlock(d, sizeof(CodecBlock), CodecBlock); },
       {"C 41 00 0000 0020 000d : 01 00 00 00 02 12 34 56 78 00 01 00 00"}},
      {"ChipCommand23", [](DeviceContext* d) { return SendChipCommand(d, ChipCmdReset); },
       {"C 41 00 0000 0023 0000"}},
      {"EraseStatus",
       [](DeviceContext* d) {
         ULONG status = 0;
         return ReadEraseStatus(d, &status);
       },
       {"C c1 00 0000 002d 0004 : 00 00 00 00"}},
      {"ConfigRead",
       [](DeviceContext* d) {
         UCHAR value = 0;
         return ReadConfigByte(d, 7, &value);
       },
       {"C c1 00 0007 0031 0001 : ff"}},
      // The value byte rides in the high byte of wIndex; no data stage.
      {"ConfigWriteA5At7", [](DeviceContext* d) { return WriteConfigByte(d, 7, 0xA5); },
       {"C 41 00 0007 a532 0000"}},
      {"BusRegisterByte1FOf21",
       [](DeviceContext* d) {
         UCHAR value = 0;
         return ReadBusRegisterByte(d, 0x21, 0x1F, &value);
       },
       {"C c1 00 1f21 0061 0001 : 00"}},
      {"BusWrite", [](DeviceContext* d) { return WriteBus(d, 0x44, 3, BusBytes); },
       {"C 41 00 0044 0072 0003 : 0a 80 7f"}},
      {"BusRegisterWrite", [](DeviceContext* d) { return WriteBusRegister(d, 0x21, 0x0A, 0x80); },
       {"C 41 00 0021 0072 0002 : 0a 80"}},
      {"BusRead",
       [](DeviceContext* d) {
         UCHAR bytes[2] = {0x55, 0x55};
         return ReadBus(d, 0x21, sizeof(bytes), bytes);
       },
       {"C c1 00 0021 0071 0002 : 00 00"}},
      {"BusRegisterRead",
       [](DeviceContext* d) {
         UCHAR value = 0;
         return ReadBusRegister(d, 0x21, 0x0A, &value);
       },
       {"C 41 00 0021 0072 0001 : 0a", "C c1 00 0021 0071 0001 : 00"}},
      {"AudioAddressStatus", [](DeviceContext* d) { return AudioCodecAddress(d, 1); },
       {"C c1 00 0016 0080 0000"}},
      {"AudioAddressData", [](DeviceContext* d) { return AudioCodecAddress(d, 0); },
       {"C c1 00 0014 0080 0000"}},
      {"AudioDataGroup2", [](DeviceContext* d) { return AudioCodecData(d, 2, 0x44); },
       {"C c1 00 0084 0081 0000"}},
      {"AudioDataGroup1", [](DeviceContext* d) { return AudioCodecData(d, 1, 0x15); },
       {"C c1 00 0015 0081 0000"}},
      {"AudioDataGroup3", [](DeviceContext* d) { return AudioCodecData(d, 3, 3); },
       {"C c1 00 00c3 0081 0000"}},
      {"AudioDataGroup0KeepsSixBits", [](DeviceContext* d) { return AudioCodecData(d, 0, 0xFF); },
       {"C c1 00 003f 0081 0000"}},
      {"AudioSeparator", [](DeviceContext* d) { return AudioCodecSeparator(d); },
       {"C c1 00 0000 0082 0000"}},
      // Address 0x00004001: setup bytes 2-5 are 00 00 40 01.
      {"ChipWord4001",
       [](DeviceContext* d) {
         ULONG word = 0;
         return ReadChipWord(d, 0x00004001, &word);
       },
       {"C c1 07 0000 0140 0004 : 00 00 00 00"}},
  };
  return cases;
}

TEST_P(VendorCommandTest, EachOperationSendsItsExactSetupPacketAndData) {
  for (const WireCase& c : WireCases()) {
    SCOPED_TRACE(c.Name);
    BringUp();
    const ULONG live = PoolLiveCount(VorskaPoolTag);
    EXPECT_EQ(c.Send(Device()), STATUS_SUCCESS);
    ExpectTrace(c.Trace);
    EXPECT_EQ(Device()->Flags, 0u);
    // The command freed the request it allocated.
    EXPECT_EQ(PoolLiveCount(VorskaPoolTag), live);
    FreeTransferObjects(Device());
    FreeConfiguration(Device());
  }
}

// Every no-data command of the firmware's table: the code in wIndex, bRequest 0, wValue 0, no
// data stage. The control commands are marked IN (the bus adds the direction bit on the wire),
// the chip commands OUT. Only the setup packet is compared: the box may refuse a chip command
// that its codec state does not allow, which is the box's business.
TEST_P(VendorCommandTest, EveryNoDataCommandGoesOutWithItsCodeAndNoDataStage) {
  struct Case {
    UCHAR Code;  // the operation's argument, by its name
    USHORT Index;
    bool Control;
  };
  const Case cases[] = {
      {ControlCmdCaptureRouting, 0x0001, true}, {ControlCmdCodecPrepare, 0x0002, true},
      {ControlCmdCodecIdle, 0x0003, true},      {ControlCmdEncodeBegin, 0x0004, true},
      {ControlCmdFormatChange, 0x0005, true},   {ChipCmdStartEncoding, 0x0021, false},
      {ChipCmdStartDecoding, 0x0022, false},    {ChipCmdReset, 0x0023, false},
      {ChipCmdRunMicrocode, 0x0025, false},     {ChipCmdStartPlayback, 0x0026, false},
      {ChipCmdEncoderSetup, 0x0027, false},     {ChipCmdEraseFailed, 0x0028, false},
      {ChipCmdFlushEncoder, 0x002B, false},     {ChipCmdEraseBegin, 0x002C, false},
  };
  BringUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Index);
    Box().ClearTrace();
    if (c.Control)
      SendControlCommand(Device(), c.Code);
    else
      SendChipCommand(Device(), c.Code);
    const std::vector<box::TraceEntry> trace = Box().Trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].Kind, box::TraceKind::Control);
    EXPECT_EQ(trace[0].Setup.bmRequestType, c.Control ? 0xC1 : 0x41);
    EXPECT_EQ(trace[0].Setup.bRequest, 0);
    EXPECT_EQ(trace[0].Setup.wValue, 0);
    EXPECT_EQ(trace[0].Setup.wIndex, c.Index);
    EXPECT_EQ(trace[0].Setup.wLength, 0);
    EXPECT_TRUE(trace[0].Data.empty());
  }
  EXPECT_EQ(Device()->Flags, 0u);
}

TEST_P(VendorCommandTest, BoardCodeAnswersMapToTheStoredCode) {
  struct Case {
    USHORT Answer;
    ULONG Stored;
  };
  // 0x0004 is no known variant: nothing is stored, and the read still succeeds.
  const Case cases[] = {{0x0003, 0x2003}, {0x0103, 0x0103}, {0x1003, 0x1003}, {0x0004, 0x5555}};
  BringUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Answer);
    Device()->BoardCode = 0x5555;
    Box().SetBoardCodeAnswer(c.Answer);
    EXPECT_EQ(ReadBoardCode(Device()), STATUS_SUCCESS);
    EXPECT_EQ(Device()->BoardCode, c.Stored);
  }
}

TEST_P(VendorCommandTest, ChipWordArrivesBigEndianAndIsConvertedToHostOrder) {
  BringUp();
  // Bytes 00 00 00 05 at 0x4001..0x4004 of the chip's memory.
  ASSERT_EQ(SendMicrocodeCommand(Device(), MicrocodeCmdByte, ByteRecord, 5), STATUS_SUCCESS);
  Box().ClearTrace();
  ULONG word = 0;
  EXPECT_EQ(ReadChipWord(Device(), 0x00004001, &word), STATUS_SUCCESS);
  EXPECT_EQ(word, 5u);
  ExpectTrace({"C c1 07 0000 0140 0004 : 00 00 00 05"});
}

TEST_P(VendorCommandTest, AudioCodecShadowKeepsTheSixBitsOfEachGroup) {
  BringUp();
  EXPECT_EQ(AudioCodecData(Device(), 2, 0x44), STATUS_SUCCESS);
  EXPECT_EQ(AudioCodecData(Device(), 3, 3), STATUS_SUCCESS);
  EXPECT_EQ(AudioCodecData(Device(), 1, 0x7F), STATUS_SUCCESS);
  // A group outside 0-3 goes out with the bare 6 bits and is not shadowed.
  EXPECT_EQ(AudioCodecData(Device(), 4, 0x21), STATUS_SUCCESS);
  const UCHAR expected[AudioCodecShadowCount] = {0, 0x3F, 0x04, 0x03};
  EXPECT_EQ(0, memcmp(Device()->AudioCodecShadow, expected, sizeof(expected)));
  EXPECT_EQ(Box().Trace().back().Setup.wValue, 0x21);
}

TEST_P(VendorCommandTest, FailedCommandReturnsTheBusFailureAndLeavesFlagsAndOutputs) {
  BringUp();
  Device()->BoardCode = 0x1003;
  Box().ScriptFault(
      box::TransferFault::OnControl().Times(box::FaultForever).Fail(USBD_STATUS_STALL_PID));

  EXPECT_TRUE(NT_ERROR(ReadBoardCode(Device())));
  EXPECT_EQ(Device()->BoardCode, 0x1003u);
  ULONG erase = 0;
  EXPECT_TRUE(NT_ERROR(ReadEraseStatus(Device(), &erase)));
  EXPECT_EQ(erase, EraseStatusNotDone);
  // The shadow follows the request even when the box does not take it.
  EXPECT_TRUE(NT_ERROR(AudioCodecData(Device(), 2, 0x05)));
  EXPECT_EQ(Device()->AudioCodecShadow[2], 0x05);
  // The register read gives up after the failed index write.
  UCHAR reg = 0x77;
  EXPECT_TRUE(NT_ERROR(ReadBusRegister(Device(), 0x21, 0x1F, &reg)));
  EXPECT_EQ(reg, 0x77);
  // A failed delay command is not followed by the acknowledgement read.
  EXPECT_TRUE(NT_ERROR(SendMicrocodeCommand(Device(), MicrocodeCmdDelay, Delay300, 2)));

  // One attempt each, no pipe reset, no port query, no retry.
  ExpectTrace({"C c1 00 0000 0000 0002 ! c0000004", "C c1 00 0000 002d 0004 ! c0000004",
               "C c1 00 0085 0081 0000 ! c0000004", "C 41 00 0021 0072 0001 ! c0000004",
               "C 41 00 2c01 0013 0000 ! c0000004"});
  EXPECT_EQ(Device()->Flags, 0u);
  EXPECT_EQ(RetryPauses(), 0u);
}

TEST_P(VendorCommandTest, NoRequestMeansNothingSentAndNothingStored) {
  BringUp();
  PoolFailAllocation(1, VorskaPoolTag);
  EXPECT_EQ(AudioCodecData(Device(), 3, 0x15), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Device()->AudioCodecShadow[3], 0);
  PoolFailAllocation(1, VorskaPoolTag);
  EXPECT_EQ(SendChipCommand(Device(), ChipCmdReset), STATUS_INSUFFICIENT_RESOURCES);
  PoolFailAllocation(1, VorskaPoolTag);
  EXPECT_EQ(WriteBlock(Device(), sizeof(BusBytes), BusBytes), STATUS_INSUFFICIENT_RESOURCES);

  // The command's URB exists but SubmitUrb gets no request packet: nothing goes out and the
  // command still frees its URB.
  const ULONG live = PoolLiveCount(VorskaPoolTag);
  PoolFailAllocation(2);
  EXPECT_EQ(SendChipCommand(Device(), ChipCmdReset), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(PoolLiveCount(VorskaPoolTag), live);
  // SubmitUrb itself leaves the URB as it was but for the preset status.
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb{};
  UsbBuildVendorRequest(reinterpret_cast<PURB>(&urb), URB_FUNCTION_VENDOR_INTERFACE, sizeof(urb),
                        USBD_TRANSFER_DIRECTION_OUT, VendorRequestTypeOut, VendorRequestCommand, 0,
                        ChipCmdReset, nullptr, nullptr, 0, nullptr);
  PoolFailAllocation(1);
  EXPECT_EQ(SubmitUrb(Device(), reinterpret_cast<PURB>(&urb)), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(urb.Hdr.Status, USBD_STATUS_PENDING);
  EXPECT_EQ(urb.Index, ChipCmdReset);
  EXPECT_EQ(Box().TraceSize(), 0u);
  EXPECT_EQ(Device()->Flags, 0u);
}

TEST_P(VendorCommandTest, ArgumentsOutsideACommandsRangeAreRefusedUnsent) {
  BringUp();
  UCHAR byte = 0;
  EXPECT_EQ(SendControlCommand(Device(), 0x06), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SendChipCommand(Device(), 0x2D), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SendMicrocodeCommand(Device(), 0x14, BlockHeader, 8), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SendMicrocodeCommand(Device(), MicrocodeCmdDelay, Delay300, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ReadBus(Device(), 0x21, 0, &byte), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WriteCodecBlock(Device(), 0x10000, CodecBlock), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Box().TraceSize(), 0u);
}

}  // namespace
