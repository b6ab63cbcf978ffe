// USB descriptors of the working box as they travel on the wire (little-endian, packed), the
// standard request codes the box answers, and the builder of its descriptor set.
#pragma once

#include <vector>

#include "platform/types.h"

namespace box {

// Standard requests (bRequest) and the request-type bits the box decodes.
namespace UsbRequest {
inline constexpr UCHAR GetStatus = 0x00;
inline constexpr UCHAR ClearFeature = 0x01;
inline constexpr UCHAR SetFeature = 0x03;
inline constexpr UCHAR GetDescriptor = 0x06;
inline constexpr UCHAR GetConfiguration = 0x08;
inline constexpr UCHAR SetConfiguration = 0x09;
inline constexpr UCHAR GetInterface = 0x0A;
inline constexpr UCHAR SetInterface = 0x0B;
}  // namespace UsbRequest

namespace UsbRequestType {
inline constexpr UCHAR DirectionIn = 0x80;
inline constexpr UCHAR TypeMask = 0x60;
inline constexpr UCHAR TypeStandard = 0x00;
inline constexpr UCHAR TypeVendor = 0x40;
inline constexpr UCHAR RecipientMask = 0x1F;
inline constexpr UCHAR RecipientDevice = 0x00;
inline constexpr UCHAR RecipientInterface = 0x01;
inline constexpr UCHAR RecipientEndpoint = 0x02;
}  // namespace UsbRequestType

inline constexpr USHORT FeatureEndpointHalt = 0;
inline constexpr USHORT EndpointStatusHalted = 0x0001;

namespace UsbDescriptorType {
inline constexpr UCHAR Device = 0x01;
inline constexpr UCHAR Configuration = 0x02;
inline constexpr UCHAR String = 0x03;
inline constexpr UCHAR Interface = 0x04;
inline constexpr UCHAR Endpoint = 0x05;
inline constexpr UCHAR VendorSpecific = 0xFF;  // the filler that lengthens a configuration
}  // namespace UsbDescriptorType

namespace EndpointType {
inline constexpr UCHAR Bulk = 0x02;
inline constexpr UCHAR Interrupt = 0x03;
}  // namespace EndpointType

inline constexpr UCHAR EndpointDirectionIn = 0x80;
inline constexpr USHORT FullSpeedBulkPacket = 64;
inline constexpr USHORT HighSpeedBulkPacket = 512;
inline constexpr UCHAR ControlPacketSize = 64;
inline constexpr USHORT UsbRelease = 0x0200;
inline constexpr UCHAR VendorSpecificClass = 0xFF;
inline constexpr UCHAR BoxConfigurationValue = 1;
inline constexpr UCHAR BusPoweredAttributes = 0x80;
inline constexpr UCHAR MaxPower500mA = 250;  // in 2 mA units

// The box's own endpoints: captured MPEG and acknowledgements in, microcode and playback out.
inline constexpr UCHAR BoxBulkInEndpoint = 0x82;
inline constexpr UCHAR BoxBulkOutEndpoint = 0x02;

#pragma pack(push, 1)
struct DeviceDescriptor {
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

struct ConfigurationDescriptor {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR bMaxPower;
};

struct InterfaceDescriptor {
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

struct EndpointDescriptor {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};
#pragma pack(pop)

static_assert(sizeof(DeviceDescriptor) == 18);
static_assert(offsetof(DeviceDescriptor, idVendor) == 8);
static_assert(offsetof(DeviceDescriptor, bNumConfigurations) == 17);
static_assert(sizeof(ConfigurationDescriptor) == 9);
static_assert(offsetof(ConfigurationDescriptor, wTotalLength) == 2);
static_assert(offsetof(ConfigurationDescriptor, bMaxPower) == 8);
static_assert(sizeof(InterfaceDescriptor) == 9);
static_assert(offsetof(InterfaceDescriptor, bNumEndpoints) == 4);
static_assert(sizeof(EndpointDescriptor) == 7);
static_assert(offsetof(EndpointDescriptor, wMaxPacketSize) == 4);

enum class BusSpeed : UCHAR { Full, High };

// One endpoint of the box's interface.
struct EndpointSpec {
  UCHAR Address;        // bit 7 set: IN
  UCHAR Attributes;     // EndpointType
  USHORT MaxPacketSize;
};

// What the descriptor set is built from.
struct DescriptorOptions {
  USHORT VendorId;
  USHORT ProductId;
  USHORT DeviceRelease;
  BusSpeed Speed;
  std::vector<EndpointSpec> ExtraEndpoints;  // after the two bulk endpoints, in this order
  USHORT ConfigurationLength;  // 0: natural length; else padded to exactly this (at least +2)
  bool OmitInterface;          // a configuration with no interface (and so no endpoint) at all
};

// The built descriptors and the endpoints they announce.
struct DescriptorSet {
  std::vector<UCHAR> Device;
  std::vector<UCHAR> Configuration;
  std::vector<EndpointSpec> Endpoints;  // in descriptor order; empty without an interface
};

// Builds the device descriptor and the whole configuration (configuration, interface,
// endpoints, vendor-specific filler). Never touches the bus.
DescriptorSet BuildDescriptorSet(const DescriptorOptions& options);

}  // namespace box
