// The bounded byte queue: copies in at most two pieces around the end of the ring.
#include "box/streambuffer.h"

#include <algorithm>
#include <cstring>

namespace box {

// head_ marks the oldest byte and fill_ the number held; the write position follows from both, so
// a push leaves head_ alone. Push, Pop and Discard cut a request to what fits or is held and
// return that count.
bool StreamBuffer::PushWhole(const UCHAR* data, ULONG length) {
  if (length > Room()) return false;
  Push(data, length);
  return true;
}

ULONG StreamBuffer::Push(const UCHAR* data, ULONG length) {
  const ULONG take = std::min(length, Room());
  const ULONG capacity = Capacity();
  // With capacity 8, head_ 6 and fill_ 1, tail is 7: three bytes go in as one at 7 and two at 0.
  ULONG tail = capacity == 0 ? 0 : (head_ + fill_) % capacity;
  ULONG done = 0;
  while (done < take) {
    const ULONG piece = std::min(take - done, capacity - tail);
    std::memcpy(ring_.data() + tail, data + done, piece);
    done += piece;
    tail = (tail + piece) % capacity;
  }
  fill_ += take;
  peak_ = std::max(peak_, fill_);
  return take;
}

ULONG StreamBuffer::Pop(UCHAR* out, ULONG length) {
  const ULONG take = std::min(length, fill_);
  ULONG done = 0;
  while (done < take) {
    const ULONG piece = std::min(take - done, Capacity() - head_);
    std::memcpy(out + done, ring_.data() + head_, piece);
    done += piece;
    head_ = (head_ + piece) % Capacity();
  }
  fill_ -= take;
  return take;
}

ULONG StreamBuffer::Discard(ULONG length) {
  const ULONG take = std::min(length, fill_);
  // Skipped when nothing is held, as the capacity may then be 0.
  if (take != 0) head_ = (head_ + take) % Capacity();
  fill_ -= take;
  return take;
}

}  // namespace box
