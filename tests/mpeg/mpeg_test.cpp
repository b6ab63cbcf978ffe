// The box's real MPEG: captures through the driver's encoder control and staged reads, checked
// with libavformat and libavcodec: container, picture size and rate, audio, bit rates, picture
// controls, no signal, determinism; and playback of captured and damaged files into the box's
// decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "functional/adapter/controls.h"
#include "functional/chips/videodecoder.h"
#include "functional/codec/decoder.h"
#include "functional/codec/encoder.h"
#include "functional/transport/usbdi.h"
#include "tests/codec/codec_fixture.h"
#include "tests/support/mpegprobe.h"

namespace {

using namespace codec_test;
using test_support::Probe;
using test_support::ProbeMpeg;

constexpr ULONG NtscM = 0x1;
constexpr ULONG PalB = 0x10;
constexpr LONGLONG Second = 10000000;
constexpr ULONG ReadSize = 131072;

class MpegTest : public CodecTest {
 protected:
  void SetUp() override {
    CodecTest::SetUp();
    box_.SetVideoSignal(box::VideoSignalInput::Composite);
    // The picture controls as the bring-up sets them.
    ASSERT_EQ(WriteBrightness(Device(), 128), STATUS_SUCCESS);
    ASSERT_EQ(WriteContrast(Device(), 68), STATUS_SUCCESS);
    ASSERT_EQ(WriteSaturation(Device(), 64), STATUS_SUCCESS);
    ASSERT_EQ(WriteHue(Device(), 0), STATUS_SUCCESS);
  }

  // Prepares and starts the encoder the DeviceContext asks for, reads whole 131,072-byte
  // buffers until `seconds` of stream time have passed, and stops it.
  std::vector<UCHAR> Capture(double seconds) {
    const bool mpeg1 = Device()->CaptureMode == CaptureModeMpeg1;
    Device()->CodecMode = CodecModeUnprepared;
    EXPECT_EQ(mpeg1 ? PrepareMpeg1Encoder(Device()) : PrepareMpeg2Encoder(Device()), STATUS_SUCCESS);
    EXPECT_EQ(mpeg1 ? StartMpeg1Encoder(Device()) : StartMpeg2Encoder(Device()), STATUS_SUCCESS);
    EXPECT_TRUE(box_.Codec().Encoder().Running);
    EXPECT_FALSE(box_.StreamStatus().EncoderFellBack) << "the MPEG coders did not start";
    const LONGLONG start = VirtualClockNow();
    std::vector<UCHAR> file;
    Device()->RecoveryPipe = Device()->BulkInPipe;
    while (static_cast<double>(VirtualClockNow() - start) < seconds * Second) {
      const size_t at = file.size();
      file.resize(at + ReadSize);
      ULONG moved = 0;
      EXPECT_EQ(StagedBulkTransfer(Device(), Device()->BulkInPipe, ReadSize, &moved, CaptureTransferFlags,
                                   file.data() + at),
                STATUS_SUCCESS);
      file.resize(at + moved);
      if (moved != ReadSize) break;
    }
    capturedSeconds_ = static_cast<double>(VirtualClockNow() - start) / Second;
    EXPECT_EQ(mpeg1 ? StopMpeg1Encoder(Device()) : StopMpeg2Encoder(Device()), STATUS_SUCCESS);
    // The stream's end, which the stop left in the box.
    const ULONG tail = box_.StreamStatus().EncoderBufferFill;
    const size_t at = file.size();
    file.resize(at + tail);
    if (tail != 0) {
      EXPECT_EQ(box_.BulkTransfer(box::BoxBulkInEndpoint, file.data() + at, tail).Transferred, tail);
    }
    EXPECT_EQ(box_.StreamStatus().EncoderDroppedPacks, 0u);
    return file;
  }

  // Runs the decoder, writes `file` as the playback worker would, lets the decoder drain it
  // and stops it; returns the box's stream state before the stop and after it.
  box::CodecStreamStatus Play(const std::vector<UCHAR>& file) {
    Device()->CodecMode = CodecModeUnprepared;
    EXPECT_NO_FATAL_FAILURE(RunDecoder());
    EXPECT_EQ(StartDecoder(Device()), STATUS_SUCCESS);
    Device()->RecoveryPipe = Device()->BulkOutPipe;
    std::vector<UCHAR> data = file;
    for (size_t at = 0; at < data.size(); at += ReadSize) {
      const ULONG piece = static_cast<ULONG>(std::min<size_t>(ReadSize, data.size() - at));
      ULONG moved = 0;
      EXPECT_EQ(StagedBulkTransfer(Device(), Device()->BulkOutPipe, piece, &moved, PlaybackTransferFlags,
                                   data.data() + at),
                STATUS_SUCCESS);
      EXPECT_EQ(moved, piece);
    }
    VirtualClockAdvance(2 * Second);  // the decoder drains what it holds
    running_ = box_.StreamStatus();
    EXPECT_TRUE(box_.Codec().Decoder().Running);
    EXPECT_EQ(StopDecoder(Device()), STATUS_SUCCESS);
    return box_.StreamStatus();
  }

  double capturedSeconds_ = 0;
  box::CodecStreamStatus running_;
};

// ---- what the capture is ------------------------------------------------------------------

struct FormatCase {
  const char* Name;
  ULONG CaptureMode, Standard, Width, AudioFrequency;
  const char* VideoCodec;
  int PictureWidth, PictureHeight;
  AVRational Rate;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.Name; }

const FormatCase FormatCases[] = {
    {"DefaultBox", CaptureModeMpeg2, NtscM, 720, 48000, "mpeg2video", 720, 480, {30000, 1001}},
    {"Mpeg1", CaptureModeMpeg1, NtscM, 352, 48000, "mpeg1video", 352, 240, {30000, 1001}},
    {"Lines625", CaptureModeMpeg2, PalB, 720, 44100, "mpeg2video", 720, 576, {25, 1}},
    {"Mpeg2At544", CaptureModeMpeg2, NtscM, 544, 32000, "mpeg2video", 544, 480, {30000, 1001}},
};

class MpegFormatTest : public MpegTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(MpegFormatTest, TheCaptureIsTheProgrammedSystemPictureAndSound) {
  const FormatCase& c = GetParam();
  Device()->CaptureMode = c.CaptureMode;
  Device()->VideoStandard = c.Standard;
  Device()->HorzResolution = c.Width;
  Device()->AudioSamplingFrequency = c.AudioFrequency;
  const std::vector<UCHAR> file = Capture(1);
  ASSERT_EQ(file.size() % box::ProgramStreamPackSize, 0u);  // whole packs
  const Probe p = ProbeMpeg(file);
  ASSERT_TRUE(p.Opened);
  EXPECT_EQ(p.Format, "mpeg");
  const test_support::ProbedStream* v = p.Find(AVMEDIA_TYPE_VIDEO);
  const test_support::ProbedStream* a = p.Find(AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(v->Codec, c.VideoCodec);
  EXPECT_EQ(v->Width, c.PictureWidth);
  EXPECT_EQ(v->Height, c.PictureHeight);
  EXPECT_EQ(av_cmp_q(v->FrameRate, c.Rate), 0) << v->FrameRate.num << "/" << v->FrameRate.den;
  // 4:3 (MPEG-1 codes the nearest of its pixel aspect ratios).
  EXPECT_NEAR(av_q2d(v->DisplayAspect), 4.0 / 3, 0.01) << v->DisplayAspect.num << ":" << v->DisplayAspect.den;
  EXPECT_EQ(a->Codec, "mp2");
  EXPECT_EQ(a->SampleRate, static_cast<int>(c.AudioFrequency));
  EXPECT_EQ(a->Channels, 2);
  // Every frame decodes, and every frame of the time captured is there (the stop brought
  // out the pictures the coders still held).
  EXPECT_EQ(p.Errors, 0);
  EXPECT_GE(p.VideoFrames, static_cast<int>(capturedSeconds_ * av_q2d(c.Rate)));
  EXPECT_GT(p.AudioFrames, 0);
}

INSTANTIATE_TEST_SUITE_P(Mpeg, MpegFormatTest, ::testing::ValuesIn(FormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& param) { return param.param.Name; });

TEST_F(MpegTest, TheSameSettingsAndStreamTimeGiveTheSameBytes) {
  const std::vector<UCHAR> first = Capture(0.5);
  const std::vector<UCHAR> second = Capture(0.5);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first == second);
}

class MpegRateTest : public MpegTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(MpegRateTest, AConstantRateCaptureHasTheProgrammedRate) {
  const ULONG rate = GetParam();
  Device()->VariableBitRateSupport = 0;
  Device()->BitRate = rate;
  const std::vector<UCHAR> file = Capture(3);
  const Probe p = ProbeMpeg(file);
  EXPECT_EQ(p.Errors, 0);
  // As a probe measures it: the file's bits over the time its pictures span.
  const double measured = static_cast<double>(file.size()) * 8 / p.VideoDuration();
  EXPECT_NEAR(measured, rate, rate * 0.05) << rate;
}

INSTANTIATE_TEST_SUITE_P(Mpeg, MpegRateTest, ::testing::Values(2000000u, 4200000u, 6000000u));

TEST_F(MpegTest, AVariableRateCaptureNeverPassesItsPeakInAnyOneSecond) {
  Device()->VariableBitRateSupport = 1;
  Device()->BitRate = 3000000;
  Device()->PeakBitRate = 4000000;
  const std::vector<UCHAR> file = Capture(4);
  const Probe p = ProbeMpeg(file);
  EXPECT_EQ(p.Errors, 0);
  // The noise of the analog picture keeps the coder busy: it spends about the average.
  EXPECT_NEAR(static_cast<double>(file.size()) * 8 / p.VideoDuration(), 3000000.0, 300000.0);
  // The file's bytes between the video packets one second apart in decoding time.
  std::vector<test_support::ProbedPacket> video;
  for (const auto& packet : p.Packets)
    if (packet.Video && packet.Dts >= 0 && packet.Pos >= 0) video.push_back(packet);
  ASSERT_GT(video.size(), 60u);
  size_t windows = 0;
  for (size_t i = 0, j = 0; i < video.size(); ++i) {
    while (j < video.size() && video[j].Dts < video[i].Dts + 1.0) ++j;
    if (j == video.size()) break;
    const double bits = static_cast<double>(video[j].Pos - video[i].Pos) * 8;
    EXPECT_LE(bits, 4000000.0) << "one second from " << video[i].Dts;
    ++windows;
  }
  EXPECT_GT(windows, 30u);
}

TEST_F(MpegTest, TenMinutesWithoutAReaderFillTheBufferAndDropTheRest) {
  Device()->VariableBitRateSupport = 0;
  ASSERT_EQ(PrepareMpeg2Encoder(Device()), STATUS_SUCCESS);
  ASSERT_EQ(StartMpeg2Encoder(Device()), STATUS_SUCCESS);
  VirtualClockAdvance(600 * Second);
  const box::CodecStreamStatus s = box_.StreamStatus();
  EXPECT_GT(s.EncoderBufferFill, box::EncoderOutputBufferSize - box::ProgramStreamPackSize);
  const double made = 4200000.0 / 8 * 600;
  EXPECT_NEAR(static_cast<double>(s.EncoderProduced), made, made * 0.05);
  EXPECT_EQ(s.EncoderDropped, s.EncoderProduced - s.EncoderBufferFill);
  // What the buffer kept is the stream's first seconds, and it decodes.
  std::vector<UCHAR> kept(s.EncoderBufferFill);
  ASSERT_EQ(box_.BulkTransfer(box::BoxBulkInEndpoint, kept.data(), s.EncoderBufferFill).Transferred, s.EncoderBufferFill);
  const Probe p = ProbeMpeg(kept);
  EXPECT_GT(p.VideoFrames, 30);
  EXPECT_LE(p.Errors, 1) << "at most the picture the buffer's end cuts";
  EXPECT_EQ(StopMpeg2Encoder(Device()), STATUS_SUCCESS);
}

// ---- what the picture shows -----------------------------------------------------------------

double MeanOf(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

TEST_F(MpegTest, PictureControlsChangeTheCapturedPicture) {
  const Probe normal = ProbeMpeg(Capture(0.5));
  ASSERT_EQ(WriteBrightness(Device(), 200), STATUS_SUCCESS);
  const Probe brighter = ProbeMpeg(Capture(0.5));
  ASSERT_EQ(WriteBrightness(Device(), 128), STATUS_SUCCESS);
  ASSERT_EQ(WriteSaturation(Device(), 0), STATUS_SUCCESS);
  const Probe grey = ProbeMpeg(Capture(0.5));
  ASSERT_GT(normal.VideoFrames, 0);
  EXPECT_GT(MeanOf(brighter.MeanLuma), MeanOf(normal.MeanLuma) + 40);
  EXPECT_GT(MeanOf(normal.MeanChromaDeviation), 20);
  EXPECT_LT(MeanOf(grey.MeanChromaDeviation), 2);
}

// The encoder samples its input at each frame, and the picture it codes is that frame's, even
// when the input changes in the middle of a stream (the coder draws the next picture ahead, on
// the input as it was). Straight on the encoder's source, frame by frame.
struct InputChange {
  const char* Name;
  bool Signal;
  UCHAR Brightness;
};

void PrintTo(const InputChange& c, std::ostream* os) { *os << c.Name; }

class MpegInputChangeTest : public ::testing::TestWithParam<InputChange> {};

TEST_P(MpegInputChangeTest, TheChangeShowsFromTheNextFrameOn) {
  struct Input final : box::AnalogInput {
    bool Signal = true;
    box::PictureControls Controls_;
    bool SignalPresent() const override { return Signal; }
    box::PictureControls Controls() const override { return Controls_; }
  } input;
  const box::MpegCodecModule* codecs = box::MpegCodecs();
  ASSERT_NE(codecs, nullptr);
  std::unique_ptr<box::StreamSource> source = codecs->MakeSource(box::MpegEncoderSettings{}, &input);
  ASSERT_NE(source, nullptr);
  constexpr int Frames = 30;
  constexpr int ChangeAt = 13;  // a B picture, between references
  std::vector<UCHAR> file;
  std::vector<UCHAR> piece;
  for (int frame = 0; frame < Frames; ++frame) {
    if (frame == ChangeAt) {
      input.Signal = GetParam().Signal;
      input.Controls_.Brightness = GetParam().Brightness;
    }
    source->ProducePiece(&piece);
    file.insert(file.end(), piece.begin(), piece.end());
  }
  source->Finish(&piece);
  file.insert(file.end(), piece.begin(), piece.end());
  const Probe p = ProbeMpeg(file);
  EXPECT_EQ(p.Errors, 0);
  ASSERT_EQ(p.VideoFrames, Frames);
  const double before = p.MeanLuma[0];
  const double after = GetParam().Signal ? before + 200 - 128 : 16;
  for (int frame = 0; frame < Frames; ++frame)
    EXPECT_NEAR(p.MeanLuma[static_cast<size_t>(frame)], frame < ChangeAt ? before : after, 8) << frame;
}

const InputChange InputChanges[] = {{"Brightness", true, 200}, {"SignalLost", false, 128}};

INSTANTIATE_TEST_SUITE_P(Mpeg, MpegInputChangeTest, ::testing::ValuesIn(InputChanges),
                         [](const ::testing::TestParamInfo<InputChange>& param) { return param.param.Name; });

TEST_F(MpegTest, WithoutASignalTheCaptureIsBlankAndSilent) {
  box_.SetVideoSignal(box::VideoSignalInput::None);
  const Probe p = ProbeMpeg(Capture(1));
  ASSERT_GT(p.VideoFrames, 10);
  EXPECT_EQ(p.Errors, 0);
  for (size_t i = 0; i < p.MeanLuma.size(); ++i) {
    EXPECT_NEAR(p.MeanLuma[i], 16, 1) << i;
    EXPECT_LE(p.LumaRange[i], 4) << i;
  }
  // A signal on the other input is no signal on the selected one.
  box_.SetVideoSignal(box::VideoSignalInput::SVideo);
  const Probe other = ProbeMpeg(Capture(0.5));
  EXPECT_NEAR(MeanOf(other.MeanLuma), 16, 1);
}

TEST_F(MpegTest, TheAudioBlockFlagsMarkTheAudioFrames) {
  Device()->AudioFlagA = 1;
  Device()->AudioFlagB = 0;
  const Probe p = ProbeMpeg(Capture(0.5));
  ASSERT_FALSE(p.AudioHeaderFlags.empty());
  for (UCHAR flags : p.AudioHeaderFlags) EXPECT_EQ(flags & 0x0C, 0x08);  // copyright, a copy
  Device()->AudioFlagA = 0;
  Device()->AudioFlagB = 1;
  for (UCHAR flags : ProbeMpeg(Capture(0.5)).AudioHeaderFlags) EXPECT_EQ(flags & 0x0C, 0x04);  // original
}

// ---- playback ---------------------------------------------------------------------------------

TEST_F(MpegTest, PlaybackOfACapturedFileDecodesEveryFrame) {
  const std::vector<UCHAR> file = Capture(2);
  const Probe p = ProbeMpeg(file);
  ASSERT_GT(p.VideoFrames, 30);
  const box::CodecStreamStatus s = Play(file);
  EXPECT_EQ(s.DecoderReceived, file.size());
  EXPECT_EQ(s.Decoded.DecodeErrors, 0u);
  EXPECT_EQ(s.Decoded.FramesDecoded, static_cast<ULONGLONG>(p.VideoFrames));
  EXPECT_EQ(s.Decoded.AudioFramesDecoded, static_cast<ULONGLONG>(p.AudioFrames));
  // While it ran, the decoder had drained and decoded all but the end of what it was given.
  EXPECT_EQ(running_.DecoderConsumed, file.size());
  EXPECT_GT(running_.Decoded.FramesDecoded, 0u);
}

TEST_F(MpegTest, PlaybackOfADamagedFileCountsErrorsAndGoesOn) {
  std::vector<UCHAR> file = Capture(2);
  // Garbage over the payload of a few packs spread over the file.
  const size_t packs = file.size() / box::ProgramStreamPackSize;
  ASSERT_GT(packs, 20u);
  for (size_t pack : {packs / 5, 2 * packs / 5, 2 * packs / 5 + 1, 3 * packs / 5})
    for (size_t i = 40; i < box::ProgramStreamPackSize; i += 7) file[pack * box::ProgramStreamPackSize + i] ^= 0x5A;
  const Probe p = ProbeMpeg(file);
  const box::CodecStreamStatus s = Play(file);
  EXPECT_GT(s.Decoded.DecodeErrors, 0u);
  EXPECT_GT(s.Decoded.FramesDecoded, static_cast<ULONGLONG>(p.VideoFrames) / 2);
  EXPECT_EQ(s.DecoderReceived, file.size());
  // The box plays the next file as if nothing had happened.
  const box::CodecStreamStatus next = Play(Capture(1));
  EXPECT_EQ(next.Decoded.DecodeErrors, 0u);
  EXPECT_GT(next.Decoded.FramesDecoded, 10u);
}

TEST_F(MpegTest, TheAnalogOutputIsWrittenAsY4m) {
  const std::vector<UCHAR> file = Capture(1);
  const std::string path = ::testing::TempDir() + "vorska-analog-output.y4m";
  ASSERT_TRUE(box_.SetAnalogOutput(path));
  const box::CodecStreamStatus s = Play(file);
  ASSERT_TRUE(box_.SetAnalogOutput(""));  // closes it
  std::ifstream in(path, std::ios::binary);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "YUV4MPEG2 W720 H480 F30000:1001 Ip A8:9 C420mpeg2");
  const std::streamoff frames = [&] {
    in.seekg(0, std::ios::end);
    return (static_cast<std::streamoff>(in.tellg()) - static_cast<std::streamoff>(header.size() + 1)) /
           static_cast<std::streamoff>(6 + 720 * 480 * 3 / 2);
  }();
  EXPECT_EQ(static_cast<ULONGLONG>(frames), s.Decoded.FramesDecoded);
  std::remove(path.c_str());
  EXPECT_FALSE(box_.SetAnalogOutput("/nonexistent-directory/x.y4m"));
}

}  // namespace
