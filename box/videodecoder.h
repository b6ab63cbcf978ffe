// Model of the video input decoder at serial-bus address 0x21: a 256-register file with an
// auto-incrementing register pointer, and the status register computed from the signal on the
// input that the input-mode registers select. Simpler than silicon: registers hold what was
// written and take effect only where this file says so (input selection and status); the
// decoder locks at once on a present signal, and the status register shows only lock and the
// 525-line bit.
#pragma once

#include <array>

#include "box/mpegcodec.h"
#include "box/serialbus.h"

namespace box {

inline constexpr UCHAR VideoDecoderBusAddress = 0x21;
inline constexpr ULONG VideoDecoderRegisterCount = 256;

namespace VideoDecoderRegister {
inline constexpr UCHAR InputMode = 0x02;    // low nibble: analog input routing
inline constexpr UCHAR LumaControl = 0x09;  // bit 7: chroma from the separate (Y/C) input
inline constexpr UCHAR Brightness = 0x0A;
inline constexpr UCHAR Contrast = 0x0B;
inline constexpr UCHAR Saturation = 0x0C;
inline constexpr UCHAR Hue = 0x0D;
inline constexpr UCHAR Status = 0x1F;       // read-only
}  // namespace VideoDecoderRegister

// InputMode (0x02) low nibble.
inline constexpr UCHAR InputModeRouteMask = 0x0F;
inline constexpr UCHAR InputModeComposite = 0x00;
inline constexpr UCHAR InputModeSVideo = 0x09;
// LumaControl (0x09).
inline constexpr UCHAR LumaControlYc = 0x80;
inline constexpr UCHAR LumaControlSharpnessMask = 0x0F;
// Status (0x1F) bits.
inline constexpr UCHAR DecoderStatusLocked = 0x01;
inline constexpr UCHAR DecoderStatus525Lines = 0x20;

// The analog input that carries a signal (at most one), as the environment of the box sets it.
enum class VideoSignalInput : UCHAR { None, Composite, SVideo };
enum class LineStandard : UCHAR { Lines525, Lines625 };

class VideoInputDecoder final : public SerialBusDevice {
 public:
  VideoInputDecoder() { Reset(); }

  bool Write(const UCHAR* data, ULONG count) override;
  bool Read(UCHAR* data, ULONG count) override;

  // Power-on state: every register 0, pointer 0. The signal (environment) is kept.
  void Reset();

  void SetSignal(VideoSignalInput input, LineStandard lines) {
    signal_ = input;
    lines_ = lines;
  }
  VideoSignalInput Signal() const { return signal_; }
  LineStandard SignalLines() const { return lines_; }

  // The input the registers route to the decoder: composite (0x02 route 0, 0x09 bit 7 clear),
  // S-Video (route 9, bit 7 set), or none for any other setting (playback among them).
  VideoSignalInput SelectedInput() const;

  // A register as a read would return it (the status register computed).
  UCHAR Register(UCHAR reg) const;
  const std::array<UCHAR, VideoDecoderRegisterCount>& Registers() const { return registers_; }
  UCHAR Pointer() const { return pointer_; }

 private:
  UCHAR ComputeStatus() const;

  std::array<UCHAR, VideoDecoderRegisterCount> registers_{};
  UCHAR pointer_ = 0;
  VideoSignalInput signal_ = VideoSignalInput::None;
  LineStandard lines_ = LineStandard::Lines525;
};

// The decoder's picture as the codec chip's encoder samples it: a signal when the selected
// input carries one, and the picture controls of registers 0x0A-0x0D and 0x09 bits 3-0.
class VideoDecoderPicture final : public AnalogInput {
 public:
  explicit VideoDecoderPicture(const VideoInputDecoder* decoder) : decoder_(decoder) {}
  bool SignalPresent() const override;
  PictureControls Controls() const override;

 private:
  const VideoInputDecoder* decoder_;
};

}  // namespace box
