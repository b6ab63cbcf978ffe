// The video input decoder's register file, pointer and computed status.
#include "box/videodecoder.h"

namespace box {

// Reads and writes share one register pointer: a write's first byte sets it, and each data byte
// moved advances it. To read a chosen register, write its number alone and then read. Status is
// never stored but computed from the routing registers and the signal, which this reset leaves
// alone.
void VideoInputDecoder::Reset() {
  registers_.fill(0);
  pointer_ = 0;
}

bool VideoInputDecoder::Write(const UCHAR* data, ULONG count) {
  if (count == 0) return false;
  pointer_ = data[0];
  for (ULONG i = 1; i < count; ++i) {
    // Status drops the byte but still uses up its place: writing 1E, A, B, C stores A in 0x1E and
    // C in 0x20.
    if (pointer_ != VideoDecoderRegister::Status) registers_[pointer_] = data[i];
    ++pointer_;  // wraps after 0xFF
  }
  return true;
}

bool VideoInputDecoder::Read(UCHAR* data, ULONG count) {
  for (ULONG i = 0; i < count; ++i) data[i] = Register(pointer_++);
  return true;
}

VideoSignalInput VideoInputDecoder::SelectedInput() const {
  const UCHAR route = registers_[VideoDecoderRegister::InputMode] & InputModeRouteMask;
  const bool yc = (registers_[VideoDecoderRegister::LumaControl] & LumaControlYc) != 0;
  // Route and Y/C bit must agree; route 9 with bit 7 clear selects nothing.
  if (route == InputModeComposite && !yc) return VideoSignalInput::Composite;
  if (route == InputModeSVideo && yc) return VideoSignalInput::SVideo;
  return VideoSignalInput::None;
}

UCHAR VideoInputDecoder::ComputeStatus() const {
  // Without the first test, no signal and no selected input would compare equal and report a lock.
  if (signal_ == VideoSignalInput::None || SelectedInput() != signal_) return 0;
  // Locked reads 0x21 for 525 lines and 0x01 for 625.
  return static_cast<UCHAR>(DecoderStatusLocked |
                            (lines_ == LineStandard::Lines525 ? DecoderStatus525Lines : 0));
}

UCHAR VideoInputDecoder::Register(UCHAR reg) const {
  return reg == VideoDecoderRegister::Status ? ComputeStatus() : registers_[reg];
}

bool VideoDecoderPicture::SignalPresent() const {
  return decoder_->Signal() != VideoSignalInput::None && decoder_->SelectedInput() == decoder_->Signal();
}

PictureControls VideoDecoderPicture::Controls() const {
  PictureControls c;
  c.Brightness = decoder_->Register(VideoDecoderRegister::Brightness);
  c.Contrast = decoder_->Register(VideoDecoderRegister::Contrast);
  c.Saturation = decoder_->Register(VideoDecoderRegister::Saturation);
  c.Hue = decoder_->Register(VideoDecoderRegister::Hue);
  c.Sharpness = static_cast<UCHAR>(decoder_->Register(VideoDecoderRegister::LumaControl) & LumaControlSharpnessMask);
  return c;
}

}  // namespace box
