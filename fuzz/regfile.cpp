// Fuzz target: the registry store's ".reg" parser. The input is a settings file's text. A text
// the store takes must format back into a text that loads to the same values and formats the
// same again, and go through a save and a load of a real file unchanged; a text it refuses
// must say which line and why, and change nothing.
#include <cstdint>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "platform/registry.h"

namespace {

void ParseAndRoundTrip(std::string_view text) {
  RegistryStore store;
  store.SetDword(u"Untouched", 7);
  const std::string before = store.Format();
  std::string error;
  const NTSTATUS parsed = store.Parse(text, &error);
  if (!NT_SUCCESS(parsed)) {
    fuzzsupport::Check(parsed == STATUS_DATA_ERROR, "a refusal other than STATUS_DATA_ERROR");
    fuzzsupport::Check(error.rfind("line ", 0) == 0, "a refusal without its line: " + error);
    fuzzsupport::Check(store.Format() == before, "a refused text changed the store");
    return;
  }
  const std::string formatted = store.Format();
  RegistryStore again;
  fuzzsupport::Check(again.Parse(formatted, &error) == STATUS_SUCCESS,
                     "the store's own text does not load: " + error);
  fuzzsupport::Check(again.Values() == store.Values(), "values changed through format and parse");
  fuzzsupport::Check(again.Format() == formatted, "the format is not stable");

  const std::string path = fuzzsupport::Environment::Get().ScratchDirectory() + "/key.reg";
  fuzzsupport::Check(store.Save(path) == STATUS_SUCCESS, "a loaded key could not be saved");
  RegistryStore loaded;
  fuzzsupport::Check(loaded.Load(path, &error) == STATUS_SUCCESS,
                     "a saved file does not load: " + error);
  fuzzsupport::Check(loaded.Values() == store.Values(), "values changed through save and load");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::InputScope scope;
  ParseAndRoundTrip(fuzzsupport::Text(data, size));
  return 0;
}
