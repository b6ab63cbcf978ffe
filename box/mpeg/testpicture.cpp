// The test picture, its picture controls and the tone. Integer arithmetic throughout (apart
// from the tone's sine), so that the same frame number and controls give the same picture.
#include "box/mpeg/testpicture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace box {
namespace {

struct Colour {
  UCHAR Y, Cb, Cr;
};

// 75 % bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Colour Bars[] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                           {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
constexpr Colour Black = {16, 128, 128};
constexpr UCHAR White = 235;
constexpr int BarCount = sizeof(Bars) / sizeof(Bars[0]);
constexpr int FrameDigits = 6;
constexpr int FixedOne = 1 << 12;  // fixed-point unit of the chroma matrix
constexpr int HueHalfTurnSteps = 128;
constexpr int NoiseLevels = 5;  // -2 to +2

UCHAR Clip(int value) { return static_cast<UCHAR>(std::clamp(value, 0, 255)); }

void FillRect(UCHAR* plane, int stride, int x0, int y0, int x1, int y1, UCHAR value) {
  for (int y = y0; y < y1; ++y) std::memset(plane + y * stride + x0, value, static_cast<size_t>(x1 - x0));
}

// A seven-segment digit in the box (x, y, w, h), segment thickness t.
void DrawDigit(const PicturePlanes& p, int digit, int x, int y, int w, int h, int t) {
  // Segments a b c d e f g as bits 0-6.
  static constexpr UCHAR Segments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
  const UCHAR s = Segments[digit];
  const int mid = y + h / 2;
  auto on = [&](int bit) { return (s >> bit) & 1; };
  if (on(0)) FillRect(p.Y, p.YStride, x, y, x + w, y + t, White);
  if (on(1)) FillRect(p.Y, p.YStride, x + w - t, y, x + w, mid, White);
  if (on(2)) FillRect(p.Y, p.YStride, x + w - t, mid, x + w, y + h, White);
  if (on(3)) FillRect(p.Y, p.YStride, x, y + h - t, x + w, y + h, White);
  if (on(4)) FillRect(p.Y, p.YStride, x, mid, x + t, y + h, White);
  if (on(5)) FillRect(p.Y, p.YStride, x, y, x + t, mid, White);
  if (on(6)) FillRect(p.Y, p.YStride, x, mid - t / 2, x + w, mid - t / 2 + t, White);
}

// The noise of an analog picture on the luma: a few levels either way. One table of noise made
// once; each line of each frame starts at its own place in it, so every run sees the same.
constexpr size_t NoiseTableSize = 1 << 16;
constexpr size_t NoiseLineMax = 1024;

const signed char* NoiseTable() {
  static const std::vector<signed char> table = [] {
    std::vector<signed char> t(NoiseTableSize + NoiseLineMax);
    ULONGLONG state = 0x9E3779B97F4A7C15ull;
    for (signed char& v : t) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      v = static_cast<signed char>(static_cast<int>(state % NoiseLevels) - NoiseLevels / 2);
    }
    return t;
  }();
  return table.data();
}

// Where line y of `frame` starts in the noise table.
const signed char* NoiseLine(ULONGLONG frame, int y) {
  ULONGLONG h = (frame * 0x9E3779B97F4A7C15ull) ^ (static_cast<ULONGLONG>(y) * 0xBF58476D1CE4E5B9ull);
  h ^= h >> 31;
  return NoiseTable() + (h * 0x94D049BB133111EBull >> 48) % NoiseTableSize;
}

// What does not move, for one picture size: the luma of the bars over the black band, and the
// chroma planes through the last saturation and hue they were drawn with (nothing that moves
// touches the chroma). Kept per thread, since every encoder renders on the thread that reads
// its stream.
struct StillParts {
  int Width = 0;
  int Height = 0;
  std::vector<UCHAR> Y;  // Width x Height
  std::vector<UCHAR> Band;  // like Y: the band below the bars, with what moves drawn in
  bool ChromaReady = false;
  ULONG Saturation = 0;
  ULONG Hue = 0;
  std::vector<UCHAR> Cb;  // (Width + 1) / 2 x (Height + 1) / 2, controls applied
  std::vector<UCHAR> Cr;
};

int BarsHeight(int height) { return height * 2 / 3 & ~1; }

void DrawStillLuma(StillParts& s) {
  const int w = s.Width;
  const int barsHeight = BarsHeight(s.Height);
  s.Y.assign(static_cast<size_t>(w) * static_cast<size_t>(s.Height), Black.Y);
  if (barsHeight == 0) return;
  for (int x = 0; x < w; ++x) s.Y[static_cast<size_t>(x)] = Bars[x * BarCount / w].Y;
  for (int y = 1; y < barsHeight; ++y) std::memcpy(s.Y.data() + y * w, s.Y.data(), static_cast<size_t>(w));
}

// Chroma: the bars' and the black's, with gain and rotation of (Cb, Cr) around the neutral
// point.
void DrawStillChroma(StillParts& s, const PictureControls& c) {
  const int w = s.Width;
  const int cw = (w + 1) / 2;
  const int ch = (s.Height + 1) / 2;
  const int barsHeight = BarsHeight(s.Height);
  const double angle = static_cast<signed char>(c.Hue) * std::numbers::pi / HueHalfTurnSteps;
  const int a = static_cast<int>(std::lround(std::cos(angle) * c.Saturation * FixedOne / 64));
  const int b = static_cast<int>(std::lround(std::sin(angle) * c.Saturation * FixedOne / 64));
  auto rotate = [&](const Colour& colour, UCHAR* cbOut, UCHAR* crOut) {
    const int cb = colour.Cb - 128;
    const int cr = colour.Cr - 128;
    *cbOut = Clip(128 + (a * cb - b * cr) / FixedOne);
    *crOut = Clip(128 + (b * cb + a * cr) / FixedOne);
  };
  s.Cb.resize(static_cast<size_t>(cw) * static_cast<size_t>(ch));
  s.Cr.resize(s.Cb.size());
  UCHAR blackCb = 0;
  UCHAR blackCr = 0;
  rotate(Black, &blackCb, &blackCr);
  for (int x = 0; x < cw; ++x)
    rotate(Bars[std::min(2 * x * BarCount / w, BarCount - 1)], &s.Cb[static_cast<size_t>(x)], &s.Cr[static_cast<size_t>(x)]);
  for (int y = 0; y < ch; ++y) {
    if (y == 0 && barsHeight / 2 > 0) continue;  // the bars' line itself
    UCHAR* cbLine = s.Cb.data() + y * cw;
    UCHAR* crLine = s.Cr.data() + y * cw;
    if (y < barsHeight / 2) {
      std::memcpy(cbLine, s.Cb.data(), static_cast<size_t>(cw));
      std::memcpy(crLine, s.Cr.data(), static_cast<size_t>(cw));
    } else {
      std::memset(cbLine, blackCb, static_cast<size_t>(cw));
      std::memset(crLine, blackCr, static_cast<size_t>(cw));
    }
  }
  s.Saturation = c.Saturation;
  s.Hue = c.Hue;
  s.ChromaReady = true;
}

StillParts& StillPartsFor(int width, int height, const PictureControls& c) {
  thread_local StillParts parts;
  if (parts.Width != width || parts.Height != height) {
    parts.Width = width;
    parts.Height = height;
    parts.ChromaReady = false;
    DrawStillLuma(parts);
    parts.Band = parts.Y;
  }
  if (!parts.ChromaReady || parts.Saturation != c.Saturation || parts.Hue != c.Hue) DrawStillChroma(parts, c);
  return parts;
}

// Noise, peaking and the luma controls (gain around black, then the offset) in one pass per
// line, from `from` (the still picture or the line itself) into the picture: the same
// arithmetic as noise added and clipped first, peaking on the noisy line, the controls last.
class LumaPass {
 public:
  explicit LumaPass(const PictureControls& c)
      : contrast_(c.Contrast), offset_(Black.Y + c.Brightness - 128), sharp_(c.Sharpness & 0x0F) {
    for (int v = 0; v < 256; ++v) luma_[static_cast<size_t>(v)] = Clip(Black.Y + (v - Black.Y) * contrast_ / 64 + offset_ - Black.Y);
  }

  void Line(ULONGLONG frame, int y, const UCHAR* from, UCHAR* line, int width) {
    const signed char* n = NoiseLine(frame, y);
    const int noisy = std::min(width, static_cast<int>(NoiseLineMax));
    if (sharp_ != 0) return SharpLine(n, noisy, from, line, width);
    if (contrast_ < 128) {
      // In 16 bits, which the compiler can do many pixels at a time: (v - 16) * contrast
      // stays within them below a gain of 2.
      const auto gain = static_cast<int16_t>(contrast_);
      const auto offset = static_cast<int16_t>(offset_);
      for (int x = 0; x < noisy; ++x) {
        auto v = static_cast<int16_t>(from[x] + n[x]);
        v = v < 0 ? int16_t{0} : v > 255 ? int16_t{255} : v;
        auto l = static_cast<int16_t>((v - Black.Y) * gain);
        l = static_cast<int16_t>((l + ((l >> 15) & 63)) >> 6);  // l / 64, toward zero as in C
        l = static_cast<int16_t>(l + offset);
        line[x] = static_cast<UCHAR>(l < 0 ? 0 : l > 255 ? 255 : l);
      }
    } else {
      for (int x = 0; x < noisy; ++x) line[x] = luma_[Clip(from[x] + n[x])];
    }
    for (int x = noisy; x < width; ++x) line[x] = luma_[from[x]];
  }

 private:
  void SharpLine(const signed char* n, int noisy, const UCHAR* from, UCHAR* line, int width) {
    row_.resize(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) row_[static_cast<size_t>(x)] = x < noisy ? Clip(from[x] + n[x]) : from[x];
    line[0] = luma_[static_cast<size_t>(row_[0])];
    for (size_t x = 1; x + 1 < row_.size(); ++x)
      line[x] = luma_[Clip(row_[x] + (2 * row_[x] - row_[x - 1] - row_[x + 1]) * sharp_ / 8)];
    if (width > 1) line[width - 1] = luma_[static_cast<size_t>(row_[static_cast<size_t>(width - 1)])];
  }

  int contrast_;
  int offset_;  // black plus the brightness offset
  int sharp_;
  std::array<UCHAR, 256> luma_;
  std::vector<int> row_;
};

}  // namespace

void RenderTestPicture(ULONGLONG frame, ULONG framesPerFourSeconds, const PictureControls& controls,
                       const PicturePlanes& p) {
  const int w = p.Width;
  const int h = p.Height;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const int barsHeight = BarsHeight(h);
  StillParts& still = StillPartsFor(w, h, controls);
  // The luma goes through the luma pass from the still picture into the picture, the band
  // below the bars from a copy of it with the square and the digits drawn in (peaking looks
  // along a line only, so it may read either).
  const size_t bandStart = static_cast<size_t>(barsHeight) * static_cast<size_t>(w);
  std::memcpy(still.Band.data() + bandStart, still.Y.data() + bandStart, still.Y.size() - bandStart);
  const PicturePlanes moving{still.Band.data(), nullptr, nullptr, w, 0, w, h};
  for (int y = 0; y < ch; ++y) {
    std::memcpy(p.Cb + y * p.CStride, still.Cb.data() + y * cw, static_cast<size_t>(cw));
    std::memcpy(p.Cr + y * p.CStride, still.Cr.data() + y * cw, static_cast<size_t>(cw));
  }

  // The square, moving left to right once every four seconds, above the digits.
  const int band = h - barsHeight;
  const int side = std::max(2, band / 3) & ~1;
  const ULONG period = std::max<ULONG>(1, framesPerFourSeconds);
  const int x0 = static_cast<int>(static_cast<ULONGLONG>(w - side) * (frame % period) / period) & ~1;
  const int y0 = barsHeight + band / 8;
  FillRect(moving.Y, moving.YStride, x0, y0, x0 + side, y0 + side, White);

  // The frame number in the band's lower half.
  const int digitH = std::max(6, band * 3 / 8);
  const int digitW = digitH / 2;
  const int t = std::max(1, digitH / 8);
  const int dy = h - digitH - band / 16;
  ULONGLONG n = frame;
  for (int i = FrameDigits - 1; i >= 0; --i) {
    const int dx = w / 32 + i * (digitW + digitW / 2);
    if (dx + digitW <= w && dy >= barsHeight) DrawDigit(moving, static_cast<int>(n % 10), dx, dy, digitW, digitH, t);
    n /= 10;
  }
  LumaPass luma(controls);
  for (int y = 0; y < h; ++y) {
    const UCHAR* from = (y < barsHeight ? still.Y.data() : still.Band.data()) + y * w;
    luma.Line(frame, y, from, p.Y + y * p.YStride, w);
  }
}

void RenderBlankPicture(const PicturePlanes& p) {
  FillRect(p.Y, p.YStride, 0, 0, p.Width, p.Height, Black.Y);
  FillRect(p.Cb, p.CStride, 0, 0, (p.Width + 1) / 2, (p.Height + 1) / 2, Black.Cb);
  FillRect(p.Cr, p.CStride, 0, 0, (p.Width + 1) / 2, (p.Height + 1) / 2, Black.Cr);
}

void RenderTone(ULONGLONG first, ULONG count, ULONG sampleRate, bool signal, SHORT* samples) {
  if (!signal || sampleRate == 0) {
    std::memset(samples, 0, sizeof(SHORT) * 2 * count);
    return;
  }
  for (ULONG i = 0; i < count; ++i) {
    // The phase from the sample number modulo the tone's period in samples, so that it stays
    // exact however long the capture runs.
    const ULONGLONG n = (first + i) * ToneFrequency % sampleRate;
    const double phase = 2 * std::numbers::pi * static_cast<double>(n) / sampleRate;
    const SHORT s = static_cast<SHORT>(std::lround(ToneAmplitude * std::sin(phase)));
    samples[2 * i] = s;
    samples[2 * i + 1] = s;
  }
}

}  // namespace box
