// Atomic access to DeviceContext::Flags and StreamContext::State.
#include "functional/devicecontext.h"

ULONG ReadDeviceFlags(DeviceContext* device) {
  // Adding 0 leaves Flags unchanged and returns its value, a snapshot that another thread may
  // outdate at once.
  return static_cast<ULONG>(InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&device->Flags), 0));
}

namespace {

// Applies `change` to Flags as one compare-exchange step, retried while another thread got in.
template <typename Change>
void ChangeDeviceFlags(DeviceContext* device, Change change) {
  auto* target = reinterpret_cast<volatile LONG*>(&device->Flags);
  LONG seen = InterlockedExchangeAdd(target, 0);
  for (;;) {
    // This runs again on each retry, so the change must depend on its argument alone.
    const LONG wanted = static_cast<LONG>(change(static_cast<ULONG>(seen)));
    const LONG previous = InterlockedCompareExchange(target, wanted, seen);
    if (previous == seen) return;
    // The failed exchange returned the current value: if 0x1 became 0x101 meanwhile, setting 0x10
    // now stores 0x111 and keeps the other thread's bit.
    seen = previous;
  }
}

}  // namespace

void SetDeviceFlags(DeviceContext* device, ULONG bits) {
  ChangeDeviceFlags(device, [bits](ULONG flags) { return flags | bits; });
}

void ClearDeviceFlags(DeviceContext* device, ULONG bits) {
  ChangeDeviceFlags(device, [bits](ULONG flags) { return flags & ~bits; });
}

KSSTATE ReadStreamState(StreamContext* stream) {
  return static_cast<KSSTATE>(InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&stream->State), 0));
}

void WriteStreamState(StreamContext* stream, KSSTATE state) {
  // The new state replaces the whole value whatever it was, so no compare loop is needed; the last
  // writer wins.
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&stream->State), static_cast<LONG>(state));
}
