// Scripted faults: statuses on the n-th transfer, short and empty stages, stalls, a lost port,
// failing port queries and a slow device.
#include <gtest/gtest.h>

#include "box/bulkpattern.h"
#include "box/workingbox.h"
#include "platform/kernel.h"
#include "tests/box/boxtest.h"
#include "tests/support/boxtrace.h"

namespace {

using namespace boxtest;
using box::TransferFault;
using box::WorkingBox;

constexpr UCHAR In82 = box::BoxBulkInEndpoint;
constexpr UCHAR Out02 = box::BoxBulkOutEndpoint;

// Each test starts with a configured box and an empty trace, so the expected scripts leave out the
// set-up. A failed assertion in SetUp keeps the test body from running.
class WorkingBoxFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Configure(b).UrbStatus, USBD_STATUS_SUCCESS);
    b.ClearTrace();
  }
  WorkingBox b;
};

TEST_F(WorkingBoxFaults, StatusOnTheNthBulkTransferOfAnEndpoint) {
  // At(2).Times(2) covers the second and third reads of endpoint 82; the fourth is normal again.
  // Move(100) lets 100 bytes through although the transfer fails.
  b.ScriptFault(
      TransferFault::OnBulk(In82).At(2).Times(2).Fail(USBD_STATUS_DEV_NOT_RESPONDING).Move(100));
  BulkIn(b, 512);
  BulkOut(b, std::vector<UCHAR>(8));  // another endpoint: not counted
  Reply second = BulkIn(b, 512);
  BulkIn(b, 512);
  BulkIn(b, 512);
  EXPECT_EQ(second.Result.UrbStatus, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(second.Result.IrpStatus, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(second.Result.Transferred, 100u);
  EXPECT_TRUE(box::TraceMatches(b, {"B 82 512 512", "B 02 8 8", "B 82 512 100 ! c0000005",
                                    "B 82 512 100 ! c0000005", "B 82 512 512"}));
  // The bytes a failed transfer moved are part of the stream: nothing lost or repeated.
  EXPECT_EQ(b.BulkInDelivered(In82), 512u + 100u + 100u + 512u);
}

TEST_F(WorkingBoxFaults, ShortAndEmptyStagesKeepTheStreamContinuous) {
  // Without At, a fault hits the first matching transfer, once. Without Fail, the status stays
  // success and only the byte count shrinks.
  b.ScriptFault(TransferFault::OnBulk(In82).Move(4096));
  // Both faults count the same reads: the first is short, reads two to four are empty and the
  // fifth is full, giving 4096 + 65536 = 69632 bytes.
  b.ScriptFault(TransferFault::OnBulk(In82).At(2).Times(3).Move(0));
  std::vector<UCHAR> all;
  for (int i = 0; i < 5; ++i) {
    Reply r = BulkIn(b, 65536);
    EXPECT_EQ(r.Result.UrbStatus, USBD_STATUS_SUCCESS);
    all.insert(all.end(), r.Data.begin(), r.Data.end());
  }
  EXPECT_EQ(all.size(), 4096u + 65536u);
  EXPECT_TRUE(box::CheckBulkPattern(0, all.data(), static_cast<ULONG>(all.size())));
  EXPECT_TRUE(box::TraceMatches(b, {"B 82 65536 4096", "B 82 65536 0", "B 82 65536 0",
                                    "B 82 65536 0", "B 82 65536 65536"}));
}

TEST_F(WorkingBoxFaults, FailedBulkOutDeliversOnlyWhatMoved) {
  // Points the next bulk data at chip memory 0x1000 with a length of 8. The two writes below must
  // share this one announcement for the resume to work.
  Out(b, 0x0010, 0, {0, 0, 0x10, 0, 0, 0, 0, 8});
  b.ScriptFault(TransferFault::OnBulk(Out02).Fail(USBD_STATUS_DEV_NOT_RESPONDING).Move(3));
  std::vector<UCHAR> data = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(BulkOut(b, data).Transferred, 3u);
  BulkOut(b, {4, 5, 6, 7, 8});  // resumed from where it stopped
  // The first three bytes land at 0x1000 and the other five continue at 0x1003, so the memory
  // holds the whole block once.
  EXPECT_EQ(b.Codec().ReadMemory(0x1000, 8), data);
}

TEST_F(WorkingBoxFaults, StallHaltsTheEndpointUntilReset) {
  b.ScriptFault(TransferFault::OnBulk(Out02).Fail(USBD_STATUS_STALL_PID));
  EXPECT_EQ(BulkOut(b, {1, 2}).UrbStatus, USBD_STATUS_STALL_PID);
  EXPECT_TRUE(b.EndpointHalted(Out02));
  // The scripted fault is already used up. This second failure comes from the halt that the first
  // stall left on the endpoint.
  EXPECT_EQ(BulkOut(b, {1, 2}).UrbStatus, USBD_STATUS_STALL_PID);
  EXPECT_EQ(BulkIn(b, 2).Result.UrbStatus, USBD_STATUS_SUCCESS);  // the other endpoint runs
  EXPECT_EQ(ResetPipe(b, Out02), USBD_STATUS_SUCCESS);
  EXPECT_EQ(BulkOut(b, {1, 2}).UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(ResetPipe(b, 0x05), USBD_STATUS_INVALID_PIPE_HANDLE);
  EXPECT_TRUE(box::TraceMatches(b, {"B 02 2 0 ! c0000004", "B 02 2 0 ! c0000004", "B 82 2 2",
                                    "R 02", "B 02 2 2", "R 05 ! 80000600"}));

  // A direct stall, and the standard request that clears it.
  b.StallEndpoint(In82);
  // The standard endpoint status is two bytes, low byte first, with the halt in bit 0, hence 1, 0.
  EXPECT_EQ(Control(b, 0x82, 0x00, 0, In82, 2).Data, (std::vector<UCHAR>{1, 0}));
  // Clearing feature 0, the endpoint halt, over the control pipe ends the halt just as ResetPipe
  // does.
  EXPECT_EQ(Control(b, 0x02, 0x01, 0, In82, 0).Result.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_FALSE(b.EndpointHalted(In82));
}

TEST_F(WorkingBoxFaults, ControlFaultsCountControlTransfersOrOneCommand) {
  // Counting starts when the fault is scripted: the configure request in SetUp was a control
  // transfer too, yet the second command below is the one that fails.
  b.ScriptFault(TransferFault::OnControl().At(2).Fail(USBD_STATUS_CRC));
  // This fault counts 0x72 commands alone, so it fires on the first of them even though that is
  // the third control transfer.
  b.ScriptFault(TransferFault::OnCommand(0x72).Fail(USBD_STATUS_STALL_PID));
  EXPECT_EQ(Out(b, 0x0023).UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(Out(b, 0x0023).UrbStatus, USBD_STATUS_CRC);
  EXPECT_EQ(b.Codec().ChipCommandCount(0x23), 1u);  // the failed one never reached the box
  EXPECT_EQ(Out(b, 0x0072, 0x21, {0x0A, 0x55}).UrbStatus, USBD_STATUS_STALL_PID);
  // The register keeps its old value, so a command failed by a fault has no effect and can simply
  // be sent again.
  EXPECT_EQ(b.Decoder().Registers()[0x0A], 0x00);
  EXPECT_EQ(Out(b, 0x0072, 0x21, {0x0A, 0x55}).UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(b.Decoder().Registers()[0x0A], 0x55);
}

TEST_F(WorkingBoxFaults, ShortControlAnswer) {
  b.ScriptFault(TransferFault::OnControl().Move(0));
  Reply r = Control(b, 0x80, 0x06, 0x0200, 0, 521);
  EXPECT_EQ(r.Result.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(r.Result.Transferred, 0u);
  // An empty answer is logged without the data mark and without a status. The requested length
  // 0x0209 is 521.
  EXPECT_TRUE(box::TraceMatches(b, {"C 80 06 0200 0000 0209"}));
}

TEST_F(WorkingBoxFaults, LostPort) {
  b.LosePort();
  // Preset to a nonzero value so that the zero below is known to come from the query.
  ULONG bits = 0xFFFF;
  // The query itself succeeds on a lost port; the loss shows only in the cleared bits.
  EXPECT_EQ(PortStatus(b, &bits), STATUS_SUCCESS);
  EXPECT_EQ(bits, 0u);
  UsbTransferResult bulk = BulkIn(b, 64).Result;
  EXPECT_EQ(bulk.UrbStatus, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(bulk.Transferred, 0u);
  EXPECT_EQ(Out(b, 0x0023).UrbStatus, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(ResetPipe(b, In82), USBD_STATUS_DEVICE_GONE);

  // Losing the port again without restoring it replaces the status that transfers end with. The
  // IRP status follows: device gone gives STATUS_DEVICE_NOT_CONNECTED, not STATUS_UNSUCCESSFUL.
  b.LosePort(USBD_STATUS_DEVICE_GONE);
  UsbTransferResult gone = BulkIn(b, 64).Result;
  EXPECT_EQ(gone.UrbStatus, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(gone.IrpStatus, STATUS_DEVICE_NOT_CONNECTED);

  b.RestorePort();
  EXPECT_EQ(PortStatus(b, &bits), STATUS_SUCCESS);
  EXPECT_EQ(bits, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
  EXPECT_TRUE(box::TraceMatches(b, {"P 00000000", "B 82 64 0 ! c0000005",
                                    "C 41 00 0000 0023 0000 ! c0000005", "R 82 ! c0007000",
                                    "B 82 64 0 ! c0007000", "P 00000003"}));
}

TEST_F(WorkingBoxFaults, FailingPortQueryLeavesTheOutputAlone) {
  // The 1 limits this to a single query, so the next one succeeds. The failed query is logged with
  // zero bits, not with the caller's 0x1234.
  b.FailPortQueries(STATUS_DEVICE_NOT_CONNECTED, 1);
  ULONG bits = 0x1234;
  EXPECT_EQ(PortStatus(b, &bits), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(bits, 0x1234u);
  EXPECT_EQ(PortStatus(b, &bits), STATUS_SUCCESS);
  EXPECT_TRUE(box::TraceMatches(b, {"P 00000000 ! c000009d", "P 00000003"}));
}

TEST_F(WorkingBoxFaults, SlowDeviceWaitsThroughTheWaiterOnEveryTransfer) {
  std::vector<ULONG> waits;
  // The waiter takes the place of the default wait, so the test records each wait in microseconds
  // without spending it.
  b.SetLatencyWaiter([&waits](ULONG us) { waits.push_back(us); });
  b.SetTransferLatency(250);
  BulkIn(b, 8);
  Out(b, 0x0023);
  b.GetPortStatus(nullptr);  // port queries take no time
  EXPECT_EQ(waits, (std::vector<ULONG>{250, 250}));
  EXPECT_EQ(b.LatencyTotal(), 500u);
  // Clearing the faults also removes the latency, so the read that follows adds no third wait.
  b.ClearFaults();
  BulkIn(b, 8);
  EXPECT_EQ(waits.size(), 2u);
}

}  // namespace

namespace {

TEST(WorkingBoxLatency, DefaultWaitMovesTheVirtualClockWithoutADriverDelay) {
  VirtualClockScope clock;
  box::WorkingBox b;
  b.SetTransferLatency(1500);
  boxtest::Configure(b);
  boxtest::Out(b, 0x0023);
  // The clock runs in 100 ns units: 1500 microseconds are 15000 units, and both the configure
  // request and the command wait. The latency is set before Configure, so that transfer counts.
  EXPECT_EQ(VirtualClockNow(), 2 * 15000);
  // Delay and stall counts stay at zero, so simulated device time is not mistaken for waiting done
  // by the driver.
  EXPECT_EQ(GetClockStatistics().Delays, 0u);
  EXPECT_EQ(GetClockStatistics().Stalls, 0u);
}

}  // namespace
