// What libavformat and libavcodec make of a captured MPEG file held in memory: its container,
// its streams, and every packet and frame, decoded with error detection on. Used by the
// suites that check the box's real MPEG.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/types.h"

namespace test_support {

// Plays an in-memory capture through libavformat and libavcodec and gathers what they report in
// one Probe. ProbeMpeg opens the bytes through the Read and Seek callbacks, makes a decoder for
// each stream that can have one, then sends it the packets in file order. Drain empties a decoder
// after each packet and passes pictures to Look. Decoding failures are counted and do not stop the
// run, so a caller checks Opened and Errors before relying on the lists.
struct ProbedStream {
  AVMediaType Type = AVMEDIA_TYPE_UNKNOWN;
  std::string Codec;
  int Width = 0;
  int Height = 0;
  AVRational FrameRate{0, 1};
  // Stays 0/1 when the stream gives no sample aspect ratio or no width.
  AVRational DisplayAspect{0, 1};
  int SampleRate = 0;
  int Channels = 0;
};

struct ProbedPacket {
  bool Video;
  // The presentation time stands in when there is no decoding time; -1 means the packet has
  // neither.
  double Dts;  // seconds
  int64_t Pos;  // file offset of the packet's first byte
  int Size;
};

struct Probe {
  bool Opened = false;
  std::string Format;
  std::vector<ProbedStream> Streams;
  std::vector<ProbedPacket> Packets;
  int VideoFrames = 0;
  int AudioFrames = 0;
  int Errors = 0;  // packets refused, frames that failed or came out damaged
  std::vector<double> MeanLuma;    // per video frame
  std::vector<int> LumaRange;      // per video frame: max - min
  std::vector<double> MeanChromaDeviation;  // per video frame: mean |Cb-128| + |Cr-128|
  std::vector<UCHAR> AudioHeaderFlags;      // the fourth header byte of each audio packet

  // Seconds from the first video picture's decoding time to the end of the last one.
  double VideoDuration() const {
    double first = -1, last = -1;
    for (const ProbedPacket& packet : Packets) {
      if (!packet.Video || packet.Dts < 0) continue;
      if (first < 0 || packet.Dts < first) first = packet.Dts;
      last = std::max(last, packet.Dts);
    }
    const ProbedStream* v = Find(AVMEDIA_TYPE_VIDEO);
    // The last picture lasts one frame beyond its decoding time. At 25 frames a second, pictures
    // from 0.5 to 2.46 give 2.46 - 0.5 + 0.04 = 2.0. A zero rate cannot be inverted and adds
    // nothing.
    const double frame = v != nullptr && v->FrameRate.num != 0 ? av_q2d(av_inv_q(v->FrameRate)) : 0;
    return first < 0 ? 0 : last - first + frame;
  }

  const ProbedStream* Find(AVMediaType type) const {
    for (const ProbedStream& s : Streams)
      if (s.Type == type) return &s;
    return nullptr;
  }
};

namespace probe_detail {
struct Memory {
  const std::vector<UCHAR>* Bytes;
  size_t At = 0;
};
inline int Read(void* opaque, uint8_t* buffer, int size) {
  auto* m = static_cast<Memory*>(opaque);
  // Cannot wrap below zero: Read advances by at most what is left, and Seek refuses positions past
  // the end.
  const size_t left = m->Bytes->size() - m->At;
  if (left == 0) return AVERROR_EOF;
  const size_t n = std::min(left, static_cast<size_t>(size));
  std::memcpy(buffer, m->Bytes->data() + m->At, n);
  m->At += n;
  return static_cast<int>(n);
}
inline int64_t Seek(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(opaque);
  // libavformat asks for the total size this way; the position must not move.
  if (whence == AVSEEK_SIZE) return static_cast<int64_t>(m->Bytes->size());
  const int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(m->At)
                       : whence == SEEK_END ? static_cast<int64_t>(m->Bytes->size()) : 0;
  const int64_t to = base + offset;
  if (to < 0 || to > static_cast<int64_t>(m->Bytes->size())) return -1;
  m->At = static_cast<size_t>(to);
  return to;
}

// Luma and chroma statistics of a picture, from every other sample of every other line.
inline void Look(const AVFrame* f, Probe* p) {
  long long sum = 0, count = 0;
  int lo = 255, hi = 0;
  for (int y = 0; y < f->height; y += 2) {
    // Rows are linesize bytes apart, which can be more than the width because of padding.
    const uint8_t* line = f->data[0] + y * f->linesize[0];
    for (int x = 0; x < f->width; x += 2, ++count) {
      const int v = line[x];
      sum += v;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  p->MeanLuma.push_back(static_cast<double>(sum) / static_cast<double>(count));
  p->LumaRange.push_back(hi - lo);
  long long dev = 0, samples = 0;
  // The chroma planes are read as 8-bit and half the luma size each way, rounded up: a 720x480
  // picture has 360x240 chroma, of which 180x120 positions are visited.
  for (int y = 0; y < (f->height + 1) / 2; y += 2) {
    const uint8_t* u = f->data[1] + y * f->linesize[1];
    const uint8_t* v = f->data[2] + y * f->linesize[2];
    // 128 is neutral, so a grey picture gives 0, while Cb 118 with Cr 138 adds 20.
    for (int x = 0; x < (f->width + 1) / 2; x += 2, ++samples) dev += std::abs(u[x] - 128) + std::abs(v[x] - 128);
  }
  p->MeanChromaDeviation.push_back(static_cast<double>(dev) / static_cast<double>(samples));
}

inline void Drain(AVCodecContext* c, AVFrame* f, Probe* p) {
  for (;;) {
    const int r = avcodec_receive_frame(c, f);
    // EAGAIN means the decoder wants another packet, EOF that it has been flushed dry; neither is
    // an error.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) {
      ++p->Errors;
      return;
    }
    // A damaged frame is still counted and measured below, so the frame totals include it.
    if ((f->flags & AV_FRAME_FLAG_CORRUPT) || f->decode_error_flags) ++p->Errors;
    if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++p->VideoFrames;
      Look(f, p);
    } else {
      ++p->AudioFrames;
    }
    av_frame_unref(f);
  }
}
}  // namespace probe_detail

inline Probe ProbeMpeg(const std::vector<UCHAR>& bytes) {
  Probe p;
  probe_detail::Memory memory{&bytes};
  constexpr int BufferSize = 32768;
  // libavformat may replace this buffer, so it must come from av_malloc and is later freed through
  // io->buffer, not through this pointer.
  auto* buffer = static_cast<unsigned char*>(av_malloc(BufferSize));
  AVIOContext* io = avio_alloc_context(buffer, BufferSize, 0, &memory, &probe_detail::Read, nullptr, &probe_detail::Seek);
  AVFormatContext* fmt = avformat_alloc_context();
  fmt->pb = io;
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  // A failed open frees the context and nulls fmt, which the close below accepts; if only the
  // stream search fails, that close does the freeing.
  if (avformat_open_input(&fmt, nullptr, nullptr, nullptr) < 0 || avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return p;
  }
  p.Opened = true;
  p.Format = fmt->iformat->name;
  std::map<int, AVCodecContext*> coders;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    AVStream* st = fmt->streams[i];
    ProbedStream s;
    s.Type = st->codecpar->codec_type;
    s.Codec = avcodec_get_name(st->codecpar->codec_id);
    s.Width = st->codecpar->width;
    s.Height = st->codecpar->height;
    s.FrameRate = st->avg_frame_rate.num != 0 ? st->avg_frame_rate : st->r_frame_rate;
    AVRational sar = st->codecpar->sample_aspect_ratio;
    // 720x480 with 8:9 samples gives 5760:4320, reduced to 4:3. The 1LL factors make the products
    // 64-bit.
    if (sar.num != 0 && s.Width != 0)
      av_reduce(&s.DisplayAspect.num, &s.DisplayAspect.den, 1LL * s.Width * sar.num, 1LL * s.Height * sar.den, 1000);
    s.SampleRate = st->codecpar->sample_rate;
    s.Channels = st->codecpar->ch_layout.nb_channels;
    p.Streams.push_back(s);
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    // The stream is already listed, so Streams keeps libavformat's indexes; its packets are
    // recorded but not decoded.
    if (codec == nullptr) continue;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, st->codecpar);
    c->thread_count = 1;
    // Makes decoders verify checksums and return an error on damage, which Drain and the send
    // below then count.
    c->err_recognition = AV_EF_CRCCHECK | AV_EF_EXPLODE;
    if (avcodec_open2(c, codec, nullptr) < 0) {
      avcodec_free_context(&c);
      continue;
    }
    coders[static_cast<int>(i)] = c;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    AVStream* st = fmt->streams[pkt->stream_index];
    const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    p.Packets.push_back({video, ts == AV_NOPTS_VALUE ? -1.0 : static_cast<double>(ts) * av_q2d(st->time_base), pkt->pos, pkt->size});
    if (!video && pkt->size > 3) p.AudioHeaderFlags.push_back(pkt->data[3]);
    auto it = coders.find(pkt->stream_index);
    if (it != coders.end()) {
      if (avcodec_send_packet(it->second, pkt) < 0) ++p.Errors;
      probe_detail::Drain(it->second, frame, &p);
    }
    av_packet_unref(pkt);
  }
  for (auto& [i, c] : coders) {
    // A null packet starts the flush: pictures held back for reordering come out now, and without
    // it the last ones would be missing from the counts.
    avcodec_send_packet(c, nullptr);
    probe_detail::Drain(c, frame, &p);
    avcodec_free_context(&c);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  // The format context goes first because it still uses io; with custom I/O the close leaves io
  // and its buffer to the caller.
  avformat_close_input(&fmt);
  av_freep(&io->buffer);
  avio_context_free(&io);
  return p;
}

}  // namespace test_support
