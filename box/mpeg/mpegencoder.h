// The codec chip's MPEG encoder: the analog input's picture and sound, coded with libavcodec
// (MPEG-1 or MPEG-2 video, MPEG-1 Layer II audio) and multiplexed with libavformat into an
// MPEG-1 system stream or an MPEG-2 program stream of 2048-byte packs. One piece of stream per
// video frame, complete at the end of that frame's time. Each coder single-threaded and with
// the exact-bit flags set, so the same settings and the same stream time give the same bytes
// (the sound and the next picture are made on a thread beside the video coder).
#pragma once

#include <memory>

#include "box/mpegcodec.h"
#include "platform/types.h"

namespace box {

// What the stream's parts of the rate come to.
struct MpegRateBudget {
  ULONG MuxRate;      // bit/s written in the pack headers: the constant rate or the peak
  ULONG VideoRate;    // constant or average video rate
  ULONG VideoPeak;    // variable: the video's maximum rate
  ULONG VideoBuffer;  // the video buffer verifier's size, bits
};
MpegRateBudget RateBudgetOf(const MpegEncoderSettings& settings);

// Frames per second as a fraction.
inline constexpr int FrameRateNumerator(bool lines625) { return lines625 ? 25 : 30000; }
inline constexpr int FrameRateDenominator(bool lines625) { return lines625 ? 1 : 1001; }

// The source that the chip's output buffer takes pieces from. `input` is read at every frame
// (signal, picture controls) and must outlive the source. Null when libavcodec cannot set
// up the coders.
std::unique_ptr<StreamSource> MakeMpegSource(const MpegEncoderSettings& settings, const AnalogInput* input);

}  // namespace box
