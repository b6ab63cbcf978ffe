// Fuzz target: the loader's firmware HEX file. The input is the release file VORSKA.HEX in the
// drivers directory; an un-programmed box is plugged in, the loader reads the file at device
// start and downloads what it accepts, the box leaves (or stays) and is unplugged.
#include <cstdint>
#include <string>

#include "box/unprogrammedbox.h"
#include "fuzz/fuzzsupport.h"
#include "loader/variants.h"
#include "loader/vorskaboot.h"
#include "platform/pnpmanager.h"

namespace {

constexpr ULONG LoaderPoolTag = MakePoolTag("Wdm ");

void PlugWithFile() {
  box::UnprogrammedBoxConfig config;
  config.MakeReturningDevice = [] { return std::unique_ptr<UsbDevice>(); };  // nothing returns
  box::UnprogrammedBox theBox(config);
  {
    PnpManager manager;
    PDRIVER_OBJECT loader = nullptr;
    fuzzsupport::Check(manager.LoadDriver(vorskaboot::DriverEntry, u"vorskaboot", &loader) ==
                           STATUS_SUCCESS,
                       "the loader did not load");
    for (const vorskaboot::BoxVariantIds& ids : vorskaboot::BoxVariants)
      manager.BindDriver(ids.VendorId, ids.ProductId, loader);
    PnpDevice* node = manager.Plug(&theBox);
    // A file the loader refuses is named in its one debug line, and nothing of it reached the
    // box: the box never ran a main image.
    if (node->StartStatus == STATUS_FILE_INVALID) {
      fuzzsupport::Check(DbgPrintCaptured().find(vorskaboot::HexFileRefusedMessage) !=
                             std::string::npos,
                         "a refused firmware file without the loader's message");
      fuzzsupport::Check(!theBox.Departed(), "a refused firmware file started the box");
    }
    manager.ProcessEvents();
  }
  fuzzsupport::Check(PoolLiveCount(LoaderPoolTag) == 0, "the loader left pool blocks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::Environment::Get().WriteDriversFile("VORSKA.HEX", data, size);
  fuzzsupport::InputScope scope;
  PlugWithFile();
  return 0;
}
