// The loader's file reading: the HEX text parser and the reader that turns a firmware HEX file
// in the drivers directory into an image for the main download.
#include "loader/loader.h"

namespace vorskaboot {

namespace {

constexpr CHAR kRecordMark = ':';

// Character positions inside one record, counted from its ':'.
constexpr ULONG kLengthOffset = 1;
constexpr ULONG kLengthChars = 2;
constexpr ULONG kAddressOffset = 3;
constexpr ULONG kAddressChars = 4;
constexpr ULONG kTypeOffset = 7;
constexpr ULONG kTypeChars = 2;
constexpr ULONG kDataOffset = 9;
constexpr ULONG kByteChars = 2;
constexpr ULONG kMinCharsAfterMark = 8;  // length, address and type

bool IsBlank(CHAR c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

LONG HexDigitValue(CHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Base-16 conversion of exactly `width` characters, the way the C library converts a copy of
// the field: leading blanks, an optional sign, an optional 0x prefix, then digits up to the
// first other character. A field without digits is 0.
ULONG ConvertHexField(const CHAR* field, ULONG width) {
  ULONG i = 0;
  while (i < width && IsBlank(field[i])) ++i;
  bool negative = false;
  if (i < width && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  if (i + 1 < width && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X') &&
      i + 2 < width && HexDigitValue(field[i + 2]) >= 0)
    i += 2;
  ULONG value = 0;
  for (; i < width; ++i) {
    LONG digit = HexDigitValue(field[i]);
    if (digit < 0) break;
    value = value * 16 + static_cast<ULONG>(digit);
  }
  return negative ? 0u - value : value;
}

// A record's characters never hold a line end or another record's mark: when they do, its
// line was shorter than its length field says.
bool RecordCharsIntact(const CHAR* text, ULONG from, ULONG to) {
  for (ULONG i = from; i < to; ++i)
    if (text[i] == kRecordMark || text[i] == '\n' || text[i] == '\r') return false;
  return true;
}

}  // namespace

ULONG CountHexRecordMarks(const CHAR* text, ULONG length) {
  ULONG marks = 0;
  for (ULONG i = 0; i < length; ++i)
    if (text[i] == kRecordMark) ++marks;
  return marks;
}

NTSTATUS ParseHexRecords(const CHAR* text, ULONG length, HexRecord* records, ULONG capacity,
                         ULONG* count) {
  ULONG stored = 0;
  ULONG pos = 0;
  while (stored < capacity) {
    while (pos < length && text[pos] != kRecordMark) ++pos;
    if (pos >= length) break;
    const ULONG k = pos;
    if (k + kMinCharsAfterMark >= length) break;  // a trailing fragment is ignored

    const ULONG dataLength = ConvertHexField(text + k + kLengthOffset, kLengthChars) & 0xFFFFu;
    if (dataLength > HexRecordMaxData) return STATUS_FILE_INVALID;
    const ULONG end = k + kDataOffset + dataLength * kByteChars;
    if (end > length || !RecordCharsIntact(text, k + 1, end)) return STATUS_FILE_INVALID;

    HexRecord& record = records[stored++];
    record = HexRecord{};
    record.Length = static_cast<USHORT>(dataLength);
    record.Address = static_cast<USHORT>(ConvertHexField(text + k + kAddressOffset, kAddressChars));
    record.Type = static_cast<UCHAR>(ConvertHexField(text + k + kTypeOffset, kTypeChars));
    for (ULONG i = 0; i < dataLength; ++i)
      record.Data[i] = static_cast<UCHAR>(
          ConvertHexField(text + k + kDataOffset + i * kByteChars, kByteChars));
    pos = end;  // the checksum and the line end are skipped by the search for the next mark

    // The image ends here; whatever the file holds after it is never downloaded.
    if (record.Type != HexRecordTypeData) break;
  }
  if (stored == 0) return STATUS_FILE_INVALID;
  *count = stored;
  return STATUS_SUCCESS;
}

NTSTATUS OpenFileForRead(PCWSTR path, HANDLE* handle) {
  // Such systems use only the built-in images.
  if (Wdm10Only) return STATUS_UNSUCCESSFUL;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK ioStatus = {};
  return ZwCreateFile(handle, GENERIC_READ, &attributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                      FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

ULONG QueryFileSize(HANDLE handle) {
  FILE_STANDARD_INFORMATION information = {};
  IO_STATUS_BLOCK ioStatus = {};
  const NTSTATUS status = ZwQueryInformationFile(handle, &ioStatus, &information,
                                                 sizeof(information), FileStandardInformation);
  if (!NT_SUCCESS(status)) return 0;
  return information.EndOfFile.u.LowPart;
}

NTSTATUS ReadWholeFile(HANDLE handle, PVOID buffer, ULONG length, ULONG* bytesRead) {
  IO_STATUS_BLOCK ioStatus = {};
  LARGE_INTEGER start;
  start.QuadPart = 0;
  const NTSTATUS status =
      ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, length, &start, nullptr);
  *bytesRead = NT_SUCCESS(status) ? static_cast<ULONG>(ioStatus.Information) : 0;
  return status;
}

void CloseFile(HANDLE handle) { ZwClose(handle); }

NTSTATUS ReadHexFile(LoaderDeviceExtension* extension, PCWSTR path) {
  HANDLE file = nullptr;
  NTSTATUS status = OpenFileForRead(path, &file);
  if (!NT_SUCCESS(status)) return status;

  CHAR* text = nullptr;
  HexRecord* records = nullptr;
  const ULONG size = QueryFileSize(file);
  if (size == 0) {
    status = STATUS_FILE_INVALID;
  } else if ((text = static_cast<CHAR*>(ExAllocatePoolWithTag(PagedPool, size, LoaderPoolTag))) ==
             nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    ULONG length = 0;
    status = ReadWholeFile(file, text, size, &length);
    if (NT_SUCCESS(status)) {
      const ULONG marks = CountHexRecordMarks(text, length);
      if (marks == 0) {
        status = STATUS_FILE_INVALID;
      } else if ((records = static_cast<HexRecord*>(ExAllocatePoolWithTag(
                      PagedPool, static_cast<SIZE_T>(marks) * sizeof(HexRecord), LoaderPoolTag))) ==
                 nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        ULONG count = 0;
        status = ParseHexRecords(text, length, records, marks, &count);
        if (NT_SUCCESS(status)) {
          const FirmwareImage image = {records, count};
          status = LoadMainImage(extension, &image);
        }
      }
    }
  }

  CloseFile(file);
  if (records != nullptr) ExFreePoolWithTag(records, LoaderPoolTag);
  if (text != nullptr) ExFreePoolWithTag(text, LoaderPoolTag);
  return status;
}

}  // namespace vorskaboot
