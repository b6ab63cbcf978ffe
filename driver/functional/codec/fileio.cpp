// File reading for the microcode loader: open, size, one read of the whole file, close.
#include "functional/codec/fileio.h"

#include "functional/devicecontext.h"
#include "platform/files.h"
#include "platform/kernel.h"

NTSTATUS ReadWholeFile(const WCHAR* path, UCHAR** buffer, ULONG* length) {
  *buffer = nullptr;
  *length = 0;

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  NTSTATUS status = ZwCreateFile(&file, GENERIC_READ, &attributes, &io, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;

  // A size that cannot be learned is a failure, not an empty file: reading on would report
  // success for a file that was never read.
  FILE_STANDARD_INFORMATION info{};
  status = ZwQueryInformationFile(file, &io, &info, sizeof(info), FileStandardInformation);
  if (NT_SUCCESS(status) && info.EndOfFile.QuadPart < 0) status = STATUS_FILE_INVALID;
  if (NT_SUCCESS(status) && info.EndOfFile.QuadPart > LONGLONG{MaxMicrocodeFileBytes})
    status = STATUS_FILE_TOO_LARGE;
  if (!NT_SUCCESS(status) || info.EndOfFile.QuadPart == 0) {
    ZwClose(file);
    return status;
  }

  const ULONG size = static_cast<ULONG>(info.EndOfFile.QuadPart);
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, size, VorskaPoolTag));
  if (data == nullptr) {
    ZwClose(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = ZwReadFile(file, nullptr, nullptr, nullptr, &io, data, size, nullptr, nullptr);
  ZwClose(file);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(data, VorskaPoolTag);
    return status;
  }
  *buffer = data;
  // The bytes actually read: a file that shrank since its size was taken gives fewer.
  *length = io.Information < size ? static_cast<ULONG>(io.Information) : size;
  return STATUS_SUCCESS;
}
