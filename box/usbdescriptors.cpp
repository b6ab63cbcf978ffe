// Renders a box's description into its device descriptor and configuration.
#include "box/usbdescriptors.h"

#include <algorithm>
#include <cstring>

namespace box {
namespace {

// Builds the descriptor bytes front to back in growing vectors: the device descriptor, then
// configuration header, interface, endpoints and filler. The total length is known only at the
// end, so it is patched into the header already written. The endpoint list returned beside the
// bytes is the one they were rendered from, which keeps the announced endpoints and the core's
// endpoint state in step.
inline constexpr ULONG MaxDescriptorLength = 255;
inline constexpr ULONG MinDescriptorLength = 2;  // bLength, bDescriptorType

// Copies the object's raw bytes, so T must be laid out in memory exactly as on the wire, with no
// padding.
template <class T>
void Append(std::vector<UCHAR>* out, const T& descriptor) {
  const size_t at = out->size();
  out->resize(at + sizeof(T));
  std::memcpy(out->data() + at, &descriptor, sizeof(T));
}

// The length must be 2 to 255: two header bytes are written without a check, and the length has to
// fit in bLength.
void AppendFiller(std::vector<UCHAR>* out, ULONG length) {
  const size_t at = out->size();
  out->resize(at + length, 0);
  (*out)[at] = static_cast<UCHAR>(length);
  (*out)[at + 1] = VendorSpecificDescriptorType;
}

}  // namespace

DescriptorSet RenderDescriptors(const DeviceDescription& description) {
  DescriptorSet set;

  const USB_DEVICE_DESCRIPTOR device = {
      .bLength = sizeof(USB_DEVICE_DESCRIPTOR),
      .bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE,
      .bcdUSB = UsbRelease,
      .bDeviceClass = VendorSpecificClass,
      .bDeviceSubClass = VendorSpecificClass,
      .bDeviceProtocol = VendorSpecificClass,
      .bMaxPacketSize0 = ControlPacketSize,
      .idVendor = description.VendorId,
      .idProduct = description.ProductId,
      .bcdDevice = description.DeviceRelease,
      .iManufacturer = 0,
      .iProduct = 0,
      .iSerialNumber = 0,
      .bNumConfigurations = 1,
  };
  Append(&set.Device, device);
  // Endpoints described for a box without an interface are dropped here.
  if (description.HasInterface) set.Endpoints = description.Endpoints;

  std::vector<UCHAR>& config = set.Configuration;
  // Not const, because the final length is stored in it before the patch.
  USB_CONFIGURATION_DESCRIPTOR header = {
      .bLength = sizeof(USB_CONFIGURATION_DESCRIPTOR),
      .bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE,
      .wTotalLength = 0,  // patched below
      .bNumInterfaces = static_cast<UCHAR>(description.HasInterface ? 1 : 0),
      .bConfigurationValue = BoxConfigurationValue,
      .iConfiguration = 0,
      .bmAttributes = BusPoweredAttributes,
      .MaxPower = MaxPower500mA,
  };
  Append(&config, header);
  if (description.HasInterface) {
    const USB_INTERFACE_DESCRIPTOR interface = {
        .bLength = sizeof(USB_INTERFACE_DESCRIPTOR),
        .bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE,
        .bInterfaceNumber = 0,
        .bAlternateSetting = 0,
        .bNumEndpoints = static_cast<UCHAR>(set.Endpoints.size()),
        .bInterfaceClass = VendorSpecificClass,
        .bInterfaceSubClass = VendorSpecificClass,
        .bInterfaceProtocol = VendorSpecificClass,
        .iInterface = 0,
    };
    Append(&config, interface);
    for (const EndpointSpec& ep : set.Endpoints) {
      const USB_ENDPOINT_DESCRIPTOR descriptor = {
          .bLength = sizeof(USB_ENDPOINT_DESCRIPTOR),
          .bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE,
          .bEndpointAddress = ep.Address,
          .bmAttributes = ep.Attributes,
          .wMaxPacketSize = ep.MaxPacketSize,
          .bInterval = 0,
      };
      Append(&config, descriptor);
    }
  }

  // Filler descriptors up to the asked length; a remainder of one byte cannot be a descriptor,
  // so the last two share it.
  if (description.ConfigurationLength > config.size()) {
    // An interface with two endpoints is 9 + 9 + 7 + 7 = 32 bytes. Asked for 40, 8 are missing;
    // asked for 33, the 1 missing byte is raised to 2 and the result is 34. A length of 0, or one
    // not above the natural length, adds nothing.
    ULONG missing = std::max<ULONG>(description.ConfigurationLength - static_cast<ULONG>(config.size()),
                                    MinDescriptorLength);
    while (missing > 0) {
      ULONG piece = std::min(missing, MaxDescriptorLength);
      // With 256 missing, a piece of 255 would strand one byte, so the pieces become 254 and 2.
      // With 300 they are 255 and 45.
      if (missing - piece == 1) --piece;
      AppendFiller(&config, piece);
      missing -= piece;
    }
  }

  header.wTotalLength = static_cast<USHORT>(config.size());
  // The vector holds its own copy of the header, so changing the local one is not enough.
  std::memcpy(config.data() + offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength),
              &header.wTotalLength, sizeof(header.wTotalLength));
  return set;
}

}  // namespace box
