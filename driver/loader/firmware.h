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

// Number of ':' marks in the text: an upper bound of the records ParseHexRecords stores.
ULONG CountHexRecordMarks(const CHAR* text, ULONG length);

// Parses HEX text into `records` in file order, up to and including the first record whose
// type is not data; a ':' with fewer than 8 characters after it ends the parse. Fields are
// read leniently (blanks, sign, 0x prefix, either case; checksums are not verified).
// Returns STATUS_SUCCESS with *count >= 1, or STATUS_FILE_INVALID when no record was found or
// a record cannot be what it claims: a length above 16, or data that runs past the end of the
// text or into the next line or record. Pure; touches nothing but `records` and *count.
NTSTATUS ParseHexRecords(const CHAR* text, ULONG length, HexRecord* records, ULONG capacity,
                         ULONG* count);

}  // namespace vorskaboot
