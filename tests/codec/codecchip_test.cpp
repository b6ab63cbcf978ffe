// The box's codec chip model on its own, driven past the driver: what it runs from the
// identification block, the erase countdown, what it refuses, and the program stream.
#include <gtest/gtest.h>

#include "box/mpegstream.h"
#include "tests/codec/codec_fixture.h"

namespace {

using namespace codec_test;

// Drives the box's codec chip with raw control and bulk transfers and checks the state it reports,
// so a failure here points at the model and not at the driver. An identification block is loaded
// first, command 0x25 then runs the microcode it names, and later commands and data are judged by
// what is running and how far it has been set up. The order of commands is therefore part of what
// is tested. The program stream test needs no chip state and calls the generator directly.
class CodecChipTest : public CodecTest {};

TEST_F(CodecChipTest, RunsWhatTheIdentificationBlockNames) {
  struct Case {
    Bytes Id;
    box::Microcode Runs;
    USHORT Lines;
  };
  // Byte 4 picks the kind of microcode and byte 5 the MPEG version of an encoder. The last two
  // bytes are its line count, high byte first: 0x02 0x0D is 525 and 0x02 0x71 is 625. An unknown
  // value or a wrong signature leaves nothing running, though the load and 0x25 themselves still
  // succeed.
  const Case cases[] = {
      {{'V', 'S', 'K', 'M', 1, 0, 0, 0}, box::Microcode::Eraser, 0},
      {{'V', 'S', 'K', 'M', 2, 1, 0x02, 0x0D}, box::Microcode::Mpeg1Encoder, 525},
      {{'V', 'S', 'K', 'M', 2, 2, 0x02, 0x71}, box::Microcode::Mpeg2Encoder, 625},
      {{'V', 'S', 'K', 'M', 3, 0, 0, 0}, box::Microcode::Decoder, 0},
      {{'V', 'S', 'K', 'M', 2, 3, 0x02, 0x0D}, box::Microcode::None, 0},  // no MPEG-3
      {{'V', 'S', 'K', 'M', 2, 2, 0x01, 0xF4}, box::Microcode::None, 0},  // 500 lines
      {{'V', 'S', 'K', 'X', 3, 0, 0, 0}, box::Microcode::None, 0},
  };
  for (const Case& c : cases) {
    LoadIdentification(c.Id);
    BoxCommand(0x25);
    EXPECT_EQ(box_.Codec().Running(), c.Runs);
    EXPECT_EQ(box_.Codec().RunningLines(), c.Lines);
    // Stops the microcode, so the next case cannot pass on what this one left running.
    BoxCommand(0x23);
    EXPECT_EQ(box_.Codec().Running(), box::Microcode::None);
  }
}

TEST_F(CodecChipTest, TheEraserCountsDownOnlyAfter2C) {
  UCHAR word[4];
  // 0xC1 is a vendor request towards the host; the four bytes it returns are read as one
  // big-endian word.
  USB_SETUP_PACKET poll{0xC1, 0, 0, 0x2D, 4};
  auto Poll = [&] {
    box_.ControlTransfer(poll, word);
    return ULONG{word[0]} << 24 | ULONG{word[1]} << 16 | ULONG{word[2]} << 8 | word[3];
  };

  LoadIdentification({'V', 'S', 'K', 'M', 1, 0, 0, 0});
  BoxCommand(0x25);  // not armed
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Poll(), box::EraseBusyWord);
  EXPECT_FALSE(box_.Codec().Memory().empty());

  box_.Codec().SetErasePolls(2);
  box_.Reset();  // a power cycle keeps the setting
  // A reset drops the configuration the fixture selected, so the standard SET_CONFIGURATION
  // request selects it again before the chip is used.
  USB_SETUP_PACKET configure{0x00, 0x09, 1, 0, 0};
  ASSERT_EQ(box_.ControlTransfer(configure, nullptr).UrbStatus, USBD_STATUS_SUCCESS);
  LoadIdentification({'V', 'S', 'K', 'M', 1, 0, 0, 0});
  // Arms the eraser, and has to come before 0x25 starts it.
  BoxCommand(0x2C);
  BoxCommand(0x25);
  // With two polls set, the first answers 1 and the second 0. From then on the word stays 0, the
  // memory is empty and the eraser no longer runs.
  EXPECT_EQ(Poll(), 1u);
  EXPECT_EQ(Poll(), 0u);
  EXPECT_EQ(Poll(), 0u);
  EXPECT_TRUE(box_.Codec().Memory().empty());
  EXPECT_EQ(box_.Codec().Running(), box::Microcode::None);
}

TEST_F(CodecChipTest, AStartIsRefusedUntilTheEncoderIsProgrammedAndGivenARate) {
  const Bytes start2 = Words(1, {0x300, 0x80010000, 0x300, 0x80010100});
  const Bytes start1 = Words(1, {0x100, 0x80010000, 0x100, 0x80010100});
  // Returns the outcome instead of asserting success as BoxCommand does, since most of these
  // blocks are meant to be refused. The copy is there because the transfer takes a writable
  // buffer.
  auto Send = [&](const Bytes& block) {
    Bytes data = block;
    USB_SETUP_PACKET setup{0x41, 0, 0, 0x20, static_cast<USHORT>(data.size())};
    return USBD_SUCCESS(box_.ControlTransfer(setup, data.data()).UrbStatus);
  };
  EXPECT_FALSE(Send(start2)) << "nothing runs";
  LoadIdentification({'V', 'S', 'K', 'M', 2, 2, 0x02, 0x0D});
  BoxCommand(0x25);
  EXPECT_FALSE(Send(start2)) << "not programmed";
  // The box accepts this block without 0x27 before it, but does not count it as programming, so it
  // is sent again after 0x27.
  BoxCommand(0x20, Words(0, {0xFFFFFFFF, 0xA0350101, 1}));
  EXPECT_FALSE(Send(start2)) << "programming must begin with 0x27";
  BoxCommand(0x27);
  BoxCommand(0x20, Words(0, {0xFFFFFFFF, 0xA0350101, 1}));
  EXPECT_FALSE(Send(start2)) << "no bit rate";
  BoxCommand(0x20, Words(1, {0xFFFFFFFF, 0xA00D0001, 2000000}));
  EXPECT_FALSE(Send(start1)) << "an MPEG-1 start for MPEG-2 microcode";
  EXPECT_TRUE(Send(start2));
  EXPECT_TRUE(box_.Codec().Encoder().Running);
  // The command's low byte announces two arguments and only one follows.
  EXPECT_FALSE(Send(Words(0, {0xFFFFFFFF, 0x80020002, 0}))) << "arguments missing from the block";
}

TEST_F(CodecChipTest, TheProgramStreamIsWholePacksWithRisingClockReferences) {
  for (box::MpegSystem system : {box::MpegSystem::Mpeg1, box::MpegSystem::Mpeg2}) {
    const box::ProgramStreamFormat format{system, 4200000};
    std::vector<UCHAR> stream(box::ProgramStreamPackSize * 4);
    box::FillProgramStream(format, 0, stream.data(), static_cast<ULONG>(stream.size()));
    const ULONG header = system == box::MpegSystem::Mpeg2 ? box::Mpeg2PackHeaderSize : box::Mpeg1PackHeaderSize;
    for (ULONG pack = 0; pack < 4; ++pack) {
      const UCHAR* p = stream.data() + pack * box::ProgramStreamPackSize;
      EXPECT_EQ(Bytes(p, p + 4), (Bytes{0x00, 0x00, 0x01, 0xBA}));
      // The top two bits after the pack start code tell the systems apart: 01 for MPEG-2, 00 for
      // MPEG-1.
      EXPECT_EQ(p[4] >> 6, system == box::MpegSystem::Mpeg2 ? 1 : 0);
      EXPECT_EQ(Bytes(p + header, p + header + 4), (Bytes{0x00, 0x00, 0x01, 0xE0}));
      // The length field counts what follows its own six-byte start, so the packet fills the pack
      // exactly: 2048 - 14 - 6 = 2028 with a 14-byte header.
      EXPECT_EQ(ULONG{p[header + 4]} << 8 | p[header + 5], box::ProgramStreamPackSize - header - 6);
    }
    EXPECT_EQ(box::ProgramStreamScr(format, 0), 0u);
    // A pack of 2048 bytes at 4.2 Mbit/s lasts 2048 * 8 / 4,200,000 s.
    EXPECT_EQ(box::ProgramStreamScr(format, 1), 2048ull * 8 * 27000000 / 4200000);
    // Any piece of the stream equals the same piece of a whole fill.
    std::vector<UCHAR> piece(3000);
    // Bytes 1000 to 3999 begin and end inside a pack and cross the boundary at 2048.
    box::FillProgramStream(format, 1000, piece.data(), static_cast<ULONG>(piece.size()));
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), stream.begin() + 1000));
  }
}

TEST_F(CodecChipTest, TheDecoderTakesDataOnlyWhileItRuns) {
  Bytes data(1000, 0x47);
  box_.BulkTransfer(box::BoxBulkOutEndpoint, data.data(), static_cast<ULONG>(data.size()));
  BoxDecoderReady();
  box_.BulkTransfer(box::BoxBulkOutEndpoint, data.data(), static_cast<ULONG>(data.size()));
  // Started playback and set-up units are not enough; data counts only once 0x22 has been sent.
  EXPECT_EQ(box_.Codec().Decoder().BytesTaken, 0u);
  BoxCommand(0x22);
  box_.BulkTransfer(box::BoxBulkOutEndpoint, data.data(), static_cast<ULONG>(data.size()));
  EXPECT_EQ(box_.Codec().Decoder().BytesTaken, 1000u);
  BoxCommand(0x20, Words(0, {0xFFFFFFFF, 0x009F0F00}));  // the last stop block
  box_.BulkTransfer(box::BoxBulkOutEndpoint, data.data(), static_cast<ULONG>(data.size()));
  EXPECT_EQ(box_.Codec().Decoder().BytesTaken, 1000u);
  EXPECT_EQ(box_.Codec().Decoder().Stops, 1u);
}

}  // namespace
