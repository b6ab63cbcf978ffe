// Test support of the loader suite: a fixture on the bus base (tests/support/bustest.h) with
// the loader loaded into a PnP manager over a drivers directory of its own, whose end checks
// run once the manager has removed every device; and the boot protocol's trace lines, so that
// wire tests read as scripts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "box/unprogrammedbox.h"
#include "loader/firmware.h"
#include "tests/support/hextext.h"
#include "loader/loader.h"
#include "platform/kernel.h"
#include "platform/pnpmanager.h"
#include "tests/support/bustest.h"
#include "tests/support/tracelines.h"

namespace loadertest {

// --- trace lines of the boot protocol
std::string FirmwareLoadLine(USHORT address, const UCHAR* data, ULONG length);
std::string ExternalWriteLine(USHORT address, const UCHAR* data, ULONG length);
// The two writes of one hold (1) or run (0).
std::vector<std::string> CpuResetLines(UCHAR hold);
// The loader's read of the device descriptor, answered with `descriptor`.
std::string DescriptorReadLine(const std::vector<UCHAR>& descriptor);
// One image's two passes in image order: external records, hold, internal records.
std::vector<std::string> RecordPasses(const vorskaboot::FirmwareImage& image);
// Hold, the loader stage's passes, run.
std::vector<std::string> LoaderStageScript();
// The main image's passes, hold, run.
std::vector<std::string> MainImageScript(const vorskaboot::FirmwareImage& image);
using test_support::Append;  // tests/support/tracelines.h

// Intel HEX text of an image: tests/support/hextext.h.
using test_support::HexText;

// Box settings and faults without spelling every field.
box::UnprogrammedBoxConfig VariantBox(UCHAR variant);
box::UnprogrammedBoxConfig ForeignIdsBox(USHORT vendorId, USHORT productId);
box::BootFault FailRequest(UCHAR request, std::optional<USHORT> value = std::nullopt, ULONG nth = 1);

class LoaderTest : public test_support::BusTest {
 protected:
  LoaderTest() : BusTest(vorskaboot::LoaderPoolTag) {}
  void SetUp() override;
  void TearDown() override;
  void ReleaseDriver() override;

  // Loads the loader on a system offering WDM 1.0 up to `wdmMinor` and binds it to the four
  // variants (and to `extraIds`, vendor << 16 | product); with `spy`, the lower filter of
  // spy.h below it.
  void LoadLoader(UCHAR wdmMinor = 0x30, std::vector<ULONG> extraIds = {}, bool spy = false);
  box::UnprogrammedBox& NewBox(box::UnprogrammedBoxConfig config = {});
  // Plugs `device` into the manager's hub, on a bus in the run's completion mode or in `mode`.
  PnpDevice* Plug(UsbDevice& device) { return Plug(device, Mode()); }
  PnpDevice* Plug(UsbDevice& device, UsbCompletionMode mode);
  // The loader's extension on the node (its stack must be there).
  vorskaboot::LoaderDeviceExtension* Extension(PnpDevice* node);
  void WriteDriversFile(const std::string& name, const std::string& contents);
  // The box's trace after the hub's enumeration read, as text lines.
  static std::vector<box::TraceEntry> LoaderTraffic(const box::UnprogrammedBox& box);

  std::string driversDir_;
  std::vector<std::unique_ptr<box::UnprogrammedBox>> boxes_;  // outlive the manager
  std::unique_ptr<PnpManager> manager_;
  PDRIVER_OBJECT loader_ = nullptr;
};

}  // namespace loadertest
