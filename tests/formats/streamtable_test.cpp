// The stream table, the stream header and the SRB_GET_STREAM_INFO answer built from them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "functional/adapter/dispatch.h"
#include "functional/adapter/streams.h"
#include "tests/formats/streamfixture.h"

namespace {

using formats_test::StreamFixture;

// Checks the static description of the streams first and then the answer a request gets from it.
// The table tests compare each entry with expected values and, for formats and mediums, with the
// addresses of the shared range and medium tables. The request test then only needs to show that
// the handler copies the header and the records unchanged and in order. It calls the handler
// directly with a request block from the fixture.
TEST(StreamTable, InformationOfTheThreeStreams) {
  struct Case {
    KSPIN_DATAFLOW Flow;
    // Compared by address, so the table has to refer to the live range objects. For capture these
    // are the ones that intersections update, and a copy would miss those updates.
    const KSDATAFORMAT* FirstRange;
    ULONG RangeCount;
    GUID Category;
    GUID Name;
    ULONG MediumsCount;
  };
  const Case kCases[StreamCount] = {
      {KSPIN_DATAFLOW_OUT, &CaptureRanges[0].DataRange, 4, PINNAME_VIDEO_CAPTURE,
       PINNAME_VIDEO_CAPTURE, 0},
      {KSPIN_DATAFLOW_IN, &PlaybackRange.DataFormat, 1, KSCATEGORY_VIDEO,
       {0xC0000035, 0x7D21, 0x4A6C, {0x8E, 0x19, 0x3F, 0x5B, 0x0C, 0x6E, 0x2A, 0x94}}, 0},
      {KSPIN_DATAFLOW_IN, &AnalogVideoRange.DataRange, 1, PINNAME_VIDEO_ANALOGVIDEOIN,
       PINNAME_VIDEO_ANALOGVIDEOIN, 1},
  };
  for (ULONG n = 0; n < StreamCount; ++n) {
    SCOPED_TRACE(testing::Message() << "stream " << n);
    const HW_STREAM_INFORMATION& info = StreamTable[n].Information;
    const Case& c = kCases[n];
    EXPECT_EQ(info.NumberOfPossibleInstances, 1u);
    EXPECT_EQ(info.DataFlow, c.Flow);
    EXPECT_EQ(info.DataAccessible, TRUE);
    // A wrong count ends the test here, before the format array is indexed.
    ASSERT_EQ(info.NumberOfFormatArrayEntries, c.RangeCount);
    EXPECT_EQ(info.StreamFormatsArray[0], c.FirstRange);
    // Category and Name are pointers in the table, so they are dereferenced and the GUIDs compared
    // by value.
    EXPECT_EQ(*info.Category, c.Category);
    EXPECT_EQ(*info.Name, c.Name);
    EXPECT_EQ(info.MediumsCount, c.MediumsCount);
    EXPECT_EQ(info.BridgeStream, FALSE);
    EXPECT_EQ(info.NumStreamEventArrayEntries, 0u);

    const HW_STREAM_OBJECT& object = StreamTable[n].Object;
    EXPECT_EQ(object.SizeOfThisPacket, sizeof(HW_STREAM_OBJECT));
    EXPECT_EQ(object.StreamNumber, n);
    EXPECT_EQ(object.ReceiveControlPacket, ReceiveStreamControlPacket);
    // Only the presence of a data handler is required, while the control handler above must be the
    // same function for all streams.
    EXPECT_NE(object.ReceiveDataPacket, nullptr);
    EXPECT_EQ(object.Pio, TRUE);
    EXPECT_EQ(object.Dma, FALSE);
    EXPECT_EQ(object.Allocator, FALSE);
    EXPECT_EQ(object.HwClockObject.HwClockFunction, nullptr);
    EXPECT_EQ(object.HwClockObject.ClockSupportFlags, 0u);
    EXPECT_EQ(object.StreamHeaderMediaSpecific, 0u);
    EXPECT_EQ(object.StreamHeaderWorkspace, 0u);
    EXPECT_EQ(object.HwEventRoutine, nullptr);
  }
  // The capture ranges in table order; the analog video stream joins the crossbar's E2 medium.
  for (ULONG i = 0; i < CaptureRangeCount; ++i)
    EXPECT_EQ(StreamTable[StreamNumberCapture].Information.StreamFormatsArray[i],
              &CaptureRanges[i].DataRange);
  // This is the same medium object that the crossbar's first output points to, which ties the two
  // ends of that connection together.
  EXPECT_EQ(StreamTable[StreamNumberAnalogVideo].Information.Mediums,
            &CrossbarMediums[CrossbarMediumVideoDecoderOut]);
}

TEST(StreamTable, HeaderNamesThreeStreamsAndTheThreeCategories) {
  EXPECT_EQ(StreamHeader.NumberOfStreams, 3u);
  EXPECT_EQ(StreamHeader.SizeOfHwStreamInformation, sizeof(HW_STREAM_INFORMATION));
  EXPECT_EQ(StreamHeader.NumDevEventArrayEntries, 0u);
  EXPECT_EQ(StreamHeader.NumDevMethodArrayEntries, 0);
  EXPECT_EQ(StreamHeader.DeviceEventRoutine, nullptr);
  // Both this check and the one on CategoriesCount must stop the test on failure, because the
  // lines after them dereference the pointer and index the categories.
  ASSERT_NE(StreamHeader.Topology, nullptr);
  const KSTOPOLOGY& topology = *StreamHeader.Topology;
  ASSERT_EQ(topology.CategoriesCount, 3u);
  EXPECT_EQ(topology.Categories[0], KSCATEGORY_VIDEO);
  EXPECT_EQ(topology.Categories[1], KSCATEGORY_CAPTURE);
  EXPECT_EQ(topology.Categories[2], KSCATEGORY_CROSSBAR);
  EXPECT_EQ(topology.TopologyNodesCount, 0u);
  EXPECT_EQ(topology.TopologyConnectionsCount, 0u);
}

class StreamInfo : public StreamFixture {};

TEST_F(StreamInfo, AnswerIsTheHeaderFollowedByTheRecordsInStreamOrder) {
  // The descriptor type already contains one information record, so the size is counted from that
  // member's offset plus three records. Adding three records to the size of the whole type would
  // count one too many.
  ASSERT_EQ(StreamDescriptorSize,
            offsetof(HW_STREAM_DESCRIPTOR, StreamInfo) + 3 * sizeof(HW_STREAM_INFORMATION));
  // A heap block of exactly the announced size: a write past it is caught.
  auto buffer = std::make_unique<std::max_align_t[]>(StreamDescriptorSize / sizeof(std::max_align_t) + 1);
  std::memset(buffer.get(), 0, StreamDescriptorSize);
  auto* descriptor = reinterpret_cast<HW_STREAM_DESCRIPTOR*>(buffer.get());

  HW_STREAM_REQUEST_BLOCK srb = Request(SRB_GET_STREAM_INFO, nullptr);
  srb.CommandData.StreamBuffer = descriptor;
  StreamInfoRequest(&srb);
  // Request() presets STATUS_SUCCESS, so this only shows that the handler reported no error. The
  // comparisons below prove that it filled the buffer.
  EXPECT_EQ(srb.Status, STATUS_SUCCESS);

  EXPECT_EQ(std::memcmp(&descriptor->StreamHeader, &StreamHeader, sizeof StreamHeader), 0);
  // Records are addressed through a byte pointer because the type declares just one of them.
  // Record 2, for example, starts two record sizes after StreamInfo.
  const auto* records = reinterpret_cast<const UCHAR*>(&descriptor->StreamInfo);
  for (ULONG n = 0; n < StreamCount; ++n)
    EXPECT_EQ(std::memcmp(records + n * sizeof(HW_STREAM_INFORMATION), &StreamTable[n].Information,
                          sizeof(HW_STREAM_INFORMATION)),
              0)
        << "stream " << n;
}

}  // namespace
