// The MPEG file check of the play command (see mpegfile.h).
#include "tools/mpegfile.h"

namespace vorska {

namespace {

constexpr UCHAR PackStartCode = 0xBA;
constexpr UCHAR SequenceHeaderCode = 0xB3;
constexpr ULONG Mpeg1PackHeaderSize = 12;
constexpr ULONG Mpeg2PackHeaderSize = 14;
constexpr ULONG SequenceHeaderFields = 4;  // the sizes and the frame rate code after the code

bool StartCodeAt(const UCHAR* data, ULONG length, ULONG at, UCHAR code) {
  return at + 4 <= length && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1 &&
         data[at + 3] == code;
}

// Lines of the material: the picture height says it for the sizes an analog source gives;
// otherwise the frame rate (25 and 50 frames are 625-line material).
ULONG LinesOf(ULONG height, UCHAR frameRateCode) {
  if (height == 576 || height == 288) return 625;
  if (height == 480 || height == 240) return 525;
  switch (frameRateCode) {
    case 3:  // 25
    case 6:  // 50
      return 625;
    case 1:  // 23.976 and 24: film, carried in either
    case 2:
      return height > 480 ? 625 : 525;
    default:
      return 525;
  }
}

}  // namespace

MpegFileInfo InspectMpeg(const UCHAR* data, ULONG length) {
  MpegFileInfo info;
  if (!StartCodeAt(data, length, 0, PackStartCode) || length < 5) return info;
  // The pack header's first bits after the code: 01 for MPEG-2, 0010 for MPEG-1.
  if ((data[4] & 0xC0) == 0x40) {
    if (length < Mpeg2PackHeaderSize) return info;
    info.Kind = MpegKind::Mpeg2Program;
  } else if ((data[4] & 0xF0) == 0x20) {
    if (length < Mpeg1PackHeaderSize) return info;
    info.Kind = MpegKind::Mpeg1System;
  } else {
    return info;
  }
  const ULONG end = length < MpegCheckWindow ? length : MpegCheckWindow;
  for (ULONG at = 0; at + 4 + SequenceHeaderFields <= end; ++at) {
    if (!StartCodeAt(data, end, at, SequenceHeaderCode)) continue;
    const UCHAR* f = data + at + 4;
    info.HasSequenceHeader = true;
    info.Width = static_cast<ULONG>(f[0]) << 4 | static_cast<ULONG>(f[1] >> 4);
    info.Height = static_cast<ULONG>(f[1] & 0x0F) << 8 | f[2];
    info.FrameRateCode = static_cast<UCHAR>(f[3] & 0x0F);
    info.Lines = LinesOf(info.Height, info.FrameRateCode);
    break;
  }
  return info;
}

std::string MpegKindName(MpegKind kind) {
  switch (kind) {
    case MpegKind::Mpeg1System:
      return "an MPEG-1 system stream";
    case MpegKind::Mpeg2Program:
      return "an MPEG-2 program stream";
    case MpegKind::NotMpeg:
      break;
  }
  return "not an MPEG program or system stream";
}

}  // namespace vorska
