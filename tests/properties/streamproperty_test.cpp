// The stream properties of the MPEG capture and playback streams through the host.
#include "property_fixture.h"

namespace property_test {
namespace {

using StreamPropertyTest = PropertyTest;
INSTANTIATE_OVER_COMPLETION_MODES(StreamPropertyTest);

// Each stream is attached straight to its control handler and asked for its framing, then for its
// dropped-frame counters, which only the capture stream answers.
TEST_P(StreamPropertyTest, AllocatorFramingAndDroppedFramesPerStream) {
  Up();
  struct Case {
    ULONG Stream;
    ULONG Frames;
    ULONG FrameSize;
    // Expected status of the dropped-frames query; it also decides whether the counters are
    // checked below.
    NTSTATUS Dropped;
  } cases[] = {{StreamNumberCapture, 15, 0x20000, STATUS_SUCCESS}, {StreamNumberPlayback, 4, 614400, STATUS_NOT_IMPLEMENTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Stream);
    HostStream* s = Host().AttachStream(c.Stream, ReceiveStreamControlPacket, adapter_test::QueueToWorker);
    auto* context = static_cast<StreamContext*>(s->Extension());
    // The stream is attached here without an open request, so the test links the context to the
    // device and stream object itself before sending any property.
    context->Device = Device();
    context->StreamObject = &s->Object;

    KSPROPERTY framing{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_GET};
    KSALLOCATOR_FRAMING a{};
    RequestOutcome out = Host().StreamProperty(s, &framing, sizeof framing, &a, sizeof a);
    EXPECT_EQ(out.Status, STATUS_SUCCESS);
    // Six 4-byte fields make 24 bytes, so the 23-byte buffer below is one byte short.
    EXPECT_EQ(out.Bytes, 24u);
    EXPECT_EQ(a.OptionsFlags, 0x80000003u);
    EXPECT_EQ(a.PoolType, 0u);
    EXPECT_EQ(a.Frames, c.Frames);
    EXPECT_EQ(a.FrameSize, c.FrameSize);
    // The alignment is a mask: 7 means 8-byte boundaries.
    EXPECT_EQ(a.FileAlignment, 7u);
    EXPECT_EQ(a.Reserved, 0u);
    // The host's checks: a short buffer, a set and an unknown id never reach the stream.
    EXPECT_EQ(Host().StreamProperty(s, &framing, sizeof framing, &a, 23).Status, STATUS_BUFFER_TOO_SMALL);
    framing.Flags = KSPROPERTY_TYPE_SET;
    EXPECT_EQ(Host().StreamProperty(s, &framing, sizeof framing, &a, sizeof a).Status, STATUS_INVALID_DEVICE_REQUEST);
    // Rebuilding the whole header restores the GET flag, so the id alone causes this failure.
    framing = KSPROPERTY{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    EXPECT_EQ(Host().StreamProperty(s, &framing, sizeof framing, &a, sizeof a).Status, STATUS_NOT_FOUND);

    alignas(8) KSPROPERTY_DROPPEDFRAMES_CURRENT_S request{};
    request.Property = KSPROPERTY{PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, KSPROPERTY_TYPE_GET};
    KSPROPERTY_DROPPEDFRAMES_CURRENT_S counts = request;
    out = Host().StreamProperty(s, &request.Property, sizeof request, &counts, sizeof counts);
    EXPECT_EQ(out.Status, c.Dropped);
    if (c.Dropped == STATUS_SUCCESS) {
      // The 24-byte property header, two 8-byte counters and a 4-byte size come to 44, padded to
      // 48 for 8-byte alignment.
      EXPECT_EQ(out.Bytes, 48u);
      EXPECT_EQ(counts.PictureNumber, 100);
      EXPECT_EQ(counts.DropCount, 0);
      EXPECT_EQ(counts.AverageFrameSize, 1000u);
    }
  }
  // Neither stream's queries, answered or refused, may leave an entry in the box's trace.
  EXPECT_EQ(Box().TraceSize(), 0u);
}

// An input too short for a property header (which the host never lets through) is refused
// before its set or id is read: nothing is answered.
TEST_P(StreamPropertyTest, AnInputShorterThanThePropertyHeaderIsRefused) {
  Up();
  HostStream* s = Host().AttachStream(StreamNumberCapture, ReceiveStreamControlPacket, adapter_test::QueueToWorker);
  auto* context = static_cast<StreamContext*>(s->Extension());
  context->Device = Device();
  context->StreamObject = &s->Object;
  const KSPROPERTY framing{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, KSPROPERTY_TYPE_GET};
  for (ULONG size : {0u, 16u, static_cast<ULONG>(sizeof(KSPROPERTY) - 1)}) {
    SCOPED_TRACE(size);
    // Only `size` bytes exist; the property buffer ends where the input ends.
    std::vector<UCHAR> input(size);
    if (size != 0) std::memcpy(input.data(), &framing, size);
    KSALLOCATOR_FRAMING answer{};
    STREAM_PROPERTY_DESCRIPTOR descriptor{reinterpret_cast<KSPROPERTY*>(input.data()), 0, &answer, size,
                                          sizeof answer};
    if (size == 0) descriptor.Property = reinterpret_cast<KSPROPERTY*>(&answer);  // a pointer, no bytes
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.Command = SRB_GET_STREAM_PROPERTY;
    srb.StreamObject = &s->Object;
    srb.HwDeviceExtension = Device();
    srb.Status = STATUS_SUCCESS;
    srb.CommandData.PropertyInfo = &descriptor;
    GetStreamProperty(&srb);
    EXPECT_EQ(srb.Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(srb.ActualBytesTransferred, 0u);
    EXPECT_EQ(answer.Frames, 0u);
  }
}

}  // namespace
}  // namespace property_test
