/*
 * Checks which status values count as success, how a status gets its name, and how USB and errno
 * failures turn into statuses.
 */
#include "platform/ntstatus.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/usbdevice.h"

TEST(NtStatus, SuccessIsNonNegative) {
  EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
  // STATUS_PENDING is 0x103, not negative, so it passes although the operation has not finished.
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
  EXPECT_FALSE(NT_SUCCESS(STATUS_UNSUCCESSFUL));
  EXPECT_STREQ(NtStatusName(STATUS_NO_SUCH_FILE), "STATUS_NO_SUCH_FILE");
  // An unlisted code gives a null pointer, not a placeholder text, so callers must test the
  // result.
  EXPECT_EQ(NtStatusName(0x12345), nullptr);
  EXPECT_EQ(UsbdStatusToNtStatus(USBD_STATUS_STALL_PID), STATUS_UNSUCCESSFUL);
}

TEST(NtStatus, HostFileErrorsHaveTheirStatus) {
  const struct {
    int Error;
    NTSTATUS Status;
  } cases[] = {
      {ENOENT, STATUS_OBJECT_PATH_NOT_FOUND}, {EACCES, STATUS_ACCESS_DENIED},
      {EROFS, STATUS_ACCESS_DENIED},          {EISDIR, STATUS_FILE_IS_A_DIRECTORY},
      {ENOSPC, STATUS_DISK_FULL},             {EDQUOT, STATUS_DISK_FULL},
      {EFBIG, STATUS_DISK_FULL},              {EIO, STATUS_IO_DEVICE_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(NtStatusFromErrno(c.Error), c.Status) << c.Error;
  EXPECT_STREQ(NtStatusName(STATUS_DISK_FULL), "STATUS_DISK_FULL");
  EXPECT_STREQ(NtStatusName(STATUS_FILE_TOO_LARGE), "STATUS_FILE_TOO_LARGE");
}
