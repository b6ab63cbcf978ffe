// The loader's file reading: the HEX text parser and the reader that turns a firmware HEX file
// in the drivers directory into an image for the main download, or refuses it with a message
// naming the file, the line and the cause.
#include "loader/loader.h"
#include "loader/debuglog.h"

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

// Record types beside data and the end of file.
constexpr ULONG kTypeExtendedSegmentAddress = 0x02;
constexpr ULONG kTypeStartSegmentAddress = 0x03;
constexpr ULONG kTypeExtendedLinearAddress = 0x04;
constexpr ULONG kTypeStartLinearAddress = 0x05;
constexpr ULONG kBaseBytes = 2;
constexpr ULONG kAddressSpace = 0x10000;  // the controller's 16-bit addresses
constexpr ULONG kChecksumChars = 2;

// True when the record's characters from its length field to its checksum are strict hex
// pairs whose byte sum is 0 modulo 256.
bool ChecksumCorrect(const CHAR* text, ULONG length, ULONG firstPair, ULONG dataEnd) {
  const ULONG checksumEnd = dataEnd + kChecksumChars;
  if (checksumEnd > length) return false;
  ULONG sum = 0;
  for (ULONG i = firstPair; i < checksumEnd; i += kByteChars) {
    const LONG high = HexDigitValue(text[i]);
    const LONG low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    sum += static_cast<ULONG>(high * 16 + low);
  }
  return (sum & 0xFF) == 0;
}

// Counts line ends (CR LF, LF or a lone CR) as the parse moves forward, so that the whole file
// is looked at once however many records it has.
struct LineCounter {
  const CHAR* Text;
  ULONG Length;
  ULONG CountedTo = 0;
  ULONG Line = 1;

  ULONG At(ULONG pos) {
    for (; CountedTo < pos; ++CountedTo) {
      const CHAR c = Text[CountedTo];
      if (c == '\n' || (c == '\r' && (CountedTo + 1 >= Length || Text[CountedTo + 1] != '\n')))
        ++Line;
    }
    return Line;
  }
  // The last line of the text (a final line end starts no line of its own).
  ULONG Last() {
    const ULONG line = At(Length);
    const bool endsWithLineEnd =
        Length > 0 && (Text[Length - 1] == '\n' || Text[Length - 1] == '\r');
    return endsWithLineEnd && line > 1 ? line - 1 : line;
  }
};

NTSTATUS Refuse(HexParseResult* result, HexFileProblem problem, ULONG line) {
  result->Count = 0;
  result->Problem = problem;
  result->Line = line;
  return STATUS_FILE_INVALID;
}

}  // namespace

const char* HexFileProblemText(HexFileProblem problem) {
  switch (problem) {
    case HexFileNoProblem: return "no problem";
    case HexFileBadChecksum: return "bad checksum";
    case HexFileUnsupportedBase: return "unsupported base (extended address not 0)";
    case HexFileMalformedBase: return "extended-address record without a two-byte base";
    case HexFileDataPastLineEnd: return "data past the end of the line";
    case HexFileRecordTooLong: return "record longer than 255 data bytes";
    case HexFileDataPastAddressSpace: return "data past address 0xFFFF";
    case HexFileNothingToLoad: return "nothing to load";
    case HexFileTooLarge: return "larger than any firmware image (over 2 MiB), not read";
  }
  return "unknown problem";
}

NTSTATUS ParseHexRecords(const CHAR* text, ULONG length, HexRecord* records, ULONG capacity,
                         HexParseResult* result) {
  *result = HexParseResult{};
  LineCounter lines{text, length};
  ULONG stored = 0;
  ULONG dataBytes = 0;
  ULONG firstWrongChecksumLine = 0;  // of any record up to the end of the image
  bool dataChecksumCorrect = false;  // some data record carries a correct checksum
  ULONG endLine = 0;
  auto store = [&](const HexRecord& record) {
    if (records != nullptr) {
      if (stored >= capacity) return false;
      records[stored] = record;
    }
    ++stored;
    return true;
  };

  ULONG pos = 0;
  for (;;) {
    while (pos < length && text[pos] != kRecordMark) ++pos;
    if (pos >= length) break;
    const ULONG k = pos;
    if (k + kMinCharsAfterMark >= length) break;  // a trailing fragment is ignored
    const ULONG line = lines.At(k);

    const ULONG dataLength = ConvertHexField(text + k + kLengthOffset, kLengthChars) & 0xFFFFu;
    if (dataLength > HexFileRecordMaxData) return Refuse(result, HexFileRecordTooLong, line);
    const ULONG end = k + kDataOffset + dataLength * kByteChars;
    if (end > length || !RecordCharsIntact(text, k + 1, end))
      return Refuse(result, HexFileDataPastLineEnd, line);
    const ULONG address = ConvertHexField(text + k + kAddressOffset, kAddressChars) & 0xFFFFu;
    const ULONG type = ConvertHexField(text + k + kTypeOffset, kTypeChars) & 0xFFu;
    UCHAR data[HexFileRecordMaxData];
    for (ULONG i = 0; i < dataLength; ++i)
      data[i] = static_cast<UCHAR>(
          ConvertHexField(text + k + kDataOffset + i * kByteChars, kByteChars));
    pos = end;  // the checksum and the line end are skipped by the search for the next mark

    if (!ChecksumCorrect(text, length, k + kLengthOffset, end)) {
      if (firstWrongChecksumLine == 0) firstWrongChecksumLine = line;
    } else if (type == HexRecordTypeData && dataLength > 0) {
      dataChecksumCorrect = true;
    }

    if (type == HexRecordTypeData) {
      if (address + dataLength > kAddressSpace)
        return Refuse(result, HexFileDataPastAddressSpace, line);
      // One HexRecord per 16 bytes, so that the wire keeps the loader's transfer size.
      ULONG done = 0;
      do {
        HexRecord record = {};
        const ULONG piece =
            dataLength - done < HexRecordMaxData ? dataLength - done : HexRecordMaxData;
        record.Length = static_cast<USHORT>(piece);
        record.Address = static_cast<USHORT>(address + done);
        record.Type = HexRecordTypeData;
        for (ULONG i = 0; i < piece; ++i) record.Data[i] = data[done + i];
        if (!store(record)) return STATUS_BUFFER_TOO_SMALL;
        done += piece;
      } while (done < dataLength);
      dataBytes += dataLength;
      continue;
    }
    if (type == kTypeExtendedSegmentAddress || type == kTypeExtendedLinearAddress) {
      if (dataLength != kBaseBytes) return Refuse(result, HexFileMalformedBase, line);
      // A base of 0 changes no address; any other puts the data where the controller has none.
      if (data[0] != 0 || data[1] != 0) return Refuse(result, HexFileUnsupportedBase, line);
      continue;
    }
    if (type == kTypeStartSegmentAddress || type == kTypeStartLinearAddress) continue;

    // The end-of-file record (or a type no tool chain writes) ends the image; whatever the
    // file holds after it is never downloaded.
    HexRecord record = {};
    const ULONG kept = dataLength < HexRecordMaxData ? dataLength : HexRecordMaxData;
    record.Length = static_cast<USHORT>(kept);
    record.Address = static_cast<USHORT>(address);
    record.Type = static_cast<UCHAR>(type);
    for (ULONG i = 0; i < kept; ++i) record.Data[i] = data[i];
    if (!store(record)) return STATUS_BUFFER_TOO_SMALL;
    endLine = line;
    break;
  }

  if (dataBytes == 0)
    return Refuse(result, HexFileNothingToLoad, endLine != 0 ? endLine : lines.Last());
  // A file whose data records all lack a correct checksum was written without checksums and
  // loads as it always did; in any other file a wrong checksum is damage.
  if (dataChecksumCorrect && firstWrongChecksumLine != 0)
    return Refuse(result, HexFileBadChecksum, firstWrongChecksumLine);
  result->Count = stored;
  return STATUS_SUCCESS;
}

namespace {

// The path as ASCII for the debug message ('?' for anything else).
void NarrowPath(PCWSTR path, CHAR* out, ULONG size) {
  ULONG i = 0;
  for (; path[i] != 0 && i + 1 < size; ++i)
    out[i] = path[i] < 0x80 && path[i] >= 0x20 ? static_cast<CHAR>(path[i]) : '?';
  out[i] = 0;
}

void ReportRefusedFile(PCWSTR path, const HexParseResult& result) {
  CHAR name[260];
  NarrowPath(path, name, sizeof(name));
  if (result.Line == 0) {  // the file as a whole
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s%s: %s\n", HexFileRefusedMessage, name,
               HexFileProblemText(result.Problem));
    return;
  }
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s%s line %lu: %s\n", HexFileRefusedMessage,
             name, static_cast<unsigned long>(result.Line), HexFileProblemText(result.Problem));
}

}  // namespace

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

ULONGLONG QueryFileSize(HANDLE handle) {
  FILE_STANDARD_INFORMATION information = {};
  IO_STATUS_BLOCK ioStatus = {};
  const NTSTATUS status = ZwQueryInformationFile(handle, &ioStatus, &information,
                                                 sizeof(information), FileStandardInformation);
  if (!NT_SUCCESS(status) || information.EndOfFile.QuadPart < 0) return 0;
  return static_cast<ULONGLONG>(information.EndOfFile.QuadPart);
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
  const ULONGLONG fileSize = QueryFileSize(file);
  const ULONG size = fileSize <= MaxHexFileBytes ? static_cast<ULONG>(fileSize) : 0;
  if (fileSize > MaxHexFileBytes) {
    status = STATUS_FILE_INVALID;
    ReportRefusedFile(path, HexParseResult{0, 0, HexFileTooLarge});
  } else if (size == 0) {
    status = STATUS_FILE_INVALID;
    ReportRefusedFile(path, HexParseResult{0, 1, HexFileNothingToLoad});
  } else if ((text = static_cast<CHAR*>(ExAllocatePoolWithTag(PagedPool, size, LoaderPoolTag))) ==
             nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    ULONG length = 0;
    status = ReadWholeFile(file, text, size, &length);
    if (NT_SUCCESS(status)) {
      // The whole file is checked before anything of it is sent.
      HexParseResult parsed = {};
      status = ParseHexRecords(text, length, nullptr, 0, &parsed);
      if (!NT_SUCCESS(status)) {
        ReportRefusedFile(path, parsed);
      } else if ((records = static_cast<HexRecord*>(ExAllocatePoolWithTag(
                      PagedPool, static_cast<SIZE_T>(parsed.Count) * sizeof(HexRecord),
                      LoaderPoolTag))) == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        status = ParseHexRecords(text, length, records, parsed.Count, &parsed);
        if (NT_SUCCESS(status)) {
          CHAR name[260];
          NarrowPath(path, name, sizeof(name));
          VBT_TRACE("firmware: file %s, %lu bytes, %lu records", name,
                    static_cast<unsigned long>(length), static_cast<unsigned long>(parsed.Count));
          const FirmwareImage image = {records, parsed.Count};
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
