// The MPEG file check of the play command (see mpegfile.h).
#include "tools/mpegfile.h"

namespace vorska {

namespace {

// Recognizes an MPEG file by its first pack header, reads size and frame rate from the first
// sequence header in the window, and keeps stream time from pack headers as buffers arrive.
// InspectMpeg is a single pass over a file's beginning and holds no state. StreamClock keeps its
// state between calls: Take feeds each buffer to Scan, which asks PackClockReference for a 27 MHz
// time, and Seconds gives the span from first to last. Buffers must be taken in stream order,
// because each one's tail is joined to the next.
constexpr ULONG SequenceHeaderFields = 4;  // the sizes and the frame rate code after the code

// The length test comes first, so a code cut off by the end is no match and nothing past `length`
// is read.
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
    // Kind is set after the size check: a header cut short leaves the file NotMpeg.
    if (length < Mpeg2PackHeaderSize) return info;
    info.Kind = MpegKind::Mpeg2Program;
  } else if ((data[4] & 0xF0) == 0x20) {
    if (length < Mpeg1PackHeaderSize) return info;
    info.Kind = MpegKind::Mpeg1System;
  } else {
    return info;
  }
  const ULONG end = length < MpegCheckWindow ? length : MpegCheckWindow;
  // The bound keeps f[3] inside the window: with `end` 20 the last start tried is 12, whose f[3]
  // is byte 19.
  for (ULONG at = 0; at + 4 + SequenceHeaderFields <= end; ++at) {
    if (!StartCodeAt(data, end, at, SequenceHeaderCode)) continue;
    const UCHAR* f = data + at + 4;
    info.HasSequenceHeader = true;
    // Width and height are 12 bits each and share f[1]. Bytes 2D 02 40 give 0x2D0 = 720 and 0x240
    // = 576, hence 625 lines.
    info.Width = static_cast<ULONG>(f[0]) << 4 | static_cast<ULONG>(f[1] >> 4);
    info.Height = static_cast<ULONG>(f[1] & 0x0F) << 8 | f[2];
    info.FrameRateCode = static_cast<UCHAR>(f[3] & 0x0F);
    info.Lines = LinesOf(info.Height, info.FrameRateCode);
    break;
  }
  return info;
}

bool PackClockReference(const UCHAR* d, ULONG length, ULONGLONG* scr) {
  if (!StartCodeAt(d, length, 0, PackStartCode)) return false;
  const UCHAR* b = d + 4;
  // The marker bits between the clock's pieces must all be set, which rejects most chance matches
  // of the start code.
  if (length >= Mpeg2PackHeaderSize && (b[0] & 0xC4) == 0x44 && (b[2] & 0x04) != 0 &&
      (b[4] & 0x04) != 0 && (b[5] & 0x01) != 0) {
    const ULONGLONG base = static_cast<ULONGLONG>((b[0] >> 3) & 0x07) << 30 |
                           static_cast<ULONGLONG>(b[0] & 0x03) << 28 |
                           static_cast<ULONGLONG>(b[1]) << 20 |
                           static_cast<ULONGLONG>(b[2] >> 3) << 15 |
                           static_cast<ULONGLONG>(b[2] & 0x03) << 13 |
                           static_cast<ULONGLONG>(b[3]) << 5 | static_cast<ULONGLONG>(b[4] >> 3);
    const ULONGLONG extension = static_cast<ULONGLONG>(b[4] & 0x03) << 7 | (b[5] >> 1);
    *scr = base * 300 + extension;
    return true;
  }
  if (length >= Mpeg1PackHeaderSize && (b[0] & 0xF1) == 0x21 && (b[2] & 0x01) != 0 &&
      (b[4] & 0x01) != 0) {
    // MPEG-1 has no extension, so the 90 kHz base alone is scaled: 90000 becomes 27000000, one
    // second.
    const ULONGLONG base = static_cast<ULONGLONG>((b[0] >> 1) & 0x07) << 30 |
                           static_cast<ULONGLONG>(b[1]) << 22 |
                           static_cast<ULONGLONG>(b[2] >> 1) << 15 |
                           static_cast<ULONGLONG>(b[3]) << 7 | static_cast<ULONGLONG>(b[4] >> 1);
    *scr = base * 300;
    return true;
  }
  return false;
}

void StreamClock::Scan(const UCHAR* data, ULONG length, ULONG limit) {
  for (ULONG at = 0; at < limit && at + 4 <= length; ++at) {
    if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1 || data[at + 3] != PackStartCode)
      continue;
    ULONGLONG scr = 0;
    if (!PackClockReference(data + at, length - at, &scr)) continue;
    if (!started_) {
      started_ = true;
      first_ = scr;
    }
    // A clock below the first is ignored, so last_ - first_ cannot wrap below zero.
    if (scr >= first_) last_ = scr;
  }
}

void StreamClock::Take(const UCHAR* data, ULONG length) {
  // A header that began in the tail of the previous buffer: look at the seam first.
  if (!tail_.empty()) {
    std::vector<UCHAR> seam = tail_;
    const ULONG more = length < Mpeg2PackHeaderSize ? length : Mpeg2PackHeaderSize;
    seam.insert(seam.end(), data, data + more);
    // The limit admits headers that begin in the old tail; those beginning in `data` are left to
    // the next scan.
    Scan(seam.data(), static_cast<ULONG>(seam.size()), static_cast<ULONG>(tail_.size()));
  }
  Scan(data, length, length);
  // One byte less than a whole MPEG-2 header: a header starting earlier was already complete in
  // this buffer.
  const ULONG keep = length < Mpeg2PackHeaderSize - 1 ? length : Mpeg2PackHeaderSize - 1;
  tail_.assign(data + length - keep, data + length);
}

double StreamClock::Seconds() const {
  return started_ ? static_cast<double>(last_ - first_) / 27000000.0 : 0.0;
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
