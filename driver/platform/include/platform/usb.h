// USB definitions of the platform: the standard descriptors (byte-exact), URBs and the
// USBD helpers that build and parse them, and the internal control codes that carry URBs to
// the bus driver. URBs only live in memory, so their sizes suit this machine (use sizeof).
#pragma once

#include "platform/io.h"
#include "platform/usbdevice.h"

// ---------------------------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------------------------

// clang-format off
inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE        = 0x01;
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
inline constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE        = 0x03;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE     = 0x04;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE      = 0x05;

inline constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK   = 0x80;  // bEndpointAddress bit 7: IN
inline constexpr UCHAR USB_ENDPOINT_TYPE_MASK        = 0x03;
inline constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL     = 0x00;
inline constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
inline constexpr UCHAR USB_ENDPOINT_TYPE_BULK        = 0x02;
inline constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT   = 0x03;

// Standard requests (bRequest) and the bmRequestType fields.
inline constexpr UCHAR USB_REQUEST_GET_STATUS        = 0x00;
inline constexpr UCHAR USB_REQUEST_CLEAR_FEATURE     = 0x01;
inline constexpr UCHAR USB_REQUEST_SET_FEATURE       = 0x03;
inline constexpr UCHAR USB_REQUEST_SET_ADDRESS       = 0x05;
inline constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR    = 0x06;
inline constexpr UCHAR USB_REQUEST_SET_DESCRIPTOR    = 0x07;
inline constexpr UCHAR USB_REQUEST_GET_CONFIGURATION = 0x08;
inline constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
inline constexpr UCHAR USB_REQUEST_GET_INTERFACE     = 0x0A;
inline constexpr UCHAR USB_REQUEST_SET_INTERFACE     = 0x0B;

inline constexpr UCHAR BMREQUEST_HOST_TO_DEVICE = 0x00;
inline constexpr UCHAR BMREQUEST_DEVICE_TO_HOST = 0x80;
inline constexpr UCHAR BMREQUEST_STANDARD       = 0x00;
inline constexpr UCHAR BMREQUEST_CLASS          = 0x20;
inline constexpr UCHAR BMREQUEST_VENDOR         = 0x40;
inline constexpr UCHAR BMREQUEST_TO_DEVICE      = 0x00;
inline constexpr UCHAR BMREQUEST_TO_INTERFACE   = 0x01;
inline constexpr UCHAR BMREQUEST_TO_ENDPOINT    = 0x02;
inline constexpr UCHAR BMREQUEST_TO_OTHER       = 0x03;
inline constexpr UCHAR USB_FEATURE_ENDPOINT_STALL = 0x00;
// clang-format on

// SET_CONFIGURATION and SET_INTERFACE: the requests UsbDevice::ConfigurationRequest takes.
constexpr bool IsConfigurationRequest(const USB_SETUP_PACKET& setup) {
  return (setup.bmRequestType == (BMREQUEST_HOST_TO_DEVICE | BMREQUEST_STANDARD | BMREQUEST_TO_DEVICE) &&
          setup.bRequest == USB_REQUEST_SET_CONFIGURATION) ||
         (setup.bmRequestType == (BMREQUEST_HOST_TO_DEVICE | BMREQUEST_STANDARD | BMREQUEST_TO_INTERFACE) &&
          setup.bRequest == USB_REQUEST_SET_INTERFACE);
}

#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};

struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
};

struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};

struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};

struct USB_COMMON_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
};
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bNumConfigurations) == 17);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bConfigurationValue) == 5);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4);
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);

using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;
using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;

// ---------------------------------------------------------------------------------------------
// Control codes of the bus driver (IRP_MJ_INTERNAL_DEVICE_CONTROL)
// ---------------------------------------------------------------------------------------------

inline constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
// Argument1: the URB.
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);
// Argument1: nothing. Resets the port (the bus driver only records it).
inline constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = CTL_CODE(FILE_DEVICE_USB, 1, METHOD_NEITHER, FILE_ANY_ACCESS);
// Argument1: a ULONG that receives USBD_PORT_ENABLED | USBD_PORT_CONNECTED.
inline constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = CTL_CODE(FILE_DEVICE_USB, 4, METHOD_NEITHER, FILE_ANY_ACCESS);
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003);
static_assert(IOCTL_INTERNAL_USB_RESET_PORT == 0x220007);
static_assert(IOCTL_INTERNAL_USB_GET_PORT_STATUS == 0x220013);

// ---------------------------------------------------------------------------------------------
// URBs
// ---------------------------------------------------------------------------------------------

// clang-format off
inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION          = 0x0000;
inline constexpr USHORT URB_FUNCTION_SELECT_INTERFACE              = 0x0001;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE                    = 0x0002;
inline constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER              = 0x0008;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER    = 0x0009;
inline constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER                = 0x000A;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE    = 0x000B;
inline constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE      = 0x000C;
inline constexpr USHORT URB_FUNCTION_VENDOR_DEVICE                 = 0x0017;
inline constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE              = 0x0018;
inline constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT               = 0x0019;
inline constexpr USHORT URB_FUNCTION_CLASS_DEVICE                  = 0x001A;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE               = 0x001B;
inline constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT                = 0x001C;
inline constexpr USHORT URB_FUNCTION_RESET_PIPE                    = 0x001E;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;

inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT   = 0x0;
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN    = 0x1;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK        = 0x2;
inline constexpr ULONG USBD_START_ISO_TRANSFER_ASAP  = 0x4;

// What USBD_CreateConfigurationRequestEx puts in each pipe's MaximumTransferSize.
inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 0x1000;
// clang-format on

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

enum USBD_PIPE_TYPE {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;  // out
  UCHAR EndpointAddress;     // out
  UCHAR Interval;            // out
  USBD_PIPE_TYPE PipeType;   // out
  USBD_PIPE_HANDLE PipeHandle;  // out
  ULONG MaximumTransferSize;    // in: the largest transfer the caller will submit on the pipe
  ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

// Variable length: Length bytes, NumberOfPipes entries in Pipes.
struct USBD_INTERFACE_INFORMATION {
  USHORT Length;
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;     // out
  UCHAR SubClass;  // out
  UCHAR Protocol;  // out
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;  // out
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

struct USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

union URB;
using PURB = URB*;

struct _URB_HEADER {
  USHORT Length;  // bytes of the whole URB; at least the size of the function's structure
  USHORT Function;
  USBD_STATUS Status;  // out
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
  PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
  _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // nullptr: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // out
  USBD_INTERFACE_INFORMATION Interface;                   // first of the interfaces
};

struct _URB_PIPE_REQUEST {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;  // in: buffer size; out: bytes received
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;         // USBD_TRANSFER_DIRECTION_IN, USBD_SHORT_TRANSFER_OK
  ULONG TransferBufferLength;  // in: wLength; out: bytes moved
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: length; out: bytes moved (also on failure)
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  PURB UrbLink;
  _URB_HCD_AREA hca;
};

union URB {
  _URB_HEADER UrbHeader;
  _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
  _URB_PIPE_REQUEST UrbPipeRequest;
  _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
  _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
};

// Size of an interface information with `pipes` pipe entries.
constexpr SIZE_T GET_USBD_INTERFACE_SIZE(ULONG pipes) {
  return sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * pipes -
         sizeof(USBD_PIPE_INFORMATION);
}
// Size of a select-configuration URB for this many interfaces and pipes in all.
constexpr SIZE_T GET_SELECT_CONFIGURATION_REQUEST_SIZE(ULONG totalInterfaces, ULONG totalPipes) {
  return sizeof(_URB_SELECT_CONFIGURATION) + sizeof(USBD_INTERFACE_INFORMATION) * totalInterfaces -
         sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * totalPipes -
         sizeof(USBD_PIPE_INFORMATION);
}

// ---------------------------------------------------------------------------------------------
// USBD helpers
// ---------------------------------------------------------------------------------------------

// Finds an interface descriptor in the configuration, starting at `startPosition` (inside the
// configuration's wTotalLength bytes). -1 for a key means any value. Walks only whole
// descriptors inside wTotalLength; nullptr when none matches.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, PVOID startPosition,
    LONG interfaceNumber, LONG alternateSetting, LONG interfaceClass, LONG interfaceSubClass,
    LONG interfaceProtocol);
// Same with class, subclass and protocol any.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(
    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor, UCHAR interfaceNumber,
    UCHAR alternateSetting);

// Builds a select-configuration URB (pool, tag "USBD", free with ExFreePool) for the interfaces
// of the list (ended by an entry whose InterfaceDescriptor is nullptr): one interface
// information each, bNumEndpoints pipes, MaximumTransferSize USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
// sets each entry's Interface to its information in the URB. nullptr without memory.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);
// The same for the first interface descriptor of the configuration; *size gets the URB's
// size. nullptr (and *size 0) without memory or without any interface descriptor.
PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                     PUSHORT size);

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType,
                                         UCHAR descriptorIndex, USHORT languageId,
                                         PVOID transferBuffer, PMDL transferBufferMdl,
                                         ULONG transferBufferLength, PURB link) {
  urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  urb->UrbHeader.Length = length;
  _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMdl;
  r.TransferBuffer = transferBuffer;
  r.DescriptorType = descriptorType;
  r.Index = descriptorIndex;
  r.LanguageId = languageId;
  r.UrbLink = link;
}

// `function` is one of URB_FUNCTION_VENDOR_* / URB_FUNCTION_CLASS_*.
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMdl,
                                  ULONG transferBufferLength, PURB link) {
  urb->UrbHeader.Function = function;
  urb->UrbHeader.Length = length;
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& r = urb->UrbControlVendorClassRequest;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMdl;
  r.TransferBuffer = transferBuffer;
  r.RequestTypeReservedBits = reservedBits;
  r.Request = request;
  r.Value = value;
  r.Index = index;
  r.TransferFlags = transferFlags;
  r.UrbLink = link;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor) {
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbHeader.Length = length;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMdl,
                                                   ULONG transferBufferLength, ULONG transferFlags,
                                                   PURB link) {
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbHeader.Length = length;
  _URB_BULK_OR_INTERRUPT_TRANSFER& r = urb->UrbBulkOrInterruptTransfer;
  r.PipeHandle = pipeHandle;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMdl;
  r.TransferBuffer = transferBuffer;
  r.TransferFlags = transferFlags;
  r.UrbLink = link;
}
