// The MPEG decoder: a staging buffer in front of libavformat's demultiplexer (read through
// custom I/O), one libavcodec decoder per elementary stream, and the analog output file.
#include "box/mpeg/mpegdecoder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "box/mpeg/libav.h"
#include "box/mpegstream.h"

namespace box {
namespace {

// Demultiplexing waits until this much is staged: more than the largest PES packet (65,541
// bytes) with its pack, so that a packet never straddles the end of what has come.
inline constexpr size_t DemuxReserve = 128 * 1024;
// Erasing the consumed prefix moves all the bytes behind it, so Take waits until more than this
// much has been read instead of shifting the buffer on each call.
inline constexpr size_t CompactAfter = 1024 * 1024;
inline constexpr int IoBufferSize = 16 * 1024;
inline constexpr int OutputWidth = 720;
inline constexpr int OutputLines525 = 480;
inline constexpr int OutputLines625 = 576;
inline constexpr int ScalerFlags = SWS_BICUBIC | SWS_BITEXACT | SWS_ACCURATE_RND;

}  // namespace

// ---------------------------------------------------------------- analog output

AnalogOutputFile::~AnalogOutputFile() {
  if (file_ != nullptr) std::fclose(file_);
  sws_freeContext(scaler_);
}

bool AnalogOutputFile::Open(const std::string& path) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  path_ = path;
  headerDone_ = false;
  written_ = 0;
  writeError_ = 0;
  // The file is made with the first picture, so that a run that shows none leaves it alone;
  // whether it could be is known now.
  if (::access(path.c_str(), F_OK) == 0) return ::access(path.c_str(), W_OK) == 0;
  const size_t slash = path.find_last_of('/');
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

// The first failed write is kept for the owner to report; the file stays as far as it got.
void AnalogOutputFile::WriteFailed() { writeError_ = errno != 0 ? errno : EIO; }

void AnalogOutputFile::WritePicture(const AVFrame* picture) {
  if (writeError_ != 0) return;
  errno = 0;
  if (file_ == nullptr && !path_.empty()) {
    file_ = std::fopen(path_.c_str(), "wb");
    path_.clear();
    if (file_ == nullptr) return WriteFailed();
  }
  if (file_ == nullptr) return;
  if (!headerDone_) {
    // The line class is fixed by the first picture; later ones are scaled to it.
    width_ = OutputWidth;
    height_ = lines625_ ? OutputLines625 : OutputLines525;
    headerDone_ = true;
    if (std::fprintf(file_, "YUV4MPEG2 W%d H%d %s Ip %s C420mpeg2\n", width_, height_,
                     lines625_ ? "F25:1" : "F30000:1001", lines625_ ? "A16:15" : "A8:9") < 0)
      return WriteFailed();
  }
  const int cw = width_ / 2;
  const int ch = height_ / 2;
  scaled_.resize(static_cast<size_t>(width_ * height_ + 2 * cw * ch));
  UCHAR* planes[3] = {scaled_.data(), scaled_.data() + width_ * height_,
                      scaled_.data() + width_ * height_ + cw * ch};
  const int strides[3] = {width_, cw, cw};
  scaler_ = sws_getCachedContext(scaler_, picture->width, picture->height,
                                 static_cast<AVPixelFormat>(picture->format), width_, height_,
                                 AV_PIX_FMT_YUV420P, ScalerFlags, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) return;
  sws_scale(scaler_, picture->data, picture->linesize, 0, picture->height, planes, strides);
  if (std::fputs("FRAME\n", file_) < 0 ||
      std::fwrite(scaled_.data(), 1, scaled_.size(), file_) != scaled_.size() ||
      std::fflush(file_) != 0)
    return WriteFailed();
  ++written_;
}

// ---------------------------------------------------------------- decoder

struct MpegDecoder::State {
  AnalogOutputFile* Output = nullptr;
  // Bytes before Read have been handed to the demultiplexer, the rest are waiting. Read stays at
  // or below Staged.size(), which the unsigned subtractions here rely on.
  std::vector<UCHAR> Staged;
  size_t Read = 0;
  AVIOContext* Io = nullptr;
  AVFormatContext* Demux = nullptr;
  bool Opened = false;
  bool Broken = false;  // the demultiplexer could not start: the rest is thrown away
  std::map<int, AVCodecContext*> Coders;
  AVPacket* Packet = nullptr;
  AVFrame* Frame = nullptr;

  // The demultiplexer goes before the I/O context it reads through. The buffer is freed through
  // Io->buffer because libavformat may have replaced the one passed in at Open.
  ~State() {
    for (auto& [index, coder] : Coders) avcodec_free_context(&coder);
    avformat_close_input(&Demux);
    if (Io != nullptr) av_freep(&Io->buffer);
    avio_context_free(&Io);
    av_packet_free(&Packet);
    av_frame_free(&Frame);
  }

  // The demultiplexer's read callback. Running dry is reported as end of file, which Demultiplex
  // later undoes when more has come. The address is taken afresh from Staged on each call, so
  // growth or compaction between calls does no harm.
  static int ReadStaged(void* opaque, uint8_t* buffer, int size) {
    auto* s = static_cast<State*>(opaque);
    const size_t left = s->Staged.size() - s->Read;
    if (left == 0) return AVERROR_EOF;
    const size_t n = std::min(left, static_cast<size_t>(size));
    std::memcpy(buffer, s->Staged.data() + s->Read, n);
    s->Read += n;
    return static_cast<int>(n);
  }

  // Opened is set before anything can fail, so the set-up is tried once. Whatever was allocated
  // before a failure stays in the members for the destructor to free.
  bool Open() {
    Opened = true;
    auto* buffer = static_cast<unsigned char*>(av_malloc(IoBufferSize));
    if (buffer == nullptr) return false;
    Io = avio_alloc_context(buffer, IoBufferSize, 0, this, &State::ReadStaged, nullptr, nullptr);
    if (Io == nullptr) {
      av_free(buffer);
      return false;
    }
    // There is no seek callback and consumed bytes may already be erased, so the demultiplexer
    // must read straight ahead.
    Io->seekable = 0;
    Demux = avformat_alloc_context();
    if (Demux == nullptr) return false;
    Demux->pb = Io;
    Demux->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A failed open frees the context.
    return avformat_open_input(&Demux, nullptr, av_find_input_format("mpeg"), nullptr) >= 0;
  }

  // Makes the decoder for a stream when its first packet turns up, since streams can appear in the
  // middle of a program stream. A failure is remembered as null too, so it is not tried again for
  // each packet.
  AVCodecContext* CoderFor(int index) {
    auto it = Coders.find(index);
    if (it != Coders.end()) return it->second;
    const AVCodecParameters* par = Demux->streams[index]->codecpar;
    AVCodecContext* coder = nullptr;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec != nullptr && (par->codec_type == AVMEDIA_TYPE_VIDEO || par->codec_type == AVMEDIA_TYPE_AUDIO)) {
      coder = avcodec_alloc_context3(codec);
      if (coder != nullptr) {
        avcodec_parameters_to_context(coder, par);
        coder->thread_count = 1;
        coder->flags |= AV_CODEC_FLAG_BITEXACT;
        // Checks checksums and makes the decoder return an error on damage it might otherwise pass
        // over, so that Decode can count it.
        coder->err_recognition = AV_EF_CRCCHECK | AV_EF_EXPLODE;
        if (avcodec_open2(coder, codec, nullptr) < 0) avcodec_free_context(&coder);
      }
    }
    Coders[index] = coder;  // null: a stream the box does not decode
    return coder;
  }

  // Sends one packet and takes out all the frames that are ready, which leaves room for the next
  // packet. A null packet drains the frames held back for reordering.
  void Decode(AVCodecContext* coder, const AVPacket* packet, DecoderCounts* counts) {
    const int sent = avcodec_send_packet(coder, packet);
    if (sent < 0 && sent != AVERROR_EOF) ++counts->DecodeErrors;
    for (;;) {
      const int got = avcodec_receive_frame(coder, Frame);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
      if (got < 0) {
        ++counts->DecodeErrors;
        break;
      }
      if (coder->codec_type == AVMEDIA_TYPE_VIDEO) {
        ++counts->FramesDecoded;
        if (Frame->decode_error_flags != 0 || (Frame->flags & AV_FRAME_FLAG_CORRUPT) != 0)
          ++counts->DecodeErrors;
        if (Output != nullptr) Output->WritePicture(Frame);
      } else {
        ++counts->AudioFramesDecoded;
      }
      av_frame_unref(Frame);
    }
  }
};

MpegDecoder::MpegDecoder(AnalogOutputFile* output) : state_(std::make_unique<State>()) {
  PrepareLibav();
  state_->Output = output;
  state_->Packet = av_packet_alloc();
  state_->Frame = av_frame_alloc();
  if (state_->Packet == nullptr || state_->Frame == nullptr) state_->Broken = true;
}

MpegDecoder::~MpegDecoder() = default;

void MpegDecoder::Take(const UCHAR* data, ULONG length) {
  State& s = *state_;
  if (s.Broken || length == 0) return;
  // Compaction happens between demultiplexer calls, and the offset is reset with the erase so that
  // it still points at the same unread byte.
  if (s.Read > CompactAfter) {
    s.Staged.erase(s.Staged.begin(), s.Staged.begin() + static_cast<std::ptrdiff_t>(s.Read));
    s.Read = 0;
  }
  s.Staged.insert(s.Staged.end(), data, data + length);
  Demultiplex(false);
}

void MpegDecoder::Finish() {
  State& s = *state_;
  if (s.Broken) return;
  Demultiplex(true);
  for (auto& [index, coder] : s.Coders)
    if (coder != nullptr) s.Decode(coder, nullptr, &counts_);
  // Drained decoders accept no more packets; with this set, later calls to Take and Finish return
  // at once.
  s.Broken = true;  // nothing more comes
}

// Reads and decodes packets while enough is staged. Before the end it stops with less than
// DemuxReserve left, so that tail waits for the next Take or for Finish.
void MpegDecoder::Demultiplex(bool toTheEnd) {
  State& s = *state_;
  while (!s.Broken) {
    const size_t left = s.Staged.size() - s.Read;
    if (!toTheEnd && left < DemuxReserve) return;
    if (!s.Opened && !s.Open()) {
      ++counts_.DecodeErrors;
      s.Broken = true;
      s.Staged.clear();
      s.Read = 0;
      return;
    }
    // What arrived since the last end of the staged bytes is new: the reader goes on.
    s.Io->eof_reached = 0;
    // Both marks are sticky in the I/O context: without clearing them, one dry read would end the
    // stream for good.
    s.Io->error = 0;
    const int got = av_read_frame(s.Demux, s.Packet);
    if (got == AVERROR_EOF) return;
    if (got < 0) {
      ++counts_.DecodeErrors;
      // An error that consumed bytes is skipped by reading on; one that consumed none would repeat
      // forever on the same data.
      if (s.Staged.size() - s.Read == left) return;  // no progress: wait for more
      continue;
    }
    if (AVCodecContext* coder = s.CoderFor(s.Packet->stream_index)) s.Decode(coder, s.Packet, &counts_);
    av_packet_unref(s.Packet);
  }
}

}  // namespace box
