// Descriptors and standard requests of the working box.
#include <gtest/gtest.h>

#include "box/workingbox.h"
#include "tests/box/boxtest.h"

namespace {

using namespace boxtest;
using box::BusSpeed;
using box::WorkingBox;
using box::WorkingBoxConfig;

constexpr UCHAR StandardIn = 0x80;
constexpr UCHAR GetDescriptor = 0x06;
// In a descriptor request the high byte of the value is the descriptor type and the low byte its
// index, so 0x0100 is device descriptor 0.
constexpr USHORT DeviceType = 0x0100;
constexpr USHORT ConfigurationType = 0x0200;
// Longer than the plain 32-byte configuration but shorter than the 700-byte padded one, so the
// same read shows both a short answer and a cut one.
constexpr USHORT DescriptorReadLength = 521;

TEST(WorkingBoxDescriptors, DeviceDescriptorCarriesTheBoxIdentity) {
  WorkingBox b;
  Reply r = Control(b, StandardIn, GetDescriptor, DeviceType, 0, 18);
  ASSERT_EQ(r.Result.UrbStatus, USBD_STATUS_SUCCESS);
  const std::vector<UCHAR> expected = {0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x40, 0x09,
                                       0x12, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(r.Data, expected);

  // Ids are stored low byte first, so vendor 0x1234 appears as 34 12 at offset 8 and product
  // 0xABCD as CD AB at offset 10.
  WorkingBox other(WorkingBoxConfig().WithIds(0x1234, 0xABCD));
  r = Control(other, StandardIn, GetDescriptor, DeviceType, 0, 18);
  EXPECT_EQ(r.Data[8], 0x34);
  EXPECT_EQ(r.Data[9], 0x12);
  EXPECT_EQ(r.Data[10], 0xCD);
  EXPECT_EQ(r.Data[11], 0xAB);
}

// The packet size is split as it lies in an endpoint descriptor, low byte first: 0x40, 0x00 is 64
// and 0x00, 0x02 is 512.
struct SpeedCase {
  BusSpeed Speed;
  UCHAR PacketLow, PacketHigh;
};

class WorkingBoxSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(WorkingBoxSpeed, ConfigurationHasOneInterfaceWithBulkInAndOut) {
  const SpeedCase c = GetParam();
  WorkingBox b(WorkingBoxConfig().WithSpeed(c.Speed));
  // A read longer than the configuration returns the configuration only.
  Reply r = Control(b, StandardIn, GetDescriptor, ConfigurationType, 0, DescriptorReadLength);
  ASSERT_EQ(r.Result.UrbStatus, USBD_STATUS_SUCCESS);
  // The total length in bytes 2 and 3 is 0x0020, or 32: 9 for the configuration, 9 for the
  // interface and 7 for each endpoint. Only the packet size changes with the bus speed.
  const std::vector<UCHAR> expected = {
      0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA,                        // configuration
      0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x00,                        // interface
      0x07, 0x05, 0x82, 0x02, c.PacketLow, c.PacketHigh, 0x00,                     // bulk IN
      0x07, 0x05, 0x02, 0x02, c.PacketLow, c.PacketHigh, 0x00,                     // bulk OUT
  };
  EXPECT_EQ(r.Data, expected);
  EXPECT_EQ(r.Result.Transferred, expected.size());
}

INSTANTIATE_TEST_SUITE_P(Speeds, WorkingBoxSpeed,
                         ::testing::Values(SpeedCase{BusSpeed::Full, 0x40, 0x00},
                                           SpeedCase{BusSpeed::High, 0x00, 0x02}));

TEST(WorkingBoxDescriptors, ExtraEndpointsFollowTheBulkPairAndServeTransfers) {
  WorkingBox b(WorkingBoxConfig()
                   .WithEndpoint({0x84, USB_ENDPOINT_TYPE_BULK, 64})
                   .WithEndpoint({0x86, USB_ENDPOINT_TYPE_INTERRUPT, 16}));
  const std::vector<UCHAR>& config = b.ConfigurationBytes();
  // Stops the test before the indexing below could run past the end. The four endpoints are the
  // bulk pair and the two added here, 46 bytes in all.
  ASSERT_EQ(config.size(), 9u + 9u + 4u * 7u);
  EXPECT_EQ(config[2], 46);
  EXPECT_EQ(config[9 + 4], 4);  // bNumEndpoints
  // Endpoint descriptors start at 18 and take 7 bytes each, with the address at offset 2. The
  // third therefore has its address at byte 34 and the fourth at byte 41.
  EXPECT_EQ(config[18 + 2 * 7 + 2], 0x84);
  EXPECT_EQ(config[18 + 3 * 7 + 2], 0x86);
  EXPECT_EQ(config[18 + 3 * 7 + 3], USB_ENDPOINT_TYPE_INTERRUPT);

  ASSERT_EQ(Configure(b).UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(BulkIn(b, 10, 0x84).Result.Transferred, 10u);
  // Address 0x88 is in no descriptor, so it is refused as an unknown pipe rather than stalled.
  EXPECT_EQ(BulkIn(b, 10, 0x88).Result.UrbStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST(WorkingBoxDescriptors, LongConfigurationNeedsASecondReadOfItsTotalLength) {
  WorkingBox b(WorkingBoxConfig().PaddedTo(700));
  Reply first = Control(b, StandardIn, GetDescriptor, ConfigurationType, 0, DescriptorReadLength);
  ASSERT_EQ(first.Result.Transferred, DescriptorReadLength);
  // The total length is complete even in a cut answer, as it sits in the first four bytes: 0xBC |
  // 0x02 << 8 is 700.
  const USHORT total = static_cast<USHORT>(first.Data[2] | first.Data[3] << 8);
  EXPECT_EQ(total, 700);
  Reply second = Control(b, StandardIn, GetDescriptor, ConfigurationType, 0, total);
  ASSERT_EQ(second.Result.Transferred, 700u);
  EXPECT_EQ(second.Data, b.ConfigurationBytes());
  // The filler is a chain of well-formed descriptors ending exactly at the total length.
  size_t at = 0;
  while (at < second.Data.size()) {
    // Each descriptor opens with its own length. A length of 0 would keep the loop in place for
    // good, so the test stops there.
    ASSERT_GE(second.Data[at], 2);
    at += second.Data[at];
  }
  // A last descriptor that ran past the end would leave a larger value here.
  EXPECT_EQ(at, 700u);
}

TEST(WorkingBoxDescriptors, ConfigurationWithoutInterface) {
  WorkingBox b(WorkingBoxConfig().WithoutInterface());
  const std::vector<UCHAR>& config = b.ConfigurationBytes();
  ASSERT_EQ(config.size(), 9u);
  EXPECT_EQ(config[4], 0);  // bNumInterfaces
  EXPECT_TRUE(b.Endpoints().empty());
}

TEST(WorkingBoxStandardRequests, SetConfigurationEnablesTheBulkEndpoints) {
  WorkingBox b;
  EXPECT_EQ(BulkIn(b, 4).Result.UrbStatus, USBD_STATUS_DEV_NOT_RESPONDING);
  // The box has configuration 1 only. Choosing 2 stalls and leaves it unconfigured, as the next
  // check shows.
  EXPECT_EQ(Control(b, 0x00, 0x09, 2, 0, 0).Result.UrbStatus, USBD_STATUS_STALL_PID);
  EXPECT_EQ(b.ConfigurationValue(), 0);
  ASSERT_EQ(Configure(b).UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(b.ConfigurationValue(), 1);
  // Request 0x08 reads the current configuration back in one byte.
  EXPECT_EQ(Control(b, StandardIn, 0x08, 0, 0, 1).Data, std::vector<UCHAR>{1});
  EXPECT_EQ(BulkIn(b, 4).Result.UrbStatus, USBD_STATUS_SUCCESS);
  // A reset drops the configuration, so a caller must configure again before using the bulk
  // endpoints.
  b.Reset();
  EXPECT_EQ(b.ConfigurationValue(), 0);
}

TEST(WorkingBoxStandardRequests, UnknownRequestsStall) {
  struct Case {
    UCHAR Type, Request;
    USHORT Value, Index, Length;
  };
  const Case cases[] = {
      {0x80, 0x06, 0x0300, 0x0409, 255},  // string descriptor: the box has none
      {0x80, 0x06, 0x0201, 0, 9},         // configuration index 1
      {0x80, 0x06, 0x0600, 0, 10},        // device qualifier
      {0x00, 0x05, 3, 0, 0},              // SET_ADDRESS is the bus's business
      {0xA1, 0x01, 0, 0, 4},              // class request
      {0x40, 0xA0, 0, 0, 0},              // vendor request to the device
  };
  WorkingBox b;
  for (const Case& c : cases) {
    Reply r = Control(b, c.Type, c.Request, c.Value, c.Index, c.Length);
    // The casts print the two bytes as numbers; a UCHAR would go to the stream as a character.
    EXPECT_EQ(r.Result.UrbStatus, USBD_STATUS_STALL_PID) << int(c.Type) << " " << int(c.Request);
    EXPECT_EQ(r.Result.IrpStatus, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.Result.Transferred, 0u);
  }
}

}  // namespace
