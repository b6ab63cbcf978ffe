// Where a capture ends: the stream as it arrives is parsed pack by pack, the bytes that stay
// as they are go to the file at once, and the last ones are held until the capture ends, so
// that the file ends whole, with whatever ended it (its duration, its size, an interrupt, a
// failed read):
// - in front of an I or P picture (or the sequence and group headers before it), so that
//   every picture in the file decodes and the ones shown form one unbroken run;
// - the video packet that carried that point shortened to it and closed with the sequence end
//   code, the audio packets before it shortened to their last whole frame, a time stamp that
//   belonged to a cut picture or frame taken out, and the program end code after all;
// - for --duration at the first such point at or after the time asked (pictures counted at
//   the sequence header's frame rate, so within a group of pictures whatever the bit rate);
//   for --size at the last one that keeps the file within the size.
// A program stream without pictures (the box's counter pattern) ends at a pack boundary; what
// is not a program stream at all is cut at the size.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "platform/types.h"

namespace vorska {

class CaptureCut {
 public:
  CaptureCut(std::optional<double> seconds, std::optional<ULONGLONG> bytes);

  // Takes the next bytes of the stream.
  void Take(const UCHAR* data, ULONG length);
  // Moves the bytes that go to the file unchanged into *out (replacing what it held).
  void Ready(std::vector<UCHAR>* out);
  // True once the stream has reached the duration or the size asked for.
  bool LimitReached() const;
  // The rest of the file: the held bytes up to the cut, rewritten, and the end code.
  void Finish(std::vector<UCHAR>* out);
  // The pictures the file shows in seconds, once finished (nullopt: not a stream of pictures).
  std::optional<double> Seconds() const { return keptSeconds_; }
  // True when the stream carries pictures (the cut follows them, not the stream's clock).
  bool Pictures() const { return mode_ == Mode::Pictures; }

 private:
  enum class Mode { Unknown, Pictures, Packs, Bytes };
  static constexpr ULONGLONG NoOffset = ~0ull;
  struct Packet {  // one PES packet of the first video or audio stream
    ULONGLONG Start;     // file offset of its start code
    ULONG Size;          // all of it
    ULONG HeaderSize;    // start code to payload
    ULONGLONG Pack;      // file offset of its pack
    ULONGLONG EsStart;   // offset of its payload in the elementary stream
    ULONGLONG FirstPicture = NoOffset;  // file offset of the first picture that begins in it
  };
  struct CutPoint {
    ULONGLONG File;      // file offset of the first byte that goes
    ULONGLONG Pack;
    ULONGLONG Pictures;  // pictures before it, in coding order
  };

  bool ParseOne();  // one pack header or packet from parse_; false when it needs more bytes
  void ScanVideo(const UCHAR* payload, ULONG length, ULONGLONG fileOffset, ULONGLONG pack);
  void ScanAudio(const UCHAR* payload, ULONG length);
  void Release();
  const CutPoint* ChosenCut() const;
  ULONGLONG AudioEnd(const CutPoint& cut) const;  // last whole audio frame before the cut
  ULONGLONG HoldFrom() const;
  ULONGLONG LastPackStartWithin(ULONGLONG limit) const;
  const UCHAR* At(ULONGLONG offset) const { return held_.data() + (offset - heldBase_); }
  void AppendPacket(const Packet& packet, ULONG keep, bool dropStamp, const UCHAR* tail,
                    ULONG tailSize, std::vector<UCHAR>* out) const;

  const std::optional<double> seconds_;
  const std::optional<ULONGLONG> bytes_;
  Mode mode_ = Mode::Unknown;
  bool mpeg2_ = false;
  std::vector<UCHAR> held_;  // the stream from heldBase_ on
  ULONGLONG heldBase_ = 0;
  ULONGLONG parse_ = 0;      // file offset parsed up to
  ULONGLONG pack_ = 0;       // the pack being parsed
  std::deque<ULONGLONG> packs_;
  std::vector<UCHAR> ready_;
  bool finished_ = false;
  std::optional<double> keptSeconds_;

  // The video stream: its start codes byte by byte.
  int videoId_ = -1;
  ULONGLONG videoEs_ = 0;
  ULONG rolling_ = 0xFFFFFFFF;
  ULONGLONG lastFile_[3] = {};  // file offset and pack of the last three bytes
  ULONGLONG lastPack_[3] = {};
  ULONG frameRateCode_ = 0;
  ULONGLONG rateCodeAt_ = 0;    // elementary stream offset of the frame rate byte (0: none)
  ULONGLONG typeAt_ = 0;        // of the picture coding type byte
  std::optional<CutPoint> headers_;  // sequence or group header before the coming picture
  CutPoint picture_{};          // the picture whose type is awaited
  ULONGLONG pictures_ = 0;
  std::deque<Packet> video_;
  std::deque<CutPoint> cuts_;
  std::optional<CutPoint> durationCut_;

  // The audio stream: frame boundaries from the frame headers.
  int audioId_ = -1;
  ULONGLONG audioEs_ = 0;
  bool audioKnown_ = true;      // false: the frames could not be followed; packets stay whole
  ULONGLONG nextFrame_ = 0;     // elementary stream offset of the next frame's header
  UCHAR frameHeader_[4] = {};
  ULONG frameHeaderHave_ = 0;
  std::deque<ULONGLONG> frameStarts_;
  std::deque<Packet> audio_;
};

}  // namespace vorska
