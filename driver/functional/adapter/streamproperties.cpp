// The stream properties: allocator framing and dropped frames, constants per stream.
#include "functional/adapter/streamproperties.h"

#include <cstring>

#include "functional/formats.h"

namespace {

// What each MPEG stream asks of the allocator: frames of system memory the driver may modify
// in place, quad-aligned. Capture reads come in 128 KiB buffers; playback writes in larger ones.
struct StreamFraming {
  ULONG Frames;
  ULONG FrameSize;
};
constexpr StreamFraming kFraming[] = {
    /* StreamNumberCapture */ {15, 0x20000},
    /* StreamNumberPlayback */ {4, 614400},
};
constexpr ULONG kFramingOptions = KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY |
                                  KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                                  KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER;
constexpr ULONG kNonPagedPool = 0;

// The capture stream does not count its frames; it reports these fixed figures.
constexpr LONGLONG kPictureNumber = 100;
constexpr LONGLONG kDropCount = 0;
constexpr ULONG kAverageFrameSize = 1000;

template <typename T>
bool Answer(PHW_STREAM_REQUEST_BLOCK srb, const T& answer) {
  const STREAM_PROPERTY_DESCRIPTOR& p = *srb->CommandData.PropertyInfo;
  if (p.PropertyOutputSize < sizeof(T) || p.PropertyInfo == nullptr) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return false;
  }
  std::memcpy(p.PropertyInfo, &answer, sizeof(T));
  srb->ActualBytesTransferred = sizeof(T);
  return true;
}

void AllocatorFraming(PHW_STREAM_REQUEST_BLOCK srb, ULONG stream) {
  const KSALLOCATOR_FRAMING framing{.OptionsFlags = kFramingOptions,
                                    .PoolType = kNonPagedPool,
                                    .Frames = kFraming[stream].Frames,
                                    .FrameSize = kFraming[stream].FrameSize,
                                    .FileAlignment = FILE_QUAD_ALIGNMENT,
                                    .Reserved = 0};
  Answer(srb, framing);
}

void DroppedFrames(PHW_STREAM_REQUEST_BLOCK srb, ULONG stream) {
  if (stream != StreamNumberCapture) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  const STREAM_PROPERTY_DESCRIPTOR& p = *srb->CommandData.PropertyInfo;
  if (p.PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) || p.PropertyInfo == nullptr) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  // The answer goes into the caller's structure: its property header stays as sent.
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S counts;
  std::memcpy(&counts, p.PropertyInfo, sizeof counts);
  counts.PictureNumber = kPictureNumber;
  counts.DropCount = kDropCount;
  counts.AverageFrameSize = kAverageFrameSize;
  Answer(srb, counts);
}

}  // namespace

void GetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb) {
  const ULONG stream = srb->StreamObject->StreamNumber;
  const STREAM_PROPERTY_DESCRIPTOR* descriptor = srb->CommandData.PropertyInfo;
  // A request that names no property asks for nothing this driver answers.
  if (descriptor == nullptr || descriptor->Property == nullptr) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  // Its set and id are read only from an input that holds them, as the device dispatch does.
  if (descriptor->PropertyInputSize < sizeof(KSPROPERTY)) {
    srb->Status = STATUS_INVALID_PARAMETER;
    return;
  }
  const KSPROPERTY& property = *descriptor->Property;
  if (stream != StreamNumberCapture && stream != StreamNumberPlayback) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
  } else if (property.Set == KSPROPSETID_Connection && property.Id == KSPROPERTY_CONNECTION_ALLOCATORFRAMING) {
    AllocatorFraming(srb, stream);
  } else if (property.Set == PROPSETID_VIDCAP_DROPPEDFRAMES && property.Id == KSPROPERTY_DROPPEDFRAMES_CURRENT) {
    DroppedFrames(srb, stream);
  } else {
    srb->Status = STATUS_NOT_IMPLEMENTED;
  }
}
