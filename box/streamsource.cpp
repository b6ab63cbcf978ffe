// Stream-time arithmetic and the counter-pattern source.
#include "box/streamsource.h"

namespace box {
namespace {

// Converts between byte counts and 100 ns ticks, and supplies counter-pattern packs on that time
// base. The source's only changing state is a pack index: the due time is worked out from it, and
// producing or skipping a pack advances it. A skipped pack therefore leaves a gap in the pattern
// while later packs keep their times.
inline constexpr ULONGLONG TicksPerSecond = StreamTicksPerSecond;
inline constexpr ULONG BitsPerByte = 8;

class PatternSource final : public StreamSource {
 public:
  explicit PatternSource(const ProgramStreamFormat& format) : format_(format) {}

  LONGLONG NextPieceTicks() const override {
    return TicksForBytes((pack_ + 1) * ProgramStreamPackSize, format_.BitRate / BitsPerByte);
  }
  void ProducePiece(std::vector<UCHAR>* out) override {
    out->resize(ProgramStreamPackSize);
    FillProgramStream(format_, pack_ * ProgramStreamPackSize, out->data(), ProgramStreamPackSize);
    ++pack_;
  }
  ULONG SkipPiece() override {
    ++pack_;
    return ProgramStreamPackSize;
  }

 private:
  const ProgramStreamFormat format_;
  ULONGLONG pack_ = 0;
};

}  // namespace

LONGLONG TicksForBytes(ULONGLONG bytes, ULONGLONG bytesPerSecond) {
  if (bytesPerSecond == 0) return 0;
  // Whole seconds and the rest apart, so that the product cannot overflow.
  const ULONGLONG seconds = bytes / bytesPerSecond;
  const ULONGLONG rest = bytes % bytesPerSecond;
  // Adding bytesPerSecond - 1 rounds up: 1 byte at 3 per second gives 10000002 / 3 = 3333334
  // ticks.
  return static_cast<LONGLONG>(seconds * TicksPerSecond +
                               (rest * TicksPerSecond + bytesPerSecond - 1) / bytesPerSecond);
}

ULONGLONG BytesForTicks(LONGLONG ticks, ULONGLONG bytesPerSecond, ULONGLONG* carry) {
  if (ticks <= 0) return 0;
  const ULONGLONG t = static_cast<ULONGLONG>(ticks);
  // At 3 bytes per second, 5000000 ticks make 15000000: 1 byte, carry 5000000. The same call again
  // makes 20000000: 2 bytes, carry 0.
  const ULONGLONG part = t % TicksPerSecond * bytesPerSecond + *carry;
  *carry = part % TicksPerSecond;
  return t / TicksPerSecond * bytesPerSecond + part / TicksPerSecond;
}

std::unique_ptr<StreamSource> MakePatternSource(const ProgramStreamFormat& format) {
  return std::make_unique<PatternSource>(format);
}

}  // namespace box
