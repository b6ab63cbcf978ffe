// The codec chip's microcode: checking a ".ux" container, downloading its records with the
// microcode commands, and the memory erase that runs the eraser microcode.
#include "functional/codec/microcode.h"

#include "functional/codec/fileio.h"
#include "functional/debuglog.h"
#include "functional/settings.h"
#include "functional/transport/vendorcmd.h"
#include "functional/devicecontext.h"
#include "platform/byteorder.h"
#include "platform/kernel.h"

namespace {

constexpr ULONG kFileHeaderSize = sizeof(MicrocodeFileHeader);
constexpr ULONG kRecordHeaderSize = sizeof(MicrocodeRecordHeader);

// Command payloads: a 32-bit big-endian address or length first, then the second field.
constexpr ULONG kPayloadSecondField = 4;
// A packed group: four address bytes, then the value for the lane the last of them names.
constexpr ULONG kGroupAddressBytes = 4;
constexpr ULONG kGroupLaneByte = 3;
constexpr ULONG kGroupValueByte = 4;

// Every microcode file the chip is loaded with: the registry value that may name another file
// in the drivers directory, the file taken when it does not, and the path buffer it is composed
// in.
constexpr MicrocodeFile kMicrocodeFiles[] = {
    {MicrocodeImageEraser, RegSdramEraser, u"\\systemroot\\SYSTEM32\\DRIVERS\\c3mem617.ux", 1024},
    {LoadedMicrocodeMpeg1_525, RegMpeg1EncoderMicrocodeNtsc, u"\\systemroot\\SYSTEM32\\DRIVERS\\c3m1n618.ux", 1024},
    {LoadedMicrocodeMpeg1_625, RegMpeg1EncoderMicrocodePal, u"\\systemroot\\SYSTEM32\\DRIVERS\\c3m1p618.ux", 1024},
    {LoadedMicrocodeMpeg2_525, RegMpeg2EncoderMicrocodeNtsc, u"\\systemroot\\SYSTEM32\\DRIVERS\\c3m2n618.ux", 1024},
    {LoadedMicrocodeMpeg2_625, RegMpeg2EncoderMicrocodePal, u"\\systemroot\\SYSTEM32\\DRIVERS\\c3m2p618.ux", 1024},
    {LoadedMicrocodeDecoder, RegMpegDecoderMicrocode, u"\\systemroot\\SYSTEM32\\DRIVERS\\c3dec015.ux", 520},
};

// The path of a file: the one its registry value names, or else its default; always terminated.
void ComposeMicrocodeFilePath(DeviceContext* device, const MicrocodeFile& file, WCHAR* path) {
  if (NT_SUCCESS(ComposeMicrocodePath(device, file.RegistryValue, file.PathBytes, path))) return;
  const ULONG units = file.PathBytes / static_cast<ULONG>(sizeof(WCHAR));
  ULONG i = 0;
  for (; i + 1 < units && file.DefaultPath[i] != 0; ++i) path[i] = file.DefaultPath[i];
  if (units != 0) path[i] = 0;
}

// Record header at `p` (MicrocodeRecordHeader bytes) in host order; data follows it.
MicrocodeRecord ParseRecord(const UCHAR* p) {
  MicrocodeRecord r;
  r.PackingMode = p[offsetof(MicrocodeRecordHeader, PackingMode)];
  r.Type = p[offsetof(MicrocodeRecordHeader, Flags)] & MicrocodeRecordTypeMask;
  r.DataLength = ReadLe32(p + offsetof(MicrocodeRecordHeader, DataLength));
  r.Address = ReadLe32(p + offsetof(MicrocodeRecordHeader, Address));
  r.Data = p + kRecordHeaderSize;
  return r;
}

// Whether a record holds what its type needs, so that sending it reads nothing beyond its
// data and every count fits the command that carries it. Records without data are skipped by
// the walk and need nothing.
bool RecordIsSound(const MicrocodeRecord& r) {
  if (r.DataLength == 0) return true;
  switch (r.Type) {
    case MicrocodeBlockRecord:
      return r.DataLength <= MicrocodeMaxTransfer;
    case MicrocodeFillRecord:
      // A packed fill's expanded length must fit the 32-bit length its command announces.
      if (r.PackingMode == MicrocodePackingPacked)
        return r.DataLength % MicrocodePackedGroupLength == 0 &&
               r.DataLength / MicrocodePackedGroupLength <=
                   MicrocodeMaxFillLength / MicrocodeExpandedGroupLength;
      return r.PackingMode != MicrocodePackingRaw || r.DataLength <= MicrocodeMaxTransfer;
    case MicrocodeByteRecord:
      return true;
    default:  // MicrocodeDelayRecord
      return r.DataLength >= MicrocodeDelayValueLength &&
             ReadBe32(r.Data) / MicrocodeDelayUnit + 1 <= MicrocodeDelayCountMax;
  }
}

NTSTATUS SendWithPayload(DeviceContext* device, UCHAR code, const UCHAR* payload, ULONG length) {
  // The command payload lives in non-paged pool, as every buffer handed to the bus does.
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length, VorskaPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, payload, length);
  NTSTATUS status = SendMicrocodeCommand(device, code, copy, length);
  ExFreePoolWithTag(copy, VorskaPoolTag);
  return status;
}

NTSTATUS DownloadBlock(DeviceContext* device, const MicrocodeRecord& r) {
  UCHAR payload[MicrocodeBlockLength];
  PutBe32(payload, r.Address);
  PutBe32(payload + kPayloadSecondField, r.DataLength);
  NTSTATUS status = SendWithPayload(device, MicrocodeCmdBlock, payload, sizeof(payload));
  if (!NT_SUCCESS(status)) return status;
  return WriteBlock(device, r.DataLength, r.Data);
}

NTSTATUS DownloadPackedGroups(DeviceContext* device, const MicrocodeRecord& r) {
  auto* group = static_cast<UCHAR*>(
      ExAllocatePoolWithTag(NonPagedPool, MicrocodeExpandedGroupLength, VorskaPoolTag));
  if (group == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG offset = 0; offset < r.DataLength; offset += MicrocodePackedGroupLength) {
    const UCHAR* in = r.Data + offset;
    RtlZeroMemory(group, MicrocodeExpandedGroupLength);
    RtlCopyMemory(group, in, kGroupAddressBytes);
    group[kGroupAddressBytes + (in[kGroupLaneByte] & MicrocodePackedPositionMask)] = in[kGroupValueByte];
    status = WriteBlock(device, MicrocodeExpandedGroupLength, group);
    if (!NT_SUCCESS(status)) break;
  }
  ExFreePoolWithTag(group, VorskaPoolTag);
  return status;
}

NTSTATUS DownloadFill(DeviceContext* device, const MicrocodeRecord& r) {
  ULONG fillLength = r.DataLength;
  if (r.PackingMode == MicrocodePackingPacked)
    fillLength = r.DataLength / MicrocodePackedGroupLength * MicrocodeExpandedGroupLength;
  UCHAR payload[MicrocodeFillLength];
  PutBe32(payload, fillLength);
  payload[kPayloadSecondField] = r.PackingMode;
  NTSTATUS status = SendWithPayload(device, MicrocodeCmdFill, payload, sizeof(payload));
  if (!NT_SUCCESS(status)) return status;
  if (r.PackingMode == MicrocodePackingPacked) return DownloadPackedGroups(device, r);
  if (r.PackingMode == MicrocodePackingRaw) return WriteBlock(device, r.DataLength, r.Data);
  return status;  // a packing mode the box does not know gets the announcement only
}

NTSTATUS DownloadByte(DeviceContext* device, const MicrocodeRecord& r) {
  UCHAR payload[MicrocodeByteLength];
  PutBe32(payload, r.Address);
  payload[kPayloadSecondField] = r.Data[0];
  return SendWithPayload(device, MicrocodeCmdByte, payload, sizeof(payload));
}

NTSTATUS DownloadDelay(DeviceContext* device, const MicrocodeRecord& r) {
  ULONG count = ReadBe32(r.Data) / MicrocodeDelayUnit + 1;
  const UCHAR countBytes[MicrocodeDelayCountLength] = {static_cast<UCHAR>(count >> 8),
                                                       static_cast<UCHAR>(count)};
  return SendMicrocodeCommand(device, MicrocodeCmdDelay, countBytes, sizeof(countBytes));
}

}  // namespace

NTSTATUS CheckMicrocodeImage(const UCHAR* image, ULONG length) {
  if (image == nullptr || length < sizeof(MicrocodeMagic)) return MicrocodeDamagedStatus;
  if (!RtlEqualMemory(image, MicrocodeMagic, sizeof(MicrocodeMagic))) return STATUS_IO_DEVICE_ERROR;
  if (length < kFileHeaderSize) return MicrocodeDamagedStatus;

  ULONG count = ReadLe32(image + offsetof(MicrocodeFileHeader, RecordCount));
  ULONG offset = kFileHeaderSize;
  for (ULONG i = 0; i < count; ++i) {
    // Each step compares against what is left, so no sum can wrap.
    if (length - offset < kRecordHeaderSize) return MicrocodeDamagedStatus;
    MicrocodeRecord r = ParseRecord(image + offset);
    offset += kRecordHeaderSize;
    if (length - offset < r.DataLength) return MicrocodeDamagedStatus;
    if (!RecordIsSound(r)) return MicrocodeDamagedStatus;
    offset += r.DataLength;
  }
  return STATUS_SUCCESS;
}

NTSTATUS DownloadRecord(DeviceContext* device, const MicrocodeRecord& record) {
  if (record.DataLength == 0 || record.Data == nullptr || !RecordIsSound(record))
    return MicrocodeDamagedStatus;
  switch (record.Type) {
    case MicrocodeBlockRecord:
      return DownloadBlock(device, record);
    case MicrocodeFillRecord:
      return DownloadFill(device, record);
    case MicrocodeByteRecord:
      return DownloadByte(device, record);
    default:
      return DownloadDelay(device, record);
  }
}

const MicrocodeFile& MicrocodeFileFor(ULONG image) {
  for (const MicrocodeFile& file : kMicrocodeFiles)
    if (file.Id == image) return file;
  return kMicrocodeFiles[0];  // not reached: every image the driver loads is listed
}

NTSTATUS LoadMicrocodeFile(DeviceContext* device, ULONG image) {
  const MicrocodeFile& file = MicrocodeFileFor(image);
  auto* path = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, file.PathBytes, VorskaPoolTag));
  if (path == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ComposeMicrocodeFilePath(device, file, path);
  const NTSTATUS status = LoadMicrocode(device, path);
  ExFreePoolWithTag(path, VorskaPoolTag);
  return status;
}

namespace {

// The file's name (the path's last part) in ASCII for the log, '?' for anything else.
void FileNameOf(const WCHAR* path, CHAR* out, ULONG size) {
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p != 0; ++p)
    if (*p == u'\\') name = p + 1;
  ULONG i = 0;
  for (; name[i] != 0 && i + 1 < size; ++i)
    out[i] = name[i] >= 0x20 && name[i] < 0x80 ? static_cast<CHAR>(name[i]) : '?';
  out[i] = 0;
}

}  // namespace

NTSTATUS LoadMicrocode(DeviceContext* device, const WCHAR* path) {
  UCHAR* image = nullptr;
  ULONG length = 0;
  CHAR name[64];
  FileNameOf(path, name, sizeof(name));
  NTSTATUS status = ReadWholeFile(path, &image, &length);
  if (!NT_SUCCESS(status)) {
    VSK_ERROR("microcode %s: not read %08X", name, status);
    return status;
  }

  // The whole container is checked before anything goes out, so a damaged file leaves the
  // chip's memory as it was rather than half loaded.
  status = CheckMicrocodeImage(image, length);
  if (NT_SUCCESS(status)) {
    ULONG count = ReadLe32(image + offsetof(MicrocodeFileHeader, RecordCount));
    ULONG offset = kFileHeaderSize;
    for (ULONG i = 0; i < count; ++i) {
      MicrocodeRecord r = ParseRecord(image + offset);
      offset += kRecordHeaderSize + r.DataLength;
      if (r.DataLength == 0) continue;
      // A record that fails on the wire does not stop the walk (the bulk recovery is the
      // only retry), but the load reports the first failure: the chip is not fully loaded.
      NTSTATUS recordStatus = DownloadRecord(device, r);
      if (!NT_SUCCESS(recordStatus) && NT_SUCCESS(status)) {
        VSK_ERROR("microcode %s: record %u failed %08X", name, i, recordStatus);
        status = recordStatus;
      }
    }
    if (NT_SUCCESS(status)) VSK_TRACE("microcode %s: %u bytes, %u records loaded", name, length, count);
  } else {
    VSK_ERROR("microcode %s: %u bytes refused %08X (not a sound container)", name, length, status);
  }
  if (image != nullptr) ExFreePoolWithTag(image, VorskaPoolTag);
  return status;
}

NTSTATUS EraseMemory(DeviceContext* device) {
  NTSTATUS status = SendChipCommand(device, ChipCmdEraseBegin);
  if (status == STATUS_SUCCESS) {
    device->EraseStatus = EraseStatusStart;
    status = LoadMicrocodeFile(device, MicrocodeImageEraser);

    if (status != STATUS_SUCCESS) {
      SendChipCommand(device, ChipCmdReset);
    } else {
      status = SendChipCommand(device, ChipCmdRunMicrocode);
      ULONG word = 0;
      ReadChipWord(device, ChipWordAfterEraseStart, &word);  // the eraser's start handshake

      ULONG polls = 0;
      while (status == STATUS_SUCCESS && device->EraseStatus != 0) {
        status = ReadEraseStatus(device, &device->EraseStatus);
        if (++polls > ErasePollLimit) {
          status = STATUS_UNSUCCESSFUL;
          break;
        }
      }
      SendChipCommand(device, ChipCmdReset);
      if (status == STATUS_SUCCESS) {
        VSK_TRACE("codec memory erased (%u polls)", polls);
        return STATUS_SUCCESS;
      }
    }
  }
  VSK_ERROR("codec memory erase failed %08X", status);

  // A failed erase is reported as the failure that ended it, after the chip was told; the
  // status of the notification itself would hide the failure.
  SendChipCommand(device, ChipCmdEraseFailed);
  return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}
