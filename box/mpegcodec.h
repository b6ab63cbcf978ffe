// The codec chip's MPEG coders as the chip sees them: the settings an encoder runs with, the
// analog input it samples, the decoder that takes playback data, and the analog output file.
// The coders (box/mpeg/) are built on libavcodec and libavformat into a module of their own,
// loaded at the first MPEG use, so that a program that never codes MPEG does not load those
// libraries and everything they pull in.
#pragma once

#include <memory>
#include <string>

#include "box/mpegstream.h"
#include "box/streamsource.h"
#include "platform/types.h"

namespace box {

// The video input decoder's picture controls, as its registers hold them (videodecoder.h).
struct PictureControls {
  UCHAR Brightness = 128;
  UCHAR Contrast = 64;
  UCHAR Saturation = 64;
  UCHAR Hue = 0;
  UCHAR Sharpness = 0;
  bool operator==(const PictureControls&) const = default;
};

// What the encoder samples at every frame.
class AnalogInput {
 public:
  virtual ~AnalogInput() = default;
  virtual bool SignalPresent() const = 0;
  virtual PictureControls Controls() const = 0;
};

struct MpegEncoderSettings {
  MpegSystem System = MpegSystem::Mpeg2;
  int Width = 720;
  int Height = 480;
  bool Lines625 = false;  // 25 frames/s, else 30000/1001
  bool Variable = false;  // variable bit rate with a peak, else constant
  ULONG BitRate = 4200000;      // the whole stream's constant or average rate, bit/s
  ULONG PeakBitRate = 6000000;  // the whole stream's peak (variable rate), bit/s
  ULONG AudioSampleRate = 48000;
  ULONG AudioBitRate = 320000;
  bool AudioCopyright = false;
  bool AudioOriginal = false;
  ULONG AudioDelayMs = 0;  // audio time stamps later than the video's by this much
};

// Pictures per group of pictures (I, then B B P ...: two B pictures between references;
// closed groups, each half a second).
inline constexpr int GopSize525 = 15;
inline constexpr int GopSize625 = 12;
inline constexpr int BPicturesBetweenReferences = 2;

struct DecoderCounts {
  ULONGLONG FramesDecoded = 0;  // video pictures
  ULONGLONG AudioFramesDecoded = 0;
  ULONGLONG DecodeErrors = 0;  // packets refused, damaged pictures, demultiplexer errors
};

// A running decoder: takes the bytes drained from its input buffer.
class PlaybackDecoder {
 public:
  virtual ~PlaybackDecoder() = default;
  virtual void Take(const UCHAR* data, ULONG length) = 0;
  // The end of the stream: everything taken is decoded and the coders emptied.
  virtual void Finish() = 0;
  virtual DecoderCounts Counts() const = 0;
};

// The box's analog video output written to a file.
class AnalogOutput {
 public:
  virtual ~AnalogOutput() = default;
  // Names the file, created (or truncated) with the first picture; false when it could not be
  // written.
  virtual bool Open(const std::string& path) = 0;
  // The line class of the pictures to come (from the decoder's display block).
  virtual void SetLines625(bool lines625) = 0;
  virtual ULONGLONG PicturesWritten() const = 0;
  // The errno of the first write to the file that failed (a full disk), 0 while none did;
  // nothing more is written after one.
  virtual int WriteError() const = 0;
};

// The module's entry: one table of factories.
struct MpegCodecModule {
  // The MPEG encoder's stream; `input` must outlive the source. Null when the coders cannot
  // be set up.
  std::unique_ptr<StreamSource> (*MakeSource)(const MpegEncoderSettings& settings, const AnalogInput* input);
  // A decoder whose pictures also go to `output` (one this module made, or null).
  std::unique_ptr<PlaybackDecoder> (*MakeDecoder)(AnalogOutput* output);
  std::unique_ptr<AnalogOutput> (*MakeAnalogOutput)();
};
inline constexpr char MpegCodecModuleEntry[] = "VorskaMpegCodecModule";
using MpegCodecModuleEntryFunction = const MpegCodecModule* (*)();

// The module, loaded at the first call (from <program's directory>/../lib/vorska when it is
// installed there, else from the build tree); null when it cannot be loaded, with the reason
// in *error.
const MpegCodecModule* MpegCodecs(std::string* error = nullptr);

}  // namespace box
