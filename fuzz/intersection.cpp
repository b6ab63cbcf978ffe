// Fuzz target: format negotiation and stream open with a caller's format, through the stream
// class host on an adapter brought up for the input over the simulated box. The input is a data range or
// format (its FormatSize bytes are all the driver gets, as the stream class checks) followed by
// the stream number, the operation and the output buffer's size. A format the driver
// negotiated itself must open its stream; every open stream closes again with nothing left.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "box/workingbox.h"
#include "fuzz/fuzzadapter.h"
#include "platform/ks.h"

namespace {

// A copy of a format of exactly its FormatSize bytes, as the stream class hands it on; empty
// when the bytes cannot be one (shorter than KSDATAFORMAT, or a FormatSize they do not hold).
std::vector<uint64_t> FormatCopy(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < sizeof(KSDATAFORMAT)) return {};
  ULONG formatSize = 0;
  std::memcpy(&formatSize, bytes.data(), sizeof formatSize);
  if (formatSize < sizeof(KSDATAFORMAT) || formatSize > bytes.size()) return {};
  std::vector<uint64_t> copy((formatSize + 7) / 8);
  std::memcpy(copy.data(), bytes.data(), formatSize);
  return copy;
}

void OpenAndClose(StreamClassHost& host, ULONG number, KSDATAFORMAT* format, bool mustOpen) {
  HostStream* stream = nullptr;
  const NTSTATUS opened = host.OpenStream(number, format, &stream);
  fuzzsupport::Check(!mustOpen || opened == STATUS_SUCCESS,
                     "a format the driver negotiated does not open its stream");
  if (NT_SUCCESS(opened))
    fuzzsupport::Check(host.CloseStream(stream) == STATUS_SUCCESS, "a stream did not close");
}

void Intersect(StreamClassHost& host, ULONG number, KSDATARANGE* range, ULONG bufferSize) {
  // The output buffer is exactly as large as the caller says.
  std::unique_ptr<uint64_t[]> buffer(bufferSize != 0 ? new uint64_t[(bufferSize + 7) / 8] : nullptr);
  const RequestOutcome outcome = host.DataIntersection(number, range, buffer.get(), bufferSize);
  if (!NT_SUCCESS(outcome.Status)) return;
  if (bufferSize == sizeof(ULONG)) {
    fuzzsupport::Check(outcome.Bytes == sizeof(ULONG), "a size-only answer of another size");
    return;
  }
  fuzzsupport::Check(outcome.Bytes >= sizeof(KSDATAFORMAT) && outcome.Bytes <= bufferSize,
                     "a negotiated format that does not fit its buffer");
  auto* format = reinterpret_cast<KSDATAFORMAT*>(buffer.get());
  fuzzsupport::Check(format->FormatSize == outcome.Bytes, "a negotiated format of another size");
  OpenAndClose(host, number, format, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::Environment::Get();
  fuzzsupport::InputScope scope;

  FuzzedDataProvider input(data, size);
  const ULONG number = input.ConsumeIntegralInRange<ULONG>(0, 3);
  const int operation = input.ConsumeIntegralInRange<int>(0, 2);
  const ULONG bufferSize = input.ConsumeIntegralInRange<ULONG>(0, 1023);
  const ULONG second = input.ConsumeIntegralInRange<ULONG>(0, 3);
  std::vector<uint64_t> format = FormatCopy(input.ConsumeRemainingBytes<uint8_t>());
  if (format.empty()) return 0;
  auto* formatPointer = reinterpret_cast<KSDATAFORMAT*>(format.data());

  box::WorkingBox theBox;
  theBox.SetTraceEnabled(false);
  RegistryStore store;
  fuzzsupport::FuzzAdapter adapter(&theBox, &store);
  fuzzsupport::Check(adapter.Start() == STATUS_SUCCESS, "the adapter did not come up");
  StreamClassHost& host = adapter.Host();

  switch (operation) {
    case 0:
      Intersect(host, number, formatPointer, bufferSize);
      break;
    case 1:
      OpenAndClose(host, number, formatPointer, false);
      break;
    default: {
      // Two opens beside each other: the instance rules with a caller's format.
      HostStream* first = nullptr;
      if (NT_SUCCESS(host.OpenStream(number, formatPointer, &first))) {
        OpenAndClose(host, second, formatPointer, false);
        fuzzsupport::Check(host.CloseStream(first) == STATUS_SUCCESS, "a stream did not close");
      }
      break;
    }
  }
  adapter.Remove();
  return 0;
}
