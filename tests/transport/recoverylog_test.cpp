// What the transport tells the debugger when a transfer goes wrong: the failure with its
// status and where, each recovery (the pipe reset, the retry), the box gone from its port, and
// a vendor request the box refused. One line each, in the order they happen.
#include <regex>
#include <vector>

#include "functional/transport/vendorcmd.h"
#include "tests/support/boxdevice_fixture.h"
#include "transport_fixture.h"

namespace {

class RecoveryLogTest : public TransportTest {
 protected:
  // The lines printed since the test began.
  std::string Printed() const { return DbgPrintCapturedSince(mark_); }

  unsigned long long mark_ = DbgPrintCapturedMark();
};
INSTANTIATE_OVER_COMPLETION_MODES(RecoveryLogTest);

TEST_P(RecoveryLogTest, ARetriedStageSaysWhatFailedAndHowItRecovered) {
  BringUp();
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Fail(USBD_STATUS_DEV_NOT_RESPONDING).Move(3000));
  ASSERT_EQ(Capture(70000), STATUS_SUCCESS);
  EXPECT_EQ(Printed(),
            "vorskacap: bulk stage: bulk in failed C0000001 (USBD C0000005) after 3000 of 70000 "
            "bytes\n"
            "vorskacap: bulk in: pipe reset 00000000\n");
}

TEST_P(RecoveryLogTest, ALostPortAndARefusedRequestAreErrors) {
  BringUp();
  Box().ScriptFault(box::TransferFault::OnBulk(0x82).Fail(USBD_STATUS_DEV_NOT_RESPONDING).Move(0));
  Box().FailPortQueries(STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(NT_ERROR(Capture(1000)));
  EXPECT_TRUE(std::regex_search(
      Printed(), std::regex("\nvorskacap: port status C000009D \\(0x0\\): the box is gone, device failed\n")))
      << Printed();

  mark_ = DbgPrintCapturedMark();
  Box().ScriptFault(test_support::FailCommand(ControlCmdCodecIdle));
  EXPECT_TRUE(NT_ERROR(SendControlCommand(Device(), ControlCmdCodecIdle)));
  EXPECT_TRUE(std::regex_match(
      Printed(), std::regex("vorskacap: vendor request 0x[0-9A-F]{2} value 0x0000 index 0x0003 "
                            "\\(in, 0 bytes\\) failed C[0-9A-F]{7}\n")))
      << Printed();
}

}  // namespace
