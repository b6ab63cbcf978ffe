// What the tool checks of a file before it plays it: that it is an MPEG program stream (or an
// MPEG-1 system stream), and the line count of its material from the first video sequence
// header.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace vorska {

// Bytes of a file's beginning that the check reads: a sequence header comes in the first
// packs of any stream a player would start.
inline constexpr ULONG MpegCheckWindow = 1024 * 1024;

// What the file check and the capture cut both read of a program stream: the codes after the
// 00 00 01 prefix, and a pack header's size before its stuffing.
inline constexpr UCHAR PackStartCode = 0xBA;
inline constexpr UCHAR SequenceHeaderCode = 0xB3;
inline constexpr ULONG Mpeg1PackHeaderSize = 12;
inline constexpr ULONG Mpeg2PackHeaderSize = 14;

enum class MpegKind { NotMpeg, Mpeg1System, Mpeg2Program };

struct MpegFileInfo {
  MpegKind Kind = MpegKind::NotMpeg;
  bool HasSequenceHeader = false;
  ULONG Width = 0;
  ULONG Height = 0;
  UCHAR FrameRateCode = 0;
  ULONG Lines = 0;  // 525 or 625 from the sequence header; 0 without one
};

// Looks at the first `length` bytes of a file.
MpegFileInfo InspectMpeg(const UCHAR* data, ULONG length);

// The stream time of a program stream as it arrives, from the system clock references of its
// pack headers: the time of the last pack seen since the first. Packs may be cut anywhere by
// the buffers that carry them.
class StreamClock {
 public:
  void Take(const UCHAR* data, ULONG length);
  bool Started() const { return started_; }
  double Seconds() const;

 private:
  void Scan(const UCHAR* data, ULONG length, ULONG limit);

  bool started_ = false;
  ULONGLONG first_ = 0;  // 27 MHz
  ULONGLONG last_ = 0;
  std::vector<UCHAR> tail_;  // the last bytes of the previous buffer, for a header split by it
};

// The system clock reference (27 MHz) of the pack header whose start code is at `data`, when
// the header is whole and well formed.
bool PackClockReference(const UCHAR* data, ULONG length, ULONGLONG* scr);

// "an MPEG-2 program stream" and the like, for messages.
std::string MpegKindName(MpegKind kind);

}  // namespace vorska
