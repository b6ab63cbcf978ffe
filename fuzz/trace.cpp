// Fuzz target: the box trace's text parser. The input is a trace text; what parses must
// render to lines that parse back to the same entries, line for line.
#include <cstdint>
#include <string>
#include <vector>

#include "box/trace.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::InputScope scope;
  std::vector<box::TraceEntry> entries;
  std::string error;
  if (!box::ParseTrace(fuzzsupport::Text(data, size), &entries, &error)) {
    fuzzsupport::Check(error.find("line ") != std::string::npos,
                       "a refused trace without its line: " + error);
    return 0;
  }
  const std::string rendered = box::RenderTrace(entries);
  std::vector<box::TraceEntry> again;
  fuzzsupport::Check(box::ParseTrace(rendered, &again, &error),
                     "a rendered trace does not parse: " + error);
  fuzzsupport::Check(again == entries, "entries changed through render and parse");
  fuzzsupport::Check(box::RenderTrace(again) == rendered, "the rendering is not stable");
  return 0;
}
