// The device core: descriptors and standard requests by the book, the endpoint state they
// change, and the fault script.
#include "box/usbcore.h"

#include <cstring>

namespace box {
namespace {

// Answers standard USB requests from two sources: descriptor bytes rendered once at construction,
// and mutable state made of the configuration value and the endpoint halt flags. Control() in the
// header asks FaultScript::Take about each request before anything is served, then hands standard
// ones to Standard(), which finds a handler by table lookup. Handlers return a bus status and a
// byte count, and their IN data goes out through AnswerIn. A nonzero configuration must be set
// before the interface requests, or the status of an endpoint other than 0, are answered.
inline constexpr USHORT DescriptorTypeShift = 8;
inline constexpr UCHAR DescriptorIndexMask = 0xFF;
inline constexpr USHORT StatusLength = 2;
inline constexpr USHORT StatusHighShift = 8;

}  // namespace

ULONG AnswerIn(const USB_SETUP_PACKET& setup, UCHAR* data, const UCHAR* bytes, ULONG count) {
  const ULONG moved = std::min<ULONG>(count, setup.wLength);
  // Control() lets a null buffer through when wLength is 0, and memcpy must not be given a null
  // pointer even for zero bytes.
  if (moved != 0) std::memcpy(data, bytes, moved);
  return moved;
}

// ---------------------------------------------------------------- fault script

void FaultScript::Add(const TransferFault& fault) {
  // A zero count must not enter the list: Take would decrement Left from 0, wrap it to
  // FaultForever and keep the fault for good.
  if (fault.Count == 0) return;
  // Nth counts from 1, while Skip is the number of matches to let pass: At(2) gives Skip 1. Nth 0
  // is taken as 1, as subtracting would wrap.
  faults_.push_back({fault, fault.Nth == 0 ? 0 : fault.Nth - 1, fault.Count});
}

// Walks the whole list even after a hit, so that later faults still count this transfer. With A at
// 1 and B at 2 on the same endpoint, the first transfer meets A while B's Skip drops to 0, and the
// second meets B. If both are at 1, the one added first wins and the other waits for the next
// match.
std::optional<TransferFault> FaultScript::Take(FaultTarget target, UCHAR endpoint,
                                               const USB_SETUP_PACKET* setup,
                                               std::optional<UCHAR> command) {
  std::optional<TransferFault> hit;
  for (auto it = faults_.begin(); it != faults_.end();) {
    const TransferFault& fault = it->Fault;
    // An unset filter matches anything. A set Command never equals an empty one, and Request and
    // Value cannot match without a setup packet, so such a fault passes over transfers that lack
    // them.
    const bool matches =
        fault.Target == target && (!fault.Endpoint || *fault.Endpoint == endpoint) &&
        (!fault.Command || fault.Command == command) &&
        (!fault.Request || (setup != nullptr && *fault.Request == setup->bRequest)) &&
        (!fault.Value || (setup != nullptr && *fault.Value == setup->wValue));
    if (!matches) {
      ++it;
      continue;
    }
    if (it->Skip != 0) {
      --it->Skip;  // each fault counts the matching transfers on its own
      ++it;
      continue;
    }
    if (hit) {
      ++it;  // due as well: it hits the next matching transfer
      continue;
    }
    // Copied before the erase below, which would leave the reference dangling.
    hit = fault;
    // FaultForever is a sentinel and is not counted down. Times(2) goes from 2 to 1 and stays,
    // then reaches 0 and is removed.
    if (it->Left != FaultForever && --it->Left == 0) {
      it = faults_.erase(it);
      continue;
    }
    ++it;
  }
  return hit;
}

// ---------------------------------------------------------------- state

UsbDeviceCore::UsbDeviceCore(const DeviceDescription& description)
    : hasInterface_(description.HasInterface), descriptors_(RenderDescriptors(description)) {
  // Without an interface the rendered list is empty, so requests naming an endpoint other than 0
  // find nothing and stall.
  for (const EndpointSpec& endpoint : descriptors_.Endpoints) endpoints_.push_back({endpoint});
}

// The direction bit is part of the address: 0x02 and 0x82 are separate endpoints with separate
// halts. The result is null for an unknown address.
EndpointState* UsbDeviceCore::FindEndpoint(UCHAR address) {
  for (EndpointState& ep : endpoints_)
    if (ep.Endpoint.Address == address) return &ep;
  return nullptr;
}

const EndpointState* UsbDeviceCore::FindEndpoint(UCHAR address) const {
  for (const EndpointState& ep : endpoints_)
    if (ep.Endpoint.Address == address) return &ep;
  return nullptr;
}

// Abort counts, scripted faults and the log survive a reset.
void UsbDeviceCore::Reset() {
  configuration_ = 0;
  for (EndpointState& ep : endpoints_) {
    ep.Halted = false;
    ep.Bytes = 0;
  }
}

// ---------------------------------------------------------------- standard requests

bool UsbDeviceCore::IsStandard(const USB_SETUP_PACKET& setup) {
  return (setup.bmRequestType & UsbRequestType::TypeMask) == BMREQUEST_STANDARD;
}

// SET_ADDRESS is the bus's business (the port has its address before the box sees a request).
const UsbDeviceCore::StandardRequestEntry UsbDeviceCore::StandardRequests[] = {
    // clang-format off
    {BMREQUEST_DEVICE_TO_HOST | BMREQUEST_TO_DEVICE,    USB_REQUEST_GET_DESCRIPTOR,    &UsbDeviceCore::GetDescriptor},
    {BMREQUEST_DEVICE_TO_HOST | BMREQUEST_TO_DEVICE,    USB_REQUEST_GET_STATUS,        &UsbDeviceCore::GetStatus},
    {BMREQUEST_DEVICE_TO_HOST | BMREQUEST_TO_INTERFACE, USB_REQUEST_GET_STATUS,        &UsbDeviceCore::GetStatus},
    {BMREQUEST_DEVICE_TO_HOST | BMREQUEST_TO_ENDPOINT,  USB_REQUEST_GET_STATUS,        &UsbDeviceCore::GetStatus},
    {BMREQUEST_HOST_TO_DEVICE | BMREQUEST_TO_ENDPOINT,  USB_REQUEST_CLEAR_FEATURE,     &UsbDeviceCore::ClearFeature},
    {BMREQUEST_HOST_TO_DEVICE | BMREQUEST_TO_ENDPOINT,  USB_REQUEST_SET_FEATURE,       &UsbDeviceCore::SetFeature},
    {BMREQUEST_DEVICE_TO_HOST | BMREQUEST_TO_DEVICE,    USB_REQUEST_GET_CONFIGURATION, &UsbDeviceCore::GetConfiguration},
    {BMREQUEST_HOST_TO_DEVICE | BMREQUEST_TO_DEVICE,    USB_REQUEST_SET_CONFIGURATION, &UsbDeviceCore::SetConfiguration},
    {BMREQUEST_DEVICE_TO_HOST | BMREQUEST_TO_INTERFACE, USB_REQUEST_GET_INTERFACE,     &UsbDeviceCore::GetInterface},
    {BMREQUEST_HOST_TO_DEVICE | BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE,     &UsbDeviceCore::SetInterface},
    // clang-format on
};

// Recipient and direction must match as well as the request code, so SET_FEATURE addressed to the
// device stalls although the endpoint form is served.
ControlOutcome UsbDeviceCore::Standard(const USB_SETUP_PACKET& setup, UCHAR* data) {
  for (const StandardRequestEntry& r : StandardRequests)
    if (r.RequestType == setup.bmRequestType && r.Request == setup.bRequest)
      return (this->*r.Serve)(setup, data);
  return Stall;
}

// The high byte of wValue is the type and the low byte the index: 0x0200 asks for configuration 0.
// No configuration needs to be set, since a host reads descriptors before choosing one.
ControlOutcome UsbDeviceCore::GetDescriptor(const USB_SETUP_PACKET& setup, UCHAR* data) {
  const UCHAR type = static_cast<UCHAR>(setup.wValue >> DescriptorTypeShift);
  const UCHAR index = static_cast<UCHAR>(setup.wValue & DescriptorIndexMask);
  const std::vector<UCHAR>* descriptor = nullptr;
  if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) descriptor = &descriptors_.Device;
  if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0)
    descriptor = &descriptors_.Configuration;
  // No string descriptors, and as a full-speed-only model no device qualifier either.
  if (descriptor == nullptr) return Stall;
  // A host may ask for just the 9-byte configuration header, learn wTotalLength from it and then
  // ask again for the whole; AnswerIn cuts the first answer to fit.
  return {USBD_STATUS_SUCCESS,
          AnswerIn(setup, data, descriptor->data(), static_cast<ULONG>(descriptor->size()))};
}

ControlOutcome UsbDeviceCore::GetStatus(const USB_SETUP_PACKET& setup, UCHAR* data) {
  USHORT status = 0;
  switch (setup.bmRequestType & UsbRequestType::RecipientMask) {
    case BMREQUEST_TO_INTERFACE:
      if (configuration_ == 0 || setup.wIndex != 0) return Stall;
      break;
    case BMREQUEST_TO_ENDPOINT:
      // Endpoint 0 is the control pipe. It is answered without a lookup, reads as not halted and
      // works while unconfigured.
      if (setup.wIndex != 0) {
        const EndpointState* ep = FindEndpoint(static_cast<UCHAR>(setup.wIndex));
        if (ep == nullptr || configuration_ == 0) return Stall;
        if (ep->Halted) status = EndpointStatusHalted;
      }
      break;
    default:
      break;  // device: bus powered, no remote wake-up
  }
  // USB sends the low byte first, so a halted endpoint reads as 01 00.
  const UCHAR bytes[StatusLength] = {static_cast<UCHAR>(status & 0xFF),
                                     static_cast<UCHAR>(status >> StatusHighShift)};
  return {USBD_STATUS_SUCCESS, AnswerIn(setup, data, bytes, StatusLength)};
}

// Endpoint halt is the one feature served. Clearing it on an endpoint that is not halted succeeds
// and changes nothing.
ControlOutcome UsbDeviceCore::ClearFeature(const USB_SETUP_PACKET& setup, UCHAR*) {
  EndpointState* ep = FindEndpoint(static_cast<UCHAR>(setup.wIndex));
  if (setup.wValue != USB_FEATURE_ENDPOINT_STALL || ep == nullptr) return Stall;
  ep->Halted = false;
  return {USBD_STATUS_SUCCESS, 0};
}

// Sets the same flag that GetStatus reports; it stays until ClearFeature, a reset or a new
// configuration or interface selection clears it, unless the box changes it itself.
ControlOutcome UsbDeviceCore::SetFeature(const USB_SETUP_PACKET& setup, UCHAR*) {
  EndpointState* ep = FindEndpoint(static_cast<UCHAR>(setup.wIndex));
  if (setup.wValue != USB_FEATURE_ENDPOINT_STALL || ep == nullptr) return Stall;
  ep->Halted = true;
  return {USBD_STATUS_SUCCESS, 0};
}

ControlOutcome UsbDeviceCore::GetConfiguration(const USB_SETUP_PACKET& setup, UCHAR* data) {
  return {USBD_STATUS_SUCCESS, AnswerIn(setup, data, &configuration_, 1)};
}

ControlOutcome UsbDeviceCore::SetConfiguration(const USB_SETUP_PACKET& setup, UCHAR*) {
  // Checked before the state is touched, so a refused value leaves the old configuration and halts
  // in place. Zero is valid and unconfigures the device.
  if (setup.wValue != 0 && setup.wValue != BoxConfigurationValue) return Stall;
  configuration_ = static_cast<UCHAR>(setup.wValue);
  // Halts are dropped even when the current value is selected again; byte counts are kept.
  for (EndpointState& ep : endpoints_) ep.Halted = false;
  return {USBD_STATUS_SUCCESS, 0};
}

ControlOutcome UsbDeviceCore::GetInterface(const USB_SETUP_PACKET& setup, UCHAR* data) {
  if (configuration_ == 0 || setup.wIndex != 0 || !hasInterface_) return Stall;
  // Alternate setting 0 is the only one the descriptors announce.
  const UCHAR alternate = 0;
  return {USBD_STATUS_SUCCESS, AnswerIn(setup, data, &alternate, 1)};
}

ControlOutcome UsbDeviceCore::SetInterface(const USB_SETUP_PACKET& setup, UCHAR*) {
  if (configuration_ == 0 || setup.wIndex != 0 || setup.wValue != 0 || !hasInterface_) return Stall;
  // Selecting alternate 0 again is not a no-op: it clears the halts of all endpoints, as they
  // belong to this one interface.
  for (EndpointState& ep : endpoints_) ep.Halted = false;
  return {USBD_STATUS_SUCCESS, 0};
}

}  // namespace box
