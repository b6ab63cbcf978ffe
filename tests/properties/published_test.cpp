// The published tables as the host sees them: every item of the five device sets with its
// sizes and directions, the stream sets of the two MPEG streams, and the host's refusals of a
// short buffer, a wrong direction and an unknown id; basic support answers the value
// descriptions.
#include "property_fixture.h"

namespace property_test {
namespace {

using PublishedTest = PropertyTest;
// TEST_P bodies run only through an instantiation, so the alias above and this line together give
// the suite its own name and its parameters. The tests below must hold in each completion mode.
INSTANTIATE_OVER_COMPLETION_MODES(PublishedTest);

// One published item. Row order matters: the first test walks the rows with a single running
// index, so they must follow the driver's table order set by set, and a new item needs its row at
// the same place.
struct ItemCase {
  const GUID* Set;
  ULONG Id;
  bool Get;
  // The underscore keeps this flag apart from the Set pointer above. Each row has at least one
  // direction, which lets the refusal test pick a supported one.
  bool Set_;
  // The full structure size including the 24-byte KSPROPERTY header, demanded of both buffers.
  // Private id 8 carries no data and has 0 here.
  ULONG Size;
};

// clang-format off
const ItemCase kItems[] = {
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, 1, true, true, 40}, {&PROPSETID_VIDCAP_VIDEOPROCAMP, 0, true, true, 40},
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, 2, true, true, 40}, {&PROPSETID_VIDCAP_VIDEOPROCAMP, 3, true, true, 40},
    {&PROPSETID_VIDCAP_VIDEOPROCAMP, 4, true, true, 40},
    {&PROPSETID_VIDCAP_VIDEODECODER, 0, true, false, 40}, {&PROPSETID_VIDCAP_VIDEODECODER, 1, true, true, 32},
    {&PROPSETID_VIDCAP_VIDEODECODER, 2, true, false, 32}, {&PROPSETID_VIDCAP_VIDEODECODER, 3, true, true, 32},
    {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, 0, true, false, 48}, {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, 3, true, true, 32},
    {&PROPSETID_VIDCAP_CROSSBAR, 0, true, false, 32}, {&PROPSETID_VIDCAP_CROSSBAR, 2, true, false, 40},
    {&PROPSETID_VIDCAP_CROSSBAR, 3, true, true, 40}, {&PROPSETID_VIDCAP_CROSSBAR, 1, true, false, 64},
    {&PROPSETID_DEVICE_PRIVATE, 1, true, true, 48}, {&PROPSETID_DEVICE_PRIVATE, 2, true, true, 28},
    {&PROPSETID_DEVICE_PRIVATE, 3, true, true, 30}, {&PROPSETID_DEVICE_PRIVATE, 4, true, false, 128},
    {&PROPSETID_DEVICE_PRIVATE, 5, true, false, 60}, {&PROPSETID_DEVICE_PRIVATE, 6, true, true, 56},
    {&PROPSETID_DEVICE_PRIVATE, 7, true, true, 28}, {&PROPSETID_DEVICE_PRIVATE, 8, false, true, 0},
    {&PROPSETID_DEVICE_PRIVATE, 9, true, false, 44}, {&PROPSETID_DEVICE_PRIVATE, 10, true, true, 32},
    {&PROPSETID_DEVICE_PRIVATE, 11, true, false, 96}, {&PROPSETID_DEVICE_PRIVATE, 12, true, true, 28},
    {&PROPSETID_DEVICE_PRIVATE, 13, true, true, 28}, {&PROPSETID_DEVICE_PRIVATE, 14, true, true, 32},
    {&PROPSETID_DEVICE_PRIVATE, 15, true, false, 48}, {&PROPSETID_DEVICE_PRIVATE, 16, true, false, 40},
    {&PROPSETID_DEVICE_PRIVATE, 17, false, true, 32}, {&PROPSETID_DEVICE_PRIVATE, 18, false, true, 36},
    {&PROPSETID_DEVICE_PRIVATE, 19, true, true, 36}, {&PROPSETID_DEVICE_PRIVATE, 20, true, true, 28},
    {&PROPSETID_DEVICE_PRIVATE, 21, true, false, 28},
};
// clang-format on

TEST_P(PublishedTest, FiveDeviceSetsInOrderAndTwoSetsOnEachMpegStream) {
  Up();
  const HW_STREAM_HEADER& header = Host().StreamDescriptor()->StreamHeader;
  // An assertion rather than an expectation, because the loop below indexes five sets.
  ASSERT_EQ(header.NumDevPropArrayEntries, 5u);
  const GUID* order[] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_VIDEODECODER,
                         &PROPSETID_VIDCAP_VIDEOCOMPRESSION, &PROPSETID_VIDCAP_CROSSBAR, &PROPSETID_DEVICE_PRIVATE};
  // The counts add up to 36, the number of rows in kItems.
  const ULONG counts[] = {5, 4, 2, 4, 21};
  // Not reset between sets. The decoder set therefore starts at row 5, compression at 9, crossbar
  // at 11 and the private set at 15.
  ULONG item = 0;
  for (ULONG s = 0; s < 5; ++s) {
    const KSPROPERTY_SET& set = header.DevicePropertiesArray[s];
    EXPECT_TRUE(*set.Set == *order[s]) << s;
    // Stops the test at a wrong count, which would otherwise shift the later rows or run item past
    // the end of kItems.
    ASSERT_EQ(set.PropertiesCount, counts[s]) << s;
    EXPECT_EQ(set.FastIoCount, 0u);
    for (ULONG i = 0; i < set.PropertiesCount; ++i, ++item) {
      const KSPROPERTY_ITEM& it = set.PropertyItem[i];
      // Ids are compared in table order, not sorted: contrast (1) comes before brightness (0).
      // Sizes and directions are proved by the next test through real requests.
      EXPECT_EQ(it.PropertyId, kItems[item].Id) << "table order, set " << s;
      EXPECT_EQ(it.MinProperty, it.MinData);
      EXPECT_EQ(it.RelationsCount, 0u);
      // With no support handler, basic support has to come from the table's own value
      // descriptions, which the last test reads.
      EXPECT_EQ(it.SupportHandler, nullptr);
    }
  }
  for (ULONG stream = 0; stream < StreamCount; ++stream) {
    const HW_STREAM_INFORMATION* info = Host().StreamInformation(stream);
    ASSERT_NE(info, nullptr);
    if (stream == StreamNumberAnalogVideo) {
      // The analog video stream publishes no sets, so there is no array to index.
      EXPECT_EQ(info->NumStreamPropArrayEntries, 0u);
      continue;
    }
    ASSERT_EQ(info->NumStreamPropArrayEntries, 2u);
    EXPECT_TRUE(*info->StreamPropertiesArray[0].Set == KSPROPSETID_Connection);
    EXPECT_TRUE(*info->StreamPropertiesArray[1].Set == PROPSETID_VIDCAP_DROPPEDFRAMES);
  }
}

// Through the host: a buffer one byte short of the item, the direction the item does not
// support and an id the set does not hold never reach the driver (no bus traffic).
TEST_P(PublishedTest, TheHostRefusesShortBuffersWrongDirectionsAndUnknownIds) {
  Up();
  for (const ItemCase& c : kItems) {
    SCOPED_TRACE(testing::Message() << "set " << c.Set->Data1 << " id " << c.Id);
    // Picks a direction the item supports, so that the length is the only reason left to refuse.
    // Only private ids 8, 17 and 18 fall back to set.
    const ULONG flags = c.Get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
    // Leaves out private id 8: its size of 0 has no shorter buffer, and Size - 1 would wrap round.
    // The smallest size that passes is 28, so even the short property still holds a whole header.
    if (c.Size > sizeof(KSPROPERTY)) {
      const PropertyAnswer shortData = Request(*c.Set, c.Id, flags, c.Size, PropertyBytes(c.Size), c.Size - 1);
      EXPECT_EQ(shortData.Status, STATUS_BUFFER_TOO_SMALL);
      // The same missing byte on the property side gives a different status from the data side, so
      // the two lengths are tried one at a time.
      const PropertyAnswer shortProperty = Request(*c.Set, c.Id, flags, c.Size - 1, PropertyBytes(c.Size), c.Size);
      EXPECT_EQ(shortProperty.Status, STATUS_INVALID_BUFFER_SIZE);
    }
    if (!c.Get || !c.Set_) {
      const ULONG wrong = c.Get ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
      // The floor of 24 matters for private id 8: its property must still hold a whole KSPROPERTY,
      // or the request could fail for its length instead of its direction.
      EXPECT_EQ(Request(*c.Set, c.Id, wrong, std::max<ULONG>(c.Size, 24), PropertyBytes(std::max<ULONG>(c.Size, 24)),
                        c.Size).Status,
                STATUS_INVALID_DEVICE_REQUEST);
    }
  }
  EXPECT_EQ(Get(PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_GAMMA, 40).Status, STATUS_NOT_FOUND);
  // One past the last private id, 21.
  EXPECT_EQ(GetPrivate(22, 28).Status, STATUS_NOT_FOUND);
  EXPECT_EQ(Get(PROPSETID_VIDCAP_DROPPEDFRAMES, 0, 48).Status, STATUS_PROPSET_NOT_FOUND);  // a stream set
  // Counts over the whole test, so a single refused request that got through to the box would show
  // here.
  EXPECT_EQ(Box().TraceSize(), 0u);
}

// What a program finds out without knowing the controls: each proc-amp control and the
// compression quality come with their range, step and default.
TEST_P(PublishedTest, BasicSupportDescribesEveryControlWithItsRangeAndDefault) {
  Up();
  struct Case {
    const GUID* Set;
    ULONG Id;
    // The compression row is on the bit-rate scale, not the 0..10000 quality scale: its default of
    // 4200000 is the rate that quality 6400 stands for on a full-speed bus.
    LONG Min, Max;
    ULONG Step;
    LONG Default;
  } cases[] = {
      {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_BRIGHTNESS, 0, 255, 1, 128},
      {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_CONTRAST, 0, 127, 1, 68},
      {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_HUE, 0, 127, 1, 0},
      {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SATURATION, 0, 127, 1, 64},
      {&PROPSETID_VIDCAP_VIDEOPROCAMP, KSPROPERTY_VIDEOPROCAMP_SHARPNESS, 1, 15, 1, 7},
      {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_GETINFO, 1000000, 8000000, 1000, 4200000},
  };
  // The description header, a list header with one stepped range, and a list header with one
  // default value: 92 bytes. The parts start at offsets 0, 40, 56, 72 and 88, which the raw reads
  // below use.
  constexpr ULONG kWhole = 40 + 16 + 16 + 16 + 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Id);
    // An empty output buffer asks for the size: the status is an overflow and Bytes holds the
    // length needed for the second call.
    const PropertyAnswer size = Request(*c.Set, c.Id, KSPROPERTY_TYPE_BASICSUPPORT, 24, PropertyBytes(24), 0);
    EXPECT_EQ(size.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size.Bytes, kWhole);
    const PropertyAnswer a = Request(*c.Set, c.Id, KSPROPERTY_TYPE_BASICSUPPORT, 24, PropertyBytes(kWhole), kWhole);
    ASSERT_EQ(a.Status, STATUS_SUCCESS);
    ASSERT_EQ(a.Bytes, kWhole);
    const auto d = a.Data.As<KSPROPERTY_DESCRIPTION>();
    // Comparing the pointers is enough, since the cases hold the address of that same GUID. The
    // compression item is get-only, so its flags lack the set bit.
    EXPECT_EQ(d.AccessFlags, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET |
                                 (c.Set == &PROPSETID_VIDCAP_VIDEOPROCAMP ? KSPROPERTY_TYPE_SET : 0));
    EXPECT_EQ(d.DescriptionSize, kWhole);
    EXPECT_TRUE(d.PropTypeSet.Set == KSPROPTYPESETID_General);
    EXPECT_EQ(d.PropTypeSet.Id, VT_I4);
    EXPECT_EQ(d.MembersListCount, 2u);
    // Header of the first list: its kind, 16 bytes per member, one member. The range follows from
    // 56 as step, reserved, minimum and maximum.
    EXPECT_EQ(a.Data.Le32(40), KSPROPERTY_MEMBER_RANGES);
    EXPECT_EQ(a.Data.Le32(44), 16u);
    EXPECT_EQ(a.Data.Le32(48), 1u);
    EXPECT_EQ(a.Data.Le32(56), c.Step);
    EXPECT_EQ(a.Data.Le32(60), 0u);
    EXPECT_EQ(a.Data.Signed(64), c.Min);
    EXPECT_EQ(a.Data.Signed(68), c.Max);
    EXPECT_EQ(a.Data.Le32(72), KSPROPERTY_MEMBER_VALUES);
    EXPECT_EQ(a.Data.Le32(76), 4u);
    EXPECT_EQ(a.Data.Le32(80), 1u);
    // This flag marks the single value of the second list as the default.
    EXPECT_EQ(a.Data.Le32(84), KSPROPERTY_MEMBER_FLAG_DEFAULT);
    EXPECT_EQ(a.Data.Signed(88), c.Default);
  }
  // An item without a value description says only how it may be used.
  const PropertyAnswer caps = Request(PROPSETID_VIDCAP_CROSSBAR, KSPROPERTY_CROSSBAR_CAPS,
                                      KSPROPERTY_TYPE_BASICSUPPORT, 24, PropertyBytes(40), 40);
  ASSERT_EQ(caps.Status, STATUS_SUCCESS);
  // The 40-byte buffer is just the bare header, and VT_ILLEGAL with no member lists says that no
  // value type is described.
  EXPECT_EQ(caps.Data.As<KSPROPERTY_DESCRIPTION>().PropTypeSet.Id, VT_ILLEGAL);
  EXPECT_EQ(caps.Data.As<KSPROPERTY_DESCRIPTION>().MembersListCount, 0u);
  EXPECT_EQ(Box().TraceSize(), 0u);
}

}  // namespace
}  // namespace property_test
