// The simulated boxes behind an emulated /dev/bus/usb: a umockdev testbed whose sysfs holds a
// USB device per box (attributes and descriptors from the box's own descriptors) and whose
// device nodes are served by a usbdevfs handler over the same box objects the in-process bus
// uses. A program that runs under the umockdev preload (this one, or a child given
// Environment()) then reaches the boxes through the real libusb as it would a real box.
//
// How the node behaves like usbdevfs: umockdev makes a device node a plain file, which poll()
// always finds ready and which never reports a disconnect. Each node here is a link to a pty
// slave the handler holds: its output is stopped (tcflow TCOOFF) while no URB waits to be
// reaped and started (TCOON) when one does, so libusb's poll for POLLOUT wakes exactly then;
// on unplug the master is closed and the node reports POLLHUP.
//
// Box calls block (stream waits, hung faults, latency), so each endpoint's URBs run on a worker
// of their own, in order, never on umockdev's handler thread. DISCARDURB of the URB an endpoint
// is running aborts the pipe (the box ends the transfer cancelled); of a queued one drops it. A
// box that leaves the bus by itself (its firmware runs) has the URB that made it leave reaped
// first; then its node goes ("remove" uevent, POLLHUP) and the device that returns in its place
// gets a new node at the next address ("add" uevent), so libusb's hotplug sees both.
//
// Not thread-safe for Plug/Unplug from several threads at once; everything else is.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box/usbdescriptors.h"
#include "platform/pnpmanager.h"
#include "platform/usbdevice.h"

namespace box {

struct UsbdevfsNode;

class UsbdevfsBus final : private UsbPortEvents {
 public:
  // Creates the testbed (this process's UMOCKDEV_DIR points at it from now on) and shortens this
  // thread's timer slack (the preload sleeps briefly after every emulated call; threads started
  // from here inherit the shorter slack).
  UsbdevfsBus();
  // Unplugs every box still attached and removes the testbed.
  ~UsbdevfsBus();
  UsbdevfsBus(const UsbdevfsBus&) = delete;
  UsbdevfsBus& operator=(const UsbdevfsBus&) = delete;

  static constexpr UCHAR BusNumber = 1;

  // Whether this process runs under the umockdev preload (otherwise libusb here sees the real
  // bus, not the testbed).
  static bool Preloaded();
  // The testbed's directory, and the environment a child needs to see it (UMOCKDEV_DIR and
  // LD_PRELOAD), as NAME=VALUE strings.
  std::string RootDir() const;
  std::vector<std::string> Environment() const;

  // Plugs a simulated box in (an UnprogrammedBox or a WorkingBox: their descriptors give the
  // node's sysfs) at the next free address, with an "add" uevent. The box must stay alive
  // while it is attached; a box that re-enumerates reports its departure here. Returns the
  // address, 0 when the testbed refused.
  UCHAR Plug(UsbDevice* device);
  // The box goes: queued URBs end with -ENODEV, running ones are aborted, a "remove" uevent
  // goes out, the node reports POLLHUP and leaves sysfs. Blocks until its workers stopped.
  void Unplug(UCHAR address);
  // Waits until the departures and returns the boxes reported are carried out.
  void WaitIdle();

  // The device attached at `address` (nullptr: none), the addresses attached now, the node.
  UsbDevice* DeviceAt(UCHAR address) const;
  std::vector<UCHAR> Attached() const;
  static std::string NodePath(UCHAR address);

  // --- faults of the node, not of the box
  // CLAIMINTERFACE answers EBUSY, as when another program holds the interface.
  void SetClaimedElsewhere(UCHAR address, bool claimed);
  // The node's file refuses to be opened by anyone but its owner (mode 0600, owned by root).
  void RestrictNode(UCHAR address);

  // --- observations
  ULONG Discards(UCHAR address) const;       // DISCARDURB requests that found their URB
  ULONG ReapsWaiting(UCHAR address) const;   // URBs done and not yet reaped
  ULONG UnknownIoctls() const;               // requests the handler does not serve

  struct Internals;

 private:
  void DeviceLeaving(UsbDevice* leaving, UsbDevice* returning) override;
  void DepartureThread();
  UsbdevfsNode* Find(UCHAR address) const;

  std::unique_ptr<Internals> in_;
};

}  // namespace box
