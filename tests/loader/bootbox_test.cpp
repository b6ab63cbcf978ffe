// The un-programmed box's boot logic, driven directly: what it takes, what it refuses, and when
// the loader stage's external-memory request works.
#include <gtest/gtest.h>

#include "box/unprogrammedbox.h"
#include "loader/firmware.h"
#include "loader/variants.h"

namespace {

// Bit 7 of the request type gives the direction of the data stage: clear in 0x40 (host to device),
// set in 0xC0 (device to host).
constexpr UCHAR VendorOut = 0x40, VendorIn = 0xC0;

// Sends one request whose length field is the size of `data`. The vector is a copy that is dropped
// on return, so this suits writes only; a read has to build its own setup packet and keep its
// buffer.
USBD_STATUS Request(box::UnprogrammedBox& box, UCHAR type, UCHAR request, USHORT value,
                    std::vector<UCHAR> data) {
  USB_SETUP_PACKET setup = {type, request, value, 0, static_cast<USHORT>(data.size())};
  return box.ControlTransfer(setup, data.data()).UrbStatus;
}

// Stops at the first record whose type is not 0 and never looks at a count, so the image must end
// in such a record. A failed ASSERT leaves only this helper, and the calling test goes on.
void Load(box::UnprogrammedBox& box, const vorskaboot::FirmwareImage& image) {
  for (ULONG i = 0; image.Records[i].Type == 0; ++i) {
    const auto& r = image.Records[i];
    ASSERT_EQ(Request(box, VendorOut, 0xA0, r.Address, {r.Data, r.Data + r.Length}),
              USBD_STATUS_SUCCESS);
  }
}

TEST(BootBox, EnumeratesWithItsVariantsIds) {
  for (const auto& v : vorskaboot::BoxVariants) {
    box::UnprogrammedBoxConfig config;
    config.Variant = v.Variant;
    box::UnprogrammedBox box(config);
    std::vector<UCHAR> d(18);
    // Value 0x0100 asks for descriptor type 1 (device), index 0, which is 18 bytes long.
    USB_SETUP_PACKET setup = {0x80, 0x06, 0x0100, 0, 18};
    EXPECT_EQ(box.ControlTransfer(setup, d.data()).Transferred, 18u);
    // The IDs are stored low byte first: bytes 0x34, 0x12 read as 0x1234.
    EXPECT_EQ(d[8] | d[9] << 8, v.VendorId);
    EXPECT_EQ(d[10] | d[11] << 8, v.ProductId);
  }
}

TEST(BootBox, RefusesWhatItsBootLogicDoesNotServe) {
  box::UnprogrammedBox box;
  struct Case {
    const char* Name;
    UCHAR Type, Request;
    USHORT Value;
    std::vector<UCHAR> Data;
  };
  // Three bytes from 0x1B3E end at 0x1B40, one past the last internal address, so that write is
  // refused although its first two bytes would fit.
  const Case cases[] = {
      {"external write without the loader stage", VendorOut, 0xA3, 0x2000, {1, 2}},
      {"internal write across 0x1b3f", VendorOut, 0xA0, 0x1B3E, {1, 2, 3}},
      {"internal write above 0x1b3f", VendorOut, 0xA0, 0x2000, {1}},
      {"reset register of two bytes", VendorOut, 0xA0, 0xE600, {0, 0}},
      {"another vendor request", VendorOut, 0xA1, 0x0000, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Request(box, c.Type, c.Request, c.Value, c.Data), USBD_STATUS_STALL_PID);
  }
  UCHAR buffer[4];
  EXPECT_EQ(box.BulkTransfer(0x82, buffer, sizeof buffer).UrbStatus, USBD_STATUS_STALL_PID);
  // These are the two bytes that would fit, so zeros here rule out a partial write.
  EXPECT_EQ(box.Memory(0x1B3E, 2), (std::vector<UCHAR>{0, 0})) << "a refused write writes nothing";
  EXPECT_TRUE(box.CpuHeld());
}

TEST(BootBox, TheLoaderStageServesExternalMemoryWhileItRuns) {
  box::UnprogrammedBox box;
  Load(box, vorskaboot::loaderhex);
  EXPECT_EQ(Request(box, VendorOut, 0xA0, 0x7F92, {0}), USBD_STATUS_SUCCESS);  // run
  EXPECT_EQ(box.Running(), box::BootProgram::LoaderStage);
  EXPECT_EQ(Request(box, VendorOut, 0xA3, 0x3000, {0xA1, 0xA2}), USBD_STATUS_SUCCESS);
  EXPECT_EQ(box.Memory(0x3000, 2), (std::vector<UCHAR>{0xA1, 0xA2}));
  std::vector<UCHAR> back(2);
  USB_SETUP_PACKET read = {VendorIn, 0xA3, 0x3000, 0, 2};
  EXPECT_EQ(box.ControlTransfer(read, back.data()).Transferred, 2u);
  EXPECT_EQ(back, (std::vector<UCHAR>{0xA1, 0xA2}));

  // The run went through 0x7F92 and this hold goes through 0xE600: either address controls the
  // same CPU.
  EXPECT_EQ(Request(box, VendorOut, 0xA0, 0xE600, {1}), USBD_STATUS_SUCCESS);  // hold
  EXPECT_EQ(box.Running(), box::BootProgram::None);
  EXPECT_EQ(Request(box, VendorOut, 0xA3, 0x3000, {0}), USBD_STATUS_STALL_PID);

  // A spoiled loader stage runs as something unknown.
  Request(box, VendorOut, 0xA0, 0x0100, {0x55});
  // The internal write just before needs no running program, so it can change the held loader
  // stage.
  EXPECT_EQ(Request(box, VendorOut, 0xA0, 0xE600, {0}), USBD_STATUS_SUCCESS);
  EXPECT_EQ(box.Running(), box::BootProgram::Unknown);
  EXPECT_EQ(Request(box, VendorOut, 0xA3, 0x3000, {0}), USBD_STATUS_STALL_PID);
  EXPECT_FALSE(box.Departed());

  // A reset also clears the loaded memory, so the loader stage would have to be loaded again.
  box.Reset();
  EXPECT_TRUE(box.CpuHeld());
  EXPECT_EQ(box.Memory(0x0000, 3), (std::vector<UCHAR>{0, 0, 0}));
}

}  // namespace
