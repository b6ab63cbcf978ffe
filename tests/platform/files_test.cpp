// Files: which kernel names reach the drivers directory (and nothing outside it), and the read
// and size calls the drivers' file reading relies on.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory tree on the host and points the platform's drivers directory at
// its "drivers" folder, with a file planted one level above it as the thing no name may reach.
// That directory setting and the armed failures live outside the fixture, so TearDown has to put
// them back.
class DriversDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six trailing X characters in place to make
    // the name unique.
    char pattern[] = "/tmp/vorska-files-XXXXXX";
    root_ = ::mkdtemp(pattern);
    drivers_ = root_ / "drivers";
    fs::create_directory(drivers_);
    Write(drivers_ / "c3mem617.ux", "0123456789");
    // Stored in mixed case so that opening "mixed.case" succeeds only if the lookup ignores case,
    // even on a case-sensitive host.
    Write(drivers_ / "Mixed.Case", "m");
    Write(root_ / "secret", "outside");
    fs::create_directory(drivers_ / "subdir");
    // This file and "secret" really exist, so a refused path to either shows that the name was
    // rejected, not that nothing was found.
    Write(drivers_ / "subdir" / "inner", "i");
    // A plain name inside the directory whose target is outside: the name check alone would let it
    // through, so the open has to notice the link.
    fs::create_symlink(root_ / "secret", drivers_ / "link.ux");
    SetDriversDirectory(drivers_.string());
  }
  void TearDown() override {
    SetDriversDirectory("");
    // STATUS_SUCCESS disarms a failure that a test set but did not use up; otherwise the next
    // test's first open would fail.
    FailNextFileOpen(STATUS_SUCCESS);
    FailNextFileRead(STATUS_SUCCESS);
    // Catches handles a test left open.
    EXPECT_EQ(OpenFileCount(), 0u);
    fs::remove_all(root_);
  }

  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before anything opens it.
  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  // Opens `name`; on success returns the handle in *handle, else closes nothing.
  static NTSTATUS Open(const std::u16string& name, HANDLE* handle,
                       ACCESS_MASK access = GENERIC_READ, ULONG disposition = FILE_OPEN) {
    // Lengths are in bytes, two per UTF-16 unit, and come from the string's size rather than a
    // terminator, so a NUL inside a name is passed on: the 29-unit prefix plus the 13-unit name
    // gives 84 bytes.
    UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                        const_cast<WCHAR*>(name.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    *handle = nullptr;
    // FILE_SYNCHRONOUS_IO_NONALERT gives the handle a current position, which ReadAll needs
    // because it passes no offset.
    const NTSTATUS status = ZwCreateFile(handle, access, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         FILE_SHARE_READ, disposition, FILE_SYNCHRONOUS_IO_NONALERT,
                                         nullptr, 0);
    // Checked for refused opens too: the status block must agree with the returned status.
    EXPECT_EQ(iosb.Status, status);
    return status;
  }

  // Reads from the handle's current position until a read does not succeed. The four-byte chunk
  // makes even the ten-byte file take several reads (4, 4, 2, then end of file), so both position
  // tracking and short reads are exercised.
  static std::string ReadAll(HANDLE handle) {
    std::string text;
    char chunk[4];
    IO_STATUS_BLOCK iosb{};
    while (ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, chunk, sizeof(chunk), nullptr, nullptr) ==
           STATUS_SUCCESS)
      text.append(chunk, iosb.Information);
    return text;
  }

  fs::path root_;
  fs::path drivers_;
};

// Separates three kinds of refusal: a malformed or foreign name is invalid before any lookup
// matters, a well-formed name with no file is not found, and an existing entry that is not a
// regular file gets its own status.
TEST_F(DriversDirectoryTest, OnlyPlainNamesInsideTheDirectoryAreServed) {
  const std::u16string prefix = u"\\SystemRoot\\System32\\Drivers\\";
  struct Case {
    std::u16string Name;
    NTSTATUS Status;
    // Null for refused names, which is why it is compared only after a successful open.
    const char* Contents;  // what an opened file holds
  } cases[] = {
      {prefix + u"c3mem617.ux", STATUS_SUCCESS, "0123456789"},
      {u"\\systemroot\\SYSTEM32\\DRIVERS\\c3mem617.ux", STATUS_SUCCESS, "0123456789"},
      {prefix + u"C3MEM617.UX", STATUS_SUCCESS, "0123456789"},
      {prefix + u"mixed.case", STATUS_SUCCESS, "m"},
      {prefix + u"absent.ux", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
      {prefix + u"subdir", STATUS_FILE_IS_A_DIRECTORY, nullptr},
      {prefix + u"link.ux", STATUS_ACCESS_DENIED, nullptr},
      {prefix + u"..", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u".", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u". .", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u"..\\secret", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u"../secret", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u"subdir\\inner", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u"subdir/inner", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u"\\c3mem617.ux", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u"C:secret", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u"c3mem617.ux:stream", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u"*.ux", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + std::u16string(u"c3mem617.ux\0x", 13), STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix + u"tab\tname", STATUS_OBJECT_NAME_INVALID, nullptr},
      {prefix, STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\SystemRoot\\System32\\Drivers", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\SystemRoot\\System32\\c3mem617.ux", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\SystemRoot\\System32\\Drivers\\..\\Drivers\\c3mem617.ux", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\??\\C:\\Windows\\System32\\Drivers\\c3mem617.ux", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\DosDevices\\C:\\c3mem617.ux", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"\\Device\\HarddiskVolume1\\Windows\\System32\\Drivers\\c3mem617.ux", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"c3mem617.ux", STATUS_OBJECT_NAME_INVALID, nullptr},
      {u"/tmp/secret", STATUS_OBJECT_NAME_INVALID, nullptr},
  };
  for (const Case& c : cases) {
    HANDLE handle = nullptr;
    EXPECT_EQ(Open(c.Name, &handle), c.Status) << std::string(c.Name.begin(), c.Name.end());
    if (c.Status == STATUS_SUCCESS) {
      EXPECT_EQ(ReadAll(handle), c.Contents);
      EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
  }
}

TEST_F(DriversDirectoryTest, ReadsAtOffsetsAndReportsSizeAndEnd) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(u"\\SystemRoot\\System32\\Drivers\\c3mem617.ux", &handle), STATUS_SUCCESS);

  FILE_STANDARD_INFORMATION standard{};
  IO_STATUS_BLOCK iosb{};
  ASSERT_EQ(ZwQueryInformationFile(handle, &iosb, &standard, sizeof(standard), FileStandardInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 10);
  EXPECT_EQ(iosb.Information, sizeof(standard));
  // One byte too small for the structure must be refused rather than filled in part.
  EXPECT_EQ(ZwQueryInformationFile(handle, &iosb, &standard, sizeof(standard) - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);

  struct Read {
    LONGLONG Offset;
    ULONG Length;
    NTSTATUS Status;
    std::string Data;
  } reads[] = {
      {6, 8, STATUS_SUCCESS, "6789"},  // short at the end
      {0, 3, STATUS_SUCCESS, "012"},
      {10, 1, STATUS_END_OF_FILE, ""},
      {99, 1, STATUS_END_OF_FILE, ""},
      {-5, 1, STATUS_INVALID_PARAMETER, ""},
  };
  // The handle stays open across the cases, so their order matters: the position left at the end
  // is what the read after the loop starts from.
  for (const Read& r : reads) {
    char buffer[16] = {};
    LARGE_INTEGER offset;
    offset.QuadPart = r.Offset;
    EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, r.Length, &offset, nullptr), r.Status);
    // Also requires Information to be 0 when a read fails, since the expected text is then empty.
    EXPECT_EQ(std::string(buffer, iosb.Information), r.Data);
  }
  // Without an offset the read goes on from the last one.
  EXPECT_EQ(ReadAll(handle), "3456789");

  // The armed failure covers one read only: the same call right after it succeeds.
  FailNextFileRead(STATUS_IO_DEVICE_ERROR);
  char buffer[4];
  // An explicit offset of zero is needed because ReadAll left the position at the end of the file.
  LARGE_INTEGER start{};
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, 4, &start, nullptr), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(iosb.Information, 0u);
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, 4, &start, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(ZwReadFile(handle, nullptr, nullptr, nullptr, &iosb, buffer, 4, &start, nullptr), STATUS_INVALID_HANDLE);
}

// The name is one that opens normally, so each refusal comes from the access, the disposition, the
// armed failure or the directory setting.
TEST_F(DriversDirectoryTest, OpensThatCannotBeServed) {
  const std::u16string name = u"\\SystemRoot\\System32\\Drivers\\c3mem617.ux";
  // Compared as a difference because the fixture does not reset this running total.
  const ULONG opensBefore = TotalFileOpens();
  HANDLE handle = nullptr;
  EXPECT_EQ(Open(name, &handle, GENERIC_WRITE), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Open(name, &handle, FILE_GENERIC_READ, FILE_OPEN_IF), STATUS_ACCESS_DENIED);
  // Used up by the next open; if it stayed armed, the open after that would report this status
  // instead of the missing path.
  FailNextFileOpen(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Open(name, &handle), STATUS_INSUFFICIENT_RESOURCES);
  SetDriversDirectory("");
  EXPECT_EQ(Open(name, &handle), STATUS_OBJECT_PATH_NOT_FOUND);
  SetDriversDirectory((root_ / "missing").string());
  EXPECT_EQ(Open(name, &handle), STATUS_OBJECT_PATH_NOT_FOUND);
  // None of the five refused opens may be counted, including the one that failed on request.
  EXPECT_EQ(TotalFileOpens(), opensBefore);
}

}  // namespace
