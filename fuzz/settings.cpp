// Fuzz target: the settings the driver reads from its driver key. The input is the key as a
// ".reg" text; when the store takes it, an adapter comes up over the simulated box with that
// key, and every setting the adapter then holds must lie within what the driver accepts,
// whatever type, size or value the key gave it.
#include <cstdint>
#include <string>

#include "box/workingbox.h"
#include "functional/devicecontext.h"
#include "fuzz/fuzzadapter.h"
#include "fuzz/settingscheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::Environment::Get();
  fuzzsupport::InputScope scope;
  RegistryStore store;
  if (!NT_SUCCESS(store.Parse(fuzzsupport::Text(data, size)))) return 0;
  box::WorkingBox theBox(box::WorkingBoxConfig().WithSpeed(size % 2 == 0 ? box::BusSpeed::High
                                                                          : box::BusSpeed::Full));
  theBox.SetTraceEnabled(false);
  fuzzsupport::FuzzAdapter adapter(&theBox, &store);
  fuzzsupport::Check(adapter.Start() == STATUS_SUCCESS, "the adapter did not come up");
  fuzzsupport::CheckSettings(*static_cast<const DeviceContext*>(adapter.DeviceExtension()), true);
  adapter.Remove();
  return 0;
}
