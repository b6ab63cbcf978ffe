// Fuzz target: the codec chip's microcode containers. The input is a ".ux" file in the drivers
// directory; the driver's loader reads it through the file calls, checks it and downloads its
// records to a working box over the USB bus. Then the same file serves as the memory eraser
// ("SDRAMEraser"), so the erase walks it too.
#include <cstdint>
#include <memory>

#include "box/workingbox.h"
#include "functional/codec/microcode.h"
#include "functional/devicecontext.h"
#include "functional/settings.h"
#include "functional/transport/usbdi.h"
#include "functional/vorskacap.h"
#include "fuzz/fuzzsupport.h"
#include "platform/registry.h"
#include "platform/usbbus.h"

namespace {

constexpr WCHAR FuzzedFile[] = u"\\systemroot\\SYSTEM32\\DRIVERS\\fuzzed.ux";

// Microcode commands (block, fill, byte, delay) the box has taken.
ULONG MicrocodeCommands(const box::WorkingBox& theBox) {
  const box::FirmwareCounters counters = theBox.Counters();
  return counters.Commands[0x10] + counters.Commands[0x11] + counters.Commands[0x12] +
         counters.Commands[0x13];
}

void LoadOverBox(const uint8_t* data, size_t size) {
  box::WorkingBox theBox;
  theBox.SetTraceEnabled(false);
  UsbBus bus(&theBox);
  RegistryStore store;
  AttachRegistryStore(bus.Pdo(), &store);
  store.SetString(RegSdramEraser, u"fuzzed.ux");
  auto device = std::make_unique<DeviceContext>();
  device->LowerDevice = bus.Pdo();
  fuzzsupport::Check(ConfigureDevice(device.get()) == STATUS_SUCCESS, "configuration failed");
  fuzzsupport::Check(AllocateTransferObjects(device.get()) == STATUS_SUCCESS,
                     "no transfer objects");
  const ULONG poolBefore = PoolLiveCount(VorskaPoolTag);

  const NTSTATUS checked = CheckMicrocodeImage(data, static_cast<ULONG>(size));
  const NTSTATUS loaded = LoadMicrocode(device.get(), FuzzedFile);
  if (!NT_SUCCESS(checked)) {
    // A container the check refuses (an empty file too) is refused whole: same status, nothing
    // sent.
    fuzzsupport::Check(loaded == checked, "the load and the check disagree on a damaged file");
    fuzzsupport::Check(MicrocodeCommands(theBox) == 0, "a damaged container reached the box");
  }
  fuzzsupport::Check(PoolLiveCount(VorskaPoolTag) == poolBefore, "the load left pool blocks");

  // The erase ends every way with the chip told (0x23 or 0x28) and never reports success
  // for a file that did not load.
  const NTSTATUS erased = EraseMemory(device.get());
  if (!NT_SUCCESS(checked))
    fuzzsupport::Check(!NT_SUCCESS(erased), "an erase with a damaged eraser succeeded");
  fuzzsupport::Check(PoolLiveCount(VorskaPoolTag) == poolBefore, "the erase left pool blocks");

  FreeTransferObjects(device.get());
  FreeConfiguration(device.get());
  AttachRegistryStore(bus.Pdo(), nullptr);
  bus.WaitIdle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::Environment::Get().WriteDriversFile("fuzzed.ux", data, size);
  fuzzsupport::InputScope scope;
  LoadOverBox(data, size);
  return 0;
}
