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

void AddNoise(ULONGLONG frame, const PicturePlanes& p) {
  const signed char* noise = NoiseTable();
  const int width = std::min(p.Width, static_cast<int>(NoiseLineMax));
  for (int y = 0; y < p.Height; ++y) {
    ULONGLONG h = (frame * 0x9E3779B97F4A7C15ull) ^ (static_cast<ULONGLONG>(y) * 0xBF58476D1CE4E5B9ull);
    h ^= h >> 31;
    const signed char* n = noise + (h * 0x94D049BB133111EBull >> 48) % NoiseTableSize;
    UCHAR* line = p.Y + y * p.YStride;
    for (int x = 0; x < width; ++x) line[x] = Clip(line[x] + n[x]);
  }
}

void ApplyControls(const PictureControls& c, const PicturePlanes& p) {
  // Luma: gain around black, then the offset.
  std::array<UCHAR, 256> luma;
  for (int v = 0; v < 256; ++v)
    luma[static_cast<size_t>(v)] = Clip(Black.Y + (v - Black.Y) * c.Contrast / 64 + (c.Brightness - 128));
  const int sharp = c.Sharpness & 0x0F;
  std::vector<int> row(static_cast<size_t>(p.Width));
  for (int y = 0; y < p.Height; ++y) {
    UCHAR* line = p.Y + y * p.YStride;
    if (sharp != 0) {
      for (int x = 0; x < p.Width; ++x) row[static_cast<size_t>(x)] = line[x];
      for (size_t x = 1; x + 1 < row.size(); ++x)
        line[x] = Clip(row[x] + (2 * row[x] - row[x - 1] - row[x + 1]) * sharp / 8);
    }
    for (int x = 0; x < p.Width; ++x) line[x] = luma[line[x]];
  }
  // Chroma: gain and rotation of (Cb, Cr) around the neutral point.
  const double angle = static_cast<signed char>(c.Hue) * std::numbers::pi / HueHalfTurnSteps;
  const int a = static_cast<int>(std::lround(std::cos(angle) * c.Saturation * FixedOne / 64));
  const int b = static_cast<int>(std::lround(std::sin(angle) * c.Saturation * FixedOne / 64));
  const int cw = (p.Width + 1) / 2;
  const int ch = (p.Height + 1) / 2;
  for (int y = 0; y < ch; ++y) {
    UCHAR* u = p.Cb + y * p.CStride;
    UCHAR* v = p.Cr + y * p.CStride;
    for (int x = 0; x < cw; ++x) {
      const int cb = u[x] - 128;
      const int cr = v[x] - 128;
      u[x] = Clip(128 + (a * cb - b * cr) / FixedOne);
      v[x] = Clip(128 + (b * cb + a * cr) / FixedOne);
    }
  }
}

}  // namespace

void RenderTestPicture(ULONGLONG frame, ULONG framesPerFourSeconds, const PictureControls& controls,
                       const PicturePlanes& p) {
  const int w = p.Width;
  const int h = p.Height;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const int barsHeight = h * 2 / 3 & ~1;
  // Bars: one row built, then copied.
  for (int x = 0; x < w; ++x) p.Y[x] = Bars[x * BarCount / w].Y;
  for (int y = 1; y < barsHeight; ++y) std::memcpy(p.Y + y * p.YStride, p.Y, static_cast<size_t>(w));
  for (int x = 0; x < cw; ++x) {
    const Colour& bar = Bars[std::min(2 * x * BarCount / w, BarCount - 1)];
    p.Cb[x] = bar.Cb;
    p.Cr[x] = bar.Cr;
  }
  for (int y = 1; y < barsHeight / 2; ++y) {
    std::memcpy(p.Cb + y * p.CStride, p.Cb, static_cast<size_t>(cw));
    std::memcpy(p.Cr + y * p.CStride, p.Cr, static_cast<size_t>(cw));
  }
  FillRect(p.Y, p.YStride, 0, barsHeight, w, h, Black.Y);
  FillRect(p.Cb, p.CStride, 0, barsHeight / 2, cw, ch, Black.Cb);
  FillRect(p.Cr, p.CStride, 0, barsHeight / 2, cw, ch, Black.Cr);

  // The square, moving left to right once every four seconds, above the digits.
  const int band = h - barsHeight;
  const int side = std::max(2, band / 3) & ~1;
  const ULONG period = std::max<ULONG>(1, framesPerFourSeconds);
  const int x0 = static_cast<int>(static_cast<ULONGLONG>(w - side) * (frame % period) / period) & ~1;
  const int y0 = barsHeight + band / 8;
  FillRect(p.Y, p.YStride, x0, y0, x0 + side, y0 + side, White);

  // The frame number in the band's lower half.
  const int digitH = std::max(6, band * 3 / 8);
  const int digitW = digitH / 2;
  const int t = std::max(1, digitH / 8);
  const int dy = h - digitH - band / 16;
  ULONGLONG n = frame;
  for (int i = FrameDigits - 1; i >= 0; --i) {
    const int dx = w / 32 + i * (digitW + digitW / 2);
    if (dx + digitW <= w && dy >= barsHeight) DrawDigit(p, static_cast<int>(n % 10), dx, dy, digitW, digitH, t);
    n /= 10;
  }
  AddNoise(frame, p);
  ApplyControls(controls, p);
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
