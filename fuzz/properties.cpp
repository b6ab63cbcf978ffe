// Fuzz target: property requests through the stream class host, on an adapter brought up for
// the input over the simulated box, with the capture stream open. Every answer must fit its
// buffer, and the settings the adapter holds afterwards must lie within their bounds.
//
// Input, front to back: a flags byte (bit 0: a full-speed box), then requests until the input
// ends, at most 12, each one byte `op` and its fields:
//   op % 10 == 9: a capture state change, one byte (state index % 4: stop, acquire, pause, run)
//   otherwise:    a property request, to the capture stream when op % 10 == 8, else to the
//                 device: set index (one byte; past the published sets, 16 GUID bytes follow),
//                 item index (one byte; past the set's items, a 32-bit id follows), direction
//                 (one byte % 4: get, set, basic support, or a 32-bit Flags value follows),
//                 property size and data size (16 bits each, % 513), one byte (bit 0: one
//                 buffer for both, as applications pass them), the property bytes (the first
//                 24 become the KSPROPERTY header), then unless one buffer the data bytes.
// Each buffer is a heap block exactly as large as its size, so a read or write past it is
// caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "box/workingbox.h"
#include "functional/devicecontext.h"
#include "fuzz/fuzzadapter.h"
#include "fuzz/settingscheck.h"
#include "platform/ks.h"

namespace {

constexpr ULONG MaxBuffer = 512;
constexpr int MaxRequests = 12;
constexpr KSSTATE States[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
constexpr ULONG Directions[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT};


void OneRequest(fuzzsupport::InputReader& input, StreamClassHost& host, HostStream* stream) {
  const KSPROPERTY_SET* sets = nullptr;
  ULONG setCount = 0;
  if (stream != nullptr) {
    const HW_STREAM_INFORMATION* info = host.StreamInformation(stream->Number());
    sets = info->StreamPropertiesArray;
    setCount = info->NumStreamPropArrayEntries;
  } else {
    sets = host.StreamDescriptor()->StreamHeader.DevicePropertiesArray;
    setCount = host.StreamDescriptor()->StreamHeader.NumDevPropArrayEntries;
  }
  KSPROPERTY header{};
  const ULONG setIndex = input.Byte();
  const KSPROPERTY_SET* set = setIndex < setCount ? &sets[setIndex] : nullptr;
  if (set != nullptr) {
    header.Set = *set->Set;
  } else {
    const std::vector<uint8_t> guid = input.Block(sizeof(GUID));
    if (!guid.empty()) std::memcpy(&header.Set, guid.data(), guid.size());
  }
  const ULONG item = input.Byte();
  header.Id = set != nullptr && item < set->PropertiesCount ? set->PropertyItem[item].PropertyId
                                                            : input.Le32();
  const ULONG direction = input.Byte() % 4;
  header.Flags = direction < 3 ? Directions[direction] : input.Le32();
  const ULONG propertySize = input.Le16() % (MaxBuffer + 1);
  const ULONG dataSize = input.Le16() % (MaxBuffer + 1);
  const bool oneBuffer = (input.Byte() & 1) != 0;

  const ULONG propertyBuffer = oneBuffer ? std::max(propertySize, dataSize) : propertySize;
  std::unique_ptr<uint8_t[]> property(propertyBuffer != 0 ? new uint8_t[propertyBuffer]() : nullptr);
  const std::vector<uint8_t> propertyBytes = input.Block(propertySize);
  if (!propertyBytes.empty()) std::memcpy(property.get(), propertyBytes.data(), propertyBytes.size());
  if (propertySize != 0) std::memcpy(property.get(), &header, std::min<size_t>(propertySize, sizeof header));
  std::unique_ptr<uint8_t[]> data;
  void* dataPointer = nullptr;
  if (oneBuffer) {
    dataPointer = dataSize != 0 ? property.get() : nullptr;
  } else if (dataSize != 0) {
    data.reset(new uint8_t[dataSize]());
    const std::vector<uint8_t> bytes = input.Block(dataSize);
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
    dataPointer = data.get();
  }
  auto* kp = reinterpret_cast<KSPROPERTY*>(property.get());
  const RequestOutcome answer =
      stream != nullptr ? host.StreamProperty(stream, kp, propertySize, dataPointer, dataSize)
                        : host.DeviceProperty(kp, propertySize, dataPointer, dataSize);
  if (NT_SUCCESS(answer.Status))
    fuzzsupport::Check(answer.Bytes <= dataSize, "an answer larger than its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::Environment::Get().CopyAllShipped();
  fuzzsupport::InputScope scope;
  fuzzsupport::InputReader input(data, size);
  const bool fullSpeed = (input.Byte() & 1) != 0;

  box::WorkingBox theBox(box::WorkingBoxConfig().WithSpeed(fullSpeed ? box::BusSpeed::Full
                                                                     : box::BusSpeed::High));
  theBox.SetTraceEnabled(false);
  RegistryStore store;
  fuzzsupport::FuzzAdapter adapter(&theBox, &store);
  fuzzsupport::Check(adapter.Start() == STATUS_SUCCESS, "the adapter did not come up");
  HostStream* capture = adapter.OpenStream(0, 1);
  for (int i = 0; i < MaxRequests && !input.Empty(); ++i) {
    const int op = input.Byte() % 10;
    if (op == 9) {
      const KSSTATE state = States[input.Byte() % 4];
      if (capture != nullptr) (void)adapter.SetState(capture, state);
    } else {
      OneRequest(input, adapter.Host(), op == 8 ? capture : nullptr);
    }
  }
  fuzzsupport::CheckSettings(*static_cast<const DeviceContext*>(adapter.DeviceExtension()), false);
  if (capture != nullptr) {
    (void)adapter.SetState(capture, KSSTATE_STOP);
    adapter.Host().CloseStream(capture);
  }
  adapter.Remove();
  return 0;
}
