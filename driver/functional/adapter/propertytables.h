// The property sets the capture filter publishes: five device sets (video proc amp, video
// decoder, video compression, crossbar, the device-specific set) and the two sets of each
// MPEG stream. The stream class checks every property request against these tables before it
// delivers it, and answers basic-support requests from their value descriptions.
#pragma once

#include "platform/ks.h"

inline constexpr ULONG DevicePropertySetCount = 5;
extern const KSPROPERTY_SET DevicePropertySets[DevicePropertySetCount];

// The MPEG capture and the MPEG playback stream publish the same two sets.
inline constexpr ULONG StreamPropertySetCount = 2;
extern const KSPROPERTY_SET StreamPropertySets[StreamPropertySetCount];

// The published item `id` of set `set` among `sets`, or nullptr. Pure.
const KSPROPERTY_ITEM* FindPropertyItem(const KSPROPERTY_SET* sets, ULONG count, const GUID& set, ULONG id);

// Bytes an item of the device sets needs in both the property structure and the data buffer
// (0 for an item that is not published).
ULONG DevicePropertySize(const GUID& set, ULONG id);
