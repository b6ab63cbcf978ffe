// The tool as an application of the capture filter (see ksclient.h).
#include "tools/ksclient.h"

#include <cstring>

#include "platform/byteorder.h"

namespace vorska {

namespace {

// KSPROPERTY_DESCRIPTION as a basic-support query returns it: access flags, description
// size, the type set, the number of member lists, then the lists, each a
// KSPROPERTY_MEMBERSHEADER and its members.
constexpr ULONG DescriptionHeaderSize = 40;
constexpr ULONG DescriptionSizeOffset = 4;
constexpr ULONG MembersListCountOffset = 32;
constexpr ULONG MembersHeaderSize = sizeof(KSPROPERTY_MEMBERSHEADER);
constexpr ULONG BasicSupportBufferSize = 512;

// Overwrites the start of the data, so the data must hold at least a whole KSPROPERTY; the fields
// behind the header stay as the caller put them.
void WriteHeader(PropertyData* data, const GUID& set, ULONG id, ULONG flags) {
  KSPROPERTY property{set, id, flags};
  std::memcpy(data->Bytes(), &property, sizeof property);
}

// Walks the member lists and keeps the first member of each range or default list; a later list of
// the same kind replaces an earlier one. For example, a stepped range and a default: the first
// header is at 40, its 16-byte range at 56, the second header at 72, its 4-byte value at 88, and
// the walk ends at 92.
void ParseDescription(const UCHAR* bytes, ULONG size, PropertyRange* range) {
  if (size < DescriptionHeaderSize) return;
  const ULONG described = ReadLe32(bytes + DescriptionSizeOffset);
  // The walk ends at the smaller of what was returned and what the description claims for itself.
  if (described < size) size = described;
  const ULONG lists = ReadLe32(bytes + MembersListCountOffset);
  ULONG at = DescriptionHeaderSize;
  for (ULONG list = 0; list < lists && at + MembersHeaderSize <= size; ++list) {
    KSPROPERTY_MEMBERSHEADER header;
    std::memcpy(&header, bytes + at, sizeof header);
    at += MembersHeaderSize;
    const ULONG length = header.MembersSize * header.MembersCount;
    // A list that runs past the end stops the walk, and so does one with a member size but no
    // members, as its length of 0 is less than one member. What was found before is kept.
    if (at + length > size || length < header.MembersSize) break;
    if ((header.MembersFlags == KSPROPERTY_MEMBER_RANGES ||
         header.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES) &&
        header.MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG) && header.MembersCount >= 1) {
      KSPROPERTY_STEPPING_LONG stepping;
      std::memcpy(&stepping, bytes + at, sizeof stepping);
      range->HasRange = true;
      range->Step = stepping.SteppingDelta;
      range->Minimum = stepping.Bounds.SignedMinimum;
      range->Maximum = stepping.Bounds.SignedMaximum;
    } else if (header.MembersFlags == KSPROPERTY_MEMBER_VALUES &&
               (header.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) != 0 && header.MembersSize >= 4 &&
               header.MembersCount >= 1) {
      range->HasDefault = true;
      range->Default = static_cast<LONG>(ReadLe32(bytes + at));
    }
    at += length;
  }
}

}  // namespace

// A field that does not fit reads as 0, which the caller cannot tell from a stored 0; the Put
// methods likewise drop a write that does not fit.
ULONG PropertyData::U32(ULONG offset) const {
  return offset + 4 <= bytes_.size() ? ReadLe32(bytes_.data() + offset) : 0;
}

USHORT PropertyData::U16(ULONG offset) const {
  return offset + 2 <= bytes_.size() ? ReadLe16(bytes_.data() + offset) : 0;
}

void PropertyData::PutU32(ULONG offset, ULONG value) {
  if (offset + 4 <= bytes_.size()) PutLe32(bytes_.data() + offset, value);
}

void PropertyData::PutU16(ULONG offset, USHORT value) {
  if (offset + 2 > bytes_.size()) return;
  bytes_[offset] = ByteOf(value, 0);
  bytes_[offset + 1] = ByteOf(value, 1);
}

void PropertyData::PutU8(ULONG offset, UCHAR value) {
  if (offset < bytes_.size()) bytes_[offset] = value;
}

// The data is both input and output: the driver's answer lands in it, while the property copy is
// dropped on return. The byte count is handed over on failure too.
NTSTATUS Filter::Get(const GUID& set, ULONG id, PropertyData* data, ULONG* bytes) {
  WriteHeader(data, set, id, KSPROPERTY_TYPE_GET);
  // The request's own property structure is a copy of the data, so that input fields (a
  // crossbar pin, an output) travel in both.
  PropertyData property = *data;
  const RequestOutcome outcome =
      host_.DeviceProperty(reinterpret_cast<KSPROPERTY*>(property.Bytes()), property.Size(),
                           data->Bytes(), data->Size());
  if (bytes != nullptr) *bytes = outcome.Bytes;
  return outcome.Status;
}

NTSTATUS Filter::Set(const GUID& set, ULONG id, PropertyData* data) {
  WriteHeader(data, set, id, KSPROPERTY_TYPE_SET);
  PropertyData property = *data;
  return host_
      .DeviceProperty(reinterpret_cast<KSPROPERTY*>(property.Bytes()), property.Size(),
                      data->Bytes(), data->Size())
      .Status;
}

NTSTATUS Filter::BasicSupport(const GUID& set, ULONG id, ULONG itemSize, PropertyRange* range) {
  *range = PropertyRange{};
  // The request must have room for the header that WriteHeader copies in, even when the caller
  // names a smaller item size.
  PropertyData property(itemSize < sizeof(KSPROPERTY) ? sizeof(KSPROPERTY) : itemSize);
  WriteHeader(&property, set, id, KSPROPERTY_TYPE_BASICSUPPORT);
  PropertyData answer(BasicSupportBufferSize);
  const RequestOutcome outcome =
      host_.DeviceProperty(reinterpret_cast<KSPROPERTY*>(property.Bytes()), property.Size(),
                           answer.Bytes(), answer.Size());
  if (!NT_SUCCESS(outcome.Status)) return outcome.Status;
  // The reported count is capped at the answer buffer, so parsing stays inside it. An answer too
  // short for the fixed part still returns success, with HasRange and HasDefault both false.
  ParseDescription(answer.Bytes(), outcome.Bytes < answer.Size() ? outcome.Bytes : answer.Size(),
                   range);
  return outcome.Status;
}

NTSTATUS Filter::GetStream(const OpenedStream& stream, const GUID& set, ULONG id,
                           PropertyData* data) {
  WriteHeader(data, set, id, KSPROPERTY_TYPE_GET);
  PropertyData property = *data;
  return host_
      .StreamProperty(stream.stream_, reinterpret_cast<KSPROPERTY*>(property.Bytes()),
                      property.Size(), data->Bytes(), data->Size())
      .Status;
}

// The pointers lead to the ranges in the published stream information, not to copies, so the
// caller must not free them. A pin without information or formats gives an empty list.
std::vector<const KSDATARANGE*> Filter::Ranges(ULONG pin) const {
  std::vector<const KSDATARANGE*> ranges;
  const HW_STREAM_INFORMATION* info = host_.StreamInformation(pin);
  if (info == nullptr || info->StreamFormatsArray == nullptr) return ranges;
  for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i)
    if (info->StreamFormatsArray[i] != nullptr) ranges.push_back(info->StreamFormatsArray[i]);
  return ranges;
}

// Asks twice with the same range: a 4-byte buffer first fetches the format's size, then a buffer
// of that size takes the format. The contents of `format` count only when the status is a success.
NTSTATUS Filter::Intersect(ULONG pin, const KSDATARANGE& range, std::vector<UCHAR>* format) {
  // The caller's range: a copy, so that the driver sees the range as an application sends it.
  std::vector<UCHAR> asked(range.FormatSize < sizeof(KSDATARANGE) ? sizeof(KSDATARANGE)
                                                                  : range.FormatSize);
  // KSDATARANGE is only the head of a longer structure whose full length is FormatSize, so that
  // many bytes must stand behind `range`.
  std::memcpy(asked.data(), &range, asked.size());
  auto* askedRange = reinterpret_cast<KSDATARANGE*>(asked.data());
  UCHAR sizeBytes[4] = {};
  RequestOutcome outcome = host_.DataIntersection(pin, askedRange, sizeBytes, sizeof sizeBytes);
  if (!NT_SUCCESS(outcome.Status)) return outcome.Status;
  const ULONG size = ReadLe32(sizeBytes);
  // Anything smaller than KSDATAFORMAT cannot hold a format, so it is reported as no match.
  if (size < sizeof(KSDATAFORMAT)) return STATUS_NO_MATCH;
  format->assign(size, 0);
  outcome = host_.DataIntersection(pin, askedRange, format->data(), size);
  if (NT_SUCCESS(outcome.Status) && outcome.Bytes < size) format->resize(outcome.Bytes);
  return outcome.Status;
}

NTSTATUS Filter::Open(ULONG pin, std::vector<UCHAR>& format, OpenedStream* stream) {
  HostStream* opened = nullptr;
  const NTSTATUS status =
      host_.OpenStream(pin, reinterpret_cast<KSDATAFORMAT*>(format.data()), &opened);
  // The stream object changes only on success. The pin is kept because NewBuffer picks the
  // direction of its requests by it.
  if (NT_SUCCESS(status)) {
    stream->stream_ = opened;
    stream->pin_ = pin;
  }
  return status;
}

NTSTATUS Filter::Close(OpenedStream* stream) {
  if (stream->stream_ == nullptr) return STATUS_SUCCESS;
  const NTSTATUS status = host_.CloseStream(stream->stream_);
  // The handle is cleared whatever the status, so a second Close does nothing and returns success.
  stream->stream_ = nullptr;
  return status;
}

NTSTATUS Filter::SetState(const OpenedStream& stream, KSSTATE state) {
  return host_
      .StreamRequest(stream.stream_, SRB_SET_STREAM_STATE,
                     [state](HW_STREAM_REQUEST_BLOCK& srb) { srb.CommandData.StreamState = state; })
      .Status;
}

// The request is built once around the address of the buffer's own header and then sent
// repeatedly. The DataBuffer must therefore stay where it is, which the heap allocation provides;
// moving the object out of it would leave Header.Data and the request pointing at the old place.
// Pins other than CapturePin get write requests.
std::unique_ptr<DataBuffer> Filter::NewBuffer(const OpenedStream& stream, ULONG size) {
  auto buffer = std::make_unique<DataBuffer>();
  buffer->Data.assign(size, 0);
  buffer->Header.Size = sizeof(KSSTREAM_HEADER);
  buffer->Header.Data = buffer->Data.data();
  buffer->Header.FrameExtent = size;
  buffer->Request = host_.NewDataRequest(
      stream.stream_, stream.pin_ == CapturePin ? SRB_READ_DATA : SRB_WRITE_DATA,
      &buffer->Header, 1);
  return buffer;
}

void Filter::SendRead(DataBuffer* buffer) {
  // The header still holds the last round's results, such as DataUsed, so it is rebuilt before
  // each send. It is rebuilt in place because the request refers to it, so the previous request
  // must have been waited for.
  buffer->Header = KSSTREAM_HEADER{};
  buffer->Header.Size = sizeof(KSSTREAM_HEADER);
  buffer->Header.Data = buffer->Data.data();
  buffer->Header.FrameExtent = static_cast<ULONG>(buffer->Data.size());
  buffer->Outstanding = true;
  host_.Send(*buffer->Request);
}

// `used` goes into the header unchecked, so the caller keeps it within the buffer's size;
// FrameExtent still gives the whole buffer.
void Filter::SendWrite(DataBuffer* buffer, ULONG used, ULONG options) {
  buffer->Header = KSSTREAM_HEADER{};
  buffer->Header.Size = sizeof(KSSTREAM_HEADER);
  buffer->Header.Data = buffer->Data.data();
  buffer->Header.FrameExtent = static_cast<ULONG>(buffer->Data.size());
  buffer->Header.DataUsed = used;
  buffer->Header.OptionsFlags = options;
  buffer->Outstanding = true;
  host_.Send(*buffer->Request);
}

NTSTATUS Filter::Wait(DataBuffer* buffer, ULONG* bytes) {
  const NTSTATUS status = buffer->Request->Wait();
  buffer->Outstanding = false;
  // DataUsed is read only after the request has ended, since the driver may set it until then. It
  // is capped at the buffer: 5000 reported for a 4096-byte buffer gives 4096. The count is set on
  // failure as well, so check the status first.
  ULONG used = buffer->Header.DataUsed;
  if (used > buffer->Data.size()) used = static_cast<ULONG>(buffer->Data.size());
  *bytes = used;
  return status;
}

}  // namespace vorska
