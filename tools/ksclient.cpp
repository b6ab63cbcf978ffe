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

void PropertyData::PutHeader(const GUID& set, ULONG id, ULONG flags) {
  const KSPROPERTY property{set, id, flags};
  if (Size() >= sizeof property) std::memcpy(Bytes(), &property, sizeof property);
}

KSDATARANGE DataRange::Header() const {
  KSDATARANGE header{};
  std::memcpy(&header, Bytes.data(), Bytes.size() < sizeof header ? Bytes.size() : sizeof header);
  return header;
}

namespace {

// The in-process buffer: the stream header the driver fills and the request that carries it.
class HostBuffer final : public DataBuffer {
 public:
  std::vector<UCHAR> Storage;  // the bytes, unless the caller gave memory of its own
  KSSTREAM_HEADER Header{};
  std::shared_ptr<HostRequest> Request;
};

void ResetHeader(HostBuffer* buffer) {
  buffer->Header = KSSTREAM_HEADER{};
  buffer->Header.Size = sizeof(KSSTREAM_HEADER);
  buffer->Header.Data = buffer->Data.data();
  buffer->Header.FrameExtent = static_cast<ULONG>(buffer->Data.size());
}

}  // namespace

HostClient::HostClient(StreamClassHost& host, HostOwner* owner) : host_(host), owner_(owner) {}

HostClient::~HostClient() { CloseAll(); }

HostStream* HostClient::Find(StreamHandle stream) const {
  std::lock_guard guard(streamsLock_);
  const auto found = streams_.find(stream.Id);
  return found == streams_.end() ? nullptr : found->second;
}

NTSTATUS HostClient::Get(const GUID& set, ULONG id, PropertyData* data, ULONG* bytes) {
  data->PutHeader(set, id, KSPROPERTY_TYPE_GET);
  // The request's own property structure is a copy of the data, so that input fields (a
  // crossbar pin, an output) travel in both.
  PropertyData property = *data;
  const RequestOutcome outcome =
      host_.DeviceProperty(reinterpret_cast<KSPROPERTY*>(property.Bytes()), property.Size(),
                           data->Bytes(), data->Size());
  if (bytes != nullptr) *bytes = outcome.Bytes;
  return outcome.Status;
}

NTSTATUS HostClient::Set(const GUID& set, ULONG id, PropertyData* data) {
  data->PutHeader(set, id, KSPROPERTY_TYPE_SET);
  PropertyData property = *data;
  return host_
      .DeviceProperty(reinterpret_cast<KSPROPERTY*>(property.Bytes()), property.Size(),
                      data->Bytes(), data->Size())
      .Status;
}

NTSTATUS HostClient::BasicSupport(const GUID& set, ULONG id, ULONG itemSize,
                                  PropertyRange* range) {
  *range = PropertyRange{};
  PropertyData property(itemSize < sizeof(KSPROPERTY) ? sizeof(KSPROPERTY) : itemSize);
  property.PutHeader(set, id, KSPROPERTY_TYPE_BASICSUPPORT);
  PropertyData answer(BasicSupportBufferSize);
  const RequestOutcome outcome =
      host_.DeviceProperty(reinterpret_cast<KSPROPERTY*>(property.Bytes()), property.Size(),
                           answer.Bytes(), answer.Size());
  if (!NT_SUCCESS(outcome.Status)) return outcome.Status;
  ParseDescription(answer.Bytes(), outcome.Bytes < answer.Size() ? outcome.Bytes : answer.Size(),
                   range);
  return outcome.Status;
}

NTSTATUS HostClient::GetStream(StreamHandle stream, const GUID& set, ULONG id,
                               PropertyData* data) {
  HostStream* opened = Find(stream);
  if (opened == nullptr) return STATUS_INVALID_HANDLE;
  data->PutHeader(set, id, KSPROPERTY_TYPE_GET);
  PropertyData property = *data;
  return host_
      .StreamProperty(opened, reinterpret_cast<KSPROPERTY*>(property.Bytes()), property.Size(),
                      data->Bytes(), data->Size())
      .Status;
}

std::vector<DataRange> HostClient::Ranges(ULONG pin) {
  std::vector<DataRange> ranges;
  const HW_STREAM_INFORMATION* info = host_.StreamInformation(pin);
  if (info == nullptr || info->StreamFormatsArray == nullptr) return ranges;
  for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
    const KSDATARANGE* range = info->StreamFormatsArray[i];
    if (range == nullptr) continue;
    const ULONG size = range->FormatSize < sizeof(KSDATARANGE) ? sizeof(KSDATARANGE)
                                                                : range->FormatSize;
    const auto* bytes = reinterpret_cast<const UCHAR*>(range);
    ranges.push_back(DataRange{std::vector<UCHAR>(bytes, bytes + size)});
  }
  return ranges;
}

NTSTATUS HostClient::Intersect(ULONG pin, const DataRange& range, std::vector<UCHAR>* format) {
  // The caller's range: a copy, so that the driver sees the range as an application sends it.
  std::vector<UCHAR> asked = range.Bytes;
  if (asked.size() < sizeof(KSDATARANGE)) asked.resize(sizeof(KSDATARANGE), 0);
  auto* askedRange = reinterpret_cast<KSDATARANGE*>(asked.data());
  UCHAR sizeBytes[4] = {};
  RequestOutcome outcome = host_.DataIntersection(pin, askedRange, sizeBytes, sizeof sizeBytes);
  if (!NT_SUCCESS(outcome.Status)) return outcome.Status;
  const ULONG size = ReadLe32(sizeBytes);
  if (size < sizeof(KSDATAFORMAT)) return STATUS_NO_MATCH;
  format->assign(size, 0);
  outcome = host_.DataIntersection(pin, askedRange, format->data(), size);
  if (NT_SUCCESS(outcome.Status) && outcome.Bytes < size) format->resize(outcome.Bytes);
  return outcome.Status;
}

NTSTATUS HostClient::Open(ULONG pin, const std::vector<UCHAR>& format, StreamHandle* stream) {
  *stream = StreamHandle{};
  if (format.size() < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
  std::vector<UCHAR> copy = format;  // the host may keep what it is given for the open
  HostStream* opened = nullptr;
  const NTSTATUS status =
      host_.OpenStream(pin, reinterpret_cast<KSDATAFORMAT*>(copy.data()), &opened);
  if (NT_SUCCESS(status)) {
    std::lock_guard guard(streamsLock_);
    stream->Id = nextStream_++;
    stream->Pin = pin;
    streams_[stream->Id] = opened;
  }
  return status;
}

NTSTATUS HostClient::Close(StreamHandle* stream) {
  HostStream* opened = Find(*stream);
  if (opened == nullptr) return STATUS_SUCCESS;
  {
    std::lock_guard guard(streamsLock_);
    streams_.erase(stream->Id);
  }
  *stream = StreamHandle{};
  return host_.CloseStream(opened);
}

NTSTATUS HostClient::SetState(StreamHandle stream, KSSTATE state) {
  HostStream* opened = Find(stream);
  if (opened == nullptr) return STATUS_INVALID_HANDLE;
  return host_
      .StreamRequest(opened, SRB_SET_STREAM_STATE,
                     [state](HW_STREAM_REQUEST_BLOCK& srb) { srb.CommandData.StreamState = state; })
      .Status;
}

std::unique_ptr<DataBuffer> HostClient::NewBuffer(StreamHandle stream, ULONG size) {
  return NewBufferOver(stream, nullptr, size);
}

std::unique_ptr<DataBuffer> HostClient::NewBufferOver(StreamHandle stream, UCHAR* memory,
                                                      ULONG size) {
  HostStream* opened = Find(stream);
  if (opened == nullptr) return nullptr;
  auto buffer = std::make_unique<HostBuffer>();
  if (memory == nullptr) {
    buffer->Storage.assign(size, 0);
    memory = buffer->Storage.data();
  }
  buffer->Data.Reset(memory, size);
  ResetHeader(buffer.get());
  buffer->Request = host_.NewDataRequest(
      opened, stream.Pin == CapturePin ? SRB_READ_DATA : SRB_WRITE_DATA, &buffer->Header, 1);
  return buffer;
}

void HostClient::SendRead(DataBuffer* buffer) {
  auto* b = static_cast<HostBuffer*>(buffer);
  ResetHeader(b);
  b->Outstanding = true;
  host_.Send(*b->Request);
}

void HostClient::SendWrite(DataBuffer* buffer, ULONG used, ULONG options) {
  auto* b = static_cast<HostBuffer*>(buffer);
  ResetHeader(b);
  b->Header.DataUsed = used;
  b->Header.OptionsFlags = options;
  b->Outstanding = true;
  host_.Send(*b->Request);
}

NTSTATUS HostClient::Wait(DataBuffer* buffer, ULONG* bytes) {
  auto* b = static_cast<HostBuffer*>(buffer);
  const NTSTATUS status = b->Request->Wait();
  b->Outstanding = false;
  ULONG used = b->Header.DataUsed;
  if (used > b->Data.size()) used = static_cast<ULONG>(b->Data.size());
  *bytes = used;
  return status;
}

bool HostClient::WaitFor(DataBuffer* buffer, ULONG realTimeMs) {
  return static_cast<HostBuffer*>(buffer)->Request->WaitFor(realTimeMs);
}

BoxReport HostClient::Report() { return owner_ != nullptr ? owner_->Report() : BoxReport{}; }

void HostClient::ArrivalStatus(BoxStatus* status) {
  if (owner_ != nullptr) owner_->ArrivalStatus(status);
}

void HostClient::BeginExclusive() {
  if (exclusiveDepth_++ == 0) (owner_ != nullptr ? owner_->Exclusive() : ownExclusive_).lock();
}

void HostClient::EndExclusive() {
  if (exclusiveDepth_ == 0) return;
  if (--exclusiveDepth_ == 0) (owner_ != nullptr ? owner_->Exclusive() : ownExclusive_).unlock();
}

void HostClient::CloseAll() {
  for (;;) {
    StreamHandle stream;
    {
      std::lock_guard guard(streamsLock_);
      if (streams_.empty()) break;
      stream.Id = streams_.begin()->first;
    }
    (void)SetState(stream, KSSTATE_STOP);
    (void)Close(&stream);
  }
  if (exclusiveDepth_ != 0) {
    exclusiveDepth_ = 1;
    EndExclusive();
  }
}

}  // namespace vorska
