// Firmware records of the box's USB controller: the HexRecord layout shared by the built-in
// images and by the HEX reader, the FirmwareImage view over a record array, the four built-in
// images, and the HEX text parser.
#pragma once

#include <cstddef>

#include "platform/ntstatus.h"
#include "platform/types.h"

namespace vorskaboot {

inline constexpr ULONG HexRecordMaxData = 16;  // data bytes one record can hold
inline constexpr UCHAR HexRecordTypeData = 0;  // any other type ends an image
inline constexpr UCHAR HexRecordTypeEnd = 1;   // the end-of-file record every image ends with

#pragma pack(push, 1)
struct HexRecord {
  USHORT Length;                  // data bytes used, 0..16
  USHORT Address;                 // load address in the controller's memory
  UCHAR Type;                     // 0 data; anything else ends the image
  UCHAR Data[HexRecordMaxData];   // the first Length bytes load; the rest is 0 in built-in images
};
#pragma pack(pop)
static_assert(sizeof(HexRecord) == 21);
static_assert(offsetof(HexRecord, Length) == 0);
static_assert(offsetof(HexRecord, Address) == 2);
static_assert(offsetof(HexRecord, Type) == 4);
static_assert(offsetof(HexRecord, Data) == 5);

// A record array taken in order up to, not including, the first record whose Type is not 0,
// or up to Count records, whichever comes first.
struct FirmwareImage {
  const HexRecord* Records;
  ULONG Count;
};

// The built-in images (generated from data/firmware/ at build time).
extern const FirmwareImage loaderhex;  // the loader stage, internal memory only
extern const FirmwareImage mainhex_a;  // main firmware of variants 1 and 4
extern const FirmwareImage mainhex_b;  // main firmware of variant 2
extern const FirmwareImage mainhex_c;  // main firmware of variant 3

// Data bytes one record of a HEX file can carry; ParseHexRecords splits a longer record into
// consecutive HexRecords of at most HexRecordMaxData bytes.
inline constexpr ULONG HexFileRecordMaxData = 255;

// Why a HEX file is refused.
enum HexFileProblem : ULONG {
  HexFileNoProblem = 0,
  HexFileBadChecksum,          // a record's checksum is wrong while others are right
  HexFileUnsupportedBase,      // an extended-address record with a base other than 0
  HexFileMalformedBase,        // an extended-address record without a two-byte base
  HexFileDataPastLineEnd,      // a record's data runs past the end of its line or of the file
  HexFileRecordTooLong,        // a length field above 255
  HexFileDataPastAddressSpace, // a record's data runs past address 0xFFFF
  HexFileNothingToLoad,        // no data byte before the end of the image
  HexFileTooLarge,             // a file larger than any image (MaxHexFileBytes); not read
};

// The largest HEX file the loader reads. The controller's whole 64 KiB address space written
// one data byte per record with CR LF line ends takes 15 characters a byte, 983,040 in all; twice
// that leaves room for blank lines and text between records. A larger file is no firmware for
// this box, and reading one (gigabytes, sparse) would cost seconds and its size in memory.
inline constexpr ULONG MaxHexFileBytes = 2u << 20;

// Short text of a problem, for the loader's message ("bad checksum", ...).
const char* HexFileProblemText(HexFileProblem problem);

struct HexParseResult {
  ULONG Count;             // records stored (or needed, when no array was given)
  ULONG Line;              // 1-based line of the problem; 0 without one
  HexFileProblem Problem;
};

// Parses HEX text into `records` in file order: each data record as HexRecords of at most 16
// bytes at consecutive addresses, then the record that ends the image (the end-of-file record or
// a type above 5), if any; a ':' with fewer than 8 characters after it ends the parse.
// Extended-address records (types 2, 4) with base 0 and start addresses (3, 5) are passed over.
// Fields are read leniently (blanks, sign, 0x prefix, either case). Every checksum up to the end
// of the image is verified, unless no data record of the file carries a correct one (a file
// written without checksums). With `records` nullptr only checks and counts the records needed.
// STATUS_SUCCESS with result->Count >= 1; STATUS_FILE_INVALID with the problem and its line;
// STATUS_BUFFER_TOO_SMALL when more than `capacity` records are needed. Pure.
NTSTATUS ParseHexRecords(const CHAR* text, ULONG length, HexRecord* records, ULONG capacity,
                         HexParseResult* result);

}  // namespace vorskaboot
