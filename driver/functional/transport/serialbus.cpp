// Serial control bus wire operations: reads and writes of the devices behind the box's
// microcontroller (commands 0x61, 0x71, 0x72) and the register read and write built on them.
#include "functional/transport/serialbus.h"

#include "functional/transport/vendorcmd.h"

NTSTATUS ReadBusRegisterByte(DeviceContext* device, UCHAR busDevice, UCHAR reg, UCHAR* value) {
  const auto where = static_cast<USHORT>(busDevice | reg << BusRegisterShift);
  return SendVendorCommand(device, {VendorDirection::In, VendorRequestCommand, where,
                                    BusCmdReadRegisterByte, BusRegisterByteLength, value});
}

NTSTATUS ReadBus(DeviceContext* device, UCHAR busDevice, UCHAR count, UCHAR* buffer) {
  if (count == 0 || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  return SendVendorCommand(device, {VendorDirection::In, VendorRequestCommand, busDevice,
                                    BusCmdRead, count, buffer});
}

NTSTATUS WriteBus(DeviceContext* device, UCHAR busDevice, UCHAR count, const UCHAR* data) {
  if (count == 0 || data == nullptr) return STATUS_INVALID_PARAMETER;
  // An OUT data stage is only read, so the caller's bytes go as they are.
  return SendVendorCommand(device, {VendorDirection::Out, VendorRequestCommand, busDevice,
                                    BusCmdWrite, count, const_cast<UCHAR*>(data)});
}

NTSTATUS ReadBusRegister(DeviceContext* device, UCHAR busDevice, UCHAR reg, UCHAR* value) {
  const NTSTATUS status = WriteBus(device, busDevice, 1, &reg);
  if (!NT_SUCCESS(status)) return status;
  return ReadBus(device, busDevice, 1, value);
}

NTSTATUS WriteBusRegister(DeviceContext* device, UCHAR busDevice, UCHAR reg, UCHAR value) {
  const UCHAR data[] = {reg, value};
  return WriteBus(device, busDevice, sizeof(data), data);
}
