// Model of the MPEG codec chip as the firmware reaches it: its memory as the microcode records
// wrote it (a sparse map of written ranges), the microcode load in progress (a block or fill
// announced by a command and fed from bulk OUT), the codec command blocks it was sent, the chip
// commands, the erase status word and the chip word read. Later work grows the chip's
// behaviour here (erase progress, microcode identification, command-block decoding, MPEG data).
// Simpler than silicon: microcode is stored, never run; a delay record passes at once.
#pragma once

#include <array>
#include <map>
#include <vector>

#include "platform/types.h"

namespace box {

inline constexpr ULONG CodecMemorySize = 0x01000000;  // 16 MiB

// A fill's data is a sequence of 8-byte entries: a 32-bit big-endian address and a 32-bit word
// that the chip stores at the entry's word-aligned address.
inline constexpr ULONG FillEntrySize = 8;
inline constexpr ULONG CodecWordSize = 4;
inline constexpr ULONG CodecWordAlignMask = ~(CodecWordSize - 1);

namespace FillPacking {
inline constexpr UCHAR PackedGroups = 0;
inline constexpr UCHAR RawBytes = 1;
}  // namespace FillPacking

// Codec command block: lead byte, big-endian word count N, N words; 5 + 4 x N bytes.
inline constexpr ULONG CodecBlockHeaderSize = 5;
inline constexpr UCHAR CodecBlockLeadMax = 1;

// One microcode record as the chip received it.
struct MicrocodeRecordLog {
  UCHAR Command;   // the firmware command: 0x10 block, 0x11 fill, 0x12 byte, 0x13 delay
  ULONG Address;   // block and byte records
  ULONG Length;    // announced length (fill: fill length; delay: the count)
  ULONG Received;  // bulk bytes taken so far (block, fill)
  UCHAR Packing;   // fill records
};

class CodecChip {
 public:
  // Power-on state: memory empty, nothing loaded, no blocks, erase status word 0.
  void Reset();

  // Microcode records. Each returns false (the request stalls) when the chip refuses it:
  // a block outside memory, an unknown packing mode.
  bool BeginBlock(ULONG address, ULONG length);
  bool BeginFill(ULONG fillLength, UCHAR packing);
  bool ByteRecord(ULONG address, UCHAR value);
  void DelayRecord(USHORT count);

  // True while a block or fill still waits for bulk OUT data.
  bool LoadPending() const { return loadRemaining_ != 0; }
  // Takes bulk OUT bytes for the pending load; returns how many it took (the rest is stream
  // data the chip does not consume yet).
  ULONG TakeLoadData(const UCHAR* data, ULONG length);

  // Codec command block (0x20): checks lead byte, word count and length; false when malformed.
  bool CommandBlock(const UCHAR* block, ULONG length);
  // A no-data chip command (the firmware passes on only the codes it knows).
  void ChipCommand(UCHAR code);

  ULONG EraseStatusWord() const { return eraseStatus_; }
  void SetEraseStatusWord(ULONG value) { eraseStatus_ = value; }

  // The four memory bytes at `address` (unwritten bytes read 0), in memory order, which is the
  // big-endian order of the word. False when they lie outside memory.
  bool ReadWord(ULONG address, UCHAR out[CodecWordSize]) const;

  // Memory as written: start address -> bytes of a contiguous written range.
  const std::map<ULONG, std::vector<UCHAR>>& Memory() const { return memory_; }
  // Bytes at [address, address + length): unwritten bytes read 0.
  std::vector<UCHAR> ReadMemory(ULONG address, ULONG length) const;
  bool IsWritten(ULONG address) const;

  const std::vector<MicrocodeRecordLog>& Records() const { return records_; }
  const std::vector<std::vector<UCHAR>>& CommandBlocks() const { return blocks_; }
  ULONG ChipCommandCount(UCHAR code) const { return chipCommands_[code]; }
  UCHAR LastChipCommand() const { return lastChipCommand_; }
  ULONG DelayTotal() const { return delayTotal_; }
  ULONG DiscardedFillBytes() const { return discardedFill_; }

 private:
  void WriteMemory(ULONG address, const UCHAR* data, ULONG length);
  void StoreFillEntry(const UCHAR entry[FillEntrySize]);

  enum class Load : UCHAR { None, Block, Fill };

  std::map<ULONG, std::vector<UCHAR>> memory_;
  std::vector<MicrocodeRecordLog> records_;
  std::vector<std::vector<UCHAR>> blocks_;
  std::array<ULONG, 256> chipCommands_{};
  UCHAR lastChipCommand_ = 0;
  Load load_ = Load::None;
  ULONG loadAddress_ = 0;
  ULONG loadRemaining_ = 0;
  size_t loadRecord_ = 0;  // index in records_ of the load in progress
  UCHAR fillEntry_[FillEntrySize] = {};
  ULONG fillEntryUsed_ = 0;
  ULONG eraseStatus_ = 0;
  ULONG delayTotal_ = 0;
  ULONG discardedFill_ = 0;
};

}  // namespace box
