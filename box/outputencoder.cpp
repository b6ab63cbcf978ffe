// The video output encoder: write-only register file.
#include "box/outputencoder.h"

namespace box {

void VideoOutputEncoder::Reset() {
  registers_.fill(0);
  writes_ = 0;
}

bool VideoOutputEncoder::Write(const UCHAR* data, ULONG count) {
  if (count == 0) return false;
  UCHAR reg = data[0];
  for (ULONG i = 1; i < count; ++i) registers_[reg++] = data[i];  // wraps after 0xFF
  ++writes_;
  return true;
}

bool VideoOutputEncoder::Read(UCHAR*, ULONG) { return false; }

}  // namespace box
