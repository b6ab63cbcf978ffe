// The published property tables. The value descriptions come from the picture-control and
// capture-mode tables, so the ranges and defaults an application discovers are those the
// setters enforce.
#include "functional/adapter/propertytables.h"

#include "functional/capturemodes.h"
#include "functional/controltables.h"

namespace {

// Taking the array by reference lets the compiler deduce N, so a count always follows the rows of
// its table. A plain pointer does not match the parameter and fails to compile instead of giving a
// wrong count.
template <typename T, ULONG N>
constexpr ULONG CountOf(const T (&)[N]) {
  return N;
}

// The tables hold unsigned values while the published bounds are signed. Values up to 2147483647
// pass unchanged; a larger one would come out negative and turn the range upside down.
constexpr LONG Signed(ULONG value) { return static_cast<LONG>(value); }

// A value description of a 32-bit signed value: one stepping range and one default.
template <ULONG Step, LONG Minimum, LONG Maximum, LONG DefaultValue>
struct SteppedValues {
  // The members are static because the descriptions link to each other by address and must outlive
  // every query. Controls with the same four numbers share one instantiation, which is harmless as
  // nothing here is written.
  static constexpr KSPROPERTY_STEPPING_LONG Range = {Step, 0, {Minimum, Maximum}};
  static constexpr LONG Default = DefaultValue;
  // Each header states the size and number of the values its pointer leads to, so the header and
  // the type of Range or Default must change together.
  static constexpr KSPROPERTY_MEMBERSLIST Members[] = {
      {{KSPROPERTY_MEMBER_RANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &Range},
      {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &Default},
  };
  // The 2 is the number of entries in Members and must follow it. VT_I4 declares the values as
  // 32-bit signed, which is why Range and Default are built from LONG.
  static constexpr KSPROPERTY_VALUES Values = {{KSPROPTYPESETID_General, VT_I4, 0}, 2, Members};
};

template <PictureControlId Id>
using PictureControlValues =
    SteppedValues<PictureControlOf(Id).Step, Signed(PictureControlOf(Id).Minimum),
                  Signed(PictureControlOf(Id).Maximum), Signed(PictureControlOf(Id).Default)>;

// The compression quality spans MPEG-2's bit rates on either bus, with its full-speed default.
constexpr const CaptureModeEntry& kMpeg2 = CaptureModeOf(CaptureModeMpeg2);
using BitRateValues = SteppedValues<BitRateStep, Signed(kMpeg2.FullSpeed.Min), Signed(kMpeg2.HighSpeed.Max),
                                    Signed(kMpeg2.FullSpeed.Default)>;

// Both sizes of an item are those of its data layout. The stream class routes every request
// to the driver, so get and set support are flags only.
constexpr KSPROPERTY_ITEM Item(ULONG id, bool get, bool set, ULONG size,
                               const KSPROPERTY_VALUES* values = nullptr, ULONG serializedSize = 0) {
  // One size serves as both minimums because the usual item structure begins with the KSPROPERTY
  // header and travels whole in both buffers. A caller that sends only the bare header for a
  // larger item is below MinProperty.
  return KSPROPERTY_ITEM{.PropertyId = id,
                         .GetSupported = get ? TRUE : FALSE,
                         .MinProperty = size,
                         .MinData = size,
                         .SetSupported = set ? TRUE : FALSE,
                         .Values = values,
                         .RelationsCount = 0,
                         .Relations = nullptr,
                         .SupportHandler = nullptr,
                         .SerializedSize = serializedSize};
}

// These four only label the table columns. All are plain bools, so the compiler does not notice a
// swapped pair: get comes first, then set.
constexpr bool Get = true;
constexpr bool NoGet = false;
constexpr bool Set = true;
constexpr bool NoSet = false;
constexpr ULONG kValueSerializedSize = sizeof(LONG);

constexpr ULONG kProcAmpSize = sizeof(KSPROPERTY_VIDEOPROCAMP_S);

// clang-format off
constexpr KSPROPERTY_ITEM kProcAmpItems[] = {
    Item(KSPROPERTY_VIDEOPROCAMP_CONTRAST,   Get, Set, kProcAmpSize,
         &PictureControlValues<PictureControlId::Contrast>::Values, kValueSerializedSize),
    Item(KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, Get, Set, kProcAmpSize,
         &PictureControlValues<PictureControlId::Brightness>::Values, kValueSerializedSize),
    Item(KSPROPERTY_VIDEOPROCAMP_HUE,        Get, Set, kProcAmpSize,
         &PictureControlValues<PictureControlId::Hue>::Values, kValueSerializedSize),
    Item(KSPROPERTY_VIDEOPROCAMP_SATURATION, Get, Set, kProcAmpSize,
         &PictureControlValues<PictureControlId::Saturation>::Values, kValueSerializedSize),
    Item(KSPROPERTY_VIDEOPROCAMP_SHARPNESS,  Get, Set, kProcAmpSize,
         &PictureControlValues<PictureControlId::Sharpness>::Values, kValueSerializedSize),
};

// The flags mirror the handlers: SetVideoDecoder takes just the standard and the output enable. No
// value list is attached to the standard; the accepted ones are reported through the CAPS item.
constexpr KSPROPERTY_ITEM kDecoderItems[] = {
    Item(KSPROPERTY_VIDEODECODER_CAPS,          Get, NoSet, sizeof(KSPROPERTY_VIDEODECODER_CAPS_S)),
    Item(KSPROPERTY_VIDEODECODER_STANDARD,      Get, Set,   sizeof(KSPROPERTY_VIDEODECODER_S)),
    Item(KSPROPERTY_VIDEODECODER_STATUS,        Get, NoSet, sizeof(KSPROPERTY_VIDEODECODER_STATUS_S)),
    Item(KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE, Get, Set,   sizeof(KSPROPERTY_VIDEODECODER_S)),
};

// The bit-rate description is attached to GETINFO. QUALITY carries none, and its setter accepts 0
// to 10000, not bit/s.
constexpr KSPROPERTY_ITEM kCompressionItems[] = {
    Item(KSPROPERTY_VIDEOCOMPRESSION_GETINFO, Get, NoSet, sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S),
         &BitRateValues::Values),
    Item(KSPROPERTY_VIDEOCOMPRESSION_QUALITY, Get, Set,   sizeof(KSPROPERTY_VIDEOCOMPRESSION_S)),
};

// The crossbar handlers read the pin indexes from the property structure and put the answer in the
// data buffer, so both really need the full layout.
constexpr KSPROPERTY_ITEM kCrossbarItems[] = {
    Item(KSPROPERTY_CROSSBAR_CAPS,      Get, NoSet, sizeof(KSPROPERTY_CROSSBAR_CAPS_S)),
    Item(KSPROPERTY_CROSSBAR_CAN_ROUTE, Get, NoSet, sizeof(KSPROPERTY_CROSSBAR_ROUTE_S)),
    Item(KSPROPERTY_CROSSBAR_ROUTE,     Get, Set,   sizeof(KSPROPERTY_CROSSBAR_ROUTE_S)),
    Item(KSPROPERTY_CROSSBAR_PININFO,   Get, NoSet, sizeof(KSPROPERTY_CROSSBAR_PININFO_S)),
};

// Ids 9 to 17 are published, with these sizes, for applications that probe for them; the
// driver answers them as not implemented.
namespace pp = private_property;
// CAPTURE_RESTORE carries no data, hence size 0; the dispatch still demands a complete KSPROPERTY
// header. Ids must stay unique within the table, since a lookup stops at the first match.
constexpr KSPROPERTY_ITEM kPrivateItems[] = {
    Item(KSPROPERTY_PRIVATE_ENCODER_SETTINGS, Get,   Set,   pp::EncoderSettingsSize),
    Item(KSPROPERTY_PRIVATE_AUDIO_VOLUME,     Get,   Set,   pp::AudioVolumeSize),
    Item(KSPROPERTY_PRIVATE_AUDIO_FORMAT,     Get,   Set,   pp::AudioFormatSize),
    Item(KSPROPERTY_PRIVATE_COMPRESSION_CAPS, Get,   NoSet, pp::CompressionCapsSize),
    Item(KSPROPERTY_PRIVATE_AUDIO_CAPS,       Get,   NoSet, pp::AudioCapsSize),
    Item(KSPROPERTY_PRIVATE_CONFIG_MEMORY,    Get,   Set,   pp::ConfigMemorySize),
    Item(KSPROPERTY_PRIVATE_AUDIO_MUTE,       Get,   Set,   pp::AudioMuteSize),
    Item(KSPROPERTY_PRIVATE_CAPTURE_RESTORE,  NoGet, Set,   0),
    Item(9,                                   Get,   NoSet, 44),
    Item(10,                                  Get,   Set,   32),
    Item(11,                                  Get,   NoSet, 96, nullptr, kValueSerializedSize),
    Item(12,                                  Get,   Set,   28, nullptr, kValueSerializedSize),
    Item(13,                                  Get,   Set,   28, nullptr, kValueSerializedSize),
    Item(14,                                  Get,   Set,   32, nullptr, kValueSerializedSize),
    Item(15,                                  Get,   NoSet, 48, nullptr, kValueSerializedSize),
    Item(16,                                  Get,   NoSet, 40, nullptr, kValueSerializedSize),
    Item(17,                                  NoGet, Set,   32, nullptr, kValueSerializedSize),
    Item(KSPROPERTY_PRIVATE_REGISTER_WRITE,   NoGet, Set,   pp::RegisterAccessSize),
    Item(KSPROPERTY_PRIVATE_REGISTER_READ,    Get,   Set,   pp::RegisterAccessSize),
    Item(KSPROPERTY_PRIVATE_DECODER_PRELOAD,  Get,   Set,   pp::DecoderPreloadSize),
    Item(KSPROPERTY_PRIVATE_BUS_SPEED,        Get,   NoSet, pp::BusSpeedSize, nullptr, kValueSerializedSize),
};

// KSALLOCATOR_FRAMING does not begin with a property header, but at 24 bytes it is exactly as long
// as KSPROPERTY, so the shared size also fits as MinProperty.
constexpr KSPROPERTY_ITEM kConnectionItems[] = {
    Item(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, Get, NoSet, sizeof(KSALLOCATOR_FRAMING)),
};
constexpr KSPROPERTY_ITEM kDroppedFramesItems[] = {
    Item(KSPROPERTY_DROPPEDFRAMES_CURRENT, Get, NoSet, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S)),
};
// clang-format on

constexpr KSPROPERTY_SET PropertySet(const GUID* set, const KSPROPERTY_ITEM* items, ULONG count) {
  // Only the pointers are stored, so items must have static storage and count must belong to the
  // same array.
  return KSPROPERTY_SET{.Set = set, .PropertiesCount = count, .PropertyItem = items, .FastIoCount = 0,
                        .FastIoTable = nullptr};
}

}  // namespace

// A set added here also needs an entry in the get and set dispatch tables, or its requests end in
// STATUS_NOT_IMPLEMENTED. DevicePropertySetCount must match the rows: too many fail to compile,
// too few leave an entry with a null Set that FindPropertyItem would dereference.
constexpr KSPROPERTY_SET DevicePropertySets[DevicePropertySetCount] = {
    PropertySet(&PROPSETID_VIDCAP_VIDEOPROCAMP, kProcAmpItems, CountOf(kProcAmpItems)),
    PropertySet(&PROPSETID_VIDCAP_VIDEODECODER, kDecoderItems, CountOf(kDecoderItems)),
    PropertySet(&PROPSETID_VIDCAP_VIDEOCOMPRESSION, kCompressionItems, CountOf(kCompressionItems)),
    PropertySet(&PROPSETID_VIDCAP_CROSSBAR, kCrossbarItems, CountOf(kCrossbarItems)),
    PropertySet(&PROPSETID_DEVICE_PRIVATE, kPrivateItems, CountOf(kPrivateItems)),
};

// These sets are kept apart from the device sets, so DevicePropertySize answers 0 for their items.
constexpr KSPROPERTY_SET StreamPropertySets[StreamPropertySetCount] = {
    PropertySet(&KSPROPSETID_Connection, kConnectionItems, CountOf(kConnectionItems)),
    PropertySet(&PROPSETID_VIDCAP_DROPPEDFRAMES, kDroppedFramesItems, CountOf(kDroppedFramesItems)),
};

// The set is matched before the id because different sets reuse the same id numbers. The result
// points into the static table and is not to be freed; null means the set or the id is not
// published.
const KSPROPERTY_ITEM* FindPropertyItem(const KSPROPERTY_SET* sets, ULONG count, const GUID& set, ULONG id) {
  for (ULONG s = 0; s < count; ++s) {
    // GUIDs are compared by value, as the caller's set is usually its own copy at another address.
    if (*sets[s].Set != set) continue;
    for (ULONG i = 0; i < sets[s].PropertiesCount; ++i)
      if (sets[s].PropertyItem[i].PropertyId == id) return &sets[s].PropertyItem[i];
    // The first matching set settles the search, so a second entry with the same GUID would never
    // be looked at.
    return nullptr;
  }
  return nullptr;
}

// Returns the published minimum data size: id 13 of the private set gives 28. A result of 0 is
// ambiguous, as it stands for an unpublished item and also for CAPTURE_RESTORE, which has no data.
ULONG DevicePropertySize(const GUID& set, ULONG id) {
  const KSPROPERTY_ITEM* item = FindPropertyItem(DevicePropertySets, DevicePropertySetCount, set, id);
  return item != nullptr ? item->MinData : 0;
}
