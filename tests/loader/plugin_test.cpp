// A whole plug-in: the un-programmed box is programmed, leaves the bus (the loader sees surprise
// removal and removal), and returns as the working box; a damaged image leaves it as it was.
#include <gtest/gtest.h>

#include "box/workingbox.h"
#include "box/workingbox_ids.h"
#include "tests/loader/harness.h"
#include "tests/loader/spy.h"

namespace loadertest {
namespace {

class PlugInTest : public LoaderTest {};

TEST_F(PlugInTest, TheBoxIsProgrammedLeavesAndReturnsAsTheWorkingBox) {
  for (UsbCompletionMode mode : {UsbCompletionMode::Synchronous, UsbCompletionMode::Pending}) {
    SCOPED_TRACE(mode == UsbCompletionMode::Pending ? "pending bus" : "synchronous bus");
    LoadLoader(0x30, {}, true);
    box::UnprogrammedBox& box = NewBox(VariantBox(2));
    PnpDevice* node = Plug(box, mode);
    ASSERT_EQ(node->StartStatus, STATUS_SUCCESS);
    EXPECT_EQ(Extension(node)->PnpState, vorskaboot::Started);
    EXPECT_EQ(box.Running(), box::BootProgram::MainFirmware);
    EXPECT_TRUE(IoDeviceNameExists(u"\\DosDevices\\CORVIDLOADER"));

    EXPECT_EQ(manager_->ProcessEvents(), 1u);
    // The loader saw its start, the capabilities query, then the box go.
    EXPECT_EQ(LowerSpy::Get().PnpMinors(),
              (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES,
                                  IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    EXPECT_FALSE(node->Present);
    EXPECT_FALSE(node->HasStack);
    EXPECT_FALSE(IoDeviceNameExists(u"\\DosDevices\\CORVIDLOADER"));

    const std::vector<PnpDevice*> present = manager_->PresentDevices();
    ASSERT_EQ(present.size(), 1u);
    PnpDevice* working = present[0];
    EXPECT_EQ(working->Device, box.ReturningDevice());
    EXPECT_EQ(node->Successor, box.ReturningDevice());
    EXPECT_NE(dynamic_cast<box::WorkingBox*>(working->Device), nullptr);
    ASSERT_TRUE(working->DescriptorRead);
    EXPECT_EQ(working->Descriptor.idVendor, box::WorkingBoxVendorId);
    EXPECT_EQ(working->Descriptor.idProduct, box::WorkingBoxProductId);
    EXPECT_TRUE(working->Drivers.empty()) << "the loader does not bind to the working box";
    manager_.reset();
  }
}

TEST_F(PlugInTest, ADamagedImageLeavesTheBoxUnprogrammed) {
  struct Case {
    const char* Name;
    ULONG Record;   // the record of mainhex_a to spoil
    bool Drop;      // leave it out; otherwise change a byte
  };
  const Case cases[] = {
      {"a changed byte", 400, false},
      {"a missing record", 123, true},
  };
  LoadLoader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<vorskaboot::HexRecord> records(
        vorskaboot::mainhex_a.Records, vorskaboot::mainhex_a.Records + vorskaboot::mainhex_a.Count);
    if (c.Drop)
      records.erase(records.begin() + c.Record);
    else
      records[c.Record].Data[0] ^= 0x01;
    const vorskaboot::FirmwareImage spoiled = {records.data(), static_cast<ULONG>(records.size())};
    WriteDriversFile("VORSKA.HEX", HexText(spoiled));
    box::UnprogrammedBox& box = NewBox(VariantBox(1));
    PnpDevice* node = Plug(box);

    EXPECT_EQ(node->StartStatus, STATUS_SUCCESS) << "the download itself went through";
    EXPECT_EQ(box.Running(), box::BootProgram::Unknown);
    EXPECT_FALSE(box.Departed());
    EXPECT_EQ(manager_->ProcessEvents(), 0u);
    EXPECT_TRUE(node->Present);
    manager_->Unplug(node);
  }
}

}  // namespace
}  // namespace loadertest
