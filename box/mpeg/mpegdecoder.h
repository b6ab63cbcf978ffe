// The codec chip's MPEG decoder: the bytes it drains from its input buffer are demultiplexed
// by libavformat (MPEG-1 system or MPEG-2 program stream) and decoded by libavcodec. It counts
// the video frames and audio frames decoded and the decode errors, and hands each picture to
// the box's analog output. Damage never stops it: a packet or frame that fails is counted and
// the stream goes on.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "box/mpegcodec.h"
#include "platform/types.h"

extern "C" {
struct AVFrame;
struct SwsContext;
}

namespace box {

// The box's analog video output written as a YUV4MPEG2 file: 720 pixels wide, 480 lines at
// 30000/1001 or 576 lines at 25 frames/s as the decoder's display block says, 4:2:0, 4:3;
// every decoded picture scaled to it. The file is created and the header written with the
// first picture.
class AnalogOutputFile final : public AnalogOutput {
 public:
  AnalogOutputFile() = default;
  ~AnalogOutputFile() override;
  AnalogOutputFile(const AnalogOutputFile&) = delete;
  AnalogOutputFile& operator=(const AnalogOutputFile&) = delete;

  bool Open(const std::string& path) override;
  void SetLines625(bool lines625) override { lines625_ = lines625; }
  ULONGLONG PicturesWritten() const override { return written_; }
  int WriteError() const override { return writeError_; }
  // One decoded picture of any size and format.
  void WritePicture(const AVFrame* picture);

 private:
  void WriteFailed();

  std::FILE* file_ = nullptr;
  std::string path_;  // to be created at the first picture
  bool lines625_ = false;
  bool headerDone_ = false;
  int width_ = 0;
  int height_ = 0;
  ULONGLONG written_ = 0;
  int writeError_ = 0;  // errno of the first failed write
  std::vector<UCHAR> scaled_;
  SwsContext* scaler_ = nullptr;
};

class MpegDecoder final : public PlaybackDecoder {
 public:
  // `output` (may be null) must outlive the decoder.
  explicit MpegDecoder(AnalogOutputFile* output);
  ~MpegDecoder() override;
  MpegDecoder(const MpegDecoder&) = delete;
  MpegDecoder& operator=(const MpegDecoder&) = delete;

  // Bytes the decoder has drained from its input. They are decoded once enough has come to
  // hold any one packet, so the demultiplexer never runs out in the middle of one.
  void Take(const UCHAR* data, ULONG length) override;
  void Finish() override;
  DecoderCounts Counts() const override { return counts_; }

 private:
  struct State;
  void Demultiplex(bool toTheEnd);
  std::unique_ptr<State> state_;
  DecoderCounts counts_;
};

}  // namespace box
