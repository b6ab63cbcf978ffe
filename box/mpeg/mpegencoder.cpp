// The MPEG encoder source: render, code, multiplex, one video frame at a time.
#include "box/mpeg/mpegencoder.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "box/mpeg/libav.h"
#include "box/mpeg/testpicture.h"

namespace box {
namespace {

// Pack and PES headers take about this share of the stream (out of 1000); the coders get the
// rest, less the audio.
inline constexpr ULONG MuxOverheadPerMille = 22;
inline constexpr ULONG MaxVideoBuffer = 1835008;  // bits: MPEG-2 main profile, main level
inline constexpr ULONG MinVideoBuffer = 327680;   // bits: MPEG-1 constrained parameters
inline constexpr ULONG MinVideoRate = 100000;
// A variable-rate stream keeps this share (out of 1000) of its peak for the buffer, so that
// no one-second stretch of the stream can exceed the peak.
inline constexpr ULONG VariableBufferPerMille = 200;
inline constexpr int SceneChangeOff = 1000000000;
inline constexpr int AudioFrameSamples = 1152;  // MPEG-1 Layer II
inline constexpr int Channels = 2;
inline constexpr UCHAR AudioCopyrightBit = 0x08;  // in the fourth byte of a frame header
inline constexpr UCHAR AudioOriginalBit = 0x04;
inline constexpr size_t AudioHeaderFlagsByte = 3;
inline constexpr int IoBufferSize = ProgramStreamPackSize * 16;
inline constexpr ULONG FourSeconds = 4;
// Pictures libavcodec takes by reference, so that it need not copy them: its own line
// lengths, which this alignment gives at the box's sizes (it copies any other picture).
inline constexpr int PictureAlign = 64;

// What the encoder samples of its input at a frame.
struct InputSample {
  bool Signal = false;
  PictureControls Controls;
  bool operator==(const InputSample&) const = default;
};

// Multiplies in 64 bits: 30,000,000 x 200 would not fit in 32.
ULONG Share(ULONG rate, ULONG perMille) {
  return static_cast<ULONG>(ULONGLONG{rate} * perMille / 1000);
}

// The video coder works on the frame's picture on the thread that asks for the piece; beside
// it, a second thread codes the frame's sound and then draws the next picture from the input
// as this frame sampled it. The next frame takes that picture when its own sample is the same
// and otherwise draws its own, so every frame shows its own sample; the multiplexer takes the
// packets in the one-thread order (the picture's, then the sound's), so the stream's bytes are
// those of coding it all on one thread.
class MpegSource final : public StreamSource {
 public:
  MpegSource(const MpegEncoderSettings& s, const AnalogInput* input)
      : s_(s), input_(input), fpsNum_(FrameRateNumerator(s.Lines625)), fpsDen_(FrameRateDenominator(s.Lines625)) {}
  ~MpegSource() override {
    if (side_.joinable()) {
      {
        std::lock_guard lock(sideMutex_);
        sideStop_ = true;
      }
      sideWake_.notify_all();
      side_.join();
    }
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    if (mux_ != nullptr) avformat_free_context(mux_);
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
    for (AVFrame*& picture : pictures_) av_frame_free(&picture);
    av_frame_free(&sound_);
    av_packet_free(&packet_);
    av_packet_free(&soundPacket_);
    for (AVPacket*& packet : soundPackets_) av_packet_free(&packet);
  }
  MpegSource(const MpegSource&) = delete;
  MpegSource& operator=(const MpegSource&) = delete;

  bool Open();

  // The end time of the next piece, computed from the picture number and not by adding up rounded
  // steps, so no error builds up. With 25 pictures/s, picture 26 is one whole second plus 1/25.
  LONGLONG NextPieceTicks() const override {
    // (frame + 1) / rate in ticks, rounded up, apart in whole numbers of the numerator so
    // that nothing overflows.
    const ULONGLONG n = frame_ + 1;
    const ULONGLONG num = static_cast<ULONGLONG>(fpsNum_);
    const ULONGLONG perWhole = static_cast<ULONGLONG>(fpsDen_) * StreamTicksPerSecond;
    return static_cast<LONGLONG>(n / num * perWhole + (n % num * perWhole + num - 1) / num);
  }

  void Finish(std::vector<UCHAR>* out) override {
    // The pictures and sound the coders still hold, the multiplexer's last packs and the
    // stream's end code.
    WaitSide(SideStage::Idle);
    out->clear();
    sink_ = out;
    if (!failed_) {
      Send(video_, videoStream_, nullptr);
      soundCount_ = 0;
      CodeSound(nullptr);
      WriteSound();
      av_write_trailer(mux_);
      avio_flush(io_);
    }
    failed_ = true;  // nothing more
    sink_ = nullptr;
  }

  // Lets one picture's time pass without coding it. The sound position moves by whole audio frames
  // just as in EncodeSound, so that picture and sound stay in step afterwards. The result is the
  // bytes the piece would take at the multiplex rate: 8,000,000 bits/s at 25 pictures/s gives
  // 40,000.
  ULONG SkipPiece() override {
    // The side thread's next picture is for this frame: the next one draws its own.
    const ULONGLONG due = SamplesDue();
    while (samplesCoded_ + AudioFrameSamples <= due) samplesCoded_ += AudioFrameSamples;
    ++frame_;
    return static_cast<ULONG>(ULONGLONG{muxRate_} / 8 * static_cast<ULONGLONG>(fpsDen_) / static_cast<ULONGLONG>(fpsNum_));
  }

  void ProducePiece(std::vector<UCHAR>* out) override {
    WaitSide(SideStage::Idle);
    out->clear();
    sink_ = out;
    if (!failed_) {
      // Read once, as the box's lock holds the input still while the piece is made.
      const InputSample sample{input_->SignalPresent(), input_->Controls()};
      AVFrame* picture = TakePicture(sample);
      if (picture == nullptr) {
        Fail();
      } else {
        StartSide(sample, picture);
        picture->pts = static_cast<int64_t>(frame_);
        Send(video_, videoStream_, picture);
        WaitSide(SideStage::Picture);
        if (soundFailed_) Fail();
        WriteSound();
      }
      avio_flush(io_);
    }
    sink_ = nullptr;
    ++frame_;
  }

 private:
  // The multiplexer's write callback. Bytes that come while no call has set a sink are dropped but
  // reported as written, so libavformat sees no error.
  static int Write(void* opaque, AvioWriteBuffer data, int size) {
    auto* self = static_cast<MpegSource*>(opaque);
    if (self->sink_ != nullptr) self->sink_->insert(self->sink_->end(), data, data + size);
    return size;
  }

  enum class SideStage { Idle, Sound, Picture };

  // This frame's picture: the one the side thread drew when it was drawn from the same sample,
  // else one drawn now.
  AVFrame* TakePicture(const InputSample& sample) {
    if (nextPicture_ != nullptr && nextFrame_ == frame_ && nextSample_ == sample) return std::exchange(nextPicture_, nullptr);
    nextPicture_ = nullptr;
    AVFrame* picture = FreePicture(nullptr);
    if (picture != nullptr) Draw(picture, frame_, sample);
    return picture;
  }

  // A picture libavcodec no longer holds (nor `busy`), or a new one; null when none can be
  // had.
  AVFrame* FreePicture(const AVFrame* busy) {
    for (AVFrame* picture : pictures_)
      if (picture != busy && av_frame_is_writable(picture) != 0) return picture;
    AVFrame* picture = av_frame_alloc();
    if (picture == nullptr) return nullptr;
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = s_.Width;
    picture->height = s_.Height;
    if (av_frame_get_buffer(picture, PictureAlign) < 0) {
      av_frame_free(&picture);
      return nullptr;
    }
    pictures_.push_back(picture);
    return picture;
  }

  void Draw(AVFrame* picture, ULONGLONG frame, const InputSample& sample) const {
    const PicturePlanes planes{picture->data[0], picture->data[1], picture->data[2],
                               picture->linesize[0], picture->linesize[1], s_.Width, s_.Height};
    if (sample.Signal)
      RenderTestPicture(frame, FourSeconds * static_cast<ULONG>(fpsNum_) / static_cast<ULONG>(fpsDen_),
                        sample.Controls, planes);
    else
      RenderBlankPicture(planes);
  }

  // Hands the side thread this frame's sound and the next frame's picture, drawn from `sample`
  // (into a picture other than this frame's `picture`).
  void StartSide(const InputSample& sample, const AVFrame* picture) {
    const ULONGLONG due = SamplesDue();
    std::lock_guard lock(sideMutex_);
    soundFirst_ = samplesCoded_;
    while (samplesCoded_ + AudioFrameSamples <= due) samplesCoded_ += AudioFrameSamples;
    soundEnd_ = samplesCoded_;
    soundSignal_ = sample.Signal;
    nextFrame_ = frame_ + 1;
    nextSample_ = sample;
    sideTarget_ = FreePicture(picture);
    if (!side_.joinable()) side_ = std::thread([this] { RunSide(); });
    sideStage_ = SideStage::Sound;
    sideWake_.notify_all();
  }

  // Until the side thread is at most at `stage`: past the sound (Picture) or done (Idle).
  void WaitSide(SideStage stage) {
    std::unique_lock lock(sideMutex_);
    sideDone_.wait(lock, [&] { return sideStage_ == SideStage::Idle || sideStage_ == stage; });
  }

  void RunSide() {
    std::unique_lock lock(sideMutex_);
    for (;;) {
      sideWake_.wait(lock, [&] { return sideStop_ || sideStage_ != SideStage::Idle; });
      if (sideStop_) return;
      lock.unlock();
      CodeSoundDue();
      lock.lock();
      sideStage_ = SideStage::Picture;
      lock.unlock();
      sideDone_.notify_all();
      AVFrame* target = sideTarget_;
      if (target != nullptr) Draw(target, nextFrame_, nextSample_);
      lock.lock();
      nextPicture_ = target;
      sideStage_ = SideStage::Idle;
      sideDone_.notify_all();
    }
  }

  // On the side thread: the sound frames from soundFirst_ to soundEnd_, their packets kept for
  // the multiplexer.
  void CodeSoundDue() {
    soundCount_ = 0;
    soundFailed_ = false;
    for (ULONGLONG first = soundFirst_; first < soundEnd_; first += AudioFrameSamples) {
      if (av_frame_make_writable(sound_) < 0) {
        soundFailed_ = true;
        return;
      }
      RenderTone(first, AudioFrameSamples, s_.AudioSampleRate, soundSignal_, reinterpret_cast<SHORT*>(sound_->data[0]));
      sound_->pts = static_cast<int64_t>(first);
      if (!CodeSound(sound_)) return;
    }
  }

  // The sound coder's packets for `frame` (null: the rest it holds), stamped and kept.
  bool CodeSound(AVFrame* frame) {
    if (avcodec_send_frame(audio_, frame) < 0) {
      soundFailed_ = true;
      return false;
    }
    while (avcodec_receive_packet(audio_, soundPacket_) == 0) {
      if (soundPacket_->size > static_cast<int>(AudioHeaderFlagsByte)) {
        UCHAR& flags = soundPacket_->data[AudioHeaderFlagsByte];
        flags = static_cast<UCHAR>((flags & ~(AudioCopyrightBit | AudioOriginalBit)) |
                                   (s_.AudioCopyright ? AudioCopyrightBit : 0) |
                                   (s_.AudioOriginal ? AudioOriginalBit : 0));
      }
      const int64_t delay = static_cast<int64_t>(s_.AudioDelayMs) * s_.AudioSampleRate / 1000;
      soundPacket_->pts += delay;
      soundPacket_->dts += delay;
      av_packet_rescale_ts(soundPacket_, audio_->time_base, audioTimeBase_);
      soundPacket_->stream_index = audioIndex_;
      if (soundCount_ == soundPackets_.size()) {
        AVPacket* packet = av_packet_alloc();
        if (packet == nullptr) {
          av_packet_unref(soundPacket_);
          soundFailed_ = true;
          return false;
        }
        soundPackets_.push_back(packet);
      }
      av_packet_move_ref(soundPackets_[soundCount_++], soundPacket_);
    }
    return true;
  }

  void WriteSound() {
    for (size_t i = 0; i < soundCount_; ++i)
      if (av_interleaved_write_frame(mux_, soundPackets_[i]) < 0) Fail();
    soundCount_ = 0;
  }

  // The samples due by the end of this frame.
  ULONGLONG SamplesDue() const {
    // Counts from the start of the stream, so rounding does not add up: at 48,000 Hz and
    // 30000/1001, five pictures give 8,008 samples, where five rounded steps of 1,601 would give
    // 8,005.
    return (frame_ + 1) * s_.AudioSampleRate * static_cast<ULONGLONG>(fpsDen_) / static_cast<ULONGLONG>(fpsNum_);
  }

  void Send(AVCodecContext* coder, AVStream* stream, AVFrame* frame) {
    if (avcodec_send_frame(coder, frame) < 0) return Fail();
    while (avcodec_receive_packet(coder, packet_) == 0) {
      av_packet_rescale_ts(packet_, coder->time_base, stream->time_base);
      packet_->stream_index = stream->index;
      if (av_interleaved_write_frame(mux_, packet_) < 0) Fail();
    }
  }

  // Sticky: once set, later pieces come out empty and Finish writes nothing.
  void Fail() { failed_ = true; }

  const MpegEncoderSettings s_;
  const AnalogInput* input_;
  const int fpsNum_;
  const int fpsDen_;
  AVCodecContext* video_ = nullptr;
  AVCodecContext* audio_ = nullptr;
  AVFormatContext* mux_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;
  std::vector<AVFrame*> pictures_;
  AVFrame* sound_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVPacket* soundPacket_ = nullptr;
  AVRational audioTimeBase_{};
  int audioIndex_ = 0;
  bool failed_ = false;

  // The side thread. The worker sets its job under the mutex and touches none of it (nor the
  // sound coder) until the thread has gone past the stage it needs.
  std::thread side_;
  std::mutex sideMutex_;
  std::condition_variable sideWake_;
  std::condition_variable sideDone_;
  SideStage sideStage_ = SideStage::Idle;
  bool sideStop_ = false;
  ULONGLONG soundFirst_ = 0;
  ULONGLONG soundEnd_ = 0;
  bool soundSignal_ = false;
  std::vector<AVPacket*> soundPackets_;
  size_t soundCount_ = 0;
  bool soundFailed_ = false;
  AVFrame* sideTarget_ = nullptr;
  ULONGLONG nextFrame_ = 0;
  InputSample nextSample_;
  AVFrame* nextPicture_ = nullptr;  // drawn for nextFrame_ from nextSample_
  std::vector<UCHAR>* sink_ = nullptr;
  ULONGLONG frame_ = 0;
  ULONGLONG samplesCoded_ = 0;
  ULONG muxRate_ = 0;
};

bool MpegSource::Open() {
  PrepareLibav();
  const MpegRateBudget budget = RateBudgetOf(s_);
  muxRate_ = budget.MuxRate;
  const bool mpeg2 = s_.System == MpegSystem::Mpeg2;

  const AVCodec* videoCodec = avcodec_find_encoder(mpeg2 ? AV_CODEC_ID_MPEG2VIDEO : AV_CODEC_ID_MPEG1VIDEO);
  const AVCodec* audioCodec = avcodec_find_encoder(AV_CODEC_ID_MP2);
  if (videoCodec == nullptr || audioCodec == nullptr) return false;

  video_ = avcodec_alloc_context3(videoCodec);
  audio_ = avcodec_alloc_context3(audioCodec);
  sound_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  soundPacket_ = av_packet_alloc();
  if (video_ == nullptr || audio_ == nullptr || sound_ == nullptr || packet_ == nullptr || soundPacket_ == nullptr)
    return false;

  video_->width = s_.Width;
  video_->height = s_.Height;
  video_->time_base = {fpsDen_, fpsNum_};
  video_->framerate = {fpsNum_, fpsDen_};
  video_->pix_fmt = AV_PIX_FMT_YUV420P;
  // 4:3 pictures: the sample aspect that stretches this width and height to it.
  av_reduce(&video_->sample_aspect_ratio.num, &video_->sample_aspect_ratio.den, 4LL * s_.Height,
            3LL * s_.Width, 255);
  video_->gop_size = s_.Lines625 ? GopSize625 : GopSize525;
  video_->max_b_frames = BPicturesBetweenReferences;
  video_->flags |= AV_CODEC_FLAG_BITEXACT | AV_CODEC_FLAG_CLOSED_GOP;
  video_->thread_count = 1;
  video_->bit_rate = budget.VideoRate;
  video_->rc_max_rate = budget.VideoPeak;
  if (!s_.Variable) video_->rc_min_rate = budget.VideoRate;
  video_->rc_buffer_size = static_cast<int>(budget.VideoBuffer);
  // A constant rate starts with a full buffer, so that the stuffing holds the rate from the
  // first picture on.
  video_->rc_initial_buffer_occupancy =
      static_cast<int>(s_.Variable ? budget.VideoBuffer / 4 * 3 : budget.VideoBuffer);
  av_opt_set_int(video_, "sc_threshold", SceneChangeOff, AV_OPT_SEARCH_CHILDREN);
  // A variable rate may use the finest quantiser too, so that it can spend its average on an
  // easy picture.
  if (s_.Variable) {
    video_->qmin = 1;
    av_opt_set_int(video_, "lmin", FF_QP2LAMBDA, AV_OPT_SEARCH_CHILDREN);
  }
  if (avcodec_open2(video_, videoCodec, nullptr) < 0) return false;

  audio_->sample_rate = static_cast<int>(s_.AudioSampleRate);
  audio_->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&audio_->ch_layout, Channels);
  audio_->bit_rate = s_.AudioBitRate;
  audio_->time_base = {1, audio_->sample_rate};
  audio_->flags |= AV_CODEC_FLAG_BITEXACT;
  audio_->thread_count = 1;
  if (avcodec_open2(audio_, audioCodec, nullptr) < 0) return false;

  sound_->format = audio_->sample_fmt;
  sound_->sample_rate = audio_->sample_rate;
  sound_->nb_samples = AudioFrameSamples;
  if (av_channel_layout_copy(&sound_->ch_layout, &audio_->ch_layout) < 0) return false;
  if (av_frame_get_buffer(sound_, 0) < 0) return false;

  if (avformat_alloc_output_context2(&mux_, nullptr, mpeg2 ? "vob" : "mpeg", nullptr) < 0) return false;
  mux_->packet_size = ProgramStreamPackSize;
  mux_->flags |= AVFMT_FLAG_BITEXACT;
  av_opt_set_int(mux_->priv_data, "muxrate", budget.MuxRate, 0);
  auto* buffer = static_cast<unsigned char*>(av_malloc(IoBufferSize));
  if (buffer == nullptr) return false;
  io_ = avio_alloc_context(buffer, IoBufferSize, 1, this, nullptr, &MpegSource::Write, nullptr);
  if (io_ == nullptr) {
    av_free(buffer);
    return false;
  }
  mux_->pb = io_;
  mux_->flags |= AVFMT_FLAG_CUSTOM_IO;
  videoStream_ = avformat_new_stream(mux_, nullptr);
  audioStream_ = avformat_new_stream(mux_, nullptr);
  if (videoStream_ == nullptr || audioStream_ == nullptr) return false;
  if (avcodec_parameters_from_context(videoStream_->codecpar, video_) < 0 ||
      avcodec_parameters_from_context(audioStream_->codecpar, audio_) < 0)
    return false;
  videoStream_->time_base = video_->time_base;
  audioStream_->time_base = audio_->time_base;
  if (avformat_write_header(mux_, nullptr) < 0) return false;
  audioTimeBase_ = audioStream_->time_base;  // as the multiplexer set it
  audioIndex_ = audioStream_->index;
  return true;
}

}  // namespace

void PrepareLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Divides the total rate between headers, sound and picture. Constant 8,000,000 with 224,000
// audio: 176,000 for headers leaves 7,600,000 for video, and half of that is cut to the 1,835,008
// buffer limit.
MpegRateBudget RateBudgetOf(const MpegEncoderSettings& s) {
  MpegRateBudget b{};
  const ULONG peak = std::max(s.PeakBitRate, s.BitRate);  // a peak below the mean is the mean
  b.MuxRate = s.Variable ? peak : s.BitRate;
  const auto videoShare = [&](ULONG total) {
    const ULONG coded = total - Share(total, MuxOverheadPerMille);
    return std::max(MinVideoRate, coded > s.AudioBitRate ? coded - s.AudioBitRate : 0);
  };
  if (s.Variable) {
    // The buffer is taken out of the peak, since a full buffer can be sent on top of a second at
    // peak rate. Peak 8,000,000, mean 4,000,000, audio 224,000: room 7,600,000, buffer 1,520,000,
    // video peak 6,080,000, video mean 3,688,000.
    const ULONG room = videoShare(peak);
    b.VideoBuffer = std::clamp(Share(room, VariableBufferPerMille), MinVideoBuffer, MaxVideoBuffer);
    b.VideoPeak = std::max(MinVideoRate, room > b.VideoBuffer ? room - b.VideoBuffer : 0);
    b.VideoRate = std::min(videoShare(s.BitRate), b.VideoPeak);
  } else {
    b.VideoRate = videoShare(s.BitRate);
    b.VideoPeak = b.VideoRate;
    b.VideoBuffer = std::clamp(b.VideoRate / 2, MinVideoBuffer, MaxVideoBuffer);
  }
  return b;
}

// Returns null if a coder or the multiplexer cannot be set up. The source keeps the input pointer
// and reads it for each picture it codes, so the input must outlive it.
std::unique_ptr<StreamSource> MakeMpegSource(const MpegEncoderSettings& settings, const AnalogInput* input) {
  auto source = std::make_unique<MpegSource>(settings, input);
  if (!source->Open()) return nullptr;
  return source;
}

}  // namespace box
