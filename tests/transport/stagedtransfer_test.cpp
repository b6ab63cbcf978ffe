// StagedBulkTransfer as the box sees it: 64 KiB stages cut to the remainder, short stages
// resumed at their offset (the box's counter sequence proves where each byte landed), the
// three classes of bus error, the empty-stage limit, and no allocation per transfer.
#include <functional>
#include <vector>

#include "box/bulkpattern.h"
#include "transport_fixture.h"

namespace {

// Each test scripts faults on the box, runs a staged transfer and compares four results: the bus
// trace, the moved count, the buffer and the device flags. BringUp must come first, since it
// configures the device, allocates the transfer objects and clears the trace and clock statistics
// that the expectations read. In a trace, B is a bulk stage with its endpoint, bytes asked for and
// bytes moved, R is a pipe reset and P a port query. The flags matter as much as the status,
// because a transfer can stop early and still return success.
class StagedTransferTest : public TransportTest {
 protected:
  // The first `count` bytes of the buffer are the box's sequence from its start.
  bool CapturedInOrder(ULONG count) const {
    // Capture zero-fills the buffer first, so a stage written at a wrong offset leaves bytes that
    // break the sequence.
    return box::CheckBulkPattern(0, buffer_.data(), count);
  }
};
INSTANTIATE_OVER_COMPLETION_MODES(StagedTransferTest);

constexpr USBD_STATUS NotResponding = USBD_STATUS_DEV_NOT_RESPONDING;

TEST_P(StagedTransferTest, CaptureBufferIsReadInStagesOf64KiBCutToTheRemainder) {
  BringUp();
  EXPECT_EQ(Capture(150000), STATUS_SUCCESS);
  EXPECT_EQ(moved_, 150000u);
  EXPECT_TRUE(CapturedInOrder(150000));
  // 150000 - 2 * 65536 leaves 18928 for the last stage.
  ExpectTrace({"B 82 65536 65536", "B 82 65536 65536", "B 82 18928 18928"});
  EXPECT_EQ(Device()->Flags, 0u);
}

TEST_P(StagedTransferTest, PlaybackBufferIsWrittenInTheSameStages) {
  BringUp();
  std::vector<UCHAR> data(150000, 0x5A);
  ULONG moved = 0;
  EXPECT_EQ(StagedBulkTransfer(Device(), Device()->BulkOutPipe, 150000, &moved,
                               PlaybackTransferFlags, data.data()),
            STATUS_SUCCESS);
  EXPECT_EQ(moved, 150000u);
  ExpectTrace({"B 02 65536 65536", "B 02 65536 65536", "B 02 18928 18928"});
}

TEST_P(StagedTransferTest, ShortStageIsFollowedByAFullStageFromItsOffset) {
  BringUp();
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Move(4096));
  EXPECT_EQ(Capture(150000), STATUS_SUCCESS);
  EXPECT_EQ(moved_, 150000u);
  EXPECT_TRUE(CapturedInOrder(150000));
  // After 4096 bytes the next stage asks for a full 65536, not the 61440 missing from the first;
  // 150000 - 4096 - 2 * 65536 = 14832 remains at the end.
  ExpectTrace({"B 82 65536 4096", "B 82 65536 65536", "B 82 65536 65536", "B 82 14832 14832"});
}

TEST_P(StagedTransferTest, TenEmptyStagesEndWithSuccessTheBytesSoFarAndTransferHalted) {
  BringUp();
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Move(1000));
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).At(2).Times(box::FaultForever).Move(0));
  // The status alone does not show that 149000 bytes are missing; only the moved count and
  // TransferHalted do.
  EXPECT_EQ(Capture(150000), STATUS_SUCCESS);
  EXPECT_EQ(moved_, 1000u);
  EXPECT_TRUE(CapturedInOrder(1000));
  std::vector<std::string> expected = {"B 82 65536 1000"};
  expected.insert(expected.end(), 10, "B 82 65536 0");
  ExpectTrace(expected);
  EXPECT_EQ(Device()->Flags, TransferHalted);
}

TEST_P(StagedTransferTest, TransactionErrorsArePassedOverWithAPipeReset) {
  // The pipe is reset after these errors and the transfer goes on at once, with no port query and
  // no pause.
  const USBD_STATUS passedOver[] = {
      USBD_STATUS_CRC,           USBD_STATUS_BTSTUFF,       USBD_STATUS_DATA_TOGGLE_MISMATCH,
      USBD_STATUS_PID_CHECK_FAILURE, USBD_STATUS_UNEXPECTED_PID, USBD_STATUS_DATA_OVERRUN,
      USBD_STATUS_DATA_UNDERRUN, USBD_STATUS_XACT_ERROR,
  };
  BringUp();
  for (USBD_STATUS status : passedOver) {
    SCOPED_TRACE(status);
    // BringUp runs once for the whole loop, so without this the trace would still hold the
    // previous status's entries.
    Box().ClearTrace();
    // The failed stage still delivered 100 bytes, which count.
    Box().ScriptFault(box::TransferFault::OnBulk(0x82).Fail(status).Move(100));
    EXPECT_EQ(Capture(70000), STATUS_SUCCESS);
    EXPECT_EQ(moved_, 70000u);
    const std::vector<box::TraceEntry> trace = Box().Trace();
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].Status, status);
    EXPECT_EQ(box::RenderTraceEntry(trace[1]), "R 82");
    EXPECT_EQ(box::RenderTraceEntry(trace[2]), "B 82 65536 65536");
    // The 100 bytes of the failed stage count, so 70000 - 100 - 65536 = 4364 remains.
    EXPECT_EQ(box::RenderTraceEntry(trace[3]), "B 82 4364 4364");
  }
  EXPECT_EQ(Device()->Flags, 0u);
  EXPECT_EQ(RetryPauses(), 0u);
}

TEST_P(StagedTransferTest, ZeroLengthSucceedsWithoutTouchingTheBus) {
  BringUp();
  const ULONG requests = Bus().RequestCount();
  // A nonzero start value shows that the zero-length call really writes the count.
  ULONG moved = 7;
  UCHAR byte = 0;
  EXPECT_EQ(StagedBulkTransfer(Device(), Device()->BulkOutPipe, 0, &moved, PlaybackTransferFlags,
                               &byte),
            STATUS_SUCCESS);
  EXPECT_EQ(moved, 0u);
  // A null buffer with a nonzero length is refused before any request is made; the counts below
  // cover both calls.
  EXPECT_EQ(StagedBulkTransfer(Device(), Device()->BulkOutPipe, 16, &moved, PlaybackTransferFlags,
                               nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Box().TraceSize(), 0u);
  EXPECT_EQ(Bus().RequestCount(), requests);
}

TEST_P(StagedTransferTest, FiftyRetriedFailuresInARowEndWithThatFailureAndTransferHalted) {
  BringUp();
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Move(5000));
  Box().ScriptFault(
      box::TransferFault::OnBulk(0x82).At(2).Times(box::FaultForever).Fail(NotResponding));
  const NTSTATUS status = Capture(150000);
  EXPECT_TRUE(NT_ERROR(status)) << std::hex << status;
  EXPECT_EQ(moved_, 5000u);
  std::vector<std::string> expected = {"B 82 65536 5000"};
  // The 50th failure still gets its pipe reset and port query before the transfer gives up.
  for (int i = 0; i < 50; ++i)
    expected.insert(expected.end(), {"B 82 65536 0 ! c0000005", "R 82", "P 00000003"});
  ExpectTrace(expected);
  EXPECT_EQ(Device()->Flags, TransferHalted);
  // A pause comes only before another attempt, so 50 failures make 49 pauses.
  EXPECT_EQ(RetryPauses(), 49u);
}

TEST_P(StagedTransferTest, GoodStageBetweenRetriedFailuresStartsTheCountAgain) {
  BringUp();
  // 49 failures, a good stage, 49 more (buffer overruns count alike), then the rest.
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Times(49).Fail(NotResponding));
  // Stage 50 is left without a fault. It is the good stage that resets the count; otherwise the
  // failure at stage 51 would be the 50th and end the transfer.
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).At(51).Times(49).Fail(USBD_STATUS_BUFFER_OVERRUN));
  EXPECT_EQ(Capture(150000), STATUS_SUCCESS);
  EXPECT_EQ(moved_, 150000u);
  EXPECT_TRUE(CapturedInOrder(150000));
  EXPECT_EQ(RetryPauses(), 98u);
  EXPECT_EQ(Device()->Flags, 0u);
}

TEST_P(StagedTransferTest, PassedOverStageKeepsTheRetryCountAndCanCountAsEmpty) {
  const std::vector<std::string> retried = {"B 82 65536 0 ! c0000005", "R 82", "P 00000003"};
  // Unlike a retried failure, a passed-over one has no port query.
  const std::vector<std::string> passedOver = {"B 82 65536 0 ! c0000001", "R 82"};
  BringUp();
  // 49 retried failures, a CRC error that is no good stage, then the 50th retried failure.
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Times(49).Fail(NotResponding));
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).At(50).Fail(USBD_STATUS_CRC));
  Box().ScriptFault(
      box::TransferFault::OnBulk(0x82).At(51).Times(box::FaultForever).Fail(NotResponding));
  EXPECT_TRUE(NT_ERROR(Capture(70000)));
  std::vector<std::string> expected;
  for (int i = 0; i < 49; ++i) expected.insert(expected.end(), retried.begin(), retried.end());
  expected.insert(expected.end(), passedOver.begin(), passedOver.end());
  // One more retried failure ends the transfer, which proves that the CRC error did not reset the
  // count of 49.
  expected.insert(expected.end(), retried.begin(), retried.end());
  ExpectTrace(expected);
  EXPECT_EQ(moved_, 0u);
  EXPECT_EQ(Device()->Flags, TransferHalted);
  EXPECT_EQ(RetryPauses(), 49u);

  // Ten passed-over stages that moved nothing are ten empty stages.
  FreeTransferObjects(Device());
  FreeConfiguration(Device());
  // BringUp replaces the DeviceContext, so the old one's objects must be freed first; the
  // fixture's own cleanup reaches only the last context. The new context also starts with its
  // flags clear.
  BringUp();
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Times(box::FaultForever).Fail(USBD_STATUS_CRC));
  // The empty-stage limit decides the result here, so it is success even though every stage
  // failed.
  EXPECT_EQ(Capture(70000), STATUS_SUCCESS);
  expected.clear();
  for (int i = 0; i < 10; ++i) expected.insert(expected.end(), passedOver.begin(), passedOver.end());
  ExpectTrace(expected);
  EXPECT_EQ(moved_, 0u);
  EXPECT_EQ(Device()->Flags, TransferHalted);
}

TEST_P(StagedTransferTest, RetriedStageResumesWhereItStoppedWithoutCountingAsEmpty) {
  BringUp();
  // The failed stage moved 3000 bytes: after the pause the next stage starts at offset 3000.
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Fail(NotResponding).Move(3000));
  EXPECT_EQ(Capture(70000), STATUS_SUCCESS);
  EXPECT_EQ(moved_, 70000u);
  EXPECT_TRUE(CapturedInOrder(70000));
  // 70000 - 3000 - 65536 = 1464 for the last stage.
  ExpectTrace({"B 82 65536 3000 ! c0000005", "R 82", "P 00000003", "B 82 65536 65536",
               "B 82 1464 1464"});
}

// Flags is the expected end state and also selects the expected moved count.
struct FinalCase {
  const char* Name;
  std::function<void(box::WorkingBox&)> Script;
  ULONG Flags;
};

TEST_P(StagedTransferTest, LostPortOrFinalErrorEndsWithTheBytesSoFar) {
  const FinalCase cases[] = {
      {"Stall",
       [](box::WorkingBox& b) {
         b.ScriptFault(box::TransferFault::OnBulk(0x82).At(2).Fail(USBD_STATUS_STALL_PID).Move(300));
       },
       TransferHalted},
      {"LostPort",
       [](box::WorkingBox& b) {
         b.ScriptFault(box::TransferFault::OnBulk(0x82).At(2).Fail(NotResponding).Move(300));
         b.FailPortQueries(STATUS_DEVICE_NOT_CONNECTED);
       },
       TransferHalted | DeviceFailed},
  };
  for (const FinalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    BringUp();
    c.Script(Box());
    // Both faults hit the second stage, after 65536 good bytes, and that stage moves 300 more:
    // 65836 if they are counted.
    EXPECT_TRUE(NT_ERROR(Capture(150000)));
    // A final error still counts what its stage moved; a lost port stops before counting it.
    EXPECT_EQ(moved_, c.Flags & DeviceFailed ? 65536u : 65836u);
    EXPECT_TRUE(CapturedInOrder(moved_));
    EXPECT_EQ(Device()->Flags, c.Flags);
    FreeTransferObjects(Device());
    FreeConfiguration(Device());
  }
}

TEST_P(StagedTransferTest, StagesAllocateNothing) {
  BringUp();
  // The baseline is taken after BringUp, so the transfer objects allocated there do not count. The
  // capture then takes 16 stages, 15 full ones and one of 16960 bytes, so an allocation per stage
  // would show.
  const ULONG poolBefore = PoolTotalAllocationCount();
  const ULONG irpsBefore = IoLiveIrpCount();
  EXPECT_EQ(Capture(1000000), STATUS_SUCCESS);
  EXPECT_EQ(PoolTotalAllocationCount(), poolBefore);
  EXPECT_EQ(IoLiveIrpCount(), irpsBefore);
}

}  // namespace
