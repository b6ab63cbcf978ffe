// The loader suite's fixture and trace-line helpers.
#include "tests/loader/harness.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "loader/bootprotocol.h"
#include "loader/variants.h"
#include "loader/vorskaboot.h"
#include "platform/files.h"
#include "platform/io.h"
#include "tests/loader/spy.h"

namespace loadertest {

using vorskaboot::FirmwareImage;
using vorskaboot::HexRecord;

namespace {

// Builds the text lines a box's trace should hold for the boot protocol, and implements the
// fixture that loads the loader for a test. BootLine formats one transfer, the pass and script
// helpers string such lines together in wire order, and tests compare the result with a recorded
// trace. On the fixture side, LoadLoader creates the manager and must come before Plug, while
// ReleaseDriver takes it down before the boxes. The WDM version and drivers directory are global
// settings, which TearDown puts back.
std::string BootLine(UCHAR request, USHORT address, const UCHAR* data, ULONG length) {
  return test_support::Control(0x40, request, address, 0, static_cast<USHORT>(length),
                               test_support::Bytes(data, data + length));
}

void AppendPass(const FirmwareImage& image, bool external, std::vector<std::string>* out) {
  // Stops at the first record that is not data, so an end record gives no line. The bound on Count
  // covers images that have no end record.
  for (ULONG i = 0; i < image.Count && image.Records[i].Type == vorskaboot::HexRecordTypeData;
       ++i) {
    const HexRecord& r = image.Records[i];
    // Only the start address decides, so a record goes whole into one of the two passes.
    if ((r.Address > vorskaboot::InternalMemoryLast) != external) continue;
    out->push_back(external ? ExternalWriteLine(r.Address, r.Data, r.Length)
                            : FirmwareLoadLine(r.Address, r.Data, r.Length));
  }
}

}  // namespace

std::string FirmwareLoadLine(USHORT address, const UCHAR* data, ULONG length) {
  return BootLine(vorskaboot::FirmwareLoadRequest, address, data, length);
}

std::string ExternalWriteLine(USHORT address, const UCHAR* data, ULONG length) {
  return BootLine(vorskaboot::ExternalWriteRequest, address, data, length);
}

std::vector<std::string> CpuResetLines(UCHAR hold) {
  return {FirmwareLoadLine(0x7F92, &hold, 1), FirmwareLoadLine(0xE600, &hold, 1)};
}

// A standard GET_DESCRIPTOR request: value 0x0100 asks for descriptor type 1 (device), index 0,
// and 0x12 is its full length of 18 bytes.
std::string DescriptorReadLine(const std::vector<UCHAR>& descriptor) {
  return test_support::Control(0x80, 0x06, 0x0100, 0, 0x12, descriptor);
}

// Records at 0x3000, 0x0000 and 0x3100 come out as 0x3000, 0x3100, the hold, then 0x0000: file
// order holds only within a pass.
std::vector<std::string> RecordPasses(const FirmwareImage& image) {
  std::vector<std::string> out;
  AppendPass(image, true, &out);
  Append(&out, CpuResetLines(1));
  AppendPass(image, false, &out);
  return out;
}

// RecordPasses brings a hold of its own, so two holds open the script: with 59 internal records it
// has 2 + 2 + 59 + 2 = 65 lines.
std::vector<std::string> LoaderStageScript() {
  std::vector<std::string> out = CpuResetLines(1);
  Append(&out, RecordPasses(vorskaboot::loaderhex));
  Append(&out, CpuResetLines(0));
  return out;
}

// Adds six lines to the data records, two for each hold or run: 63 records give 69 lines.
std::vector<std::string> MainImageScript(const FirmwareImage& image) {
  std::vector<std::string> out = RecordPasses(image);
  Append(&out, CpuResetLines(1));
  Append(&out, CpuResetLines(0));
  return out;
}

box::UnprogrammedBoxConfig VariantBox(UCHAR variant) {
  box::UnprogrammedBoxConfig config;
  config.Variant = variant;
  return config;
}

box::UnprogrammedBoxConfig ForeignIdsBox(USHORT vendorId, USHORT productId) {
  box::UnprogrammedBoxConfig config;
  config.VendorId = vendorId;
  config.ProductId = productId;
  return config;
}

box::BootFault FailRequest(UCHAR request, std::optional<USHORT> value, ULONG nth) {
  box::BootFault fault;
  fault.Request = request;
  fault.Value = value;
  fault.Nth = nth;
  return fault;
}

void LoaderTest::SetUp() {
  BusTest::SetUp();
  char pattern[] = "/tmp/vorska-loader-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  driversDir_ = pattern;
  SetDriversDirectory(driversDir_);
  // What the loader says that a user sees without -v: its warnings and errors.
  SetDbgPrintFilter(DPFLTR_WARNING_LEVEL);
  DbgPrintClear();
}

// The manager goes first because its nodes were plugged with pointers to these boxes.
void LoaderTest::ReleaseDriver() {
  manager_.reset();  // removes every device and unloads the loader
  boxes_.clear();
}

void LoaderTest::TearDown() {
  SetDbgPrintFilter(DPFLTR_INFO_LEVEL);
  BusTest::TearDown();
  IoSetWdmVersion(1, 0x30);
  SetDriversDirectory("");
  std::error_code ignored;
  std::filesystem::remove_all(driversDir_, ignored);
}

void LoaderTest::LoadLoader(UCHAR wdmMinor, std::vector<ULONG> extraIds, bool spy) {
  IoSetWdmVersion(1, wdmMinor);
  manager_ = std::make_unique<PnpManager>();
  LowerSpy::Get().Reset();
  PDRIVER_OBJECT filter = nullptr;
  if (spy) {
    ASSERT_EQ(manager_->LoadDriver(LowerSpyEntry, u"loaderspy", &filter), STATUS_SUCCESS);
  }
  ASSERT_EQ(manager_->LoadDriver(vorskaboot::DriverEntry, u"vorskaboot", &loader_), STATUS_SUCCESS);
  // Widened before the shift; vendor 0x1234 and product 0x5678 pack to 0x12345678, which the casts
  // below split again.
  for (const auto& v : vorskaboot::BoxVariants) extraIds.push_back(ULONG{v.VendorId} << 16 | v.ProductId);
  for (ULONG id : extraIds) {
    // Bound ahead of the loader, so that the spy sits below it in the stack.
    if (filter != nullptr)
      manager_->BindDriver(static_cast<USHORT>(id >> 16), static_cast<USHORT>(id), filter);
    manager_->BindDriver(static_cast<USHORT>(id >> 16), static_cast<USHORT>(id), loader_);
  }
}

// Each box has its own allocation, so the returned reference stays valid when the vector grows,
// until ReleaseDriver.
box::UnprogrammedBox& LoaderTest::NewBox(box::UnprogrammedBoxConfig config) {
  boxes_.push_back(std::make_unique<box::UnprogrammedBox>(std::move(config)));
  return *boxes_.back();
}

PnpDevice* LoaderTest::Plug(UsbDevice& device, UsbCompletionMode mode) {
  return manager_->Plug(&device, mode);
}

// Takes the topmost device for the loader's, so nothing may be attached above it. Returns null if
// the stack is only the Pdo.
vorskaboot::LoaderDeviceExtension* LoaderTest::Extension(PnpDevice* node) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(node->Pdo);
  return top == node->Pdo ? nullptr : vorskaboot::ExtensionOf(top);
}

void LoaderTest::WriteDriversFile(const std::string& name, const std::string& contents) {
  std::ofstream out(driversDir_ + "/" + name, std::ios::binary | std::ios::trunc);
  out << contents;
  ASSERT_TRUE(out.good());
}

std::vector<box::TraceEntry> LoaderTest::LoaderTraffic(const box::UnprogrammedBox& box) {
  return box.Trace(1);  // entry 0 is the hub's descriptor read at enumeration
}

}  // namespace loadertest
