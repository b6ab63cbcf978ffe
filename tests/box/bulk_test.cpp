// The bulk IN test sequence and the box under transfers from several threads.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <thread>

#include "box/bulkpattern.h"
#include "box/mpegstream.h"
#include "box/workingbox.h"
#include "tests/box/boxtest.h"

namespace {

// FillBulkPattern and CheckBulkPattern both take the stream position of the buffer's first byte,
// here 5, so a buffer can be checked from anywhere in the stream. The buffer spans three periods
// and 17 bytes, which also covers the places where the pattern starts over. The 4099 step keeps
// the samples from landing on the same offset in each 4096-byte block.
TEST(BoxBulkPattern, DetectsLostRepeatedAndReorderedBytes) {
  std::vector<UCHAR> stream(3 * box::BulkPatternPeriod + 17);
  box::FillBulkPattern(5, stream.data(), static_cast<ULONG>(stream.size()));
  for (size_t i = 0; i < stream.size(); i += 4099) EXPECT_EQ(stream[i], box::BulkPatternByte(5 + i));
  ASSERT_TRUE(box::CheckBulkPattern(5, stream.data(), static_cast<ULONG>(stream.size())));

  // A piece read twice, one skipped, two swapped: each shows at its first wrong byte.
  ULONGLONG at = 0;
  // Claiming a start that is off by the shift stands for lost or repeated data. The larger shifts
  // would slip past a pattern that merely counted in one byte, since that repeats every 256 bytes.
  for (ULONG shift : {1u, 256u, 4096u, 65536u}) {
    EXPECT_FALSE(box::CheckBulkPattern(5 + shift, stream.data(), 65536, &at)) << shift;
    // The reported place is a stream position, not a buffer index: with shift 256 the first byte
    // is already wrong, giving 261.
    EXPECT_EQ(at, 5 + shift);
  }
  std::vector<UCHAR> swapped = stream;
  // Exchanges bytes 1000-1511 with bytes 1512-2023. The first wrong index is 1000, and adding the
  // start position 5 gives 1005.
  std::swap_ranges(swapped.begin() + 1000, swapped.begin() + 1512, swapped.begin() + 1512);
  EXPECT_FALSE(box::CheckBulkPattern(5, swapped.data(), 4096, &at));
  EXPECT_EQ(at, 1005u);
}

TEST(WorkingBoxThreads, ConcurrentCallersSeeOneConsistentBox) {
  box::WorkingBox b;
  ASSERT_EQ(boxtest::Configure(b).UrbStatus, USBD_STATUS_SUCCESS);
  constexpr int Rounds = 200;
  constexpr ULONG Chunk = 4096;
  std::vector<UCHAR> captured;
  // Only this thread touches the captured bytes until it is joined, so they need no lock. One
  // reader also keeps the chunks in stream order.
  std::thread reader([&] {
    for (int i = 0; i < Rounds; ++i) {
      boxtest::Reply r = boxtest::BulkIn(b, Chunk);
      captured.insert(captured.end(), r.Data.begin(), r.Data.end());
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < Rounds; ++i) boxtest::BulkOut(b, std::vector<UCHAR>(512, 1));
  });
  std::thread commander([&] {
    for (int i = 0; i < Rounds; ++i) {
      boxtest::Out(b, 0x0072, 0x21, {0x0A, static_cast<UCHAR>(i)});
      ULONG bits;
      boxtest::PortStatus(b, &bits);
    }
  });
  reader.join();
  writer.join();
  commander.join();
  // Starting at position 0 with no gap shows that the other threads' transfers neither consumed
  // nor reordered IN bytes.
  EXPECT_TRUE(box::CheckBulkPattern(0, captured.data(), static_cast<ULONG>(captured.size())));
  EXPECT_EQ(b.BulkOutReceived(box::BoxBulkOutEndpoint), Rounds * 512u);
  // Configure logs one entry, and each round adds a bulk read, a bulk write, a command and a port
  // query: 1 + 4 * 200 = 801.
  EXPECT_EQ(b.TraceSize(), 1u + 4u * Rounds);
  EXPECT_EQ(b.Counters().Commands[0x72], ULONG{Rounds});
}

}  // namespace

namespace {

// The codec chip brought, past any driver, to a running MPEG-2 encoder at 4.2 Mbit/s with the
// counter-pattern source, or to a running decoder.
std::vector<UCHAR> Words(UCHAR lead, std::initializer_list<ULONG> words) {
  // A five-byte header comes first, with the word count in its last byte, so a block holds at most
  // 255 words. The words follow high byte first: 0xA0350101 becomes A0 35 01 01.
  std::vector<UCHAR> b = {lead, 0, 0, 0, static_cast<UCHAR>(words.size())};
  for (ULONG w : words)
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<UCHAR>(w >> shift));
  return b;
}
void Load(box::WorkingBox& b, std::vector<UCHAR> id) {
  // Command 0x10 says where the next bulk data goes: four address bytes, then four length bytes,
  // high byte first. It must precede the bulk write. Only the lowest length byte is filled, so the
  // block must stay under 256 bytes.
  boxtest::Out(b, 0x10, 0, {0, 0, 0, 0, 0, 0, 0, static_cast<UCHAR>(id.size())});
  boxtest::BulkOut(b, id);
  boxtest::Out(b, 0x25);
}
void RunEncoder(box::WorkingBox& b) {
  b.SetStreamSource(box::StreamSourceKind::Pattern);
  Load(b, {'V', 'S', 'K', 'M', 0x02, 0x02, 0x02, 0x0D});
  boxtest::Out(b, 0x27);
  boxtest::Out(b, 0x20, 0, Words(0, {0xFFFFFFFF, 0xA0350101, 1}));
  boxtest::Out(b, 0x20, 0, Words(1, {0xFFFFFFFF, 0xA00D0001, 4200000}));
  boxtest::Out(b, 0x20, 0, Words(1, {0x300, 0x80010000, 0x300, 0x80010100}));
}
void RunDecoder(box::WorkingBox& b) {
  Load(b, {'V', 'S', 'K', 'M', 0x03, 0x00, 0x00, 0x00});
  boxtest::Out(b, 0x26);
  // The shift binds before the OR, so unit 14 gives 0x00030E01, unit 2 gives 0x00030201 and unit 3
  // gives 0x00030301.
  for (ULONG unit : {14u, 2u, 3u}) boxtest::Out(b, 0x20, 0, Words(0, {0xFFFFFFFF, 0x00030001 | unit << 8, 0}));
  boxtest::Out(b, 0x22);
}

TEST(WorkingBoxStreams, AReadWaitingInRealTimeEndsShortWhenTheEncoderStops) {
  box::WorkingBox b;
  ASSERT_EQ(boxtest::Configure(b).UrbStatus, USBD_STATUS_SUCCESS);
  RunEncoder(b);
  ASSERT_TRUE(b.Codec().Encoder().Running);
  boxtest::Reply read;
  std::thread reader([&] { read = boxtest::BulkIn(b, 4 * 1024 * 1024); });  // eight seconds' worth
  // Gives the reader time to start waiting. At 4.2 Mbit/s about 26 KB arise in 50 ms, far below
  // the 4 MB asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This goes out while the bulk read is still pending, so the box has to take commands during a
  // waiting transfer.
  boxtest::Out(b, 0x20, 0, Words(0, {0xFFFFFFFF, 0x80020001, 0, 0xFFFFFFFF, 0x80020101, 0}));
  reader.join();
  EXPECT_TRUE(USBD_SUCCESS(read.Result.UrbStatus));
  EXPECT_GT(read.Data.size(), 0u);
  EXPECT_LT(read.Data.size(), 4u * 1024 * 1024);
  std::vector<UCHAR> expected(read.Data.size());
  // The rate must equal the one RunEncoder set. Position 0 makes the short read the very start of
  // the stream.
  box::FillProgramStream({box::MpegSystem::Mpeg2, 4200000}, 0, expected.data(), static_cast<ULONG>(expected.size()));
  EXPECT_TRUE(read.Data == expected);
  EXPECT_EQ(b.StreamStatus().EncoderBufferFill, 0u);
}

TEST(WorkingBoxStreams, AWriteWaitingForRoomInRealTimeFinishesWhenTheDecoderStops) {
  box::WorkingBox b;
  ASSERT_EQ(boxtest::Configure(b).UrbStatus, USBD_STATUS_SUCCESS);
  b.SetStreamSource(box::StreamSourceKind::Pattern);
  RunDecoder(b);
  ASSERT_TRUE(b.Codec().Decoder().Running);
  // Without pack headers the decoder drains 1.26 MB/s: four buffers' worth would take 0.6 s.
  constexpr ULONG Size = 4 * box::DecoderInputBufferSize;
  UsbTransferResult wrote{};
  std::thread writer([&] { wrote = boxtest::BulkOut(b, std::vector<UCHAR>(Size, 0x47)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  boxtest::Out(b, 0x20, 0, Words(0, {0xFFFFFFFF, 0x009F0F00}));  // the last stop block
  writer.join();
  EXPECT_TRUE(USBD_SUCCESS(wrote.UrbStatus));
  // The write counts as complete although the decoder took fewer bytes: stopping ends the wait for
  // room without failing the transfer.
  EXPECT_EQ(wrote.Transferred, Size);
  EXPECT_LT(b.Codec().Decoder().BytesTaken, ULONGLONG{Size});
  EXPECT_EQ(b.BulkOutReceived(box::BoxBulkOutEndpoint), Size + 8u);  // with the identification block
}

}  // namespace
