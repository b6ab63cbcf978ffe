// The bulk IN test sequence and the box under transfers from several threads.
#include <gtest/gtest.h>

#include <thread>

#include "box/bulkpattern.h"
#include "box/workingbox.h"
#include "tests/box/boxtest.h"

namespace {

TEST(BoxBulkPattern, DetectsLostRepeatedAndReorderedBytes) {
  std::vector<UCHAR> stream(3 * box::BulkPatternPeriod + 17);
  box::FillBulkPattern(5, stream.data(), static_cast<ULONG>(stream.size()));
  for (size_t i = 0; i < stream.size(); i += 4099) EXPECT_EQ(stream[i], box::BulkPatternByte(5 + i));
  ASSERT_TRUE(box::CheckBulkPattern(5, stream.data(), static_cast<ULONG>(stream.size())));

  // A piece read twice, one skipped, two swapped: each shows at its first wrong byte.
  ULONGLONG at = 0;
  for (ULONG shift : {1u, 256u, 4096u, 65536u}) {
    EXPECT_FALSE(box::CheckBulkPattern(5 + shift, stream.data(), 65536, &at)) << shift;
    EXPECT_EQ(at, 5 + shift);
  }
  std::vector<UCHAR> swapped = stream;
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
  EXPECT_TRUE(box::CheckBulkPattern(0, captured.data(), static_cast<ULONG>(captured.size())));
  EXPECT_EQ(b.BulkOutReceived(box::BoxBulkOutEndpoint), Rounds * 512u);
  EXPECT_EQ(b.TraceSize(), 1u + 4u * Rounds);
  EXPECT_EQ(b.Counters().Commands[0x72], ULONG{Rounds});
}

}  // namespace
