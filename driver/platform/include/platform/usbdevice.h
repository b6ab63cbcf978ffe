// The abstract USB device below the bus driver: what a box (simulated, or a real one over
// another backend) offers the bus. The bus driver turns URBs into these calls; drivers never
// call a UsbDevice directly.
#pragma once

#include "platform/ntstatus.h"

using USBD_STATUS = LONG;

// Bus status values as the platform publishes them.
// clang-format off
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS               = 0x00000000;
inline constexpr USBD_STATUS USBD_STATUS_PENDING               = 0x40000000;
inline constexpr USBD_STATUS USBD_STATUS_CRC                   = static_cast<USBD_STATUS>(0xC0000001u);
inline constexpr USBD_STATUS USBD_STATUS_BTSTUFF               = static_cast<USBD_STATUS>(0xC0000002u);
inline constexpr USBD_STATUS USBD_STATUS_DATA_TOGGLE_MISMATCH  = static_cast<USBD_STATUS>(0xC0000003u);
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID             = static_cast<USBD_STATUS>(0xC0000004u);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING    = static_cast<USBD_STATUS>(0xC0000005u);
inline constexpr USBD_STATUS USBD_STATUS_PID_CHECK_FAILURE     = static_cast<USBD_STATUS>(0xC0000006u);
inline constexpr USBD_STATUS USBD_STATUS_UNEXPECTED_PID        = static_cast<USBD_STATUS>(0xC0000007u);
inline constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN          = static_cast<USBD_STATUS>(0xC0000008u);
inline constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN         = static_cast<USBD_STATUS>(0xC0000009u);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN        = static_cast<USBD_STATUS>(0xC000000Cu);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_UNDERRUN       = static_cast<USBD_STATUS>(0xC000000Du);
inline constexpr USBD_STATUS USBD_STATUS_XACT_ERROR            = static_cast<USBD_STATUS>(0xC0000011u);
inline constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED       = static_cast<USBD_STATUS>(0xC0000030u);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION  = static_cast<USBD_STATUS>(0x80000200u);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER     = static_cast<USBD_STATUS>(0x80000300u);
inline constexpr USBD_STATUS USBD_STATUS_REQUEST_FAILED        = static_cast<USBD_STATUS>(0x80000500u);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE   = static_cast<USBD_STATUS>(0x80000600u);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE           = static_cast<USBD_STATUS>(0xC0007000u);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED              = static_cast<USBD_STATUS>(0xC0010000u);
// clang-format on

constexpr bool USBD_SUCCESS(USBD_STATUS s) { return s >= 0; }

// The eight bytes of a control transfer's setup stage, in host order.
struct USB_SETUP_PACKET {
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
};
static_assert(sizeof(USB_SETUP_PACKET) == 8);

// What one transfer did: the URB status and request status the stack reports, and the bytes
// of the data stage that moved (also on failure).
struct UsbTransferResult {
  USBD_STATUS UrbStatus;
  NTSTATUS IrpStatus;
  ULONG Transferred;
};

// The request status the real stack reports for a bus status: success for success, and an
// error status otherwise (STATUS_DEVICE_NOT_CONNECTED for a gone device, STATUS_CANCELLED for
// a transfer an abort ended).
NTSTATUS UsbdStatusToNtStatus(USBD_STATUS status);

// Port status bits of IOCTL_INTERNAL_USB_GET_PORT_STATUS.
inline constexpr ULONG USBD_PORT_ENABLED = 0x1;
inline constexpr ULONG USBD_PORT_CONNECTED = 0x2;

class UsbTraceSink;  // platform/usbtrace.h

// The bound of one control transfer on a backend whose device can stop answering: past it the
// transfer ends with USBD_STATUS_DEV_NOT_RESPONDING. The default pipe cannot be aborted, so
// this is what keeps a caller of ControlTransfer from waiting for ever.
inline constexpr ULONG UsbControlTimeoutMs = 5000;

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // One control transfer on the default pipe, standard requests (GET_DESCRIPTOR,
  // SET_CONFIGURATION) included. `data` holds wLength bytes: sent for OUT, filled for IN.
  // May block (a slow device); called from any thread, one transfer at a time per caller.
  // A backend may bound it (UsbControlTimeoutMs).
  virtual UsbTransferResult ControlTransfer(const USB_SETUP_PACKET& setup, UCHAR* data) = 0;

  // The configuration hook: SET_CONFIGURATION and SET_INTERFACE (IsConfigurationRequest in
  // platform/usb.h, no data stage) reach the device here, so a backend with calls of its own for them (over
  // usbdevfs: set-configuration and an interface claim) uses those. Default: the request as
  // any other control transfer. May block as ControlTransfer does.
  virtual UsbTransferResult ConfigurationRequest(const USB_SETUP_PACKET& setup) {
    return ControlTransfer(setup, nullptr);
  }

  // One bulk transfer on the endpoint with this address (bit 7 set: IN). Moves at most
  // `length` bytes; a short transfer is not an error.
  virtual UsbTransferResult BulkTransfer(UCHAR endpointAddress, UCHAR* buffer, ULONG length) = 0;

  // Clears a halt on the endpoint. Returns the bus status.
  virtual USBD_STATUS ResetPipe(UCHAR endpointAddress) = 0;

  // Ends every transfer in progress on the endpoint: each returns at once with
  // USBD_STATUS_CANCELED and the bytes it had moved. Called from any thread while others are
  // inside transfers; never blocks. A device whose transfers never wait has nothing to end.
  // An abort that comes after a transfer was entered but before the device started it ends
  // that transfer too (the device counts aborts per endpoint and reads the count on entry).
  virtual USBD_STATUS AbortPipe(UCHAR /*endpointAddress*/) { return USBD_STATUS_SUCCESS; }

  // USBD_PORT_ENABLED | USBD_PORT_CONNECTED while the device is attached; a failing query
  // returns an error status and leaves *status untouched.
  virtual NTSTATUS GetPortStatus(ULONG* status) = 0;

  // A log of its own the device keeps of the requests the bus delivers to it (a simulated
  // device keeps one for its tests), fed where the bus delivers them; nullptr: none.
  virtual UsbTraceSink* TraceSink() { return nullptr; }
};
