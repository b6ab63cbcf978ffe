// USBD helpers: searching configuration descriptors and building select-configuration URBs.
#include "platform/usb.h"

namespace {

// Finds interface descriptors inside a configuration descriptor and builds the URB that selects a
// configuration. The search walks the packed descriptors by their own lengths and returns pointers
// into the caller's buffer. The builder sizes one pool block from a list of such interfaces, fills
// it, and writes back into each list entry where its interface information lies in the block. The
// two shorter entry points wrap these with fixed arguments.
constexpr ULONG kUsbdTag = MakePoolTag("USBD");

// One past the last byte. The buffer must really hold wTotalLength bytes, as its size is not known
// here.
const UCHAR* ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR configuration) {
  return reinterpret_cast<const UCHAR*>(configuration) + configuration->wTotalLength;
}

}  // namespace

// Returns the first match at or after startPosition, with -1 matching any value. startPosition
// must be the start of a descriptor; to continue a search, pass the address just after the
// previous match.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, PVOID startPosition,
    LONG interfaceNumber, LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass,
    LONG interfaceProtocol) {
  if (configurationDescriptor == nullptr) return nullptr;
  const auto* begin = reinterpret_cast<UCHAR*>(configurationDescriptor);
  const UCHAR* end = ConfigurationEnd(configurationDescriptor);
  auto* at = static_cast<UCHAR*>(startPosition);
  if (at < begin || at >= end) return nullptr;
  // Walk whole descriptors only; a zero length would never advance.
  while (end - at >= static_cast<std::ptrdiff_t>(sizeof(USB_COMMON_DESCRIPTOR))) {
    const auto* common = reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(at);
    // A bad length ends the search, as the next descriptor can no longer be found: a bLength of 9
    // with 5 bytes left returns null.
    if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || common->bLength > end - at) return nullptr;
    // An interface descriptor too short for its fields is stepped over, not read.
    if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
        common->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(at);
      if ((interfaceNumber == -1 || candidate->bInterfaceNumber == interfaceNumber) &&
          (alternateSetting == -1 || candidate->bAlternateSetting == alternateSetting) &&
          (interfaceClass == -1 || candidate->bInterfaceClass == interfaceClass) &&
          (interfaceSubClass == -1 || candidate->bInterfaceSubClass == interfaceSubClass) &&
          (interfaceProtocol == -1 || candidate->bInterfaceProtocol == interfaceProtocol))
        return candidate;
    }
    at += common->bLength;
  }
  return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, UCHAR interfaceNumber,
    UCHAR alternateSetting) {
  // The UCHAR arguments never become -1, so 0xFF here matches only the value 255.
  return USBD_ParseConfigurationDescriptorEx(configurationDescriptor, configurationDescriptor,
                                             interfaceNumber, alternateSetting, -1, -1, -1);
}

// The list must end with an entry whose InterfaceDescriptor is null. The caller owns the returned
// block, and the Interface pointers set in the list die with it. On failure the list is left
// unchanged.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
  ULONG interfaces = 0;
  ULONG pipes = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
    ++interfaces;
    pipes += entry->InterfaceDescriptor->bNumEndpoints;
  }
  if (interfaces == 0) return nullptr;
  const SIZE_T size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces, pipes);
  // A size of 0x10000 would be cut to 0 by the cast below.
  if (size > 0xFFFF) return nullptr;  // the header's Length is 16 bits
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
  if (urb == nullptr) return nullptr;
  RtlZeroMemory(urb, size);
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configurationDescriptor);

  // Interface records vary in size with their pipe count, so they are laid end to end and reached
  // by bytes, not by array index.
  auto* at = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
    const PUSB_INTERFACE_DESCRIPTOR descriptor = entry->InterfaceDescriptor;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
    const SIZE_T infoSize = GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints);
    info->Length = static_cast<USHORT>(infoSize);
    info->InterfaceNumber = descriptor->bInterfaceNumber;
    info->AlternateSetting = descriptor->bAlternateSetting;
    info->NumberOfPipes = descriptor->bNumEndpoints;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i)
      info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    entry->Interface = info;
    at += infoSize;
  }
  return urb;
}

// Selects only the first interface descriptor found, whatever its number or alternate setting;
// *size stays 0 on failure.
PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                     PUSHORT size) {
  *size = 0;
  PUSB_INTERFACE_DESCRIPTOR first = USBD_ParseConfigurationDescriptorEx(
      configurationDescriptor, configurationDescriptor, -1, -1, -1, -1, -1);
  if (first == nullptr) return nullptr;
  // The second entry is the terminator. The list is local, so the Interface pointer written into
  // it is dropped.
  USBD_INTERFACE_LIST_ENTRY list[2] = {{first, nullptr}, {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(configurationDescriptor, list);
  if (urb != nullptr) *size = urb->UrbHeader.Length;
  return urb;
}
