// The codec chip: memory written by microcode records, loads fed from bulk OUT, command
// blocks, chip commands, erase status and chip word reads.
#include "box/codecchip.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "box/firmwarecmds.h"

namespace box {
namespace {

ULONG BigEndian32(const UCHAR* p) {
  return (ULONG{p[0]} << 24) | (ULONG{p[1]} << 16) | (ULONG{p[2]} << 8) | ULONG{p[3]};
}

bool InsideMemory(ULONG address, ULONG length) {
  return address <= CodecMemorySize && length <= CodecMemorySize - address;
}

}  // namespace

void CodecChip::Reset() { *this = CodecChip{}; }

bool CodecChip::BeginBlock(ULONG address, ULONG length) {
  if (!InsideMemory(address, length)) return false;
  load_ = length != 0 ? Load::Block : Load::None;
  loadAddress_ = address;
  loadRemaining_ = length;
  loadRecord_ = records_.size();
  records_.push_back({FirmwareCommand::MicrocodeBlock, address, length, 0, 0});
  return true;
}

bool CodecChip::BeginFill(ULONG fillLength, UCHAR packing) {
  if (packing != FillPacking::PackedGroups && packing != FillPacking::RawBytes) return false;
  load_ = fillLength != 0 ? Load::Fill : Load::None;
  loadRemaining_ = fillLength;
  fillEntryUsed_ = 0;
  loadRecord_ = records_.size();
  records_.push_back({FirmwareCommand::MicrocodeFill, 0, fillLength, 0, packing});
  return true;
}

bool CodecChip::ByteRecord(ULONG address, UCHAR value) {
  if (!InsideMemory(address, 1)) return false;
  WriteMemory(address, &value, 1);
  records_.push_back({FirmwareCommand::MicrocodeByte, address, 1, 0, 0});
  return true;
}

void CodecChip::DelayRecord(USHORT count) {
  delayTotal_ += count;
  records_.push_back({FirmwareCommand::MicrocodeDelay, 0, count, 0, 0});
}

ULONG CodecChip::TakeLoadData(const UCHAR* data, ULONG length) {
  if (loadRemaining_ == 0) return 0;
  const ULONG take = std::min(length, loadRemaining_);
  if (load_ == Load::Block) {
    WriteMemory(loadAddress_, data, take);
    loadAddress_ += take;
  } else {
    for (ULONG i = 0; i < take; ++i) {
      fillEntry_[fillEntryUsed_++] = data[i];
      if (fillEntryUsed_ == FillEntrySize) {
        StoreFillEntry(fillEntry_);
        fillEntryUsed_ = 0;
      }
    }
  }
  loadRemaining_ -= take;
  records_[loadRecord_].Received += take;
  if (loadRemaining_ == 0) {
    discardedFill_ += fillEntryUsed_;  // a fill that ends inside an entry
    fillEntryUsed_ = 0;
    load_ = Load::None;
  }
  return take;
}

void CodecChip::StoreFillEntry(const UCHAR entry[FillEntrySize]) {
  const ULONG address = BigEndian32(entry) & CodecWordAlignMask;
  if (!InsideMemory(address, CodecWordSize)) {
    discardedFill_ += FillEntrySize;
    return;
  }
  WriteMemory(address, entry + CodecWordSize, CodecWordSize);
}

bool CodecChip::CommandBlock(const UCHAR* block, ULONG length) {
  if (length < CodecBlockHeaderSize || block[0] > CodecBlockLeadMax) return false;
  const ULONG words = BigEndian32(block + 1);
  if (words > (length - CodecBlockHeaderSize) / CodecWordSize ||
      CodecBlockHeaderSize + CodecWordSize * words != length)
    return false;
  blocks_.emplace_back(block, block + length);
  return true;
}

void CodecChip::ChipCommand(UCHAR code) {
  ++chipCommands_[code];
  lastChipCommand_ = code;
}

bool CodecChip::ReadWord(ULONG address, UCHAR out[CodecWordSize]) const {
  if (!InsideMemory(address, CodecWordSize)) return false;
  std::vector<UCHAR> bytes = ReadMemory(address, CodecWordSize);
  std::memcpy(out, bytes.data(), CodecWordSize);
  return true;
}

void CodecChip::WriteMemory(ULONG address, const UCHAR* data, ULONG length) {
  if (length == 0) return;
  const ULONG end = address + length;

  // Fast path: appending right after an existing range that nothing follows closely.
  auto next = memory_.upper_bound(address);
  if (next != memory_.begin()) {
    auto prev = std::prev(next);
    const ULONG prevEnd = prev->first + static_cast<ULONG>(prev->second.size());
    if (prevEnd == address && (next == memory_.end() || next->first > end)) {
      prev->second.insert(prev->second.end(), data, data + length);
      return;
    }
  }

  // General case: merge every range that overlaps or touches [address, end).
  ULONG start = address;
  ULONG stop = end;
  auto first = memory_.upper_bound(address);
  if (first != memory_.begin()) {
    auto prev = std::prev(first);
    if (prev->first + prev->second.size() >= address) first = prev;
  }
  auto last = first;
  while (last != memory_.end() && last->first <= end) {
    start = std::min(start, last->first);
    stop = std::max(stop, last->first + static_cast<ULONG>(last->second.size()));
    ++last;
  }
  std::vector<UCHAR> merged(stop - start, 0);
  for (auto it = first; it != last; ++it)
    std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
  std::memcpy(merged.data() + (address - start), data, length);
  memory_.erase(first, last);
  memory_.emplace(start, std::move(merged));
}

std::vector<UCHAR> CodecChip::ReadMemory(ULONG address, ULONG length) const {
  std::vector<UCHAR> out(length, 0);
  const ULONGLONG end = ULONGLONG{address} + length;
  auto it = memory_.upper_bound(address);
  if (it != memory_.begin()) --it;
  for (; it != memory_.end() && it->first < end; ++it) {
    const ULONGLONG rangeEnd = ULONGLONG{it->first} + it->second.size();
    const ULONGLONG from = std::max<ULONGLONG>(it->first, address);
    const ULONGLONG to = std::min(rangeEnd, end);
    if (from < to)
      std::memcpy(out.data() + (from - address), it->second.data() + (from - it->first),
                  static_cast<size_t>(to - from));
  }
  return out;
}

bool CodecChip::IsWritten(ULONG address) const {
  auto it = memory_.upper_bound(address);
  if (it == memory_.begin()) return false;
  --it;
  return address < it->first + it->second.size();
}

}  // namespace box
