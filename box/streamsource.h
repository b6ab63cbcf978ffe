// What a running encoder turns its input into: the stream in pieces, each complete at a known
// time after the encoder's start on the platform clock. The codec chip asks for the pieces
// whose time has come and stores them in its output buffer. Two sources exist: the MPEG
// encoder of the box's analog input and the counter-pattern source, which fills each pack
// with the box's bulk sequence so that transport tests can prove byte order and count.
#pragma once

#include <memory>
#include <vector>

#include "box/mpegstream.h"
#include "platform/types.h"

namespace box {

// Platform clock ticks (100 ns) per second.
inline constexpr LONGLONG StreamTicksPerSecond = 10000000;

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Ticks after the encoder's start at which the next piece is complete; rises with each piece.
  virtual LONGLONG NextPieceTicks() const = 0;
  // Produces that piece, whole packs in stream order, into *out (replacing what it held).
  virtual void ProducePiece(std::vector<UCHAR>* out) = 0;
  // The next piece is lost whole (the output buffer has no room for even one pack): the
  // source moves on without making it and returns the bytes it would have had (exact or, for
  // a coder, the stream's rate over the piece's time).
  virtual ULONG SkipPiece() = 0;
  // At a stop: what the source still holds, up to the stream's end, into *out.
  virtual void Finish(std::vector<UCHAR>* out) { out->clear(); }
};

// Ticks that `bytes` take at `bytesPerSecond`, rounded up (0 for a rate of 0).
LONGLONG TicksForBytes(ULONGLONG bytes, ULONGLONG bytesPerSecond);
// Bytes that `ticks` carry at `bytesPerSecond`, rounded down, with the remainder (in
// byte-ticks) carried in *carry from one call to the next.
ULONGLONG BytesForTicks(LONGLONG ticks, ULONGLONG bytesPerSecond, ULONGLONG* carry);

// The counter-pattern program stream of mpegstream.h, one pack per piece, each complete when
// its last byte has been produced at the format's bit rate.
std::unique_ptr<StreamSource> MakePatternSource(const ProgramStreamFormat& format);

}  // namespace box
