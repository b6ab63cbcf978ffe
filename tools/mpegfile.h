// What the tool checks of a file before it plays it: that it is an MPEG program stream (or an
// MPEG-1 system stream), and the line count of its material from the first video sequence
// header.
#pragma once

#include <string>

#include "platform/types.h"

namespace vorska {

// Bytes of a file's beginning that the check reads: a sequence header comes in the first
// packs of any stream a player would start.
inline constexpr ULONG MpegCheckWindow = 1024 * 1024;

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

// "an MPEG-2 program stream" and the like, for messages.
std::string MpegKindName(MpegKind kind);

}  // namespace vorska
