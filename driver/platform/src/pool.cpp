// The pool: tagged allocations with per-tag accounting, a one-shot allocation fault, and the
// counted-string helpers of the Rtl family.
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "kernel_internal.h"

namespace {

// Wraps malloc and free in bookkeeping kept in one shared PoolState behind a single mutex. An
// allocation first passes the armed fault, then gets a header in front, a fill pattern, and an
// entry in the live map and its tag's totals. Freeing goes through Unaccount, which must find the
// block in the live map before its memory is touched; FreeBlock then releases it at once, while
// PoolFreeDeferred parks it in the quarantine. The string helpers at the end share none of this
// state.
constexpr UCHAR kFreshFill = 0xCD;  // new blocks: code that relies on zeroed memory shows up
constexpr UCHAR kFreedFill = 0xDD;
constexpr SIZE_T kHeaderSize = 16;   // keeps the caller's block 16-byte aligned
constexpr SIZE_T kQuarantineDepth = 256;

struct TagStats {
  ULONG Live = 0;
  SIZE_T LiveBytes = 0;
  ULONG Allocations = 0;
};

struct Block {
  ULONG Tag;
  SIZE_T Bytes;
};

struct PoolState {
  std::mutex Mutex;
  std::unordered_map<void*, Block> Live;  // caller pointer -> block
  std::map<ULONG, TagStats> Tags;
  ULONG TotalAllocations = 0;
  ULONG FaultCountdown = 0;  // 0: disarmed
  ULONG FaultTag = 0;
  std::deque<void*> Quarantine;  // raw blocks whose release is deferred
};

PoolState& Pool() {
  static PoolState* state = new PoolState;  // never destroyed: threads may outlive main
  return *state;
}

void* RawFromCaller(void* block) { return static_cast<UCHAR*>(block) - kHeaderSize; }

// Takes the block out of the live set; false when it is not a live block (already reported).
bool Unaccount(PoolState& pool, PVOID block, ULONG tag, bool checkTag, SIZE_T* bytes) {
  // The caller must hold pool.Mutex. The address is only looked up, not read through, so an
  // unknown pointer is reported without touching its memory.
  auto it = pool.Live.find(block);
  if (it == pool.Live.end()) {
    ReportPlatformFault("pool: free of a block that is not allocated (%p)", block);
    return false;
  }
  const Block b = it->second;
  pool.Live.erase(it);
  // A wrong tag is reported but does not stop the free. The totals below go down under the tag the
  // block was allocated with, so they stay in step with the live map.
  if (checkTag && b.Tag != tag)
    ReportPlatformFault("pool: block %p allocated with tag 0x%08X freed with tag 0x%08X", block,
                        b.Tag, tag);
  TagStats& stats = pool.Tags[b.Tag];
  --stats.Live;
  stats.LiveBytes -= b.Bytes;
  *bytes = b.Bytes;
  return true;
}

void FreeBlock(PVOID block, ULONG tag, bool checkTag) {
  if (block == nullptr) {
    ReportPlatformFault("pool: free of a null block");
    return;
  }
  PoolState& pool = Pool();
  SIZE_T bytes = 0;
  {
    std::lock_guard lock(pool.Mutex);
    if (!Unaccount(pool, block, tag, checkTag, &bytes)) return;
  }
  std::memset(block, kFreedFill, bytes);
  std::free(RawFromCaller(block));
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T bytes, ULONG tag) {
  if (poolType == PagedPool && KeGetCurrentIrql() >= DISPATCH_LEVEL)
    ReportPlatformFault("pool: paged allocation at IRQL %u", KeGetCurrentIrql());
  PoolState& pool = Pool();
  {
    std::lock_guard lock(pool.Mutex);
    // With a countdown of 2, the first matching allocation lowers it to 1 and goes through; the
    // second lowers it to 0 and fails, which also disarms the fault. A failed allocation is not
    // counted in the totals.
    if (pool.FaultCountdown != 0 && (pool.FaultTag == 0 || pool.FaultTag == tag)) {
      if (--pool.FaultCountdown == 0) return nullptr;
    }
  }
  // A zero-byte request still gets one byte behind the header, so the caller has an address of its
  // own, but it is recorded as 0 bytes.
  void* raw = std::malloc(kHeaderSize + (bytes == 0 ? 1 : bytes));
  if (raw == nullptr) return nullptr;
  void* block = static_cast<UCHAR*>(raw) + kHeaderSize;
  std::memset(block, kFreshFill, bytes);
  std::lock_guard lock(pool.Mutex);
  pool.Live.emplace(block, Block{tag, bytes});
  TagStats& stats = pool.Tags[tag];
  ++stats.Live;
  stats.LiveBytes += bytes;
  ++stats.Allocations;
  ++pool.TotalAllocations;
  return block;
}

void ExFreePoolWithTag(PVOID block, ULONG tag) { FreeBlock(block, tag, true); }

void ExFreePool(PVOID block) { FreeBlock(block, 0, false); }

void PoolFreeDeferred(PVOID block, ULONG tag) {
  PoolState& pool = Pool();
  void* evicted = nullptr;
  {
    std::lock_guard lock(pool.Mutex);
    SIZE_T bytes = 0;
    if (!Unaccount(pool, block, tag, true, &bytes)) return;
    // While parked, the memory cannot be handed out again by malloc, and its contents are left as
    // they were. The live counts no longer include it.
    pool.Quarantine.push_back(RawFromCaller(block));
    if (pool.Quarantine.size() > kQuarantineDepth) {
      evicted = pool.Quarantine.front();
      pool.Quarantine.pop_front();
    }
  }
  // Null until the 257th block pushes out the oldest; std::free ignores null.
  std::free(evicted);
}

ULONG PoolLiveCount(ULONG tag) {
  PoolState& pool = Pool();
  std::lock_guard lock(pool.Mutex);
  auto it = pool.Tags.find(tag);
  return it == pool.Tags.end() ? 0 : it->second.Live;
}

SIZE_T PoolLiveBytes(ULONG tag) {
  PoolState& pool = Pool();
  std::lock_guard lock(pool.Mutex);
  auto it = pool.Tags.find(tag);
  return it == pool.Tags.end() ? 0 : it->second.LiveBytes;
}

ULONG PoolTotalLiveCount() {
  PoolState& pool = Pool();
  std::lock_guard lock(pool.Mutex);
  return static_cast<ULONG>(pool.Live.size());
}

ULONG PoolAllocationCount(ULONG tag) {
  PoolState& pool = Pool();
  std::lock_guard lock(pool.Mutex);
  auto it = pool.Tags.find(tag);
  return it == pool.Tags.end() ? 0 : it->second.Allocations;
}

ULONG PoolTotalAllocationCount() {
  PoolState& pool = Pool();
  std::lock_guard lock(pool.Mutex);
  return pool.TotalAllocations;
}

// Counts matching allocations from this call on and replaces a fault armed earlier. A tag of 0
// matches every tag.
void PoolFailAllocation(ULONG nth, ULONG tag) {
  PoolState& pool = Pool();
  std::lock_guard lock(pool.Mutex);
  pool.FaultCountdown = nth;
  pool.FaultTag = tag;
}

void PoolClearFault() { PoolFailAllocation(0, 0); }

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  // The string points at the source text instead of copying it, so the source must outlive it.
  destination->Buffer = const_cast<PWSTR>(source);
  if (source == nullptr) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  SIZE_T units = 0;
  while (source[units] != 0) ++units;
  constexpr SIZE_T kMaxUnits = 0xFFFC / sizeof(WCHAR);  // Length + NUL must fit a USHORT
  // Longer text is cut, not rejected: 32766 two-byte units give a Length of 65532 and a
  // MaximumLength of 65534.
  if (units > kMaxUnits) units = kMaxUnits;
  destination->Length = static_cast<USHORT>(units * sizeof(WCHAR));
  destination->MaximumLength = static_cast<USHORT>(destination->Length + sizeof(WCHAR));
}

bool RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  if (a->Length != b->Length) return false;
  const SIZE_T units = a->Length / sizeof(WCHAR);
  for (SIZE_T i = 0; i < units; ++i) {
    WCHAR x = a->Buffer[i];
    WCHAR y = b->Buffer[i];
    if (caseInsensitive) {
      // Only a to z are folded, so other letters that differ in case still compare as different.
      if (x >= u'a' && x <= u'z') x = static_cast<WCHAR>(x - u'a' + u'A');
      if (y >= u'a' && y <= u'z') y = static_cast<WCHAR>(y - u'a' + u'A');
    }
    if (x != y) return false;
  }
  return true;
}
