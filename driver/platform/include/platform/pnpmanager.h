// A small plug-and-play and power manager for drivers of USB devices, with the plug-in model
// under it: each device plugged in gets a port (a UsbBus with its PDO); a bound driver gets
// AddDevice and the PnP requests a real manager sends (start, capabilities, surprise removal,
// removal once no handle is open); PoRequestPowerIrp is served; handles are opened and closed
// with create and close requests. A device may leave the bus by itself and come back as
// another device (a controller that re-enumerates once its firmware runs): the manager carries
// out the departure and the arrival when asked to process events, between the requests it
// sends, as the real one serialises its PnP work.
//
// Not a platform call: the tests and the tool drive the manager. Its calls run on the caller's
// thread; a device may report its departure from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/io.h"
#include "platform/usb.h"
#include "platform/usbbus.h"
#include "platform/usbdevice.h"
#include "platform/usbtrace.h"

// Where a device that leaves the bus on its own reports it.
class UsbPortEvents {
 public:
  // `leaving` goes off the bus; `returning` (nullptr: nothing) comes back on a new port in its
  // place. May be called from inside one of the device's own transfers; the manager carries
  // it out once the PnP request in progress is done. Never blocks.
  virtual void DeviceLeaving(UsbDevice* leaving, UsbDevice* returning) = 0;

 protected:
  ~UsbPortEvents() = default;
};

// A USB device that can leave the bus by itself.
class ReenumeratingUsbDevice : public UsbDevice {
 public:
  // The port to report to; nullptr when it is unplugged.
  virtual void ConnectPort(UsbPortEvents* port) = 0;
};

// One device the manager has seen on a port, kept (also after it left) until the manager goes.
struct PnpDevice {
  UsbDevice* Device = nullptr;
  PDEVICE_OBJECT Pdo = nullptr;
  USB_DEVICE_DESCRIPTOR Descriptor = {};  // as read at enumeration
  bool DescriptorRead = false;
  std::vector<PDRIVER_OBJECT> Drivers;    // bound drivers, lowest first; empty: unclaimed
  NTSTATUS AddDeviceStatus = STATUS_PENDING;
  NTSTATUS StartStatus = STATUS_PENDING;
  bool HasStack = false;         // AddDevice built a stack that has not been removed yet
  bool Present = false;          // on the bus
  bool SurpriseRemoved = false;  // told so
  ULONG OpenHandles = 0;
  std::vector<PFILE_OBJECT> Files;  // the open handles' file objects
  bool RemovalDeferred = false;  // left with handles open: removal follows the last close
  UsbDevice* Successor = nullptr;  // what came back in its place after it left
  std::unique_ptr<UsbBus> Bus;
};

class PnpManager final : private UsbPortEvents {
 public:
  // Installs the manager as the PoRequestPowerIrp service (one manager at a time).
  PnpManager();
  // Closes handles still open, removes every device, unloads the drivers, removes the service.
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  // --- drivers
  // Creates the driver object and calls `entry` with the service's registry path; its status.
  NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, PCWSTR serviceName, PDRIVER_OBJECT* driver);
  // Calls the driver's Unload (devices must be gone) and frees its object.
  void UnloadDriver(PDRIVER_OBJECT driver);
  // Devices that enumerate with these IDs get this driver. Drivers bound to the same IDs get
  // AddDevice in the order they were bound: a lower filter first, the function driver last.
  void BindDriver(USHORT vendorId, USHORT productId, PDRIVER_OBJECT driver);

  // --- the plug-in model
  // The bus trace the ports of devices plugged in from now on deliver into; each such device
  // gets the trace's next address. nullptr (the default): no trace. It must outlive the manager.
  void SetTrace(UsbTrace* trace);
  // Puts the device on a new port, reads its device descriptor as a hub does, and for bound
  // drivers calls AddDevice, starts the stack (removing it again when the start fails) and
  // queries its capabilities. Departures the device reports meanwhile wait for ProcessEvents.
  // Blocks until the start is done. The device must outlive the manager.
  PnpDevice* Plug(UsbDevice* device, UsbCompletionMode mode = UsbCompletionMode::Synchronous);
  // The device goes off the bus: surprise removal for a stack, removal once no handle is open.
  void Unplug(PnpDevice* node);
  // Carries out the departures devices reported (surprise removal, removal, the port goes) and
  // the arrivals of the devices that return in their place, until none is left. Returns the
  // number of departures carried out.
  ULONG ProcessEvents();
  // Devices on the bus now, in plug order; every device seen, in order.
  std::vector<PnpDevice*> PresentDevices() const;
  std::vector<PnpDevice*> AllDevices() const;

  // --- requests to the top of a device's stack, each waited for without time limit; they
  // return the request's final status. The manager's own bookkeeping follows a removal.
  NTSTATUS SendPnp(PnpDevice* node, UCHAR minorFunction);
  // IRP_MN_QUERY_CAPABILITIES with the caller's structure (its Size and Version as given).
  NTSTATUS QueryCapabilities(PnpDevice* node, DEVICE_CAPABILITIES* capabilities);
  NTSTATUS SendSystemPower(PnpDevice* node, UCHAR minorFunction, SYSTEM_POWER_STATE state);
  NTSTATUS SendDevicePower(PnpDevice* node, UCHAR minorFunction, DEVICE_POWER_STATE state);
  // A device-control request without buffers (internal: IRP_MJ_INTERNAL_DEVICE_CONTROL), with
  // `argument1` in its first argument (an URB for IOCTL_INTERNAL_USB_SUBMIT_URB).
  NTSTATUS SendDeviceControl(PnpDevice* node, ULONG ioControlCode, bool internal,
                             PVOID argument1 = nullptr);
  // Create and close of a handle; an open handle holds a reference on the top device.
  NTSTATUS OpenHandle(PnpDevice* node, PFILE_OBJECT* file);
  NTSTATUS CloseHandle(PnpDevice* node, PFILE_OBJECT file);

  // --- power requests the drivers asked for with PoRequestPowerIrp
  struct PowerRequestRecord {
    PDEVICE_OBJECT Device;
    UCHAR MinorFunction;
    POWER_STATE State;
  };
  std::vector<PowerRequestRecord> PowerRequests() const;
  // Deferred: each requested power request is sent later from the system worker thread, so
  // PoRequestPowerIrp returns first (as on the real system). Default: sent at once on the
  // caller's thread.
  void SetPowerRequestsDeferred(bool deferred);
  // Fails every PoRequestPowerIrp with this status (STATUS_SUCCESS: serve them again).
  void FailPowerRequests(NTSTATUS status);

 private:
  struct Binding {
    USHORT VendorId;
    USHORT ProductId;
    PDRIVER_OBJECT Driver;
  };
  struct Departure {
    UsbDevice* Leaving;
    UsbDevice* Returning;
  };

  void DeviceLeaving(UsbDevice* leaving, UsbDevice* returning) override;
  PnpDevice* Arrive(UsbDevice* device, UsbCompletionMode mode);
  void Depart(PnpDevice* node);
  void RemoveStack(PnpDevice* node);
  PDEVICE_OBJECT TopOf(PnpDevice* node) const;
  NTSTATUS SendPower(PnpDevice* node, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state);
  static NTSTATUS RequestPowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, POWER_STATE state,
                                  PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irp,
                                  PVOID manager);

  mutable std::mutex mutex_;  // nodes' bookkeeping, bindings, events, power records
  std::vector<std::unique_ptr<PnpDevice>> nodes_;
  std::vector<Binding> bindings_;
  std::vector<PDRIVER_OBJECT> drivers_;
  std::vector<Departure> departures_;
  std::vector<PowerRequestRecord> powerRequests_;
  UsbCompletionMode lastMode_ = UsbCompletionMode::Synchronous;
  UsbTrace* trace_ = nullptr;
  bool powerDeferred_ = false;
  NTSTATUS powerFailure_ = STATUS_SUCCESS;
};
