// The capture filter's stream table and the device requests on its streams: stream
// information, open, close and format negotiation.
#include "functional/adapter/streams.h"

#include "functional/adapter/dispatch.h"
#include "functional/adapter/propertytables.h"
#include "functional/adapter/streamrequests.h"
#include "functional/debuglog.h"
#include "functional/devicecontext.h"
#include "functional/transport/vendorcmd.h"

namespace {

// ---- stream table ------------------------------------------------------------------------------

template <typename T, ULONG N>
constexpr ULONG CountOf(const T (&)[N]) {
  return N;
}

constexpr HW_STREAM_OBJECT StreamObjectTemplate(ULONG streamNumber, PHW_RECEIVE_STREAM_DATA_SRB data) {
  return HW_STREAM_OBJECT{
      .SizeOfThisPacket = sizeof(HW_STREAM_OBJECT),
      .StreamNumber = streamNumber,
      .HwStreamExtension = nullptr,
      .ReceiveDataPacket = data,
      .ReceiveControlPacket = ReceiveStreamControlPacket,
      .HwClockObject = {.HwClockFunction = nullptr, .ClockSupportFlags = 0, .Reserved = {0, 0}},
      .Dma = FALSE,
      .Pio = TRUE,
      .HwDeviceExtension = nullptr,
      .StreamHeaderMediaSpecific = 0,
      .StreamHeaderWorkspace = 0,
      .Allocator = FALSE,
      .HwEventRoutine = nullptr,
      .Reserved = {0, 0},
  };
}

// Filter categories, in the order the graph builders are told.
constexpr GUID kTopologyCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE, KSCATEGORY_CROSSBAR};

constexpr KSTOPOLOGY kTopology = {
    .CategoriesCount = CountOf(kTopologyCategories),
    .Categories = kTopologyCategories,
    .TopologyNodesCount = 0,
    .TopologyNodes = nullptr,
    .TopologyConnectionsCount = 0,
    .TopologyConnections = nullptr,
    .TopologyNodesNames = nullptr,
    .Reserved = 0,
};

// The specifiers a format may carry; any other one is not ours, whatever the ranges say.
}  // namespace

// clang-format off
constexpr StreamTableEntry StreamTable[StreamCount] = {
    {.Information = {.NumberOfPossibleInstances = 1,
                     .DataFlow = KSPIN_DATAFLOW_OUT,
                     .DataAccessible = TRUE,
                     .NumberOfFormatArrayEntries = CaptureRangeCount,
                     .StreamFormatsArray = CaptureFormats,
                     .ClassReserved = {},
                     .NumStreamPropArrayEntries = StreamPropertySetCount,
                     .StreamPropertiesArray = StreamPropertySets,
                     .NumStreamEventArrayEntries = 0,
                     .StreamEventsArray = nullptr,
                     .Category = &PINNAME_VIDEO_CAPTURE,
                     .Name = &PINNAME_VIDEO_CAPTURE,
                     .MediumsCount = 0,
                     .Mediums = nullptr,
                     .BridgeStream = FALSE,
                     .Reserved = {}},
     .Object = StreamObjectTemplate(StreamNumberCapture, CaptureDataPacket)},
    {.Information = {.NumberOfPossibleInstances = 1,
                     .DataFlow = KSPIN_DATAFLOW_IN,
                     .DataAccessible = TRUE,
                     .NumberOfFormatArrayEntries = CountOf(PlaybackFormats),
                     .StreamFormatsArray = PlaybackFormats,
                     .ClassReserved = {},
                     .NumStreamPropArrayEntries = StreamPropertySetCount,
                     .StreamPropertiesArray = StreamPropertySets,
                     .NumStreamEventArrayEntries = 0,
                     .StreamEventsArray = nullptr,
                     .Category = &KSCATEGORY_VIDEO,
                     .Name = &PINNAME_DEVICE_PLAYBACK,
                     .MediumsCount = 0,
                     .Mediums = nullptr,
                     .BridgeStream = FALSE,
                     .Reserved = {}},
     .Object = StreamObjectTemplate(StreamNumberPlayback, PlaybackDataPacket)},
    {.Information = {.NumberOfPossibleInstances = 1,
                     .DataFlow = KSPIN_DATAFLOW_IN,
                     .DataAccessible = TRUE,
                     .NumberOfFormatArrayEntries = CountOf(AnalogVideoFormats),
                     .StreamFormatsArray = AnalogVideoFormats,
                     .ClassReserved = {},
                     .NumStreamPropArrayEntries = 0,
                     .StreamPropertiesArray = nullptr,
                     .NumStreamEventArrayEntries = 0,
                     .StreamEventsArray = nullptr,
                     .Category = &PINNAME_VIDEO_ANALOGVIDEOIN,
                     .Name = &PINNAME_VIDEO_ANALOGVIDEOIN,
                     // The crossbar's video decoder output: how a graph builder joins the two.
                     .MediumsCount = 1,
                     .Mediums = &CrossbarMediums[CrossbarMediumVideoDecoderOut],
                     .BridgeStream = FALSE,
                     .Reserved = {}},
     .Object = StreamObjectTemplate(StreamNumberAnalogVideo, AnalogVideoDataPacket)},
};
// clang-format on

constexpr HW_STREAM_HEADER StreamHeader = {
    .NumberOfStreams = StreamCount,
    .SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION),
    .NumDevPropArrayEntries = DevicePropertySetCount,
    .DevicePropertiesArray = DevicePropertySets,
    .NumDevEventArrayEntries = 0,
    .DeviceEventsArray = nullptr,
    .Topology = &kTopology,
    .DeviceEventRoutine = nullptr,
    .NumDevMethodArrayEntries = 0,
    .DeviceMethodsArray = nullptr,
};

namespace {

// ---- negotiation helpers -----------------------------------------------------------------------

// The caller wants only the size of the format when its buffer is exactly this big.
constexpr ULONG kSizeOnlyBufferSize = sizeof(ULONG);

// The negotiated sample size is one frame's share of a second's bytes at the current bit
// rate, reckoned at this many frames per second for every standard.
constexpr ULONG kSampleSizeFramesPerSecond = 30;
constexpr ULONG kBitsPerByte = 8;

bool IsMpegSpecifier(const GUID& specifier) {
  return specifier == KSDATAFORMAT_TYPE_VIDEO ||
         specifier == KSDATAFORMAT_SPECIFIER_DEVICE_PLAYBACK;
}

// Bytes of a KS_VIDEOINFOHEADER whose bitmap header is biSize bytes long.
constexpr ULONG VideoInfoHeaderBytes(ULONG biSize) {
  return static_cast<ULONG>(offsetof(KS_VIDEOINFOHEADER, bmiHeader)) + biSize;
}

// The KS_VIDEOINFOHEADER that starts headerOffset bytes into a format or range of
// format->FormatSize bytes, or nullptr when the header's bitmap header is shorter than a
// KS_BITMAPINFOHEADER or its biSize runs past the end. Reads nothing beyond FormatSize.
const KS_VIDEOINFOHEADER* FittingVideoInfoHeader(const KSDATAFORMAT* format, ULONG headerOffset) {
  const ULONG formatSize = format->FormatSize;
  if (formatSize < headerOffset || formatSize - headerOffset < sizeof(KS_VIDEOINFOHEADER))
    return nullptr;
  const auto* header = reinterpret_cast<const KS_VIDEOINFOHEADER*>(
      reinterpret_cast<const UCHAR*>(format) + headerOffset);
  const ULONG biSize = header->bmiHeader.biSize;
  if (biSize < sizeof(KS_BITMAPINFOHEADER)) return nullptr;
  if (biSize > formatSize - headerOffset - VideoInfoHeaderBytes(0)) return nullptr;
  return header;
}

// The writable capture range behind a range pointer of the stream table.
KS_DATARANGE_VIDEO* WritableCaptureRange(const KSDATAFORMAT* range) {
  for (KS_DATARANGE_VIDEO& capture : CaptureRanges)
    if (&capture.DataRange == range) return &capture;
  return nullptr;
}

// A range is a candidate when its size and all three GUIDs equal the caller's.
bool IsCandidate(const KSDATARANGE& ours, const KSDATARANGE& wanted) {
  return ours.FormatSize == wanted.FormatSize && ours.MajorFormat == wanted.MajorFormat &&
         ours.SubFormat == wanted.SubFormat && ours.Specifier == wanted.Specifier;
}

// What an intersection attempt on one candidate came to.
enum class Outcome { Skip, Done };

// A video candidate: the caller's capture range must agree on the sample and stream fields and
// all of ConfigCaps, and must ask for the subtype of the current capture mode. Writes the
// format (or its size) and records the current resolution in the matched range.
Outcome IntersectCapture(DeviceContext* device, const KSDATARANGE* range,
                         STREAM_DATA_INTERSECT_INFO* info, bool sizeOnly,
                         PHW_STREAM_REQUEST_BLOCK srb, ULONG* size) {
  const auto& ours = *reinterpret_cast<const KS_DATARANGE_VIDEO*>(range);
  const auto& wanted = *reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->DataRange);
  if (wanted.bFixedSizeSamples != ours.bFixedSizeSamples ||
      wanted.bTemporalCompression != ours.bTemporalCompression ||
      wanted.StreamDescriptionFlags != ours.StreamDescriptionFlags ||
      wanted.MemoryAllocationFlags != ours.MemoryAllocationFlags ||
      !RtlEqualMemory(&wanted.ConfigCaps, &ours.ConfigCaps, sizeof(ours.ConfigCaps)))
    return Outcome::Skip;
  // The caller's header is copied into the format: it must be whole and inside its range.
  const KS_VIDEOINFOHEADER* header = FittingVideoInfoHeader(
      &wanted.DataRange, static_cast<ULONG>(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader)));
  if (header == nullptr) return Outcome::Skip;

  const GUID& modeSubtype = device->CaptureMode == CaptureModeMpeg1
                                ? KSDATAFORMAT_SUBTYPE_DEVICE_MPEG1
                                : KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2;
  if (!(wanted.DataRange.SubFormat == modeSubtype)) {
    srb->Status = STATUS_NO_MATCH;
    return Outcome::Done;
  }

  const ULONG headerBytes = VideoInfoHeaderBytes(header->bmiHeader.biSize);
  *size = static_cast<ULONG>(sizeof(KSDATAFORMAT)) + headerBytes;
  if (sizeOnly) return Outcome::Done;
  if (info->SizeOfDataFormatBuffer < *size) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return Outcome::Done;
  }

  KS_DATARANGE_VIDEO* matched = WritableCaptureRange(range);
  if (matched != nullptr) {
    const auto width = static_cast<LONG>(device->HorzResolution);
    const auto height = static_cast<LONG>(device->VertResolution);
    matched->VideoInfoHeader.rcSource.right = width;
    matched->VideoInfoHeader.rcSource.bottom = height;
    matched->VideoInfoHeader.rcTarget.right = width;
    matched->VideoInfoHeader.rcTarget.bottom = height;
    matched->VideoInfoHeader.bmiHeader.biWidth = width;
    matched->VideoInfoHeader.bmiHeader.biHeight = height;
  }

  auto* format = static_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(info->DataFormatBuffer);
  RtlCopyMemory(&format->DataFormat, &wanted.DataRange, sizeof(KSDATAFORMAT));
  format->DataFormat.FormatSize = *size;
  RtlCopyMemory(&format->VideoInfoHeader, header, headerBytes);

  format->VideoInfoHeader.AvgTimePerFrame =
      VideoStandardClass(device->VideoStandard) == VideoStandardClass525 ? FrameTime525
                                                                         : FrameTime625;
  const ULONG sampleSize = device->BitRate / kBitsPerByte / kSampleSizeFramesPerSecond;
  format->DataFormat.SampleSize = sampleSize;
  format->VideoInfoHeader.bmiHeader.biSizeImage = sampleSize;
  return Outcome::Done;
}

// A candidate of the analog video or playback stream: the driver's own range, formatBytes
// long, is the format.
void IntersectFixed(const void* ourFormat, ULONG formatBytes, STREAM_DATA_INTERSECT_INFO* info,
                    bool sizeOnly, PHW_STREAM_REQUEST_BLOCK srb, ULONG* size) {
  *size = formatBytes;
  if (sizeOnly) return;
  if (info->SizeOfDataFormatBuffer < formatBytes) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  RtlCopyMemory(info->DataFormatBuffer, ourFormat, formatBytes);
  static_cast<KSDATAFORMAT*>(info->DataFormatBuffer)->FormatSize = formatBytes;
}

// A capture open keeps its own copy of the format's KS_VIDEOINFOHEADER, bitmap header included.
NTSTATUS KeepVideoInfoHeader(StreamContext* stream, const KSDATAFORMAT* format) {
  const KS_VIDEOINFOHEADER* header =
      FittingVideoInfoHeader(format, static_cast<ULONG>(sizeof(KSDATAFORMAT)));
  if (header == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG bytes = VideoInfoHeaderBytes(header->bmiHeader.biSize);
  auto* copy = static_cast<KS_VIDEOINFOHEADER*>(ExAllocatePoolWithTag(NonPagedPool, bytes, VorskaPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(copy, header, bytes);
  stream->VideoInfoHeader = copy;
  if (header->AvgTimePerFrame != 0) stream->AvgTimePerFrame = header->AvgTimePerFrame;
  return STATUS_SUCCESS;
}

}  // namespace

void StreamInfoRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  HW_STREAM_DESCRIPTOR* descriptor = srb->CommandData.StreamBuffer;
  RtlCopyMemory(&descriptor->StreamHeader, &StreamHeader, sizeof(HW_STREAM_HEADER));
  // The records follow one another from StreamInfo on; the descriptor buffer is sized for all
  // of them (StreamDescriptorSize).
  UCHAR* records = reinterpret_cast<UCHAR*>(&descriptor->StreamInfo);
  for (ULONG n = 0; n < StreamCount; ++n)
    RtlCopyMemory(records + n * sizeof(HW_STREAM_INFORMATION), &StreamTable[n].Information,
                  sizeof(HW_STREAM_INFORMATION));
}

void OpenStreamRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  PHW_STREAM_OBJECT object = srb->StreamObject;
  StreamContext* stream = StreamOf(srb);
  RtlZeroMemory(stream, sizeof(StreamContext));

  const ULONG n = object->StreamNumber;
  auto refuse = [srb, n](NTSTATUS status, const char* why) {
    srb->Status = status;
    VSK_WARN("stream %u: open refused %08X (%s)", n, status, why);
  };
  if (n >= StreamCount) return refuse(STATUS_INVALID_PARAMETER, "no such stream");
  // Capture and playback share the codec chip: never both open. The analog video stream
  // carries no data and opens beside either.
  if (device->MpegStreamsOpen != 0 && n != StreamNumberAnalogVideo)
    return refuse(STATUS_INSTANCE_NOT_AVAILABLE, "an MPEG stream is open");
  const StreamTableEntry& entry = StreamTable[n];
  if (device->StreamOpenCount[n] >= entry.Information.NumberOfPossibleInstances)
    return refuse(STATUS_INSTANCE_NOT_AVAILABLE, "no instance left");
  const KSDATAFORMAT* format = srb->CommandData.OpenFormat;
  if (!VerifyFormat(format, n)) return refuse(STATUS_INVALID_PARAMETER, "format");
  if (format->Specifier == KSDATAFORMAT_TYPE_VIDEO) {
    const NTSTATUS status = KeepVideoInfoHeader(stream, format);
    if (!NT_SUCCESS(status)) return refuse(status, "video info header");
  }
  if (IsMpegSpecifier(format->Specifier)) ++device->MpegStreamsOpen;
  device->OpenStream[n] = stream;

  object->ReceiveDataPacket = entry.Object.ReceiveDataPacket;
  object->ReceiveControlPacket = entry.Object.ReceiveControlPacket;
  object->Dma = entry.Object.Dma;
  object->Pio = entry.Object.Pio;
  object->StreamHeaderMediaSpecific = entry.Object.StreamHeaderMediaSpecific;
  object->StreamHeaderWorkspace = entry.Object.StreamHeaderWorkspace;
  object->HwClockObject = entry.Object.HwClockObject;

  ++device->StreamOpenCount[n];
  stream->Device = device;
  stream->StreamObject = object;
  srb->Status = STATUS_SUCCESS;
  VSK_TRACE("stream %u: opened", n);
}

void CloseStreamRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  StreamContext* stream = StreamOf(srb);
  const ULONG n = srb->StreamObject->StreamNumber;
  // Only a stream this driver holds open has anything to undo; the counts never go below 0.
  if (n >= StreamCount || device->OpenStream[n] != stream) return;

  FlushStream(stream);
  if ((ReadDeviceFlags(device) & DeviceFailed) == 0) (void)SendControlCommand(device, ControlCmdCodecIdle);

  device->OpenStream[n] = nullptr;
  if (stream->VideoInfoHeader != nullptr) {
    ExFreePoolWithTag(stream->VideoInfoHeader, VorskaPoolTag);
    stream->VideoInfoHeader = nullptr;
  }
  stream->MasterClock = nullptr;
  stream->State = KSSTATE_STOP;

  if (device->StreamOpenCount[n] > 0) --device->StreamOpenCount[n];
  if (n != StreamNumberAnalogVideo && device->MpegStreamsOpen > 0) --device->MpegStreamsOpen;
  srb->Status = STATUS_SUCCESS;
  VSK_TRACE("stream %u: closed", n);
}

void DataIntersectionRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  DeviceContext* device = DeviceOf(srb);
  STREAM_DATA_INTERSECT_INFO* info = srb->CommandData.IntersectInfo;
  if (info->StreamNumber >= StreamCount) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  const bool sizeOnly = info->SizeOfDataFormatBuffer == kSizeOnlyBufferSize;
  const KSDATARANGE& wanted = *info->DataRange;
  const HW_STREAM_INFORMATION& stream = StreamTable[info->StreamNumber].Information;

  for (ULONG i = 0; i < stream.NumberOfFormatArrayEntries; ++i) {
    const KSDATAFORMAT* range = stream.StreamFormatsArray[i];
    if (!IsCandidate(*range, wanted)) continue;

    ULONG size = 0;
    srb->Status = STATUS_SUCCESS;
    if (range->Specifier == KSDATAFORMAT_TYPE_VIDEO) {
      if (IntersectCapture(device, range, info, sizeOnly, srb, &size) == Outcome::Skip) continue;
    } else if (range->Specifier == KSDATAFORMAT_SPECIFIER_ANALOGVIDEO) {
      IntersectFixed(&AnalogVideoRange, sizeof(KS_DATARANGE_ANALOGVIDEO), info, sizeOnly, srb,
                     &size);
    } else if (range->Specifier == KSDATAFORMAT_SPECIFIER_DEVICE_PLAYBACK) {
      IntersectFixed(&PlaybackRange, sizeof(PlaybackDataFormat), info, sizeOnly, srb, &size);
    } else {
      srb->Status = STATUS_NO_MATCH;
    }
    if (srb->Status != STATUS_SUCCESS) return;

    if (sizeOnly) {
      *static_cast<ULONG*>(info->DataFormatBuffer) = size;
      srb->ActualBytesTransferred = kSizeOnlyBufferSize;
    } else {
      srb->ActualBytesTransferred = size;
    }
    return;
  }
  srb->Status = STATUS_NO_MATCH;
}
