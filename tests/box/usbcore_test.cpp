// The device core both boxes stand on: the un-programmed box's descriptors rendered from its
// own IDs, the same standard requests answered the same way by both boxes, and the fault
// script of the un-programmed box, all as the bus delivers them.
#include <gtest/gtest.h>

#include <memory>

#include "box/unprogrammedbox.h"
#include "box/workingbox.h"
#include "tests/box/boxtest.h"
#include "tests/support/boxtrace.h"

namespace {

using namespace boxtest;

constexpr UCHAR StandardIn = 0x80;
constexpr UCHAR GetDescriptor = 0x06;

TEST(UnprogrammedBoxDescriptors, DeviceAndConfigurationOfTheController) {
  box::UnprogrammedBoxConfig config;
  config.Variant = 3;
  box::UnprogrammedBox b(config);
  Reply device = Control(b, StandardIn, GetDescriptor, 0x0100, 0, 18);
  EXPECT_EQ(device.Data, (std::vector<UCHAR>{0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x40, 0x55,
                                             0xF0, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(device.Data, b.DeviceDescriptorBytes());
  // One interface and no endpoint besides the default pipe.
  Reply configuration = Control(b, StandardIn, GetDescriptor, 0x0200, 0, 255);
  EXPECT_EQ(configuration.Data,
            (std::vector<UCHAR>{0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0xFA,   //
                                0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00}));
}

// What both boxes answer alike, unconfigured and configured.
TEST(BothBoxes, AnswerTheStandardRequestsAlike) {
  struct Case {
    const char* Name;
    UCHAR Type, Request;
    USHORT Value, Index, Length;
    USBD_STATUS Status;
    std::vector<UCHAR> Answer;
  };
  const Case cases[] = {
      {"device status", 0x80, 0x00, 0, 0, 2, USBD_STATUS_SUCCESS, {0, 0}},
      {"configuration before", 0x80, 0x08, 0, 0, 1, USBD_STATUS_SUCCESS, {0}},
      {"interface unconfigured", 0x81, 0x0A, 0, 0, 1, USBD_STATUS_STALL_PID, {}},
      {"another configuration", 0x00, 0x09, 2, 0, 0, USBD_STATUS_STALL_PID, {}},
      {"configure", 0x00, 0x09, 1, 0, 0, USBD_STATUS_SUCCESS, {}},
      {"configuration after", 0x80, 0x08, 0, 0, 1, USBD_STATUS_SUCCESS, {1}},
      {"interface", 0x81, 0x0A, 0, 0, 1, USBD_STATUS_SUCCESS, {0}},
      {"interface status", 0x81, 0x00, 0, 0, 2, USBD_STATUS_SUCCESS, {0, 0}},
      {"default pipe status", 0x82, 0x00, 0, 0, 2, USBD_STATUS_SUCCESS, {0, 0}},
      {"string descriptor", 0x80, 0x06, 0x0300, 0x0409, 255, USBD_STATUS_STALL_PID, {}},
      {"configuration index 1", 0x80, 0x06, 0x0201, 0, 9, USBD_STATUS_STALL_PID, {}},
      {"SET_ADDRESS: the bus's business", 0x00, 0x05, 3, 0, 0, USBD_STATUS_STALL_PID, {}},
      {"descriptor to the interface", 0x81, 0x06, 0x0100, 0, 18, USBD_STATUS_STALL_PID, {}},
      {"class request", 0xA1, 0x01, 0, 0, 4, USBD_STATUS_STALL_PID, {}},
  };
  box::UnprogrammedBox unprogrammed;
  box::WorkingBox working;
  for (UsbDevice* b : {static_cast<UsbDevice*>(&unprogrammed), static_cast<UsbDevice*>(&working)}) {
    SCOPED_TRACE(b == &working ? "working box" : "un-programmed box");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      Reply r = Control(*b, c.Type, c.Request, c.Value, c.Index, c.Length);
      EXPECT_EQ(r.Result.UrbStatus, c.Status);
      EXPECT_EQ(r.Data, c.Answer);
    }
  }
}

// The un-programmed box's faults are the core's: the nth request that matches (by bRequest and
// wValue) fails unseen, and the log shows it failed.
TEST(UnprogrammedBoxFaults, NthMatchingRequestFailsUnseen) {
  box::UnprogrammedBox b;
  box::BootFault fault;
  fault.Request = 0xA0;
  fault.Value = 0x0100;
  fault.Nth = 2;
  b.ScriptFault(fault);
  const std::vector<UCHAR> one = {0x11};
  EXPECT_EQ(Control(b, 0x40, 0xA0, 0x0100, 0, 1, one).Result.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(Control(b, 0x40, 0xA0, 0x0101, 0, 1, one).Result.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(Control(b, 0x40, 0xA0, 0x0100, 0, 1, {0x22}).Result.UrbStatus, USBD_STATUS_STALL_PID);
  EXPECT_EQ(b.Memory(0x0100, 2), (std::vector<UCHAR>{0x11, 0x11}));  // the failed write wrote nothing
  EXPECT_EQ(Control(b, 0x40, 0xA0, 0x0100, 0, 1, {0x33}).Result.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_TRUE(box::TraceMatches(b.Trace(), {"C 40 a0 0100 0000 0001 : 11", "C 40 a0 0101 0000 0001 : 11",
                                            "C 40 a0 0100 0000 0001 ! c0000004",
                                            "C 40 a0 0100 0000 0001 : 33"}));
  b.ScriptFault(fault);
  b.ClearFaults();
  EXPECT_EQ(Control(b, 0x40, 0xA0, 0x0100, 0, 1, one).Result.UrbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(Control(b, 0x40, 0xA0, 0x0100, 0, 1, one).Result.UrbStatus, USBD_STATUS_SUCCESS);
}

// A request still inside the box (here: a slow one, its latency not yet over) is in its log
// from the moment it arrived, in arrival order; a clear meanwhile drops it for good.
TEST(BoxLog, KeepsRequestsInArrivalOrder) {
  box::WorkingBox b;
  ASSERT_EQ(Configure(b).UrbStatus, USBD_STATUS_SUCCESS);
  b.ClearTrace();
  bool clear = false;
  size_t sizeInside = 0;
  LONG statusInside = 0;
  b.SetLatencyWaiter([&](ULONG) {
    b.SetTransferLatency(0);  // the request below is not slow
    sizeInside = b.TraceSize();
    statusInside = b.Trace()[0].Status;
    if (clear) b.ClearTrace();
    BulkIn(b, 8);
  });
  b.SetTransferLatency(1);
  BulkIn(b, 64);
  EXPECT_EQ(sizeInside, 1u);
  EXPECT_EQ(statusInside, USBD_STATUS_PENDING);
  EXPECT_TRUE(box::TraceMatches(b, {"B 82 64 64", "B 82 8 8"}));

  b.ClearTrace();
  clear = true;
  b.SetTransferLatency(1);
  BulkIn(b, 64);
  EXPECT_TRUE(box::TraceMatches(b, {"B 82 8 8"}));
}

}  // namespace
