// A vorskacap adapter for fuzz targets: the driver loaded into the stream class host over a
// USB device on a bus (the simulated working box, or a device of the target's own), with a
// driver key, started as the stream class starts it and removed as it removes it. The end
// checks that the host saw no misuse and no request was left outstanding.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "functional/vorskacap.h"
#include "fuzz/fuzzsupport.h"
#include "platform/registry.h"
#include "platform/streamhost.h"
#include "platform/usbbus.h"

namespace fuzzsupport {

class FuzzAdapter {
 public:
  FuzzAdapter(UsbDevice* device, RegistryStore* store,
              UsbCompletionMode mode = UsbCompletionMode::Synchronous)
      : bus_(device, mode), store_(store) {
    AttachRegistryStore(bus_.Pdo(), store_);
    Check(host_.LoadDriver(DriverEntry) == STATUS_SUCCESS, "vorskacap did not load");
  }
  ~FuzzAdapter() { Remove(); }
  FuzzAdapter(const FuzzAdapter&) = delete;
  FuzzAdapter& operator=(const FuzzAdapter&) = delete;

  // SRB_INITIALIZE_DEVICE, the stream information and SRB_INITIALIZATION_COMPLETE.
  NTSTATUS Start() { return host_.StartDevice(bus_.Pdo()); }

  // The unplug: the device goes off the bus, then surprise removal and removal; checks the
  // host's record of the adapter's life.
  void Remove() {
    if (removed_) return;
    removed_ = true;
    bus_.Detach();
    if (host_.IsLoaded()) {
      host_.SurpriseRemoval();
      host_.RemoveDevice();
    }
    bus_.WaitIdle();
    Check(host_.FaultCount() == 0, "the stream class saw misuse: " +
                                       (host_.Faults().empty() ? std::string() : host_.Faults().front()));
    Check(host_.OutstandingRequests() == 0, "a request was left outstanding");
    AttachRegistryStore(bus_.Pdo(), nullptr);
  }

  // Opens a stream as an application does: with the format the intersection gives for its
  // range `range`. nullptr when the intersection or the open fails.
  HostStream* OpenStream(ULONG number, ULONG range = 0) {
    const HW_STREAM_INFORMATION* info = host_.StreamInformation(number);
    if (info == nullptr || range >= info->NumberOfFormatArrayEntries) return nullptr;
    const KSDATAFORMAT* published = info->StreamFormatsArray[range];
    std::vector<ULONGLONG> copy((published->FormatSize + 7) / 8);
    std::memcpy(copy.data(), published, published->FormatSize);
    std::vector<ULONGLONG> format(1024 / 8);
    if (!NT_SUCCESS(host_.DataIntersection(number, reinterpret_cast<KSDATARANGE*>(copy.data()),
                                           format.data(), 1024)
                        .Status))
      return nullptr;
    HostStream* stream = nullptr;
    return NT_SUCCESS(host_.OpenStream(number, reinterpret_cast<KSDATAFORMAT*>(format.data()), &stream))
               ? stream
               : nullptr;
  }
  NTSTATUS SetState(HostStream* stream, KSSTATE state) {
    return host_
        .StreamRequest(stream, SRB_SET_STREAM_STATE,
                       [state](HW_STREAM_REQUEST_BLOCK& srb) { srb.CommandData.StreamState = state; })
        .Status;
  }

  StreamClassHost& Host() { return host_; }
  UsbBus& Bus() { return bus_; }
  PVOID DeviceExtension() const { return host_.DeviceExtension(); }

 private:
  UsbBus bus_;
  RegistryStore* store_;
  StreamClassHost host_;
  bool removed_ = false;
};

}  // namespace fuzzsupport
