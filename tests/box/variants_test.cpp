// The un-programmed box's own IDs against the loader's table: every variant the box can be is
// one the loader serves, under the same IDs and for the same variant's firmware.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "box/unprogrammedbox.h"
#include "loader/variants.h"
#include "tests/box/boxtest.h"

namespace {

TEST(BoxVariants, EveryVariantTheBoxCanBeIsOneTheLoaderServes) {
  std::set<std::pair<USHORT, USHORT>> seen;
  for (const box::UnprogrammedVariantIds& v : box::UnprogrammedVariants) {
    SCOPED_TRACE(testing::Message() << "variant " << int(v.Variant));
    const vorskaboot::BoxVariantIds* served = nullptr;
    for (const vorskaboot::BoxVariantIds& ids : vorskaboot::BoxVariants)
      if (ids.VendorId == v.VendorId && ids.ProductId == v.ProductId) served = &ids;
    ASSERT_NE(served, nullptr) << "the loader does not serve " << std::hex << v.VendorId << ":"
                               << v.ProductId;
    EXPECT_EQ(served->Variant, v.Variant) << "the loader would send another variant's firmware";
    EXPECT_TRUE(seen.insert({v.VendorId, v.ProductId}).second) << "two variants share IDs";

    // And the box enumerates with them.
    box::UnprogrammedBoxConfig config;
    config.Variant = v.Variant;
    box::UnprogrammedBox b(config);
    const boxtest::Reply device = boxtest::Control(b, 0x80, 0x06, 0x0100, 0, 18);
    ASSERT_EQ(device.Data.size(), 18u);
    EXPECT_EQ(device.Data[8] | device.Data[9] << 8, v.VendorId);
    EXPECT_EQ(device.Data[10] | device.Data[11] << 8, v.ProductId);
  }
}

}  // namespace
