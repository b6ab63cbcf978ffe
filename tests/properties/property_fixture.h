// Fixture of the property suites: a brought-up adapter whose stream descriptor the host holds,
// so every request goes through the host's checks against the published tables. Requests pass
// the same bytes as property structure and data buffer, as applications do. A handler can
// also be called straight, for the answers the host never lets it give (short buffers,
// unpublished ids).
#pragma once

#include <cstring>
#include <vector>

#include "functional/adapter/properties.h"
#include "functional/adapter/streamproperties.h"
#include "platform/byteorder.h"
#include "tests/bringup/adapter_fixture.h"

namespace property_test {

using adapter_test::AdapterTest;
using adapter_test::Script;

// Property bytes: the KSPROPERTY header, then the fields.
struct PropertyBytes {
  explicit PropertyBytes(ULONG size) : Words((size + 7) / 8 + 1, 0), Size(size) {}
  UCHAR* Data() { return reinterpret_cast<UCHAR*>(Words.data()); }
  const UCHAR* Data() const { return reinterpret_cast<const UCHAR*>(Words.data()); }
  ULONG Le32(ULONG offset) const { return ReadLe32(Data() + offset); }
  LONG Signed(ULONG offset) const { return static_cast<LONG>(Le32(offset)); }
  void Put(ULONG offset, ULONG value) { PutLe32(Data() + offset, value); }
  template <typename T>
  T As() const {
    T value;
    std::memcpy(&value, Data(), sizeof value);
    return value;
  }
  template <typename T>
  void From(const T& value) {
    std::memcpy(Data(), &value, sizeof value);
  }

  std::vector<ULONGLONG> Words;  // aligned, and one spare word that must stay untouched
  ULONG Size;
};

struct PropertyAnswer {
  NTSTATUS Status;
  ULONG Bytes;
  PropertyBytes Data;
};

class PropertyTest : public AdapterTest {
 protected:
  // Bring-up and the stream descriptor; `registry` values are stored before the bring-up.
  void Up(box::WorkingBoxConfig config = {}, const std::vector<std::pair<const WCHAR*, ULONG>>& registry = {}) {
    Plug(std::move(config));
    for (const auto& [name, value] : registry) Store().SetDword(name, value);
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    ASSERT_EQ(Host().QueryStreamInfo(), STATUS_SUCCESS);
    Box().ClearTrace();
  }

  // A device property request of `size` bytes whose fields `in` sets.
  PropertyAnswer Request(const GUID& set, ULONG id, ULONG flags, ULONG size, PropertyBytes in,
                         ULONG dataSize) {
    in.From(KSPROPERTY{set, id, flags});
    PropertyBytes property = in;
    PropertyBytes data = in;
    const RequestOutcome out = Host().DeviceProperty(reinterpret_cast<KSPROPERTY*>(property.Data()), size,
                                                     data.Data(), dataSize);
    return {out.Status, out.Bytes, data};
  }
  PropertyAnswer Get(const GUID& set, ULONG id, ULONG size, PropertyBytes in = PropertyBytes(0)) {
    if (in.Size < size) in = Resized(in, size);
    return Request(set, id, KSPROPERTY_TYPE_GET, size, in, size);
  }
  PropertyAnswer Set(const GUID& set, ULONG id, ULONG size, PropertyBytes in = PropertyBytes(0)) {
    if (in.Size < size) in = Resized(in, size);
    return Request(set, id, KSPROPERTY_TYPE_SET, size, in, size);
  }
  PropertyAnswer GetPrivate(ULONG id, ULONG size, PropertyBytes in = PropertyBytes(0)) {
    return Get(PROPSETID_DEVICE_PRIVATE, id, size, std::move(in));
  }
  PropertyAnswer SetPrivate(ULONG id, ULONG size, PropertyBytes in) {
    return Set(PROPSETID_DEVICE_PRIVATE, id, size, std::move(in));
  }

  // Calls a handler straight with `dataSize` bytes of data (the property has `size` bytes).
  PropertyAnswer Direct(void (*handler)(PHW_STREAM_REQUEST_BLOCK), const GUID& set, ULONG id, ULONG flags,
                        ULONG size, ULONG dataSize, PropertyBytes in = PropertyBytes(0)) {
    if (in.Size < size) in = Resized(in, size);
    in.From(KSPROPERTY{set, id, flags});
    PropertyBytes property = in;
    PropertyBytes data = in;
    STREAM_PROPERTY_DESCRIPTOR descriptor{reinterpret_cast<KSPROPERTY*>(property.Data()), 0, data.Data(), size,
                                          dataSize};
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.Command = flags == KSPROPERTY_TYPE_SET ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY;
    srb.HwDeviceExtension = Device();
    srb.Status = STATUS_SUCCESS;
    srb.CommandData.PropertyInfo = &descriptor;
    handler(&srb);
    return {srb.Status, srb.ActualBytesTransferred, data};
  }

  ULONG Stored(const WCHAR* name) {
    ULONG value = 0xDEADBEEF;
    Store().GetDword(name, &value);
    return value;
  }
  bool HasStored(const WCHAR* name) {
    ULONG value;
    return Store().GetDword(name, &value);
  }

 private:
  static PropertyBytes Resized(const PropertyBytes& in, ULONG size) {
    PropertyBytes out(size);
    std::memcpy(out.Data(), in.Data(), in.Size);
    return out;
  }
};

// A proc-amp, decoder or compression value structure with Value set.
inline PropertyBytes WithValue(ULONG size, ULONG offset, ULONG value) {
  PropertyBytes b(size);
  b.Put(offset, value);
  return b;
}

}  // namespace property_test
