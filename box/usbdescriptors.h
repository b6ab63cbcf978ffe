// USB descriptors of the simulated boxes: the values every box shares, the description a box
// gives of itself, and the one renderer of a description into the descriptor bytes. The wire
// structures and standard codes are the platform's (platform/usb.h).
#pragma once

#include <vector>

#include "platform/types.h"
#include "platform/usb.h"

namespace box {

// The bmRequestType fields the box decodes.
namespace UsbRequestType {
inline constexpr UCHAR TypeMask = 0x60;       // BMREQUEST_STANDARD, _CLASS, _VENDOR
inline constexpr UCHAR RecipientMask = 0x1F;  // BMREQUEST_TO_DEVICE, _INTERFACE, _ENDPOINT
}  // namespace UsbRequestType

inline constexpr USHORT EndpointStatusHalted = 0x0001;  // GET_STATUS of an endpoint
// The descriptor type of the filler that lengthens a configuration.
inline constexpr UCHAR VendorSpecificDescriptorType = 0xFF;

inline constexpr USHORT FullSpeedBulkPacket = 64;
inline constexpr USHORT HighSpeedBulkPacket = 512;
inline constexpr UCHAR ControlPacketSize = 64;
inline constexpr USHORT UsbRelease = 0x0200;
inline constexpr UCHAR VendorSpecificClass = 0xFF;
inline constexpr UCHAR BoxConfigurationValue = 1;
inline constexpr UCHAR BusPoweredAttributes = 0x80;
inline constexpr UCHAR MaxPower500mA = 250;  // in 2 mA units

// The working box's own endpoints: captured MPEG and acknowledgements in, microcode and
// playback out.
inline constexpr UCHAR BoxBulkInEndpoint = 0x82;
inline constexpr UCHAR BoxBulkOutEndpoint = 0x02;

enum class BusSpeed : UCHAR { Full, High };

// One endpoint of the box's interface.
struct EndpointSpec {
  UCHAR Address;        // bit 7 set: IN
  UCHAR Attributes;     // USB_ENDPOINT_TYPE_*
  USHORT MaxPacketSize;
};

// What a box says of itself on the bus; the rest of its descriptors is the same for every box
// (USB 2.0, vendor-specific class, 64-byte control packets, one bus-powered configuration with
// value BoxConfigurationValue, no strings).
struct DeviceDescription {
  USHORT VendorId;
  USHORT ProductId;
  USHORT DeviceRelease;
  bool HasInterface;                  // false: a configuration with no interface (nor endpoint)
  std::vector<EndpointSpec> Endpoints;  // of interface 0, in descriptor order
  USHORT ConfigurationLength;  // 0: natural length; else padded to exactly this (at least +2)
};

// The rendered descriptors and the endpoints they announce.
struct DescriptorSet {
  std::vector<UCHAR> Device;
  std::vector<UCHAR> Configuration;
  std::vector<EndpointSpec> Endpoints;  // in descriptor order; empty without an interface
};

// Renders the device descriptor and the whole configuration (configuration, interface,
// endpoints, vendor-specific filler). Never touches the bus.
DescriptorSet RenderDescriptors(const DeviceDescription& description);

}  // namespace box
