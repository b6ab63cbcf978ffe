// BlockTransfer's recovery as the box sees it: pipe reset after every failure, port check and
// resumption after device-not-responding, the 50-attempt limit, a lost port, and any other bus
// error ending the transfer; plus SubmitUrb's control path leaving Flags alone.
#include <functional>
#include <numeric>

#include "functional/transport/vendorcmd.h"
#include "transport_fixture.h"

namespace {

class BlockTransferTest : public TransportTest {
 protected:
  // Prepares BulkUrb and RecoveryPipe as the microcode download does.
  void PrepareWrite(UCHAR* data, ULONG length) {
    UsbBuildInterruptOrBulkTransferRequest(reinterpret_cast<PURB>(Device()->BulkUrb),
                                           sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                           Device()->BulkOutPipe, data, nullptr, length,
                                           PlaybackTransferFlags, nullptr);
    Device()->RecoveryPipe = Device()->BulkOutPipe;
  }
};
INSTANTIATE_OVER_COMPLETION_MODES(BlockTransferTest);

constexpr USBD_STATUS NotResponding = USBD_STATUS_DEV_NOT_RESPONDING;

TEST_P(BlockTransferTest, DeviceNotRespondingResumesTheRestFromWhereItStopped) {
  BringUp();
  // A microcode block of 10,000 bytes at 0x1000, so the chip's memory shows which bytes
  // arrived where.
  const UCHAR header[] = {0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x27, 0x10};
  ASSERT_EQ(SendMicrocodeCommand(Device(), MicrocodeCmdBlock, header, sizeof(header)),
            STATUS_SUCCESS);
  Box().ClearTrace();
  std::vector<UCHAR> data(10000);
  std::iota(data.begin(), data.end(), UCHAR{1});
  Box().ScriptFault(box::TransferFault::OnBulk(0x02).Fail(NotResponding).Move(4096));

  PrepareWrite(data.data(), 10000);
  EXPECT_EQ(BlockTransfer(Device()), STATUS_SUCCESS);

  ExpectTrace({"B 02 10000 4096 ! c0000005", "R 02", "P 00000003", "B 02 5904 5904"});
  EXPECT_EQ(Device()->BulkUrb->TransferBuffer, data.data() + 4096);
  EXPECT_EQ(Box().Codec().ReadMemory(0x1000, 10000), data);
  EXPECT_EQ(Device()->Flags, 0u);
  EXPECT_EQ(RetryPauses(), 1u);
}

TEST_P(BlockTransferTest, FiftyDeviceNotRespondingFailuresEndWithTheLastAndTransferHalted) {
  BringUp();
  Box().ScriptFault(box::TransferFault::OnBulk(0x02).Times(box::FaultForever).Fail(NotResponding));
  UCHAR data[64] = {};
  PrepareWrite(data, sizeof(data));

  const NTSTATUS status = BlockTransfer(Device());

  EXPECT_TRUE(NT_ERROR(status)) << std::hex << status;
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.insert(expected.end(), {"B 02 64 0 ! c0000005", "R 02", "P 00000003"});
  ExpectTrace(expected);
  EXPECT_EQ(Device()->Flags, TransferHalted);
  EXPECT_EQ(RetryPauses(), 49u);
}

struct RecoveryCase {
  const char* Name;
  std::function<void(box::WorkingBox&)> Script;
  std::vector<std::string> Trace;
  ULONG Flags;
  ULONG Pauses;
};

// Transfers of 64 bytes that end in failure after at most one retry.
const RecoveryCase RecoveryCases[] = {
    {"StallEndsAtOnce",
     [](box::WorkingBox& b) { b.ScriptFault(box::TransferFault::OnBulk(0x02).Fail(USBD_STATUS_STALL_PID)); },
     {"B 02 64 0 ! c0000004", "R 02"}, TransferHalted, 0},
    // Unlike a staged transfer, a block transfer passes over no transaction error.
    {"CrcEndsAtOnce",
     [](box::WorkingBox& b) { b.ScriptFault(box::TransferFault::OnBulk(0x02).Fail(USBD_STATUS_CRC)); },
     {"B 02 64 0 ! c0000001", "R 02"}, TransferHalted, 0},
    {"StallAfterARetryEndsAsWell",
     [](box::WorkingBox& b) {
       b.ScriptFault(box::TransferFault::OnBulk(0x02).Fail(NotResponding));
       b.ScriptFault(box::TransferFault::OnBulk(0x02).At(2).Fail(USBD_STATUS_STALL_PID));
     },
     {"B 02 64 0 ! c0000005", "R 02", "P 00000003", "B 02 64 0 ! c0000004", "R 02"},
     TransferHalted, 1},
    {"LostPortMarksTheDeviceFailed", [](box::WorkingBox& b) { b.LosePort(); },
     {"B 02 64 0 ! c0000005", "R 02 ! c0007000", "P 00000000"}, TransferHalted | DeviceFailed, 0},
    {"FailedPortQueryMarksTheDeviceFailed",
     [](box::WorkingBox& b) {
       b.ScriptFault(box::TransferFault::OnBulk(0x02).Fail(NotResponding));
       b.FailPortQueries(STATUS_UNSUCCESSFUL);
     },
     {"B 02 64 0 ! c0000005", "R 02", "P 00000000 ! c0000001"}, TransferHalted | DeviceFailed, 0},
};

TEST_P(BlockTransferTest, FailuresOtherThanARetriedOneEndTheTransfer) {
  for (const RecoveryCase& c : RecoveryCases) {
    SCOPED_TRACE(c.Name);
    BringUp();
    c.Script(Box());
    UCHAR data[64] = {};
    PrepareWrite(data, sizeof(data));
    EXPECT_TRUE(NT_ERROR(BlockTransfer(Device())));
    ExpectTrace(c.Trace);
    EXPECT_EQ(Device()->Flags, c.Flags);
    EXPECT_EQ(RetryPauses(), c.Pauses);
    FreeTransferObjects(Device());
    FreeConfiguration(Device());
  }
}

TEST_P(BlockTransferTest, DelayAcknowledgementIsReadWithTheSameRecovery) {
  BringUp();
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Fail(NotResponding));
  const UCHAR count[] = {0x00, 0x03};
  EXPECT_EQ(SendMicrocodeCommand(Device(), MicrocodeCmdDelay, count, 2), STATUS_SUCCESS);
  // The reset goes to the pipe the acknowledgement is read on.
  ExpectTrace({"C 41 00 0300 0013 0000", "B 82 2 0 ! c0000005", "R 82", "P 00000003", "B 82 2 2"});
}

TEST_P(BlockTransferTest, FailedControlRequestLeavesFlagsAndPipesAlone) {
  BringUp();
  Box().ScriptFault(box::TransferFault::OnCommand(ChipCmdReset).Fail(NotResponding));
  EXPECT_TRUE(NT_ERROR(SendChipCommand(Device(), ChipCmdReset)));
  ExpectTrace({"C 41 00 0000 0023 0000 ! c0000005"});
  EXPECT_EQ(Device()->Flags, 0u);
  EXPECT_EQ(RetryPauses(), 0u);
}

}  // namespace
