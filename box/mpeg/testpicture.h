// The box's analog input as its codec chip's encoder sees it: the picture the video input
// decoder delivers and the sound of the line input. With a signal on the selected input the
// picture is a test picture: 75 % colour bars over the top two thirds, and below them, on
// black, a white square that crosses the picture once every four seconds and the frame number
// in seven-segment digits, all with a little noise on the luma (three levels either way) as an
// analog picture has; the sound is a 1 kHz tone at -20 dBFS on both channels. Without a signal
// the decoder gives its blank picture (black) and the line input silence.
//
// The decoder's picture controls act on the picture as its registers hold them (power-on
// values are all 0, so a box that was never set up shows a flat grey picture):
//   brightness: luma offset, value - 128
//   contrast: luma gain around black (16), value / 64
//   saturation: chroma gain, value / 64
//   hue: chroma phase, a two's complement byte, 128 steps to 180 degrees
//   sharpness: horizontal luma peaking, gain value / 8
#pragma once

#include "box/mpegcodec.h"
#include "platform/types.h"

namespace box {

// One 4:2:0 picture in planes (chroma planes at half width and half height, rounded up).
struct PicturePlanes {
  UCHAR* Y;
  UCHAR* Cb;
  UCHAR* Cr;
  int YStride;
  int CStride;
  int Width;
  int Height;
};

// Frame `frame` (0 at the encoder's start) of the test picture, its square crossing the
// picture in `framesPerFourSeconds`, through the controls.
void RenderTestPicture(ULONGLONG frame, ULONG framesPerFourSeconds, const PictureControls& controls,
                       const PicturePlanes& picture);
void RenderBlankPicture(const PicturePlanes& picture);

inline constexpr ULONG ToneFrequency = 1000;
inline constexpr SHORT ToneAmplitude = 3277;  // -20 dBFS
// `count` stereo samples (interleaved left, right) from sample `first`; silence without a
// signal.
void RenderTone(ULONGLONG first, ULONG count, ULONG sampleRate, bool signal, SHORT* samples);

}  // namespace box
