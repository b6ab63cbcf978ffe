// Vendor command operations of the box firmware: the common SendVendorCommand and the thin
// operations that build each command's setup packet and data stage (board code, control and
// chip commands, microcode records, codec blocks, erase status, configuration memory, the
// audio codec's control interface and the chip word read). Serial-bus operations sit in
// serialbus.cpp.
#include "functional/transport/vendorcmd.h"

#include "functional/debuglog.h"
#include "functional/devicecontext.h"
#include "functional/transport/usbdi.h"
#include "platform/byteorder.h"
#include "platform/kernel.h"
#include "platform/usb.h"

namespace {

constexpr USHORT VendorUrbSize = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
constexpr ULONG MaxControlLength = 0xFFFF;  // wLength is 16 bits

PURB AllocateVendorUrb() {
  return static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, VendorUrbSize, VorskaPoolTag));
}

// Fills `urb` for `command`, sends it and frees it; returns SubmitUrb's status.
NTSTATUS SendOnUrb(DeviceContext* device, PURB urb, const VendorCommand& command) {
  RtlZeroMemory(urb, VendorUrbSize);
  const bool in = command.Direction == VendorDirection::In;
  // Only IN commands with a data stage carry the device-to-host type in the reserved bits; the
  // bus adds the direction bit of TransferFlags to whatever they hold.
  const UCHAR requestType = in && command.Length != 0 ? VendorRequestTypeIn : VendorRequestTypeOut;
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_INTERFACE, VendorUrbSize,
                        in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, requestType,
                        command.Request, command.Value, command.Index,
                        command.Length != 0 ? command.Buffer : nullptr, nullptr, command.Length,
                        nullptr);
  const NTSTATUS status = SubmitUrb(device, urb);
  ExFreePoolWithTag(urb, VorskaPoolTag);
  if (NT_ERROR(status))
    VSK_ERROR("vendor request 0x%02X value 0x%04X index 0x%04X (%s, %u bytes) failed %08X",
              command.Request, command.Value, command.Index, in ? "in" : "out", command.Length, status);
  return status;
}

constexpr VendorCommand NoDataCommand(VendorDirection direction, UCHAR code, USHORT value = 0) {
  return {direction, VendorRequestCommand, value, code, 0, nullptr};
}

// One BlockTransfer on the shared bulk objects, recovering on `pipe`.
NTSTATUS BulkBlock(DeviceContext* device, USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length,
                   ULONG transferFlags) {
  // The entry covers the URB's preparation too: the teardown must not free it in between.
  if (!EnterTransferObjects(device)) return STATUS_INVALID_DEVICE_STATE;
  if (device->BulkUrb == nullptr) {
    LeaveTransferObjects(device);
    return STATUS_INVALID_DEVICE_STATE;
  }
  RtlZeroMemory(device->BulkUrb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  UsbBuildInterruptOrBulkTransferRequest(reinterpret_cast<PURB>(device->BulkUrb),
                                         sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                         nullptr, length, transferFlags, nullptr);
  device->RecoveryPipe = pipe;
  const NTSTATUS status = BlockTransfer(device);
  LeaveTransferObjects(device);
  return status;
}

}  // namespace

NTSTATUS SendVendorCommand(DeviceContext* device, const VendorCommand& command) {
  PURB urb = AllocateVendorUrb();
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return SendOnUrb(device, urb, command);
}

NTSTATUS ReadBoardCode(DeviceContext* device) {
  UCHAR answer[BoardCodeAnswerLength] = {};
  const NTSTATUS status = SendVendorCommand(
      device, {VendorDirection::In, VendorRequestCommand, 0, VendorCmdBoardCode,
               BoardCodeAnswerLength, answer});
  if (status != STATUS_SUCCESS) return status;
  const USHORT value = MakeWord(answer[0], answer[1]);
  for (const BoardCodeAnswer& entry : BoardCodeAnswers) {
    if (entry.Answer == value) {
      device->BoardCode = entry.BoardCode;
      break;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS SendControlCommand(DeviceContext* device, UCHAR code) {
  if (code < ControlCmdFirst || code > ControlCmdLast) return STATUS_INVALID_PARAMETER;
  return SendVendorCommand(device, NoDataCommand(VendorDirection::In, code));
}

NTSTATUS SendChipCommand(DeviceContext* device, UCHAR code) {
  if (code < ChipCmdFirst || code > ChipCmdLast) return STATUS_INVALID_PARAMETER;
  return SendVendorCommand(device, NoDataCommand(VendorDirection::Out, code));
}

NTSTATUS SendMicrocodeCommand(DeviceContext* device, UCHAR code, const UCHAR* data, ULONG length) {
  if (code == MicrocodeCmdDelay) {
    if (data == nullptr || length != MicrocodeDelayCountLength) return STATUS_INVALID_PARAMETER;
    // The count's high byte goes first on the wire, i.e. into the low byte of wValue.
    const NTSTATUS status = SendVendorCommand(
        device, NoDataCommand(VendorDirection::Out, code, MakeWord(data[0], data[1])));
    if (status != STATUS_SUCCESS) return status;

    // The acknowledgement says the delay has passed; its value is not used.
    UCHAR ack[MicrocodeDelayAckLength] = {};
    return BulkBlock(device, device->BulkInPipe, ack, MicrocodeDelayAckLength, CaptureTransferFlags);
  }
  if (code < MicrocodeCmdBlock || code > MicrocodeCmdByte) return STATUS_INVALID_PARAMETER;
  if (length > MaxControlLength || (length != 0 && data == nullptr)) return STATUS_INVALID_PARAMETER;
  // The firmware only reads an OUT data stage, so the caller's bytes are not copied.
  return SendVendorCommand(device, {VendorDirection::Out, VendorRequestCommand, 0, code,
                                    static_cast<USHORT>(length), const_cast<UCHAR*>(data)});
}

NTSTATUS WriteBlock(DeviceContext* device, ULONG length, const UCHAR* data) {
  if (length != 0 && data == nullptr) return STATUS_INVALID_PARAMETER;
  // The bulk transfer runs from a pool copy of the caller's bytes (the caller's buffer may be
  // paged; the copy is not).
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length, VorskaPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (length != 0) RtlCopyMemory(copy, data, length);
  const NTSTATUS status =
      BulkBlock(device, device->BulkOutPipe, copy, length, PlaybackTransferFlags);
  ExFreePoolWithTag(copy, VorskaPoolTag);
  return status;
}

NTSTATUS WriteCodecBlock(DeviceContext* device, ULONG length, const UCHAR* block) {
  if (length == 0 || length > MaxControlLength || block == nullptr) return STATUS_INVALID_PARAMETER;
  return SendVendorCommand(device, {VendorDirection::Out, VendorRequestCommand, 0, CodecCmdBlock,
                                    static_cast<USHORT>(length), const_cast<UCHAR*>(block)});
}

NTSTATUS ReadEraseStatus(DeviceContext* device, ULONG* status) {
  *status = EraseStatusNotDone;
  return SendVendorCommand(device, {VendorDirection::In, VendorRequestCommand, 0,
                                    ChipCmdEraseStatus, EraseStatusLength, status});
}

NTSTATUS ReadConfigByte(DeviceContext* device, USHORT address, UCHAR* value) {
  return SendVendorCommand(device, {VendorDirection::In, VendorRequestCommand, address,
                                    ConfigCmdRead, ConfigReadLength, value});
}

NTSTATUS WriteConfigByte(DeviceContext* device, USHORT address, UCHAR value) {
  const auto index = static_cast<USHORT>(ConfigCmdWrite | value << ConfigWriteValueShift);
  return SendVendorCommand(device, {VendorDirection::Out, VendorRequestCommand, address, index,
                                    0, nullptr});
}

NTSTATUS AudioCodecAddress(DeviceContext* device, ULONG mode) {
  const USHORT value = mode == AudioAddressModeStatus ? AudioAddressStatus : AudioAddressData;
  return SendVendorCommand(device, NoDataCommand(VendorDirection::In, AudioCmdAddress, value));
}

NTSTATUS AudioCodecData(DeviceContext* device, ULONG group, UCHAR value) {
  PURB urb = AllocateVendorUrb();
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const auto bits = static_cast<UCHAR>(value & AudioDataValueMask);
  UCHAR wire = bits;
  if (group < AudioCodecGroups) {
    // The shadow follows what was asked for, whether or not the box then takes it.
    device->AudioCodecShadow[group] = bits;
    wire = static_cast<UCHAR>(AudioGroupPrefix[group] | bits);
  }
  return SendOnUrb(device, urb, NoDataCommand(VendorDirection::In, AudioCmdData, wire));
}

NTSTATUS AudioCodecSeparator(DeviceContext* device) {
  return SendVendorCommand(device, NoDataCommand(VendorDirection::In, AudioCmdSeparator));
}

NTSTATUS ReadChipWord(DeviceContext* device, ULONG address, ULONG* value) {
  // Setup bytes 2-5 carry the address most significant byte first.
  const NTSTATUS status = SendVendorCommand(
      device, {VendorDirection::In, VendorRequestChipWord, MakeWord(ByteOf(address, 3), ByteOf(address, 2)),
               MakeWord(ByteOf(address, 1), ByteOf(address, 0)), ChipWordLength, value});
  if (NT_SUCCESS(status)) *value = ReadBe32(reinterpret_cast<const UCHAR*>(value));
  return status;
}
