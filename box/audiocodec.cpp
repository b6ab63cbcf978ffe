// The audio codec's L3 decoding.
#include "box/audiocodec.h"

namespace box {

bool AudioCodec::Address(UCHAR address) {
  if (address == L3Address::Status) {
    state_.Mode = L3Mode::Status;
  } else if (address == L3Address::Data) {
    state_.Mode = L3Mode::Data;
  } else {
    return false;
  }
  return true;
}

void AudioCodec::Data(UCHAR byte) {
  switch (state_.Mode) {
    case L3Mode::None:
      ++state_.IgnoredBytes;  // no transfer addressed: the codec does not listen
      return;
    case L3Mode::Status:
      state_.Status = byte;
      break;
    case L3Mode::Data:
      state_.Groups[byte >> L3GroupShift] = static_cast<UCHAR>(byte & L3ValueMask);
      break;
  }
  ++state_.DataBytes;
}

}  // namespace box
