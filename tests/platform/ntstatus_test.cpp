#include "platform/ntstatus.h"

#include <gtest/gtest.h>

#include "platform/usbdevice.h"

TEST(NtStatus, SuccessIsNonNegative) {
  EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
  EXPECT_FALSE(NT_SUCCESS(STATUS_UNSUCCESSFUL));
  EXPECT_STREQ(NtStatusName(STATUS_NO_SUCH_FILE), "STATUS_NO_SUCH_FILE");
  EXPECT_EQ(NtStatusName(0x12345), nullptr);
  EXPECT_EQ(UsbdStatusToNtStatus(USBD_STATUS_STALL_PID), STATUS_UNSUCCESSFUL);
}
