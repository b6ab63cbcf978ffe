// The codec chip's microcode: the ".ux" container format (MicrocodeImage), its download to
// the box record by record, and the memory erase that runs the eraser microcode before every
// encoder or decoder load.
//
// Container layout, counts and lengths little-endian:
//   offset 0   magic "C3UX"
//   offset 4   record count
//   offset 8   not interpreted
//   offset 12  records back to back: a 16-byte header, then `DataLength` data bytes
#pragma once

#include "platform/ntstatus.h"
#include "platform/types.h"

struct DeviceContext;

// ---- Container -------------------------------------------------------------------------------
inline constexpr UCHAR MicrocodeMagic[4] = {0x43, 0x33, 0x55, 0x58};  // "C3UX"

struct MicrocodeFileHeader {
  UCHAR Magic[4];
  ULONG RecordCount;  // little-endian
  ULONG Reserved;
};
static_assert(sizeof(MicrocodeFileHeader) == 12);
static_assert(offsetof(MicrocodeFileHeader, RecordCount) == 4);

struct MicrocodeRecordHeader {
  UCHAR PackingMode;  // fill records: MicrocodePackingPacked or MicrocodePackingRaw
  UCHAR Flags;        // record type in MicrocodeRecordTypeMask
  USHORT Reserved0;
  ULONG DataLength;   // little-endian; the next record starts 16 + DataLength further on
  ULONG Address;      // little-endian; block and byte records
  ULONG Reserved1;
};
static_assert(sizeof(MicrocodeRecordHeader) == 16);
static_assert(offsetof(MicrocodeRecordHeader, Flags) == 1);
static_assert(offsetof(MicrocodeRecordHeader, DataLength) == 4);
static_assert(offsetof(MicrocodeRecordHeader, Address) == 8);

inline constexpr UCHAR MicrocodeRecordTypeMask = 0x06;
inline constexpr UCHAR MicrocodeBlockRecord = 0x00;  // data loaded at Address (0x10 + bulk)
inline constexpr UCHAR MicrocodeFillRecord = 0x02;   // packed groups or raw bytes (0x11 + bulk)
inline constexpr UCHAR MicrocodeByteRecord = 0x04;   // first data byte at Address (0x12)
inline constexpr UCHAR MicrocodeDelayRecord = 0x06;  // 32-bit big-endian delay value (0x13)

inline constexpr UCHAR MicrocodePackingPacked = 0;
inline constexpr UCHAR MicrocodePackingRaw = 1;

// A packed group b0 b1 b2 b3 b4 goes to the box as b0 b1 b2 b3 and four bytes that are zero
// except the one at position b3 & 3, which holds b4.
inline constexpr ULONG MicrocodePackedGroupLength = 5;
inline constexpr ULONG MicrocodeExpandedGroupLength = 8;
inline constexpr UCHAR MicrocodePackedPositionMask = 0x03;

inline constexpr ULONG MicrocodeDelayValueLength = 4;
inline constexpr ULONG MicrocodeDelayUnit = 1000;  // count = value / 1000 + 1
inline constexpr ULONG MicrocodeDelayCountMax = 0xFFFF;

// A block or raw fill goes out as one bulk transfer, which the pipes limit to 1 MiB.
inline constexpr ULONG MicrocodeMaxTransfer = 0x100000;
// The largest fill length the fill command can announce; a packed fill must expand to no more.
inline constexpr ULONG MicrocodeMaxFillLength = 0xFFFFFFFF;

// The status of a container that is damaged: shorter than its header, a record running past
// the bytes read, a packed fill that is not whole groups or expands past
// MicrocodeMaxFillLength, a delay value too short or too large for the 16-bit count, or a
// transfer above MicrocodeMaxTransfer. Wrong magic is
// STATUS_IO_DEVICE_ERROR.
inline constexpr NTSTATUS MicrocodeDamagedStatus = STATUS_INVALID_IMAGE_FORMAT;

// One record in host order, pointing into the container.
struct MicrocodeRecord {
  UCHAR PackingMode;
  UCHAR Type;  // Flags & MicrocodeRecordTypeMask
  ULONG DataLength;
  ULONG Address;
  const UCHAR* Data;
};

// Checks a container held in `image` (`length` bytes, as read): STATUS_SUCCESS,
// STATUS_IO_DEVICE_ERROR for wrong magic, MicrocodeDamagedStatus for damage. Reads nothing
// outside the bytes given. Pure.
NTSTATUS CheckMicrocodeImage(const UCHAR* image, ULONG length);

// Reads the file at `path` (a full kernel path such as
// "\systemroot\SYSTEM32\DRIVERS\c3mem617.ux") and, when the container checks out, sends
// every record with data to the box in file order. The open or read status of the file,
// STATUS_IO_DEVICE_ERROR for wrong magic, MicrocodeDamagedStatus for a damaged container
// (nothing sent), STATUS_INSUFFICIENT_RESOURCES without memory; otherwise the first failing
// record's status (the walk goes on past it) or STATUS_SUCCESS. Blocks on the bus and uses
// the shared bulk objects.
NTSTATUS LoadMicrocode(DeviceContext* device, const WCHAR* path);

// Sends one record with its vendor command and data stage: the status of the last command
// or bulk write, STATUS_INSUFFICIENT_RESOURCES without memory, MicrocodeDamagedStatus for a
// record that does not hold what its type needs. Blocks on the bus.
NTSTATUS DownloadRecord(DeviceContext* device, const MicrocodeRecord& record);

// Erases the codec chip's memory: chip command 0x2C, the eraser microcode ("SDRAMEraser" or
// its default), 0x25, then polls the erase status into EraseStatus until it reads 0 (at most
// 150 answers count), then 0x23. STATUS_SUCCESS, or the first failure's status after chip
// command 0x28 (STATUS_UNSUCCESSFUL when the erase never finished). Blocks on the bus.
NTSTATUS EraseMemory(DeviceContext* device);

// Poll limit of EraseMemory: the answer that exceeds it fails the erase whatever it says.
inline constexpr ULONG ErasePollLimit = 150;
inline constexpr ULONG EraseStatusStart = 0x55AA55AA;
inline constexpr ULONG ChipWordAfterEraseStart = 0x00004001;

// ---- Files -----------------------------------------------------------------------------------
// The one choice of a microcode file. `Id` is a LoadedMicrocode value or MicrocodeImageEraser;
// the file is the one registry value `RegistryValue` names in the drivers directory, or
// `DefaultPath` when that value is missing or refused; its path is composed in a buffer of
// `PathBytes` bytes.
inline constexpr ULONG MicrocodeImageEraser = 0x100;
struct MicrocodeFile {
  ULONG Id;
  const WCHAR* RegistryValue;
  const WCHAR* DefaultPath;
  ULONG PathBytes;
};
const MicrocodeFile& MicrocodeFileFor(ULONG image);

// Chooses the file of `image` and loads it with LoadMicrocode: its status, or
// STATUS_INSUFFICIENT_RESOURCES when no path buffer could be allocated. Reads the registry and
// blocks on the bus.
NTSTATUS LoadMicrocodeFile(DeviceContext* device, ULONG image);
