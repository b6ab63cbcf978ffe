// Kernel-streaming definitions: identifiers, data formats and ranges, video and analog video
// headers, stream headers, property items and sets, the standard video-capture property
// structures, and the GUIDs that the capture filter publishes.
//
// Structures that cross an interface (formats, ranges, property data) are byte-exact with
// the platform's 8-byte packing; their sizes and offsets are asserted below. Structures that
// only live in memory (property tables, stream headers) have the layout this machine gives.
#pragma once

#include <cstddef>

#include "platform/ntstatus.h"
#include "platform/types.h"

// ---------------------------------------------------------------------------------------
// Win32 base types the streaming structures are written in.

using BOOL = int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using REFERENCE_TIME = LONGLONG;  // 100 ns units

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
static_assert(sizeof(RECT) == 16);

struct SIZE {
  LONG cx;
  LONG cy;
};
static_assert(sizeof(SIZE) == 8);

// ---------------------------------------------------------------------------------------
// Identifiers and data formats.

// A property, method or event request, and a pin medium: set GUID, id, flags.
struct alignas(8) KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
static_assert(sizeof(KSIDENTIFIER) == 24);
static_assert(offsetof(KSIDENTIFIER, Id) == 16 && offsetof(KSIDENTIFIER, Flags) == 20);

using KSPROPERTY = KSIDENTIFIER;
using KSMETHOD = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;

// KSPROPERTY.Flags: the kind of property request.
inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_SETSUPPORT = 0x00000100;
inline constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
inline constexpr ULONG KSPROPERTY_TYPE_RELATIONS = 0x00000400;
inline constexpr ULONG KSPROPERTY_TYPE_SERIALIZESET = 0x00000800;
inline constexpr ULONG KSPROPERTY_TYPE_UNSERIALIZESET = 0x00001000;
inline constexpr ULONG KSPROPERTY_TYPE_SERIALIZERAW = 0x00002000;
inline constexpr ULONG KSPROPERTY_TYPE_UNSERIALIZERAW = 0x00004000;
inline constexpr ULONG KSPROPERTY_TYPE_SERIALIZESIZE = 0x00008000;
inline constexpr ULONG KSPROPERTY_TYPE_DEFAULTVALUES = 0x00010000;
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// Header of every data format and data range.
struct alignas(8) KSDATAFORMAT {
  ULONG FormatSize;
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
};
static_assert(sizeof(KSDATAFORMAT) == 64);
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16);
static_assert(offsetof(KSDATAFORMAT, SubFormat) == 32);
static_assert(offsetof(KSDATAFORMAT, Specifier) == 48);

using KSDATARANGE = KSDATAFORMAT;

// A count-prefixed list of items (property data of several answers).
struct KSMULTIPLE_ITEM {
  ULONG Size;
  ULONG Count;
};
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

enum KSPIN_DATAFLOW : ULONG {
  KSPIN_DATAFLOW_IN = 1,
  KSPIN_DATAFLOW_OUT = 2,
};
static_assert(sizeof(KSPIN_DATAFLOW) == 4);

enum KSSTATE : ULONG {
  KSSTATE_STOP = 0,
  KSSTATE_ACQUIRE = 1,
  KSSTATE_PAUSE = 2,
  KSSTATE_RUN = 3,
};
static_assert(sizeof(KSSTATE) == 4);

// ---------------------------------------------------------------------------------------
// Stream headers (one per data buffer of a read or write request).

struct KSTIME {
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
};
static_assert(sizeof(KSTIME) == 16);

struct KSSTREAM_HEADER {
  ULONG Size;
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;
  ULONG DataUsed;
  PVOID Data;
  ULONG OptionsFlags;
  ULONG Reserved;  // present on 64-bit platforms
};
static_assert(offsetof(KSSTREAM_HEADER, PresentationTime) == 8);
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32);

inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT = 0x00000001;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_PREROLL = 0x00000002;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY = 0x00000004;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TYPECHANGED = 0x00000008;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEVALID = 0x00000010;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY = 0x00000040;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE = 0x00000080;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_DURATIONVALID = 0x00000100;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;
inline constexpr ULONG KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA = 0x80000000;

// ---------------------------------------------------------------------------------------
// Allocator framing (KSPROPERTY_CONNECTION_ALLOCATORFRAMING).

struct KSALLOCATOR_FRAMING {
  ULONG OptionsFlags;  // the platform's union with RequirementsFlags
  ULONG PoolType;      // POOL_TYPE: 0 non-paged, 1 paged
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
};
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);
static_assert(offsetof(KSALLOCATOR_FRAMING, FileAlignment) == 16);

inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER = 0x00000001;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY = 0x00000004;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE = 0x00000008;
inline constexpr ULONG KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY = 0x80000000;

inline constexpr ULONG FILE_BYTE_ALIGNMENT = 0x00000000;
inline constexpr ULONG FILE_WORD_ALIGNMENT = 0x00000001;
inline constexpr ULONG FILE_LONG_ALIGNMENT = 0x00000003;
inline constexpr ULONG FILE_QUAD_ALIGNMENT = 0x00000007;

// ---------------------------------------------------------------------------------------
// Property items, value descriptions and sets (static tables a minidriver publishes).

// Value description of a property: a type set and member lists (ranges, defaults).
struct KSPROPERTY_MEMBERSHEADER {
  ULONG MembersFlags;
  ULONG MembersSize;
  ULONG MembersCount;
  ULONG Flags;
};
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16);

inline constexpr ULONG KSPROPERTY_MEMBER_RANGES = 0x00000001;
inline constexpr ULONG KSPROPERTY_MEMBER_STEPPEDRANGES = 0x00000002;
inline constexpr ULONG KSPROPERTY_MEMBER_VALUES = 0x00000003;
inline constexpr ULONG KSPROPERTY_MEMBER_FLAG_DEFAULT = 0x00000001;

// The platform's union of signed and unsigned bounds; the signed view is the one used here.
struct KSPROPERTY_BOUNDS_LONG {
  LONG SignedMinimum;
  LONG SignedMaximum;
};
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8);

struct KSPROPERTY_STEPPING_LONG {
  ULONG SteppingDelta;
  ULONG Reserved;
  KSPROPERTY_BOUNDS_LONG Bounds;
};
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

struct KSPROPERTY_MEMBERSLIST {
  KSPROPERTY_MEMBERSHEADER MembersHeader;
  const void* Members;
};

struct KSPROPERTY_VALUES {
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  const KSPROPERTY_MEMBERSLIST* MembersList;
};

// Variant type ids used in KSPROPERTY_VALUES.PropTypeSet.Id; VT_ILLEGAL describes an item
// that publishes no value description.
inline constexpr ULONG VT_I4 = 3;
inline constexpr ULONG VT_UI4 = 19;
inline constexpr ULONG VT_ILLEGAL = 0xFFFF;

// The answer to a basic-support request: access flags, the size of the whole description
// (this header, then each member list as its header followed by its members), the value type
// and the number of member lists that follow.
struct KSPROPERTY_DESCRIPTION {
  ULONG AccessFlags;  // KSPROPERTY_TYPE_BASICSUPPORT and the GET / SET the item supports
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
};
static_assert(offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) == 8);
static_assert(offsetof(KSPROPERTY_DESCRIPTION, MembersListCount) == 32);
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

// A handler the platform may call for a property; minidrivers under the stream class leave
// it empty (the stream class routes every request to the minidriver).
using PFNKSHANDLER = NTSTATUS (*)(void* Irp, KSIDENTIFIER* Request, void* Data);

// One property of a set. The platform declares GetSupported/SetSupported as unions with
// handler pointers; a stream minidriver only ever uses them as flags, so they are flags here.
// Members left out of a table's initializer are zero.
struct KSPROPERTY_ITEM {
  ULONG PropertyId = 0;
  BOOLEAN GetSupported = FALSE;
  ULONG MinProperty = 0;  // bytes of the property structure the caller must pass
  ULONG MinData = 0;      // bytes of the data buffer the caller must pass
  BOOLEAN SetSupported = FALSE;
  const KSPROPERTY_VALUES* Values = nullptr;
  ULONG RelationsCount = 0;
  const KSPROPERTY* Relations = nullptr;
  PFNKSHANDLER SupportHandler = nullptr;
  ULONG SerializedSize = 0;
};

struct KSPROPERTY_SET {
  const GUID* Set = nullptr;
  ULONG PropertiesCount = 0;
  const KSPROPERTY_ITEM* PropertyItem = nullptr;
  ULONG FastIoCount = 0;
  const void* FastIoTable = nullptr;
};

// Event and method sets: published as empty by this system's minidriver.
struct KSEVENT_SET {
  const GUID* Set;
  ULONG EventsCount;
  const void* EventItem;
};

struct KSMETHOD_SET {
  const GUID* Set;
  ULONG MethodsCount;
  const void* MethodItem;
  ULONG FastIoCount;
  const void* FastIoTable;
};

struct KSTOPOLOGY_CONNECTION {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};

struct KSTOPOLOGY {
  ULONG CategoriesCount;
  const GUID* Categories;
  ULONG TopologyNodesCount;
  const GUID* TopologyNodes;
  ULONG TopologyConnectionsCount;
  const KSTOPOLOGY_CONNECTION* TopologyConnections;
  const GUID* TopologyNodesNames;
  ULONG Reserved;
};

// ---------------------------------------------------------------------------------------
// Video formats and ranges.

struct KS_BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);
static_assert(offsetof(KS_BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(KS_BITMAPINFOHEADER, biXPelsPerMeter) == 24);

struct KS_VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  KS_BITMAPINFOHEADER bmiHeader;
};
static_assert(offsetof(KS_VIDEOINFOHEADER, dwBitRate) == 32);
static_assert(offsetof(KS_VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48);
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);

struct KS_VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  SIZE InputSize;
  SIZE MinCroppingSize;
  SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  SIZE MinOutputSize;
  SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  // 4 bytes of padding here: the frame intervals are 8-byte aligned.
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
};
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, VideoStandard) == 16);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, InputSize) == 20);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, CropGranularityX) == 44);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinOutputSize) == 60);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, ShrinkTapsY) == 96);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinFrameInterval) == 104);
static_assert(offsetof(KS_VIDEO_STREAM_CONFIG_CAPS, MinBitsPerSecond) == 120);
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);

struct KS_DATARANGE_VIDEO {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  DWORD StreamDescriptionFlags;
  DWORD MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VIDEOINFOHEADER VideoInfoHeader;
};
static_assert(offsetof(KS_DATARANGE_VIDEO, bFixedSizeSamples) == 64);
static_assert(offsetof(KS_DATARANGE_VIDEO, MemoryAllocationFlags) == 76);
static_assert(offsetof(KS_DATARANGE_VIDEO, ConfigCaps) == 80);
static_assert(offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader) == 208);
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);

// A video data format: the format header followed by the video info header.
struct KS_DATAFORMAT_VIDEOINFOHEADER {
  KSDATAFORMAT DataFormat;
  KS_VIDEOINFOHEADER VideoInfoHeader;
};
static_assert(offsetof(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader) == 64);
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);

struct KS_ANALOGVIDEOINFO {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwActiveWidth;
  DWORD dwActiveHeight;
  REFERENCE_TIME AvgTimePerFrame;
};
static_assert(offsetof(KS_ANALOGVIDEOINFO, dwActiveWidth) == 32);
static_assert(offsetof(KS_ANALOGVIDEOINFO, AvgTimePerFrame) == 40);
static_assert(sizeof(KS_ANALOGVIDEOINFO) == 48);

struct KS_DATARANGE_ANALOGVIDEO {
  KSDATARANGE DataRange;
  KS_ANALOGVIDEOINFO AnalogVideoInfo;
};
static_assert(offsetof(KS_DATARANGE_ANALOGVIDEO, AnalogVideoInfo) == 64);
static_assert(sizeof(KS_DATARANGE_ANALOGVIDEO) == 112);

// The sample of an analog video stream.
struct KS_TVTUNER_CHANGE_INFO {
  DWORD dwFlags;
  DWORD dwCountryCode;
  DWORD dwAnalogVideoStandard;
  DWORD dwChannel;
};
static_assert(sizeof(KS_TVTUNER_CHANGE_INFO) == 16);

// KS_AnalogVideoStandard: one bit per line standard.
inline constexpr ULONG KS_AnalogVideo_None = 0x00000000;
inline constexpr ULONG KS_AnalogVideo_NTSC_M = 0x00000001;
inline constexpr ULONG KS_AnalogVideo_NTSC_M_J = 0x00000002;
inline constexpr ULONG KS_AnalogVideo_NTSC_433 = 0x00000004;
inline constexpr ULONG KS_AnalogVideo_PAL_B = 0x00000010;
inline constexpr ULONG KS_AnalogVideo_PAL_D = 0x00000020;
inline constexpr ULONG KS_AnalogVideo_PAL_G = 0x00000040;
inline constexpr ULONG KS_AnalogVideo_PAL_H = 0x00000080;
inline constexpr ULONG KS_AnalogVideo_PAL_I = 0x00000100;
inline constexpr ULONG KS_AnalogVideo_PAL_M = 0x00000200;
inline constexpr ULONG KS_AnalogVideo_PAL_N = 0x00000400;
inline constexpr ULONG KS_AnalogVideo_PAL_60 = 0x00000800;
inline constexpr ULONG KS_AnalogVideo_SECAM_B = 0x00001000;
inline constexpr ULONG KS_AnalogVideo_SECAM_D = 0x00002000;
inline constexpr ULONG KS_AnalogVideo_SECAM_G = 0x00004000;
inline constexpr ULONG KS_AnalogVideo_SECAM_H = 0x00008000;
inline constexpr ULONG KS_AnalogVideo_SECAM_K = 0x00010000;
inline constexpr ULONG KS_AnalogVideo_SECAM_K1 = 0x00020000;
inline constexpr ULONG KS_AnalogVideo_SECAM_L = 0x00040000;
inline constexpr ULONG KS_AnalogVideo_SECAM_L1 = 0x00080000;
inline constexpr ULONG KS_AnalogVideo_PAL_N_COMBO = 0x00100000;

// Physical connector types of crossbar pins.
inline constexpr ULONG KS_PhysConn_Video_Tuner = 1;
inline constexpr ULONG KS_PhysConn_Video_Composite = 2;
inline constexpr ULONG KS_PhysConn_Video_SVideo = 3;
inline constexpr ULONG KS_PhysConn_Video_RGB = 4;
inline constexpr ULONG KS_PhysConn_Video_YRYBY = 5;
inline constexpr ULONG KS_PhysConn_Video_SerialDigital = 6;
inline constexpr ULONG KS_PhysConn_Video_ParallelDigital = 7;
inline constexpr ULONG KS_PhysConn_Video_SCSI = 8;
inline constexpr ULONG KS_PhysConn_Video_AUX = 9;
inline constexpr ULONG KS_PhysConn_Video_1394 = 10;
inline constexpr ULONG KS_PhysConn_Video_USB = 11;
inline constexpr ULONG KS_PhysConn_Video_VideoDecoder = 12;
inline constexpr ULONG KS_PhysConn_Video_VideoEncoder = 13;
inline constexpr ULONG KS_PhysConn_Video_SCART = 14;
inline constexpr ULONG KS_PhysConn_Audio_Tuner = 0x1000;
inline constexpr ULONG KS_PhysConn_Audio_Line = 0x1001;
inline constexpr ULONG KS_PhysConn_Audio_Mic = 0x1002;
inline constexpr ULONG KS_PhysConn_Audio_AESDigital = 0x1003;
inline constexpr ULONG KS_PhysConn_Audio_SPDIFDigital = 0x1004;
inline constexpr ULONG KS_PhysConn_Audio_SCSI = 0x1005;
inline constexpr ULONG KS_PhysConn_Audio_AUX = 0x1006;
inline constexpr ULONG KS_PhysConn_Audio_1394 = 0x1007;
inline constexpr ULONG KS_PhysConn_Audio_USB = 0x1008;
inline constexpr ULONG KS_PhysConn_Audio_AudioDecoder = 0x1009;

// ---------------------------------------------------------------------------------------
// Standard video-capture property sets: ids and data structures.

// PROPSETID_VIDCAP_VIDEOPROCAMP
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS = 0;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_CONTRAST = 1;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_HUE = 2;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_SATURATION = 3;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_SHARPNESS = 4;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_GAMMA = 5;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_COLORENABLE = 6;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_WHITEBALANCE = 7;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_BACKLIGHT_COMPENSATION = 8;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_GAIN = 9;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO = 0x0001;
inline constexpr ULONG KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL = 0x0002;

struct KSPROPERTY_VIDEOPROCAMP_S {
  KSPROPERTY Property;
  LONG Value;
  ULONG Flags;
  ULONG Capabilities;
};
static_assert(offsetof(KSPROPERTY_VIDEOPROCAMP_S, Value) == 24);
static_assert(offsetof(KSPROPERTY_VIDEOPROCAMP_S, Capabilities) == 32);
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40);

// PROPSETID_VIDCAP_VIDEODECODER
inline constexpr ULONG KSPROPERTY_VIDEODECODER_CAPS = 0;
inline constexpr ULONG KSPROPERTY_VIDEODECODER_STANDARD = 1;
inline constexpr ULONG KSPROPERTY_VIDEODECODER_STATUS = 2;
inline constexpr ULONG KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE = 3;
inline constexpr ULONG KSPROPERTY_VIDEODECODER_VCR_TIMING = 4;
inline constexpr ULONG KS_VIDEODECODER_FLAGS_CAN_DISABLE_OUTPUT = 0x0001;
inline constexpr ULONG KS_VIDEODECODER_FLAGS_CAN_USE_VCR_LOCKING = 0x0002;
inline constexpr ULONG KS_VIDEODECODER_FLAGS_CAN_INDICATE_LOCKED = 0x0004;

struct KSPROPERTY_VIDEODECODER_CAPS_S {
  KSPROPERTY Property;
  ULONG StandardsSupported;
  ULONG Capabilities;
  ULONG SettlingTime;
  ULONG HSyncPerVSync;
};
static_assert(offsetof(KSPROPERTY_VIDEODECODER_CAPS_S, StandardsSupported) == 24);
static_assert(offsetof(KSPROPERTY_VIDEODECODER_CAPS_S, HSyncPerVSync) == 36);
static_assert(sizeof(KSPROPERTY_VIDEODECODER_CAPS_S) == 40);

struct KSPROPERTY_VIDEODECODER_STATUS_S {
  KSPROPERTY Property;
  ULONG NumberOfLines;
  ULONG SignalLocked;
};
static_assert(offsetof(KSPROPERTY_VIDEODECODER_STATUS_S, SignalLocked) == 28);
static_assert(sizeof(KSPROPERTY_VIDEODECODER_STATUS_S) == 32);

struct KSPROPERTY_VIDEODECODER_S {
  KSPROPERTY Property;
  ULONG Value;
};
static_assert(offsetof(KSPROPERTY_VIDEODECODER_S, Value) == 24);
static_assert(sizeof(KSPROPERTY_VIDEODECODER_S) == 32);

// PROPSETID_VIDCAP_VIDEOCOMPRESSION
inline constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_GETINFO = 0;
inline constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE = 1;
inline constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME = 2;
inline constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_QUALITY = 3;
inline constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_KEYFRAME = 4;
inline constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_FRAME_SIZE = 5;
inline constexpr ULONG KSPROPERTY_VIDEOCOMPRESSION_WINDOWSIZE = 6;
inline constexpr LONG KS_CompressCanQuality = 0x01;
inline constexpr LONG KS_CompressCanCrunch = 0x02;
inline constexpr LONG KS_CompressCanKeyFrame = 0x04;
inline constexpr LONG KS_CompressCanBFrame = 0x08;
inline constexpr LONG KS_CompressCanWindow = 0x10;

struct KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S {
  KSPROPERTY Property;
  LONG StreamIndex;
  LONG DefaultKeyFrameRate;
  LONG DefaultPFrameRate;
  LONG DefaultQuality;
  LONG NumberOfQualitySettings;
  LONG Capabilities;
};
static_assert(offsetof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, DefaultQuality) == 36);
static_assert(offsetof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, Capabilities) == 44);
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S) == 48);

struct KSPROPERTY_VIDEOCOMPRESSION_S {
  KSPROPERTY Property;
  ULONG StreamIndex;
  LONG Value;
};
static_assert(offsetof(KSPROPERTY_VIDEOCOMPRESSION_S, Value) == 28);
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_S) == 32);

// PROPSETID_VIDCAP_CROSSBAR
inline constexpr ULONG KSPROPERTY_CROSSBAR_CAPS = 0;
inline constexpr ULONG KSPROPERTY_CROSSBAR_PININFO = 1;
inline constexpr ULONG KSPROPERTY_CROSSBAR_CAN_ROUTE = 2;
inline constexpr ULONG KSPROPERTY_CROSSBAR_ROUTE = 3;

struct KSPROPERTY_CROSSBAR_CAPS_S {
  KSPROPERTY Property;
  ULONG NumberOfInputs;
  ULONG NumberOfOutputs;
};
static_assert(offsetof(KSPROPERTY_CROSSBAR_CAPS_S, NumberOfOutputs) == 28);
static_assert(sizeof(KSPROPERTY_CROSSBAR_CAPS_S) == 32);

struct KSPROPERTY_CROSSBAR_PININFO_S {
  KSPROPERTY Property;
  KSPIN_DATAFLOW Direction;
  ULONG Index;
  ULONG PinType;
  ULONG RelatedPinIndex;
  KSPIN_MEDIUM Medium;
};
static_assert(offsetof(KSPROPERTY_CROSSBAR_PININFO_S, Direction) == 24);
static_assert(offsetof(KSPROPERTY_CROSSBAR_PININFO_S, PinType) == 32);
static_assert(offsetof(KSPROPERTY_CROSSBAR_PININFO_S, Medium) == 40);
static_assert(sizeof(KSPROPERTY_CROSSBAR_PININFO_S) == 64);

// KSPROPERTY_CROSSBAR_CAN_ROUTE and KSPROPERTY_CROSSBAR_ROUTE.
struct KSPROPERTY_CROSSBAR_ROUTE_S {
  KSPROPERTY Property;
  ULONG IndexInputPin;  // (ULONG)-1: no input
  ULONG IndexOutputPin;
  ULONG CanRoute;
};
static_assert(offsetof(KSPROPERTY_CROSSBAR_ROUTE_S, IndexInputPin) == 24);
static_assert(offsetof(KSPROPERTY_CROSSBAR_ROUTE_S, CanRoute) == 32);
static_assert(sizeof(KSPROPERTY_CROSSBAR_ROUTE_S) == 40);

// PROPSETID_VIDCAP_DROPPEDFRAMES
inline constexpr ULONG KSPROPERTY_DROPPEDFRAMES_CURRENT = 0;

struct KSPROPERTY_DROPPEDFRAMES_CURRENT_S {
  KSPROPERTY Property;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  ULONG AverageFrameSize;
};
static_assert(offsetof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S, PictureNumber) == 24);
static_assert(offsetof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S, AverageFrameSize) == 40);
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);

// KSPROPSETID_Connection
inline constexpr ULONG KSPROPERTY_CONNECTION_STATE = 0;
inline constexpr ULONG KSPROPERTY_CONNECTION_PRIORITY = 1;
inline constexpr ULONG KSPROPERTY_CONNECTION_DATAFORMAT = 2;
inline constexpr ULONG KSPROPERTY_CONNECTION_ALLOCATORFRAMING = 3;
inline constexpr ULONG KSPROPERTY_CONNECTION_PROPOSEDATAFORMAT = 4;
inline constexpr ULONG KSPROPERTY_CONNECTION_ACQUIREORDERING = 5;
inline constexpr ULONG KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX = 6;
inline constexpr ULONG KSPROPERTY_CONNECTION_STARTAT = 7;

// ---------------------------------------------------------------------------------------
// Standard GUIDs, with their published values.

// clang-format off
inline constexpr GUID KSPROPTYPESETID_General =
    {0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSMEDIUMSETID_Standard =
    {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Connection =
    {0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

inline constexpr GUID PROPSETID_VIDCAP_VIDEOPROCAMP =
    {0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_VIDCAP_VIDEODECODER =
    {0xC6E13350, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_VIDCAP_VIDEOCOMPRESSION =
    {0xC6E13343, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_VIDCAP_DROPPEDFRAMES =
    {0xC6E13344, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr GUID PROPSETID_VIDCAP_CROSSBAR =
    {0x6A2E0640, 0x28E4, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

inline constexpr GUID KSCATEGORY_VIDEO =
    {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CAPTURE =
    {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_CROSSBAR =
    {0xA799A801, 0xA46D, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0x24, 0x01, 0xDC, 0xD4}};

inline constexpr GUID PINNAME_VIDEO_CAPTURE =
    {0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr GUID PINNAME_VIDEO_ANALOGVIDEOIN =
    {0xFB6C4283, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

inline constexpr GUID KSDATAFORMAT_TYPE_STREAM =
    {0xE436EB83, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID KSDATAFORMAT_TYPE_VIDEO =
    {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_TYPE_ANALOGVIDEO =
    {0x0482DDE1, 0x7817, 0x11CF, {0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_NONE =
    {0xE436EB8E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MPEG1Payload =  // MEDIASUBTYPE_MPEG1Payload
    {0xE436EB81, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_MPEG2_PROGRAM =
    {0xE06D8022, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_VIDEOINFO =
    {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_ANALOGVIDEO =
    {0x0482DDE0, 0x7817, 0x11CF, {0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65}};

// ---------------------------------------------------------------------------------------
// This device's private identifiers: pin name, formats and the device-specific property set.

inline constexpr GUID PINNAME_DEVICE_PLAYBACK =
    {0xC0000035, 0x7D21, 0x4A6C, {0x8E, 0x19, 0x3F, 0x5B, 0x0C, 0x6E, 0x2A, 0x94}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DEVICE_MPEG1 =
    {0xA0ED4E6E, 0x14F1, 0x4CF8, {0xBF, 0x7A, 0x2A, 0xB8, 0x39, 0x23, 0x47, 0x3A}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DEVICE_MPEG2 =
    {0xE5782BD0, 0xD942, 0x400D, {0xA1, 0xEA, 0x5C, 0xDF, 0xC0, 0xCC, 0x3E, 0xA2}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_DEVICE_PLAYBACK =
    {0xBCF38D7A, 0x0593, 0x4528, {0x99, 0xCD, 0x97, 0x84, 0x66, 0xC3, 0xD9, 0xE5}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DEVICE_PLAYBACK =
    {0x491534F7, 0x7436, 0x4711, {0x99, 0x86, 0x83, 0x9C, 0xEB, 0xF7, 0xD5, 0x00}};
inline constexpr GUID PROPSETID_DEVICE_PRIVATE =
    {0xC662F340, 0xBA96, 0x11D2, {0xB3, 0xDB, 0x00, 0x10, 0x4B, 0x94, 0x6F, 0x85}};
// clang-format on

// Items of PROPSETID_DEVICE_PRIVATE. Ids 9 to 17 are published without a name.
inline constexpr ULONG KSPROPERTY_PRIVATE_ENCODER_SETTINGS = 1;
inline constexpr ULONG KSPROPERTY_PRIVATE_AUDIO_VOLUME = 2;
inline constexpr ULONG KSPROPERTY_PRIVATE_AUDIO_FORMAT = 3;
inline constexpr ULONG KSPROPERTY_PRIVATE_COMPRESSION_CAPS = 4;
inline constexpr ULONG KSPROPERTY_PRIVATE_AUDIO_CAPS = 5;
inline constexpr ULONG KSPROPERTY_PRIVATE_CONFIG_MEMORY = 6;
inline constexpr ULONG KSPROPERTY_PRIVATE_AUDIO_MUTE = 7;
inline constexpr ULONG KSPROPERTY_PRIVATE_CAPTURE_RESTORE = 8;
inline constexpr ULONG KSPROPERTY_PRIVATE_REGISTER_WRITE = 18;
inline constexpr ULONG KSPROPERTY_PRIVATE_REGISTER_READ = 19;
inline constexpr ULONG KSPROPERTY_PRIVATE_DECODER_PRELOAD = 20;
inline constexpr ULONG KSPROPERTY_PRIVATE_BUS_SPEED = 21;

// Data layouts of PROPSETID_DEVICE_PRIVATE: every item's data begins with its KSPROPERTY
// header; the fields follow at these byte offsets, little-endian, 32 bits wide unless said.
// (Byte offsets rather than structures: several items end on a 4-byte boundary, which the
// 8-byte aligned header would pad.)
namespace private_property {
inline constexpr ULONG FieldsOffset = sizeof(KSPROPERTY);  // 24

// KSPROPERTY_PRIVATE_ENCODER_SETTINGS, 48 bytes.
inline constexpr ULONG EncoderSettingsSize = 48;
inline constexpr ULONG EncoderAverageBitRate = 24;
inline constexpr ULONG EncoderPeakBitRate = 28;
inline constexpr ULONG EncoderVariableBitRate = 32;  // 1 on, 0 off
inline constexpr ULONG EncoderHorzResolution = 36;
inline constexpr ULONG EncoderVertResolution = 40;
inline constexpr ULONG EncoderCaptureMode = 44;      // 0 MPEG-2, 1 MPEG-1

// KSPROPERTY_PRIVATE_AUDIO_VOLUME, 28 bytes: the level, signed, dB.
inline constexpr ULONG AudioVolumeSize = 28;
inline constexpr ULONG AudioVolumeLevel = 24;

// KSPROPERTY_PRIVATE_AUDIO_FORMAT, 30 bytes: sampling frequency in Hz, then two flag bytes.
inline constexpr ULONG AudioFormatSize = 30;
inline constexpr ULONG AudioFormatFrequency = 24;
inline constexpr ULONG AudioFormatFlagA = 28;  // one byte
inline constexpr ULONG AudioFormatFlagB = 29;  // one byte

// KSPROPERTY_PRIVATE_COMPRESSION_CAPS, 128 bytes; the resolutions are width, height pairs.
inline constexpr ULONG CompressionCapsSize = 128;
inline constexpr ULONG CapsMinBitRate = 24;
inline constexpr ULONG CapsMaxBitRate = 28;
inline constexpr ULONG CapsVariableBitRate = 32;
inline constexpr ULONG CapsDefaultBitRate = 36;
inline constexpr ULONG CapsBitRateStep = 40;
inline constexpr ULONG CapsResolutionCount = 44;
inline constexpr ULONG CapsResolutions = 48;
inline constexpr ULONG CapsResolutionBytes = 8;

// KSPROPERTY_PRIVATE_AUDIO_CAPS, 60 bytes; the volume fields are signed.
inline constexpr ULONG AudioCapsSize = 60;
inline constexpr ULONG AudioCapsDefaultFrequency = 24;
inline constexpr ULONG AudioCapsFrequencyCount = 28;
inline constexpr ULONG AudioCapsFrequencies = 32;  // three of them
inline constexpr ULONG AudioCapsMinVolume = 44;
inline constexpr ULONG AudioCapsMaxVolume = 48;
inline constexpr ULONG AudioCapsDefaultVolume = 52;
inline constexpr ULONG AudioCapsVolumeStep = 56;

// KSPROPERTY_PRIVATE_CONFIG_MEMORY, 56 bytes. Get: bytes 0-31 of the memory from offset 24.
// Set: a 16-bit address at 24 and the value byte at 26.
inline constexpr ULONG ConfigMemorySize = 56;
inline constexpr ULONG ConfigMemoryBytes = 24;
inline constexpr ULONG ConfigMemoryByteCount = 32;
inline constexpr ULONG ConfigMemoryAddress = 24;  // 16 bits
inline constexpr ULONG ConfigMemoryValue = 26;    // one byte

// KSPROPERTY_PRIVATE_AUDIO_MUTE, 28 bytes: get 1 muted / 0; set uses the byte at 24.
inline constexpr ULONG AudioMuteSize = 28;
inline constexpr ULONG AudioMute = 24;

// KSPROPERTY_PRIVATE_REGISTER_WRITE and _READ, 36 bytes: the low byte of each slot counts.
inline constexpr ULONG RegisterAccessSize = 36;
inline constexpr ULONG RegisterDevice = 24;
inline constexpr ULONG RegisterIndex = 28;
inline constexpr ULONG RegisterValue = 32;

// KSPROPERTY_PRIVATE_DECODER_PRELOAD, 28 bytes: enable, 0 or non-zero.
inline constexpr ULONG DecoderPreloadSize = 28;
inline constexpr ULONG DecoderPreloadEnable = 24;

// KSPROPERTY_PRIVATE_BUS_SPEED, 28 bytes.
inline constexpr ULONG BusSpeedSize = 28;
inline constexpr ULONG BusSpeed = 24;
inline constexpr ULONG BusSpeedFull = 1;
inline constexpr ULONG BusSpeedHigh = 2;
}  // namespace private_property
