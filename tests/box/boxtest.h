// Small helpers for driving the working box without a bus: each request reaches the box through
// the bus's delivery point, so the box's own log records it as on a bus.
#pragma once

#include <vector>

#include "box/workingbox.h"
#include "platform/usbtrace.h"

namespace boxtest {

inline UsbDelivery& Delivery() {
  static UsbDelivery delivery;
  return delivery;
}

inline constexpr UCHAR VendorOut = 0x41;
inline constexpr UCHAR VendorIn = 0xC1;

struct Reply {
  UsbTransferResult Result;
  std::vector<UCHAR> Data;  // IN: the bytes returned
};

// One control transfer; OUT data goes from `out`, IN data comes back in the reply.
inline Reply Control(UsbDevice& b, UCHAR type, UCHAR request, USHORT value, USHORT index,
                     USHORT length, std::vector<UCHAR> out = {}) {
  std::vector<UCHAR> buffer = out;
  buffer.resize(length, 0xEE);
  USB_SETUP_PACKET setup{type, request, value, index, length};
  Reply reply{Delivery().Control(b, setup, buffer.empty() ? nullptr : buffer.data()), {}};
  if (type & 0x80) reply.Data.assign(buffer.begin(), buffer.begin() + reply.Result.Transferred);
  return reply;
}

// A vendor OUT command with its data stage (wLength = data size).
inline UsbTransferResult Out(box::WorkingBox& b, USHORT index, USHORT value = 0,
                             std::vector<UCHAR> data = {}) {
  return Control(b, VendorOut, 0, value, index, static_cast<USHORT>(data.size()), data).Result;
}

inline Reply In(box::WorkingBox& b, USHORT index, USHORT value, USHORT length,
                UCHAR request = 0) {
  return Control(b, VendorIn, request, value, index, length);
}

inline UsbTransferResult Configure(box::WorkingBox& b) {
  return Control(b, 0x00, 0x09, 1, 0, 0).Result;
}

inline UsbTransferResult BulkOut(box::WorkingBox& b, std::vector<UCHAR> data,
                                 UCHAR endpoint = box::BoxBulkOutEndpoint) {
  return Delivery().Bulk(b, endpoint, data.data(), static_cast<ULONG>(data.size()));
}

inline Reply BulkIn(box::WorkingBox& b, ULONG length, UCHAR endpoint = box::BoxBulkInEndpoint) {
  Reply reply{{}, std::vector<UCHAR>(length)};
  reply.Result = Delivery().Bulk(b, endpoint, reply.Data.data(), length);
  reply.Data.resize(reply.Result.Transferred);
  return reply;
}

inline USBD_STATUS ResetPipe(box::WorkingBox& b, UCHAR endpoint) {
  return Delivery().ResetPipe(b, endpoint);
}

inline NTSTATUS PortStatus(box::WorkingBox& b, ULONG* bits) { return Delivery().PortStatus(b, bits); }

}  // namespace boxtest
