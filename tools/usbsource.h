// A real box on the USB bus as the runtime's device source: libusb's hotplug (and the scan of
// what is attached at start) finds the un-programmed box, which vorskaboot programs, and the
// working box it returns as; a working box already attached (programmed by an earlier run) is
// taken as it is. The list of boxes attached, for `vorska list`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/session.h"

namespace vorska {

// The source of the box at options.UsbBus/UsbAddress (0/0: the first box found). Its errors
// (no box within options.FindTimeoutMs, a node that refuses us, the interface held by another
// program) are one line each naming the device and what to do.
std::unique_ptr<DeviceSource> MakeUsbSource(const SessionOptions& options);

// One box attached.
struct ListedBox {
  UCHAR Bus = 0;
  UCHAR Address = 0;
  USHORT VendorId = 0;
  USHORT ProductId = 0;
  bool Working = false;  // false: un-programmed
  UCHAR Variant = 0;     // un-programmed: 1..4
  std::string Speed;     // "full", "high", ...
};

// The boxes on the USB bus now (un-programmed variants and the working box), in bus order.
NTSTATUS ListBoxes(std::vector<ListedBox>* boxes, SessionError* error);

// The file the project ships for access to the box's node.
inline constexpr char UdevRuleFile[] = "packaging/udev/60-vorska.rules";

}  // namespace vorska
