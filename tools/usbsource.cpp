// The real box's device source (see usbsource.h): hotplug events queued from libusb's event
// thread (which may do no I/O and may repeat an arrival) and taken on the runtime's thread,
// the errors a user of a real box meets.
#include "tools/usbsource.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "box/workingbox_ids.h"
#include "libusb/libusbdevice.h"
#include "loader/vorskaboot.h"
#include "platform/usb.h"
#include "tools/text.h"

namespace vorska {

namespace {

std::string Where(UCHAR bus, UCHAR address) {
  return std::to_string(bus) + "-" + std::to_string(address);
}

std::string Ids(USHORT vendorId, USHORT productId) {
  return Format("%04x:%04x", static_cast<unsigned>(vendorId), static_cast<unsigned>(productId));
}

// What a device is to us: an un-programmed box of a known variant, the working box, or neither.
struct Kind {
  bool Box = false;
  bool Working = false;
  UCHAR Variant = 0;
};
Kind Classify(USHORT vendorId, USHORT productId) {
  if (vendorId == box::WorkingBoxVendorId && productId == box::WorkingBoxProductId)
    return {true, true, 0};
  for (const vorskaboot::BoxVariantIds& ids : vorskaboot::BoxVariants)
    if (ids.VendorId == vendorId && ids.ProductId == productId) return {true, false, ids.Variant};
  return {};
}

std::string IdsLookedFor() {
  std::string ids;
  for (const vorskaboot::BoxVariantIds& v : vorskaboot::BoxVariants)
    ids += Ids(v.VendorId, v.ProductId) + ", ";
  return ids + "or the working box " + Ids(box::WorkingBoxVendorId, box::WorkingBoxProductId);
}

class UsbSource final : public DeviceSource {
 public:
  explicit UsbSource(const SessionOptions& options) : options_(options) {}
  ~UsbSource() override {
    // Handles first (their interfaces released, no reset: the box stays programmed), then
    // libusb (context_, the last member, goes first). The event thread may still look at the
    // un-programmed box meanwhile: it is taken away under the lock and closed outside it (its
    // close waits for that thread).
    std::unique_ptr<LibusbDevice> unprogrammed;
    {
      std::lock_guard lock(mutex_);
      unprogrammed = std::move(unprogrammed_);
    }
    unprogrammed.reset();
    std::unique_ptr<LibusbDevice> working;
    {
      std::lock_guard lock(mutex_);
      working = std::move(working_);
      departureNotice_ = nullptr;
    }
    working.reset();
  }

  NTSTATUS Find(SessionError* error) override;
  void Identify(BoxStatus* status) override {
    status->Variant = variant_;
    if (unprogrammed_ != nullptr) {
      status->UnprogrammedVendorId = unprogrammed_->Info().VendorId;
      status->UnprogrammedProductId = unprogrammed_->Info().ProductId;
    }
  }
  bool Programmed() const override { return unprogrammed_ == nullptr && working_ != nullptr; }
  PnpDevice* Plug(PnpManager& manager) override {
    if (unprogrammed_ == nullptr) return nullptr;
    unprogrammed_->SetReportsDeparture(true);
    return manager.Plug(unprogrammed_.get());
  }
  PnpDevice* Returned(PnpManager& manager) override;
  bool Departed() const override { return unprogrammed_ != nullptr && unprogrammed_->Gone(); }
  NTSTATUS Arrived(SessionError* /*error*/) override { return STATUS_SUCCESS; }
  NTSTATUS BringUpFailed(SessionError* error) override {
    if (working_ != nullptr && working_->ClaimedElsewhere())
      return Fail(error,
                  "the box at " + working_->Info().Node() +
                      " is in use by another program (its interface is claimed); close that "
                      "program and try again",
                  STATUS_DEVICE_BUSY);
    return error->Status;
  }
  BoxReport Report() override { return {}; }  // a real box tells nothing of its buffers
  NTSTATUS Unplugged(SessionError* /*error*/) override { return STATUS_SUCCESS; }
  void WatchDeparture(std::function<void()> notice) override {
    bool gone = false;
    {
      std::lock_guard lock(mutex_);
      gone = working_ != nullptr && working_->Gone();
      if (!gone) departureNotice_ = std::move(notice);
    }
    if (gone) notice();
  }

 private:
  struct Event {
    LibusbDeviceInfo Info;
    bool Arrived;
  };
  // On libusb's event thread: no I/O, only the queue (and the departure of the box we hold).
  void OnHotplug(const LibusbDeviceInfo& info, bool arrived) {
    std::function<void()> notice;
    {
      std::lock_guard lock(mutex_);
      if (!arrived && Is(unprogrammed_.get(), info)) unprogrammed_->MarkGone();
      // The working box unplugged: what is in flight ends now, not at the next transfer.
      if (!arrived && Is(working_.get(), info)) {
        working_->MarkGone();
        notice = std::move(departureNotice_);
        departureNotice_ = nullptr;
      }
      events_.push_back({info, arrived});
      changed_.notify_all();
    }
    if (notice) notice();
  }
  static bool Is(const LibusbDevice* device, const LibusbDeviceInfo& info) {
    return device != nullptr && device->Info().Bus == info.Bus && device->Info().Address == info.Address;
  }
  bool Chosen(const LibusbDeviceInfo& info) const {
    return options_.UsbAddress == 0 ||
           (info.Bus == options_.UsbBus && info.Address == options_.UsbAddress);
  }
  NTSTATUS Open(const LibusbDeviceInfo& info, std::unique_ptr<LibusbDevice>* device,
                SessionError* error) {
    std::string why;
    const NTSTATUS status = context_.Open(info.Bus, info.Address, device, &why);
    if (status == STATUS_ACCESS_DENIED)
      return Fail(error,
                  "permission denied on " + info.Node() + ": install " + UdevRuleFile +
                      " as /etc/udev/rules.d/60-vorska.rules (it gives the box to the plugdev "
                      "group and the logged-in user), re-plug the box, or run as root",
                  status);
    if (!NT_SUCCESS(status)) return Fail(error, why, status);
    return STATUS_SUCCESS;
  }
  // Takes the queued events; arrivals of boxes that are not open yet come back in order.
  std::vector<LibusbDeviceInfo> TakeArrivals() {
    std::vector<LibusbDeviceInfo> arrivals;
    std::lock_guard lock(mutex_);
    for (const Event& event : events_) {
      const std::pair<UCHAR, UCHAR> where{event.Info.Bus, event.Info.Address};
      if (!event.Arrived) {
        seen_.erase(where);
      } else if (seen_.insert(where).second) {
        arrivals.push_back(event.Info);  // hotplug may tell of one arrival twice
      }
    }
    events_.clear();
    return arrivals;
  }

  SessionOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  std::set<std::pair<UCHAR, UCHAR>> seen_;
  std::unique_ptr<LibusbDevice> unprogrammed_;
  std::unique_ptr<LibusbDevice> working_;  // set under mutex_ (the event thread looks at it)
  std::function<void()> departureNotice_;   // under mutex_
  PnpDevice* workingNode_ = nullptr;
  bool workingPlugged_ = false;
  UCHAR variant_ = 0;
  LibusbContext context_;  // the last member: its event thread stops first
};

NTSTATUS UsbSource::Find(SessionError* error) {
  std::string why;
  NTSTATUS status = context_.Start(&why);
  if (!NT_SUCCESS(status)) return Fail(error, why, status);
  status = context_.WatchHotplug(
      [this](const LibusbDeviceInfo& info, bool arrived) { OnHotplug(info, arrived); }, &why);
  if (!NT_SUCCESS(status)) return Fail(error, why, status);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.FindTimeoutMs);
  for (;;) {
    for (const LibusbDeviceInfo& info : TakeArrivals()) {
      if (!Chosen(info)) continue;
      const Kind kind = Classify(info.VendorId, info.ProductId);
      if (!kind.Box) {
        if (options_.UsbAddress == 0) continue;
        return Fail(error,
                    "the USB device at " + Where(info.Bus, info.Address) + " (" +
                        Ids(info.VendorId, info.ProductId) +
                        ") is not a box vorska knows (see vorska list)",
                    STATUS_NO_SUCH_DEVICE);
      }
      std::unique_ptr<LibusbDevice> device;
      status = Open(info, &device, error);
      if (!NT_SUCCESS(status)) return status;
      std::lock_guard lock(mutex_);
      if (kind.Working) {
        working_ = std::move(device);
      } else {
        variant_ = kind.Variant;
        unprogrammed_ = std::move(device);
      }
      return STATUS_SUCCESS;
    }
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return !events_.empty(); })) break;
  }
  const std::string bound = std::to_string(options_.FindTimeoutMs) + " ms";
  if (options_.UsbAddress != 0)
    return Fail(error,
                "no USB device at " + Where(options_.UsbBus, options_.UsbAddress) + " within " +
                    bound + " (see vorska list)",
                STATUS_NO_SUCH_DEVICE);
  return Fail(error,
              "no box found on the USB bus within " + bound + " (looked for " + IdsLookedFor() +
                  "); plug it in, or check that this user may see USB devices",
              STATUS_NO_SUCH_DEVICE);
}

PnpDevice* UsbSource::Returned(PnpManager& manager) {
  if (workingNode_ != nullptr) return workingNode_;
  if (working_ == nullptr) {
    if (!context_.HasHotplug()) {
      // No hotplug on this system: a look at the bus stands for the events.
      std::lock_guard lock(mutex_);
      for (const LibusbDeviceInfo& info : context_.List()) events_.push_back({info, true});
    }
    for (const LibusbDeviceInfo& info : TakeArrivals()) {
      const Kind kind = Classify(info.VendorId, info.ProductId);
      // The box returns on the bus it left.
      if (!kind.Working || (unprogrammed_ != nullptr && info.Bus != unprogrammed_->Info().Bus)) continue;
      SessionError ignored;
      std::unique_ptr<LibusbDevice> device;
      if (!NT_SUCCESS(Open(info, &device, &ignored))) continue;
      std::lock_guard lock(mutex_);
      working_ = std::move(device);
      break;
    }
    if (working_ == nullptr) return nullptr;
  }
  if (workingPlugged_) return nullptr;  // it was enumerated and failed: not again
  workingPlugged_ = true;
  PnpDevice* node = manager.Plug(working_.get());
  if (node != nullptr && node->DescriptorRead && node->Pdo != nullptr) workingNode_ = node;
  return workingNode_;
}

}  // namespace

std::unique_ptr<DeviceSource> MakeUsbSource(const SessionOptions& options) {
  return std::make_unique<UsbSource>(options);
}

NTSTATUS ListBoxes(std::vector<ListedBox>* boxes, SessionError* error) {
  boxes->clear();
  LibusbContext context;
  std::string why;
  const NTSTATUS status = context.Start(&why);
  if (!NT_SUCCESS(status)) return Fail(error, why, status);
  for (const LibusbDeviceInfo& info : context.List()) {
    const Kind kind = Classify(info.VendorId, info.ProductId);
    if (!kind.Box) continue;
    ListedBox listed;
    listed.Bus = info.Bus;
    listed.Address = info.Address;
    listed.VendorId = info.VendorId;
    listed.ProductId = info.ProductId;
    listed.Working = kind.Working;
    listed.Variant = kind.Variant;
    listed.Speed = info.Speed;
    boxes->push_back(listed);
  }
  std::sort(boxes->begin(), boxes->end(), [](const ListedBox& a, const ListedBox& b) {
    return a.Bus != b.Bus ? a.Bus < b.Bus : a.Address < b.Address;
  });
  return STATUS_SUCCESS;
}

}  // namespace vorska
