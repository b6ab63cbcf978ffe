// A bounded byte queue: the codec chip's output buffer in front of bulk IN and the decoder's
// input buffer behind bulk OUT. Storage is allocated once, at the capacity, and used as a ring.
#pragma once

#include <vector>

#include "platform/types.h"

namespace box {

class StreamBuffer {
 public:
  explicit StreamBuffer(ULONG capacity) : ring_(capacity) {}

  ULONG Capacity() const { return static_cast<ULONG>(ring_.size()); }
  ULONG Fill() const { return fill_; }
  ULONG Room() const { return Capacity() - fill_; }
  // The largest fill since construction or the last Clear.
  ULONG PeakFill() const { return peak_; }

  // Appends `length` bytes when all of them fit; false (nothing appended) otherwise.
  bool PushWhole(const UCHAR* data, ULONG length);
  // Appends as many of `length` bytes as fit; returns how many.
  ULONG Push(const UCHAR* data, ULONG length);
  // Takes up to `length` bytes from the front; returns how many.
  ULONG Pop(UCHAR* out, ULONG length);
  // Drops up to `length` bytes from the front; returns how many.
  ULONG Discard(ULONG length);
  void Clear() { head_ = fill_ = peak_ = 0; }

 private:
  std::vector<UCHAR> ring_;
  ULONG head_ = 0;  // index of the oldest byte
  ULONG fill_ = 0;
  ULONG peak_ = 0;
};

}  // namespace box
