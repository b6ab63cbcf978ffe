// The libusb backend (see libusbdevice.h): the status table, the context with its event thread
// and hotplug, and the device's transfers as asynchronous libusb transfers waited for.
#include "libusb/libusbdevice.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/usb.h"

namespace {

// The one table from libusb's outcomes to bus status: a transfer's status and the error code
// of a call that failed the same way.
struct StatusRow {
  // UsbdStatusFromLibusbTransfer searches this column with the status libusb leaves in a finished
  // transfer.
  int Transfer;  // libusb_transfer_status
  // UsbdStatusFromLibusbError searches this column with the return code of a libusb call, such as
  // a refused submission.
  int Error;     // libusb_error
  USBD_STATUS Usbd;
};
// Both lookups scan from the top and take the first match. No code appears twice in its column, so
// the order of the rows does not matter. A stall gives USBD_STATUS_STALL_PID whether a transfer
// ended with it or a call returned LIBUSB_ERROR_PIPE. A new row must keep both columns free of
// duplicates.
constexpr StatusRow kStatusTable[] = {
    {LIBUSB_TRANSFER_COMPLETED, LIBUSB_SUCCESS, USBD_STATUS_SUCCESS},
    {LIBUSB_TRANSFER_STALL, LIBUSB_ERROR_PIPE, USBD_STATUS_STALL_PID},
    {LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE, USBD_STATUS_DEVICE_GONE},
    {LIBUSB_TRANSFER_OVERFLOW, LIBUSB_ERROR_OVERFLOW, USBD_STATUS_DATA_OVERRUN},
    {LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_ERROR_TIMEOUT, USBD_STATUS_DEV_NOT_RESPONDING},
    {LIBUSB_TRANSFER_CANCELLED, LIBUSB_ERROR_INTERRUPTED, USBD_STATUS_CANCELED},
    {LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO, USBD_STATUS_XACT_ERROR},
};
// Also covers codes without a row, such as LIBUSB_ERROR_BUSY or LIBUSB_ERROR_ACCESS, so a failure
// can never read as success.
constexpr USBD_STATUS kOtherFailure = USBD_STATUS_XACT_ERROR;

const char* SpeedName(int speed) {
  switch (speed) {
    case LIBUSB_SPEED_LOW: return "low";
    case LIBUSB_SPEED_FULL: return "full";
    case LIBUSB_SPEED_HIGH: return "high";
    case LIBUSB_SPEED_SUPER: return "super";
    case LIBUSB_SPEED_SUPER_PLUS: return "super-plus";
    default: return "unknown";
  }
}

// Needs no open handle, so it also works for devices this process may not open. If the descriptor
// cannot be had, the ids keep their default of 0 while bus, address and speed are still filled in.
LibusbDeviceInfo Describe(libusb_device* device) {
  LibusbDeviceInfo info;
  info.Bus = libusb_get_bus_number(device);
  info.Address = libusb_get_device_address(device);
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS) {
    info.VendorId = descriptor.idVendor;
    info.ProductId = descriptor.idProduct;
    info.DeviceRelease = descriptor.bcdDevice;
  }
  const int speed = libusb_get_device_speed(device);
  info.Speed = SpeedName(speed);
  // Relies on libusb numbering its speeds in ascending order with unknown as 0: super and
  // super-plus count as high speed too, an unknown speed does not.
  info.HighSpeed = speed >= LIBUSB_SPEED_HIGH;
  return info;
}

// Serves opening a device and registering for hotplug. Transfers and calls on an open device go
// through the bus status table instead.
NTSTATUS NtStatusFromLibusbError(int error) {
  switch (error) {
    case LIBUSB_SUCCESS: return STATUS_SUCCESS;
    case LIBUSB_ERROR_ACCESS: return STATUS_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return STATUS_NO_SUCH_DEVICE;
    case LIBUSB_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    case LIBUSB_ERROR_NO_MEM: return STATUS_INSUFFICIENT_RESOURCES;
    case LIBUSB_ERROR_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// libusb takes a plain function pointer, so the context travels as the user pointer given at
// registration. Only arrivals and departures are registered for, so whatever is not an arrival is
// a departure.
int HotplugTrampoline(libusb_context* /*context*/, libusb_device* device, libusb_hotplug_event event,
                      void* user) {
  static_cast<LibusbContext*>(user)->HotplugEvent(device,
                                                  event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  return 0;  // stay registered
}

}  // namespace

USBD_STATUS UsbdStatusFromLibusbTransfer(int transferStatus) {
  for (const StatusRow& row : kStatusTable)
    if (row.Transfer == transferStatus) return row.Usbd;
  return kOtherFailure;
}

USBD_STATUS UsbdStatusFromLibusbError(int error) {
  for (const StatusRow& row : kStatusTable)
    if (row.Error == error) return row.Usbd;
  return kOtherFailure;
}

std::string LibusbDeviceInfo::Node() const {
  char node[32];
  // Bus 1, address 2 gives "/dev/bus/usb/001/002". Both numbers are bytes and take three digits at
  // most, so the text is 20 characters long and fits the buffer with its terminator.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned{Bus}, unsigned{Address});
  return node;
}

// ---------------------------------------------------------------------------------------------
// The context
// ---------------------------------------------------------------------------------------------

LibusbContext::~LibusbContext() {
  // A null context means Start never succeeded, so there is no event thread to stop either.
  if (context_ == nullptr) return;
  if (watching_) libusb_hotplug_deregister_callback(context_, hotplugHandle_);
  // Must be set before the interrupt: a thread woken first could still read false and go back to
  // sleep for the whole bound.
  stopping_.store(true);
  libusb_interrupt_event_handler(context_);
  // The thread uses the context until it returns, so it has to be joined before libusb_exit frees
  // it.
  if (events_.joinable()) events_.join();
  libusb_exit(context_);
}

NTSTATUS LibusbContext::Start(std::string* why) {
  // A repeated Start succeeds without doing anything, which keeps it to one event thread per
  // context.
  if (context_ != nullptr) return STATUS_SUCCESS;
  const int error = libusb_init(&context_);
  if (error != LIBUSB_SUCCESS) {
    // The other methods and the destructor take a non-null context as "started", so a failed start
    // has to leave it null; Start can then be tried again.
    context_ = nullptr;
    *why = std::string("libusb could not start (") + libusb_strerror(error) + ")";
    return STATUS_UNSUCCESSFUL;
  }
  // Started last, because the thread reads context_ without a lock.
  events_ = std::thread(&LibusbContext::EventThread, this);
  return STATUS_SUCCESS;
}

void LibusbContext::EventThread() {
  // libusb sleeps in poll() until a transfer, a time-out or a hotplug event needs it; the stop
  // interrupts it. The bound only matters if an interrupt could be missed.
  while (!stopping_.load()) {
    timeval bound{60, 0};
    libusb_handle_events_timeout_completed(context_, &bound, nullptr);
  }
}

std::vector<LibusbDeviceInfo> LibusbContext::List() {
  std::vector<LibusbDeviceInfo> devices;
  if (context_ == nullptr) return devices;
  libusb_device** list = nullptr;
  // A negative count is an error code. The loop then does not run and the caller gets an empty
  // vector.
  const ssize_t count = libusb_get_device_list(context_, &list);
  for (ssize_t i = 0; i < count; ++i) devices.push_back(Describe(list[i]));
  // The 1 also drops the list's reference on each device. The infos hold copied numbers and
  // pointers to string literals, so they stay valid.
  if (list != nullptr) libusb_free_device_list(list, 1);
  return devices;
}

NTSTATUS LibusbContext::Open(UCHAR bus, UCHAR address, std::unique_ptr<LibusbDevice>* device,
                             std::string* why) {
  // Whatever *device held is destroyed, and so closed, before the new open. After any failure the
  // caller finds it null.
  device->reset();
  LibusbDeviceInfo wanted;
  wanted.Bus = bus;
  wanted.Address = address;
  if (context_ == nullptr) {
    *why = "libusb is not started";
    return STATUS_INVALID_DEVICE_STATE;
  }
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context_, &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < count; ++i)
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
      found = list[i];
  // Stands only when the search finds nothing; otherwise the result of libusb_open replaces it.
  NTSTATUS status = STATUS_NO_SUCH_DEVICE;
  if (found == nullptr) {
    *why = "no USB device at " + wanted.Node();
  } else {
    const LibusbDeviceInfo info = Describe(found);
    libusb_device_handle* handle = nullptr;
    const int error = libusb_open(found, &handle);
    status = NtStatusFromLibusbError(error);
    // The new device owns the handle from here and closes it in its destructor. Its constructor is
    // private and open to this class as a friend, so std::make_unique could not be used.
    if (error == LIBUSB_SUCCESS)
      device->reset(new LibusbDevice(handle, info));
    else
      *why = "cannot open " + info.Node() + " (" + libusb_strerror(error) + ")";
  }
  // Has to come after the open, since the list's reference is what keeps `found` alive. An opened
  // handle holds a reference of its own.
  if (list != nullptr) libusb_free_device_list(list, 1);
  return status;
}

bool LibusbContext::HasHotplug() const {
  return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
}

NTSTATUS LibusbContext::WatchHotplug(HotplugCallback callback, std::string* why) {
  if (context_ == nullptr || watching_) {
    *why = context_ == nullptr ? "libusb is not started" : "the bus is watched already";
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Stored before registering: with LIBUSB_HOTPLUG_ENUMERATE, callbacks for the devices already
  // attached can come before the registration call returns.
  hotplug_ = std::move(callback);
  if (!HasHotplug()) {
    // No hotplug here: the start-up scan is all there is.
    for (const LibusbDeviceInfo& info : List()) hotplug_(info, true);
    // watching_ stays false here, as there is no registration for the destructor to undo.
    return STATUS_SUCCESS;
  }
  const int error = libusb_hotplug_register_callback(
      context_,
      static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                        LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
      LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
      LIBUSB_HOTPLUG_MATCH_ANY, HotplugTrampoline, this, &hotplugHandle_);
  if (error != LIBUSB_SUCCESS) {
    *why = std::string("libusb cannot watch the bus (") + libusb_strerror(error) + ")";
    return NtStatusFromLibusbError(error);
  }
  // Set only after a successful registration, so the destructor deregisters only a valid handle
  // and a failed attempt can be repeated.
  watching_ = true;
  return STATUS_SUCCESS;
}

void LibusbContext::HotplugEvent(libusb_device* device, bool arrived) {
  if (hotplug_) hotplug_(Describe(device), arrived);
}

// ---------------------------------------------------------------------------------------------
// The device
// ---------------------------------------------------------------------------------------------

// One transfer in flight and its caller's wait.
struct LibusbDevice::Flight {
  // A Flight lives on the stack of Run. The device's list and the transfer's user_data point to it
  // without owning it, so Run must not return while either can still be used.
  LibusbDevice* Device;
  libusb_transfer* Transfer;
  UCHAR Endpoint;
  // Written and read under the device's mutex_. It is the condition Run waits on, so a completion
  // that comes before the wait starts is not missed.
  bool Done = false;
  bool Cancelled = false;  // libusb_cancel_transfer was called
  std::condition_variable Ended;
};

namespace {
// Runs on the event thread, inside libusb. It only passes the end on; the transfer is freed by the
// method that allocated it, once Run has returned.
void LIBUSB_CALL TransferCallback(libusb_transfer* transfer) {
  auto* flight = static_cast<LibusbDevice::Flight*>(transfer->user_data);
  flight->Device->Completed(flight);
}
}  // namespace

LibusbDevice::LibusbDevice(libusb_device_handle* handle, const LibusbDeviceInfo& info)
    : handle_(handle), info_(info) {}

LibusbDevice::~LibusbDevice() {
  {
    // Cancelling only asks, so the completions must still arrive. The wait gives up the lock so
    // that Completed can take it on the event thread, which is why the context must outlive its
    // devices.
    std::unique_lock lock(mutex_);
    for (Flight* flight : flights_) Cancel(flight);
    ended_.wait(lock, [&] { return flights_.empty(); });
  }
  // Done outside the block above because ReleaseInterfaces locks mutex_ itself, and before the
  // close because releasing needs the handle.
  ReleaseInterfaces();
  libusb_close(handle_);
}

void LibusbDevice::Completed(Flight* flight) {
  // Held through the notify as well: as soon as Run can see Done it may return and destroy the
  // Flight with its condition variable.
  std::lock_guard lock(mutex_);
  flight->Done = true;
  flights_.erase(std::find(flights_.begin(), flights_.end(), flight));
  flight->Ended.notify_one();
  // Wakes the destructor, which waits for the list to become empty, while Ended wakes only the
  // caller of this one transfer.
  ended_.notify_all();
}

// Only requests the end. The flight stays in flights_ until Completed removes it, so whoever needs
// it gone still has to wait.
void LibusbDevice::Cancel(Flight* flight) {
  // Its completion comes as cancelled. One libusb does not hold is left unmarked: done
  // already, or not submitted yet (its caller cancels it once it is).
  if (!flight->Cancelled && libusb_cancel_transfer(flight->Transfer) == LIBUSB_SUCCESS)
    flight->Cancelled = true;
}

// MarkGone locks mutex_, which is not recursive, so a caller holding it would deadlock here.
USBD_STATUS LibusbDevice::CallStatus(int error) {
  const USBD_STATUS status = UsbdStatusFromLibusbError(error);
  if (status == USBD_STATUS_DEVICE_GONE) MarkGone();
  return status;
}

// A count rather than a flag lets an abort hit just the transfers that entered before it. A
// transfer that entered at 2 and finds 3 was aborted; one that enters afterwards starts from 3 and
// runs. An endpoint never aborted counts as 0.
ULONG LibusbDevice::AbortsOf(UCHAR endpoint) {
  const auto it = aborts_.find(endpoint);
  return it == aborts_.end() ? 0 : it->second;
}

// Makes a blocking call of an asynchronous transfer: register the flight, submit, wait until the
// event thread reports the end, then read the result from the transfer. The caller keeps ownership
// of the transfer and its buffer.
USBD_STATUS LibusbDevice::Run(libusb_transfer* transfer, UCHAR endpoint, ULONG aborts, ULONG* moved) {
  *moved = 0;
  Flight flight{this, transfer, endpoint, false, false, {}};
  transfer->callback = TransferCallback;
  transfer->user_data = &flight;
  std::unique_lock lock(mutex_);
  // Checked under the lock that MarkGone sets gone_ under: a departure is either seen here or
  // finds this flight in the list.
  if (gone_) return USBD_STATUS_DEVICE_GONE;
  if (AbortsOf(endpoint) != aborts) return USBD_STATUS_CANCELED;  // aborted before it started
  // Listed before the submission because the completion can arrive before libusb_submit_transfer
  // returns, and Completed expects to find the flight.
  flights_.push_back(&flight);
  // The submission (an ioctl) goes out without the lock, so that completions and aborts of
  // the other transfers do not wait for it; an abort or a departure that came meanwhile could
  // not cancel a transfer not yet submitted, so it is done here.
  lock.unlock();
  const int error = libusb_submit_transfer(transfer);
  lock.lock();
  // A transfer that could not be submitted gets no callback, so the flight is taken out here
  // before it goes out of scope.
  if (error != LIBUSB_SUCCESS) {
    flights_.erase(std::find(flights_.begin(), flights_.end(), &flight));
    lock.unlock();
    return CallStatus(error);
  }
  // Done is tested first because the transfer may have finished while the lock was released.
  if (!flight.Done && (gone_ || AbortsOf(endpoint) != aborts)) Cancel(&flight);
  flight.Ended.wait(lock, [&] { return flight.Done; });
  *moved = static_cast<ULONG>(std::max(transfer->actual_length, 0));
  USBD_STATUS status = UsbdStatusFromLibusbTransfer(transfer->status);
  // A transfer the departure ended reports the departure, not the cancel that ended it.
  if (gone_ && !USBD_SUCCESS(status)) status = USBD_STATUS_DEVICE_GONE;
  // MarkGone takes the lock itself. It returns at once if the departure is already known.
  lock.unlock();
  if (status == USBD_STATUS_DEVICE_GONE) MarkGone();
  return status;
}

UsbTransferResult LibusbDevice::ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) {
  // The abort count is read on entry, so an abort that arrives while the transfer is being
  // prepared still cancels it in Run.
  ULONG aborts;
  {
    std::lock_guard lock(mutex_);
    aborts = AbortsOf(0);
  }
  if (data == nullptr && setup.wLength != 0)
    return {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, 0};
  // libusb wants the setup packet (little-endian on the wire) ahead of the data stage.
  std::vector<UCHAR> buffer(LIBUSB_CONTROL_SETUP_SIZE + setup.wLength);
  // The setup fills the first 8 bytes and the data follows: an 18-byte read uses a 26-byte buffer
  // with its data from offset 8.
  libusb_fill_control_setup(buffer.data(), setup.bmRequestType, setup.bRequest, setup.wValue,
                            setup.wIndex, setup.wLength);
  const bool in = (setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0;
  if (!in && setup.wLength != 0)
    std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, setup.wLength);
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr)
    return {USBD_STATUS_REQUEST_FAILED, STATUS_INSUFFICIENT_RESOURCES, 0};
  // libusb takes the transfer's length from the setup packet in the buffer, so that must be filled
  // in already. The callback and user data stay null here because Run sets them.
  libusb_fill_control_transfer(transfer, handle_, buffer.data(), nullptr, nullptr,
                               controlTimeoutMs_.load());
  ULONG moved = 0;
  const USBD_STATUS status = Run(transfer, 0, aborts, &moved);
  libusb_free_transfer(transfer);
  // Keeps the copy below within the caller's wLength bytes. A short read copies just what arrived,
  // and so does a failed one that moved some data.
  moved = std::min<ULONG>(moved, setup.wLength);
  if (in && moved != 0) std::memcpy(data, buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, moved);
  return {status, UsbdStatusToNtStatus(status), moved};
}

// The list is taken over under the lock and released outside it, so completions need not wait for
// the libusb calls. A second call finds the list empty and does nothing.
void LibusbDevice::ReleaseInterfaces() {
  std::vector<int> claimed;
  {
    std::lock_guard lock(mutex_);
    claimed.swap(claimed_);
  }
  for (int number : claimed) libusb_release_interface(handle_, number);
}

// Uses libusb's own blocking calls, not Run, so that libusb and the system learn of the change.
// Any request other than SET_INTERFACE is handled as SET_CONFIGURATION.
UsbTransferResult LibusbDevice::ConfigurationRequest(const USB_SETUP_PACKET& setup) {
  if (Gone()) return {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, 0};
  if (setup.bRequest == USB_REQUEST_SET_INTERFACE) {
    const int error = libusb_set_interface_alt_setting(handle_, setup.wIndex, setup.wValue);
    const USBD_STATUS status = UsbdStatusFromLibusbError(error);
    return {status, UsbdStatusToNtStatus(status), 0};
  }
  // usbdevfs takes a configuration only while no interface of ours is claimed.
  ReleaseInterfaces();
  // The configuration value is the low byte of wValue. Value 0 means unconfigured, which libusb
  // expects as -1; value 1 is passed on as 1.
  const int value = setup.wValue & 0xFF;
  int error = libusb_set_configuration(handle_, value == 0 ? -1 : value);
  if (error == LIBUSB_SUCCESS && value != 0) {
    libusb_config_descriptor* configuration = nullptr;
    error = libusb_get_active_config_descriptor(libusb_get_device(handle_), &configuration);
    // Testing the error first stops at the first failed claim and keeps a null descriptor from
    // being read.
    for (int i = 0; error == LIBUSB_SUCCESS && i < configuration->bNumInterfaces; ++i) {
      // Claiming goes by the interface's own number, which need not equal its index in the
      // descriptor.
      const int number = configuration->interface[i].altsetting[0].bInterfaceNumber;
      error = libusb_claim_interface(handle_, number);
      if (error == LIBUSB_SUCCESS) {
        // Recorded one by one, so that after a failure halfway ReleaseInterfaces gives back
        // exactly those that were claimed.
        std::lock_guard lock(mutex_);
        claimed_.push_back(number);
      }
    }
    if (configuration != nullptr) libusb_free_config_descriptor(configuration);
    // Handled apart from other errors because the status table has no row for it and would report
    // a transaction error.
    if (error == LIBUSB_ERROR_BUSY) {
      {
        std::lock_guard lock(mutex_);
        claimedElsewhere_ = true;
      }
      ReleaseInterfaces();
      return {USBD_STATUS_REQUEST_FAILED, STATUS_DEVICE_BUSY, 0};
    }
  }
  const USBD_STATUS status = CallStatus(error);
  return {status, UsbdStatusToNtStatus(status), 0};
}

// libusb works directly on the caller's buffer, without a copy. That holds because Run does not
// return before the transfer has ended.
UsbTransferResult LibusbDevice::BulkTransfer(UCHAR endpointAddress, UCHAR* buffer, ULONG length) {
  ULONG aborts;
  {
    std::lock_guard lock(mutex_);
    aborts = AbortsOf(endpointAddress);
  }
  if (buffer == nullptr && length != 0)
    return {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, 0};
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr)
    return {USBD_STATUS_REQUEST_FAILED, STATUS_INSUFFICIENT_RESOURCES, 0};
  // No time-out: a capture read waits for the encoder; an abort or the device's departure ends it.
  libusb_fill_bulk_transfer(transfer, handle_, endpointAddress, buffer, static_cast<int>(length),
                            nullptr, nullptr, 0);
  ULONG moved = 0;
  const USBD_STATUS status = Run(transfer, endpointAddress, aborts, &moved);
  libusb_free_transfer(transfer);
  return {status, UsbdStatusToNtStatus(status), std::min(moved, length)};
}

USBD_STATUS LibusbDevice::ResetPipe(UCHAR endpointAddress) {
  if (Gone()) return USBD_STATUS_DEVICE_GONE;
  return CallStatus(libusb_clear_halt(handle_, endpointAddress));
}

USBD_STATUS LibusbDevice::AbortPipe(UCHAR endpointAddress) {
  std::lock_guard lock(mutex_);
  // The first abort of an endpoint creates its entry at 0 and makes it 1. Counting and cancelling
  // share one lock, so Run sees either the new count or the cancel.
  ++aborts_[endpointAddress];
  // One still being submitted is cancelled by its caller.
  for (Flight* flight : flights_)
    if (flight->Endpoint == endpointAddress) Cancel(flight);
  return USBD_STATUS_SUCCESS;
}

NTSTATUS LibusbDevice::GetPortStatus(ULONG* status) {
  *status = Gone() ? 0 : USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
  return STATUS_SUCCESS;
}

// The port is called after the lock is released, so it may call back into this device. A null port
// disconnects.
void LibusbDevice::ConnectPort(UsbPortEvents* port) {
  UsbPortEvents* report = nullptr;
  {
    std::lock_guard lock(mutex_);
    port_ = port;
    // Gone before the port knew of it.
    if (port_ != nullptr && gone_ && reportsDeparture_.load() && !departureReported_) {
      // Set under the lock by whichever of ConnectPort and MarkGone comes first, so the port hears
      // of the departure once at most.
      departureReported_ = true;
      report = port_;
    }
  }
  if (report != nullptr) report->DeviceLeaving(this, nullptr);
}

void LibusbDevice::MarkGone() {
  UsbPortEvents* report = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Only the first caller goes on, so the hotplug watcher and several failing transfers may all
    // report the same departure.
    if (gone_) return;
    gone_ = true;
    // What usbdevfs still holds would end by itself once the node reports the disconnect;
    // cancelling makes sure a transfer does not wait for that.
    for (Flight* flight : flights_) Cancel(flight);
    if (port_ != nullptr && reportsDeparture_.load() && !departureReported_) {
      departureReported_ = true;
      report = port_;
    }
  }
  // A real box returns as an unrelated device: the device source finds it.
  if (report != nullptr) report->DeviceLeaving(this, nullptr);
}

bool LibusbDevice::Gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

bool LibusbDevice::ClaimedElsewhere() const {
  std::lock_guard lock(mutex_);
  return claimedElsewhere_;
}
