// Test helper of the fault sweeps: a USB device that passes every request to another one (the
// simulated box) and spoils the nth transfer from the time it is armed, counting control and
// bulk transfers together in the order they reach it: a bus error, a stall, a short data stage,
// or a lost port (that transfer and everything after it fail, pipe resets report the device
// gone and port queries read it not connected). A short stage is half the data: a control
// transfer's IN answer is cut at half of what it returned (a control OUT stage cannot be
// short on the wire and goes through whole), a bulk transfer moves at most half its length in
// either direction. The device follows one that leaves the bus by itself, reporting the
// departure as its own.
//   FaultyDevice device(&theBox);
//   device.Arm({TransferFaultKind::BusError, 7, USBD_STATUS_CRC});
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/pnpmanager.h"
#include "platform/usbdevice.h"

namespace test_support {

enum class TransferFaultKind { None, BusError, ShortStage, LostPort };

struct TransferFaultPlan {
  TransferFaultKind Kind = TransferFaultKind::None;
  ULONG Nth = 0;  // 1: the next transfer
  USBD_STATUS Status = USBD_STATUS_SUCCESS;  // BusError (a stall is USBD_STATUS_STALL_PID)
};

// The classes every sweep goes through: a transaction error, a device that does not respond,
// an overrun, an error the transport does not recover, a stall, a short stage, a lost port.
struct FaultClass {
  const char* Name;
  TransferFaultKind Kind;
  USBD_STATUS Status;
};
inline const std::vector<FaultClass>& FaultClasses() {
  static const std::vector<FaultClass> classes = {
      {"crc", TransferFaultKind::BusError, USBD_STATUS_CRC},
      {"not responding", TransferFaultKind::BusError, USBD_STATUS_DEV_NOT_RESPONDING},
      {"buffer overrun", TransferFaultKind::BusError, USBD_STATUS_BUFFER_OVERRUN},
      {"request failed", TransferFaultKind::BusError, USBD_STATUS_REQUEST_FAILED},
      {"stall", TransferFaultKind::BusError, USBD_STATUS_STALL_PID},
      {"short stage", TransferFaultKind::ShortStage, USBD_STATUS_SUCCESS},
      {"lost port", TransferFaultKind::LostPort, USBD_STATUS_DEV_NOT_RESPONDING},
  };
  return classes;
}

class FaultyDevice final : public ReenumeratingUsbDevice, private UsbPortEvents {
 public:
  explicit FaultyDevice(UsbDevice* inner) : inner_(inner) {}

  // Counts from now; a plan of kind None only counts.
  void Arm(const TransferFaultPlan& plan) {
    std::lock_guard<std::mutex> guard(lock_);
    plan_ = plan;
    seen_ = 0;
    lost_ = false;
    hit_ = false;
  }
  // Transfers seen since Arm, and whether the fault has struck.
  ULONG Transfers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }
  bool Struck() const {
    std::lock_guard<std::mutex> guard(lock_);
    return hit_;
  }

  UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) override {
    const Decision d = Decide();
    if (d.Fail) return Failure(d.Status);
    UsbTransferResult result = inner_->ControlTransfer(setup, data);
    if (d.Short && (setup.bmRequestType & 0x80) != 0) result.Transferred /= 2;
    return result;
  }
  UsbTransferResult BulkTransfer(UCHAR endpoint, UCHAR* buffer, ULONG length) override {
    const Decision d = Decide();
    if (d.Fail) return Failure(d.Status);
    return inner_->BulkTransfer(endpoint, buffer, d.Short ? length / 2 : length);
  }
  USBD_STATUS ResetPipe(UCHAR endpoint) override {
    if (Lost()) return USBD_STATUS_DEVICE_GONE;
    return inner_->ResetPipe(endpoint);
  }
  NTSTATUS GetPortStatus(ULONG* status) override {
    if (Lost()) {
      *status = 0;
      return STATUS_SUCCESS;
    }
    return inner_->GetPortStatus(status);
  }
  void ConnectPort(UsbPortEvents* port) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      port_ = port;
    }
    if (auto* inner = dynamic_cast<ReenumeratingUsbDevice*>(inner_))
      inner->ConnectPort(port != nullptr ? static_cast<UsbPortEvents*>(this) : nullptr);
  }

 private:
  struct Decision {
    bool Fail = false;
    bool Short = false;
    USBD_STATUS Status = USBD_STATUS_SUCCESS;
  };

  Decision Decide() {
    std::lock_guard<std::mutex> guard(lock_);
    ++seen_;
    Decision d;
    if (lost_) {
      d.Fail = true;
      d.Status = plan_.Status;
      return d;
    }
    if (plan_.Kind == TransferFaultKind::None || seen_ != plan_.Nth) return d;
    hit_ = true;
    switch (plan_.Kind) {
      case TransferFaultKind::BusError:
        d.Fail = true;
        d.Status = plan_.Status;
        break;
      case TransferFaultKind::ShortStage:
        d.Short = true;
        break;
      case TransferFaultKind::LostPort:
        lost_ = true;
        d.Fail = true;
        d.Status = plan_.Status;
        break;
      case TransferFaultKind::None:
        break;
    }
    return d;
  }
  bool Lost() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lost_;
  }
  static UsbTransferResult Failure(USBD_STATUS status) {
    return {status, UsbdStatusToNtStatus(status), 0};
  }
  void DeviceLeaving(UsbDevice*, UsbDevice* returning) override {
    UsbPortEvents* port;
    {
      std::lock_guard<std::mutex> guard(lock_);
      port = port_;
    }
    if (port != nullptr) port->DeviceLeaving(this, returning);
  }

  UsbDevice* inner_;
  mutable std::mutex lock_;
  TransferFaultPlan plan_;
  ULONG seen_ = 0;
  bool lost_ = false;
  bool hit_ = false;
  UsbPortEvents* port_ = nullptr;
};

}  // namespace test_support
