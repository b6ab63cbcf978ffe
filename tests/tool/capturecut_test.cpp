// Where the capture cut ends a small hand-made program stream: a picture start code split
// between two video packets, a time stamp that belonged to a cut picture, an audio packet
// that ends inside a frame, the size limit, and bytes handed over a few at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tools/capturecut.h"

namespace {

using Bytes = std::vector<UCHAR>;

void Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }

Bytes Pack() {  // an MPEG-2 pack header without stuffing
  return {0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
}

Bytes Pes(UCHAR id, bool stamp, const Bytes& payload) {
  Bytes p = {0, 0, 1, id, 0, 0, 0x80, static_cast<UCHAR>(stamp ? 0x80 : 0), static_cast<UCHAR>(stamp ? 5 : 0)};
  if (stamp) Append(&p, {0x21, 0x00, 0x01, 0x00, 0x01});
  Append(&p, payload);
  const size_t length = p.size() - 6;
  p[4] = static_cast<UCHAR>(length >> 8);
  p[5] = static_cast<UCHAR>(length);
  return p;
}

Bytes Picture(UCHAR type) {  // picture header and one slice
  // Built at its full size and then written: GCC 12's bounds check (-O3) misreads an insert
  // after a braced list.
  const UCHAR head[] = {0, 0, 1, 0x00, 0x00, static_cast<UCHAR>(type << 3), 0xFF, 0xF8, 0, 0, 1, 0x01};
  Bytes p(sizeof head + 100, 0x55);
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}

Bytes AudioFrame(UCHAR fill) {  // MPEG-1 layer II, 256 kbit/s, 48 kHz: 768 bytes
  Bytes f(768, fill);
  const UCHAR head[] = {0xFF, 0xFD, 0xC4, 0x00};
  std::copy(std::begin(head), std::end(head), f.begin());
  return f;
}

struct Stream {
  Bytes All;
  size_t Pack2 = 0, Pack3 = 0, Pack4 = 0;  // file offsets
  size_t SecondP = 0;                        // of the second P picture's start code
  size_t ThirdP = 0;
};

// Pack 1: video (sequence, group, I, P1 and the first two bytes of P2's start code), pack 2:
// audio (frame 0 and half of frame 1), pack 3: video (the rest of P2, then P3), pack 4: audio
// (the rest of frame 1, frame 2).
Stream MakeStream() {
  Bytes es = {0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x14, 0xFF, 0xFF, 0xE0, 0x18,  // 352x480, 29.97
              0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00};
  Append(&es, Picture(1));
  Append(&es, Picture(2));
  const size_t secondP = es.size();
  Append(&es, Picture(2));
  const size_t thirdP = es.size();
  Append(&es, Picture(2));
  const size_t split = secondP + 2;
  Bytes audio;
  Append(&audio, AudioFrame(0x11));
  Append(&audio, AudioFrame(0x22));
  Append(&audio, AudioFrame(0x33));
  const size_t audioSplit = 768 + 384;

  Stream s;
  Append(&s.All, Pack());
  const Bytes first = Pes(0xE0, true, Bytes(es.begin(), es.begin() + static_cast<long>(split)));
  const size_t firstPayload = s.All.size() + 14;
  Append(&s.All, first);
  s.SecondP = firstPayload + secondP;
  s.Pack2 = s.All.size();
  Append(&s.All, Pack());
  Append(&s.All, Pes(0xC0, true, Bytes(audio.begin(), audio.begin() + audioSplit)));
  s.Pack3 = s.All.size();
  Append(&s.All, Pack());
  const size_t secondPayload = s.All.size() + 14;
  Append(&s.All, Pes(0xE0, true, Bytes(es.begin() + static_cast<long>(split), es.end())));
  s.ThirdP = secondPayload + (thirdP - split);
  s.Pack4 = s.All.size();
  Append(&s.All, Pack());
  Append(&s.All, Pes(0xC0, true, Bytes(audio.begin() + audioSplit, audio.end())));
  return s;
}

// Everything the cut writes, with the stream handed over `step` bytes at a time.
Bytes Cut(const Bytes& stream, std::optional<ULONGLONG> size, size_t step) {
  vorska::CaptureCut cut(std::nullopt, size);
  Bytes out;
  Bytes chunk;
  for (size_t at = 0; at < stream.size(); at += step) {
    cut.Take(stream.data() + at, static_cast<ULONG>(std::min(step, stream.size() - at)));
    cut.Ready(&chunk);
    Append(&out, chunk);
  }
  cut.Finish(&chunk);
  Append(&out, chunk);
  return out;
}

const Bytes SequenceEnd = {0, 0, 1, 0xB7};
const Bytes ProgramEnd = {0, 0, 1, 0xB9};

TEST(CaptureCut, EndsInFrontOfTheLastReferencePictureWithEveryPacketWhole) {
  const Stream s = MakeStream();
  for (size_t step : {size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(step);
    const Bytes out = Cut(s.All, std::nullopt, step);
    Bytes expected(s.All.begin(), s.All.begin() + static_cast<long>(s.Pack2));  // pack 1 as it was
    // Pack 2: the audio packet keeps its whole first frame and its time stamp.
    Append(&expected, Pack());
    Append(&expected, Pes(0xC0, true, AudioFrame(0x11)));
    // Pack 3: the video packet ends before P3, closed with the sequence end; its stamp was
    // P3's (P2 began in the packet before), so it is stuffing now.
    Append(&expected, Pack());
    Bytes kept(s.All.begin() + static_cast<long>(s.Pack3 + 14 + 14), s.All.begin() + static_cast<long>(s.ThirdP));
    Append(&kept, SequenceEnd);
    Bytes video = Pes(0xE0, true, kept);
    video[7] = 0x00;
    for (int i = 9; i < 14; ++i) video[static_cast<size_t>(i)] = 0xFF;
    Append(&expected, video);
    Append(&expected, ProgramEnd);
    EXPECT_EQ(out, expected);
  }
}

TEST(CaptureCut, ASizeCutsAtAStartCodeSplitBetweenPacketsAndIsNeverExceeded) {
  const Stream s = MakeStream();
  const ULONGLONG limit = s.SecondP + 8;  // just room for the cut in front of P2
  const Bytes out = Cut(s.All, limit, 100);
  EXPECT_LE(out.size(), limit);
  // Pack 1 alone, its video packet two bytes shorter (the start of P2's code) and closed; the
  // I picture begins in it, so its stamp stays.
  Bytes kept(s.All.begin() + 14 + 14, s.All.begin() + static_cast<long>(s.SecondP));
  Append(&kept, SequenceEnd);
  Bytes expected = Pack();
  Append(&expected, Pes(0xE0, true, kept));
  Append(&expected, ProgramEnd);
  EXPECT_EQ(out, expected);
  // One byte less and only the cut in front of P1 fits.
  EXPECT_LT(Cut(s.All, limit - 1, 100).size(), out.size());
  // Less than one picture: nothing.
  EXPECT_EQ(Cut(s.All, 40, 100).size(), 0u);
}

TEST(CaptureCut, WhatIsNotAProgramStreamIsCutAtTheSize) {
  const Bytes noise(5000, 0x42);
  EXPECT_EQ(Cut(noise, 1234, 100), Bytes(noise.begin(), noise.begin() + 1234));
  EXPECT_EQ(Cut(noise, std::nullopt, 100), noise);
}

}  // namespace
