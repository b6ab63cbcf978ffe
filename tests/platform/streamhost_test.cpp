// Stream class host: adapter initialization comes first and alone, property requests are
// checked against the published tables before delivery, stream entries come from the stream
// object, time-outs reach the minidriver, and a second completion is caught.
#include "platform/streamhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// ---- a small minidriver ------------------------------------------------------------------

constexpr GUID kSetA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kSetA in the last byte only, so a lookup that compares less than the whole GUID
// finds the wrong set.
constexpr GUID kSetB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr GUID kUnknownSet = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// A value description: a stepping range -10..90 step 5 and a default of 20.
constexpr KSPROPERTY_STEPPING_LONG kRange = {5, 0, {-10, 90}};
constexpr LONG kDefault = 20;
// Two lists with one member each. They point to the constants above, which must stay in place for
// as long as the table is in use.
constexpr KSPROPERTY_MEMBERSLIST kMembers[] = {
    {{KSPROPERTY_MEMBER_RANGES, sizeof(kRange), 1, 0}, &kRange},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(kDefault), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &kDefault},
};
constexpr KSPROPERTY_VALUES kValues = {{KSPROPTYPESETID_General, VT_I4, 0}, 2, kMembers};

// MinProperty and MinData are the smallest sizes a request may bring. Property 7 can only be read
// and has different sizes; 9 is the one with a value description.
constexpr KSPROPERTY_ITEM kItemsA[] = {
    {.PropertyId = 0, .GetSupported = TRUE, .MinProperty = 40, .MinData = 40, .SetSupported = TRUE},
    {.PropertyId = 7, .GetSupported = TRUE, .MinProperty = 32, .MinData = 48, .SetSupported = FALSE},
    {.PropertyId = 9, .GetSupported = TRUE, .MinProperty = 40, .MinData = 40, .SetSupported = TRUE,
     .Values = &kValues},
};
constexpr KSPROPERTY_ITEM kItemsB[] = {
    {.PropertyId = 3, .GetSupported = FALSE, .MinProperty = 24, .MinData = 28, .SetSupported = TRUE},
};
// The order matters: a set's index here is what the minidriver receives as PropertySetID, 0 for
// kSetA and 1 for kSetB.
constexpr KSPROPERTY_SET kDeviceSets[] = {
    {&kSetA, 3, kItemsA, 0, nullptr},
    {&kSetB, 1, kItemsB, 0, nullptr},
};

// What the fake minidriver saw, and switches that change how it behaves. The tests read the first
// and set the second.
struct FakeState {
  std::atomic<int> Delivered{0};
  SRB_COMMAND LastCommand{};
  STREAM_PROPERTY_DESCRIPTOR LastProperty{};
  PORT_CONFIGURATION_INFORMATION Config{};
  bool ExtensionWasZero = false;
  bool CompleteTwice = false;
  std::atomic<int> Timeouts{0};
  std::atomic<int> Cancels{0};
  std::atomic<int> ControlRequests{0};
  PHW_STREAM_REQUEST_BLOCK Held = nullptr;  // a request the minidriver keeps for later
  bool HoldNext = false;
};
// The minidriver's entries are plain functions without a context argument, so they reach the
// current test's state through this pointer.
FakeState* g_fake = nullptr;

constexpr ULONG kExtensionSize = 64;

// Becomes the stream's control entry when FakeReceive handles SRB_OPEN_STREAM. It completes with
// the stream notification, whereas device requests use the device one.
void FakeControl(PHW_STREAM_REQUEST_BLOCK srb) {
  ++g_fake->ControlRequests;
  srb->Status = STATUS_SUCCESS;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// Records the request, fills in what its command asks for and completes it before returning,
// unless HoldNext is set.
void FakeReceive(PHW_STREAM_REQUEST_BLOCK srb) {
  ++g_fake->Delivered;
  g_fake->LastCommand = srb->Command;
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
      const auto* bytes = static_cast<const UCHAR*>(srb->HwDeviceExtension);
      g_fake->ExtensionWasZero = true;
      // One byte other than zero turns the flag false for good.
      for (ULONG i = 0; i < kExtensionSize; ++i) g_fake->ExtensionWasZero &= bytes[i] == 0;
      // Copied before StreamDescriptorSize is filled in, so the copy shows what the host supplied.
      g_fake->Config = *srb->CommandData.ConfigInfo;
      // Room for the header and one stream, which must agree with the NumberOfStreams reported
      // below.
      srb->CommandData.ConfigInfo->StreamDescriptorSize =
          sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
      break;
    }
    case SRB_GET_STREAM_INFO: {
      HW_STREAM_DESCRIPTOR* d = srb->CommandData.StreamBuffer;
      d->StreamHeader.NumberOfStreams = 1;
      d->StreamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
      d->StreamHeader.NumDevPropArrayEntries = 2;
      d->StreamHeader.DevicePropertiesArray = kDeviceSets;
      break;
    }
    case SRB_OPEN_STREAM:
      srb->StreamObject->ReceiveControlPacket = FakeControl;
      break;
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY:
      // Copied by value, so a test can inspect the descriptor after the request has ended.
      g_fake->LastProperty = *srb->CommandData.PropertyInfo;
      srb->ActualBytesTransferred = srb->CommandData.PropertyInfo->PropertyOutputSize;
      break;
    default:
      break;
  }
  // Returns without completing, which leaves the request outstanding until the test completes Held
  // itself. The switch is cleared first, so one request is held.
  if (g_fake->HoldNext) {
    g_fake->HoldNext = false;
    g_fake->Held = srb;
    return;
  }
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
  if (g_fake->CompleteTwice) StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Counts only. The request stays outstanding after a cancel until it is completed separately.
void FakeCancel(PHW_STREAM_REQUEST_BLOCK) { ++g_fake->Cancels; }

// Restarts the counter, which gives the request another full period instead of ending it.
void FakeTimeout(PHW_STREAM_REQUEST_BLOCK srb) {
  ++g_fake->Timeouts;
  srb->TimeoutCounter = srb->TimeoutOriginal;
}

NTSTATUS FakeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof(init);
  init.HwReceivePacket = FakeReceive;
  init.HwCancelPacket = FakeCancel;
  init.HwRequestTimeoutHandler = FakeTimeout;
  init.DeviceExtensionSize = kExtensionSize;
  init.PerRequestExtensionSize = 16;
  init.PerStreamExtensionSize = 32;
  init.TurnOffSynchronization = TRUE;
  return StreamClassRegisterAdapter(driver, path, &init);
}

class StreamHostTest : public ::testing::Test {
 protected:
  // g_fake is set first, as the entries use it without a check. The driver is only loaded here, so
  // a test can still see the state before initialization.
  void SetUp() override {
    g_fake = &fake_;
    ASSERT_EQ(host_.LoadDriver(FakeDriverEntry), STATUS_SUCCESS);
  }
  void TearDown() override {
    g_fake = nullptr;
    // Platform faults are counted outside the fixture, so a fault caused on purpose would
    // otherwise carry over into later tests.
    PlatformClearFaults();
  }
  // Starting delivers requests of its own; the count is reset so that tests see only what they
  // send.
  void Start() {
    ASSERT_EQ(host_.StartDevice(&pdo_), STATUS_SUCCESS);
    fake_.Delivered = 0;
  }

  // The state and the device object come before host_ and so outlive it, as members are destroyed
  // in reverse order.
  FakeState fake_;
  DEVICE_OBJECT pdo_{};
  StreamClassHost host_;
};

TEST_F(StreamHostTest, InitializeComesFirstAloneWithTheBusDeviceAndAZeroedExtension) {
  EXPECT_EQ(host_.DeviceRequest(SRB_CHANGE_POWER_STATE).Status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(host_.OpenStream(0, nullptr, nullptr), STATUS_DEVICE_NOT_READY);
  // Both requests were turned away by the host itself.
  EXPECT_EQ(fake_.Delivered, 0);

  ASSERT_EQ(host_.InitializeDevice(&pdo_), STATUS_SUCCESS);
  EXPECT_EQ(fake_.Delivered, 1);
  EXPECT_EQ(fake_.LastCommand, SRB_INITIALIZE_DEVICE);
  EXPECT_TRUE(fake_.ExtensionWasZero);
  EXPECT_EQ(fake_.Config.RealPhysicalDeviceObject, &pdo_);
  EXPECT_EQ(fake_.Config.HwDeviceExtension, host_.DeviceExtension());
  // Initialization happens once; repeating it gets the same status as a request that comes too
  // early.
  EXPECT_EQ(host_.InitializeDevice(&pdo_), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(host_.DeviceRequest(SRB_CHANGE_POWER_STATE).Status, STATUS_SUCCESS);
  EXPECT_EQ(host_.FaultCount(), 0u);
}

TEST_F(StreamHostTest, PropertyRequestsAreCheckedBeforeDelivery) {
  Start();
  // Every row breaks one rule. Sizes are mostly one below the minimum: 39 for a MinProperty of 40,
  // 47 for a MinData of 48. A data size of 0 is a size query instead, answered with
  // STATUS_BUFFER_OVERFLOW and the 48 bytes needed.
  struct Case {
    GUID Set;
    ULONG Id;
    ULONG Flags;
    ULONG PropertySize;
    ULONG DataSize;
    NTSTATUS Status;
    ULONG Bytes;
  } cases[] = {
      {kUnknownSet, 0, KSPROPERTY_TYPE_GET, 40, 40, STATUS_PROPSET_NOT_FOUND, 0},
      {kSetA, 1, KSPROPERTY_TYPE_GET, 40, 40, STATUS_NOT_FOUND, 0},
      {kSetA, 7, KSPROPERTY_TYPE_SET, 40, 48, STATUS_INVALID_DEVICE_REQUEST, 0},
      {kSetB, 3, KSPROPERTY_TYPE_GET, 40, 48, STATUS_INVALID_DEVICE_REQUEST, 0},
      {kSetA, 0, KSPROPERTY_TYPE_GET, 39, 40, STATUS_INVALID_BUFFER_SIZE, 0},
      {kSetA, 0, KSPROPERTY_TYPE_GET, 16, 40, STATUS_INVALID_BUFFER_SIZE, 0},
      {kSetA, 7, KSPROPERTY_TYPE_GET, 40, 47, STATUS_BUFFER_TOO_SMALL, 0},
      {kSetA, 7, KSPROPERTY_TYPE_GET, 40, 0, STATUS_BUFFER_OVERFLOW, 48},
      {kSetA, 0, KSPROPERTY_TYPE_RELATIONS, 40, 40, STATUS_NOT_SUPPORTED, 0},
      {kSetA, 0, KSPROPERTY_TYPE_SETSUPPORT, 40, 40, STATUS_NOT_SUPPORTED, 0},
  };
  for (const Case& c : cases) {
    // Aligned because the bytes are accessed as a KSPROPERTY through the cast below.
    alignas(8) UCHAR property[64] = {};
    alignas(8) UCHAR data[64] = {};
    auto* p = reinterpret_cast<KSPROPERTY*>(property);
    *p = KSPROPERTY{c.Set, c.Id, c.Flags};
    const RequestOutcome out = host_.DeviceProperty(p, c.PropertySize, data, c.DataSize);
    EXPECT_EQ(out.Status, c.Status) << c.Id << " " << c.PropertySize << " " << c.DataSize;
    EXPECT_EQ(out.Bytes, c.Bytes);
  }
  EXPECT_EQ(fake_.Delivered, 0);

  // A good get and a good set reach the minidriver with the set's index and both sizes.
  alignas(8) UCHAR property[48] = {};
  alignas(8) UCHAR data[48] = {};
  auto* p = reinterpret_cast<KSPROPERTY*>(property);
  *p = KSPROPERTY{kSetA, 7, KSPROPERTY_TYPE_GET};
  // Exactly the two minimum sizes of property 7, so the limits are inclusive.
  RequestOutcome out = host_.DeviceProperty(p, 32, data, 48);
  EXPECT_EQ(out.Status, STATUS_SUCCESS);
  EXPECT_EQ(fake_.LastCommand, SRB_GET_DEVICE_PROPERTY);
  EXPECT_EQ(fake_.LastProperty.PropertySetID, 0u);
  EXPECT_EQ(fake_.LastProperty.Property, p);
  // The minidriver gets the caller's own buffers, not copies.
  EXPECT_EQ(fake_.LastProperty.PropertyInfo, data);
  EXPECT_EQ(fake_.LastProperty.PropertyInputSize, 32u);
  EXPECT_EQ(fake_.LastProperty.PropertyOutputSize, 48u);
  EXPECT_EQ(out.Bytes, 48u);
  *p = KSPROPERTY{kSetB, 3, KSPROPERTY_TYPE_SET};
  EXPECT_EQ(host_.DeviceProperty(p, 24, data, 28).Status, STATUS_SUCCESS);
  EXPECT_EQ(fake_.LastCommand, SRB_SET_DEVICE_PROPERTY);
  EXPECT_EQ(fake_.LastProperty.PropertySetID, 1u);
  EXPECT_EQ(fake_.Delivered, 2);
  EXPECT_EQ(host_.FaultCount(), 0u);
}

// Basic support is answered by the host from the published item, never by the minidriver:
// the access flags alone, the description header alone, or the whole description with its
// member lists, as the buffer allows.
TEST_F(StreamHostTest, BasicSupportIsAnsweredFromThePublishedItem) {
  Start();
  // 40 for the description, two headers of 16, 16 for the range and 4 for the default: 92 bytes.
  constexpr ULONG kWhole = sizeof(KSPROPERTY_DESCRIPTION) + 2 * sizeof(KSPROPERTY_MEMBERSHEADER) +
                           sizeof(KSPROPERTY_STEPPING_LONG) + sizeof(LONG);
  // Property 9 shows the steps: 4 bytes hold the flags, 8 are more than that but too few for the
  // description, 40 to 91 get the description alone, 92 get everything. Property 7 has no value
  // description, so 40 is its full answer.
  struct Case {
    ULONG Id;
    ULONG DataSize;
    NTSTATUS Status;
    ULONG Bytes;
  } cases[] = {
      {9, 0, STATUS_BUFFER_OVERFLOW, kWhole},
      {9, 4, STATUS_SUCCESS, 4},
      {9, 8, STATUS_BUFFER_TOO_SMALL, 0},
      {9, 40, STATUS_SUCCESS, 40},
      {9, kWhole - 1, STATUS_SUCCESS, 40},
      {9, kWhole, STATUS_SUCCESS, kWhole},
      {9, kWhole + 8, STATUS_SUCCESS, kWhole},
      {7, 0, STATUS_BUFFER_OVERFLOW, 40},
      {7, 4, STATUS_SUCCESS, 4},
      {7, 64, STATUS_SUCCESS, 40},
      {1, 64, STATUS_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Id << " " << c.DataSize);
    KSPROPERTY p{kSetA, c.Id, KSPROPERTY_TYPE_BASICSUPPORT};
    alignas(8) UCHAR data[128];
    std::memset(data, 0xCC, sizeof data);
    // The request is a bare KSPROPERTY of 24 bytes, below the MinProperty of both items: their
    // minimum sizes apply to get and set, not to this query.
    const RequestOutcome out = host_.DeviceProperty(&p, sizeof p, data, c.DataSize);
    EXPECT_EQ(out.Status, c.Status);
    EXPECT_EQ(out.Bytes, c.Bytes);
    const ULONG written = out.Status == STATUS_SUCCESS ? out.Bytes : 0;  // else Bytes is a size
    if (written >= 4) {
      ULONG access;
      std::memcpy(&access, data, 4);
      EXPECT_EQ(access, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET |
                            (c.Id == 9 ? KSPROPERTY_TYPE_SET : 0));
    }
    // The first byte after the answer still has the filler. With at most 92 bytes written, the
    // index stays inside the array.
    EXPECT_EQ(data[written], 0xCC) << "written past the answer";
    if (written >= 40) {
      KSPROPERTY_DESCRIPTION d;
      std::memcpy(&d, data, sizeof d);
      // The full size is stated even when only the description fits: with 91 bytes offered, 40 are
      // written and they say 92, so the caller knows what to allocate.
      EXPECT_EQ(d.DescriptionSize, c.Id == 9 ? kWhole : 40u);
      EXPECT_TRUE(d.PropTypeSet.Set == KSPROPTYPESETID_General);
      EXPECT_EQ(d.PropTypeSet.Id, c.Id == 9 ? VT_I4 : VT_ILLEGAL);
      EXPECT_EQ(d.MembersListCount, c.Id == 9 ? 2u : 0u);
    }
    if (written == kWhole) {
      KSPROPERTY_MEMBERSHEADER range, def;
      KSPROPERTY_STEPPING_LONG stepping;
      LONG value;
      // The parts follow each other without gaps: range header at 40, range at 56, default header
      // at 72, default value at 88.
      std::memcpy(&range, data + 40, 16);
      std::memcpy(&stepping, data + 56, 16);
      std::memcpy(&def, data + 72, 16);
      std::memcpy(&value, data + 88, 4);
      EXPECT_EQ(range.MembersFlags, KSPROPERTY_MEMBER_RANGES);
      EXPECT_EQ(range.MembersCount, 1u);
      EXPECT_EQ(stepping.SteppingDelta, 5u);
      EXPECT_EQ(stepping.Bounds.SignedMinimum, -10);
      EXPECT_EQ(stepping.Bounds.SignedMaximum, 90);
      EXPECT_EQ(def.MembersFlags, KSPROPERTY_MEMBER_VALUES);
      EXPECT_EQ(def.Flags, KSPROPERTY_MEMBER_FLAG_DEFAULT);
      EXPECT_EQ(value, 20);
    }
  }
  EXPECT_EQ(fake_.Delivered, 0);
  EXPECT_EQ(host_.FaultCount(), 0u);
}

TEST_F(StreamHostTest, ASecondCompletionIsAFault) {
  Start();
  EXPECT_EQ(host_.DeviceRequest(SRB_PAGING_OUT_DRIVER).Status, STATUS_SUCCESS);
  EXPECT_EQ(host_.FaultCount(), 0u);

  fake_.CompleteTwice = true;
  // The platform's count is not tied to this host, so the difference is checked rather than the
  // total.
  const ULONG platformFaults = PlatformFaultCount();
  // The first completion decides the result; the second is recorded as a fault and does not change
  // it.
  EXPECT_EQ(host_.DeviceRequest(SRB_PAGING_OUT_DRIVER).Status, STATUS_SUCCESS);
  ASSERT_EQ(host_.FaultCount(), 1u);
  EXPECT_NE(host_.Faults()[0].find("second completion"), std::string::npos);
  EXPECT_EQ(PlatformFaultCount(), platformFaults + 1);
}

TEST_F(StreamHostTest, StreamEntriesComeFromTheStreamObjectAtOpen) {
  Start();
  HostStream* stream = nullptr;
  // Opening sends SRB_OPEN_STREAM, in which FakeReceive installs FakeControl; without that the
  // stream request below would have no entry to go to.
  ASSERT_EQ(host_.OpenStream(0, nullptr, &stream), STATUS_SUCCESS);
  ASSERT_NE(stream, nullptr);
  EXPECT_NE(stream->Extension(), nullptr);
  EXPECT_EQ(host_.StreamRequest(stream, SRB_GET_STREAM_STATE).Status, STATUS_SUCCESS);
  EXPECT_EQ(fake_.ControlRequests, 1);
  ASSERT_EQ(host_.CloseStream(stream), STATUS_SUCCESS);
  // The stream object can still be queried after closing, but its extension is gone.
  EXPECT_EQ(stream->Extension(), nullptr);
  EXPECT_EQ(host_.StreamRequest(stream, SRB_GET_STREAM_STATE).Status, STATUS_INVALID_DEVICE_STATE);
  // Still 1: the host refused the request on the closed stream without calling the minidriver.
  EXPECT_EQ(fake_.ControlRequests, 1);
  EXPECT_EQ(host_.FaultCount(), 0u);
}

TEST_F(StreamHostTest, TimeOutsReachTheMinidriverForOutstandingRequestsOnly) {
  Start();
  fake_.HoldNext = true;
  std::shared_ptr<HostRequest> held = host_.NewDeviceRequest(SRB_PAGING_OUT_DRIVER);
  host_.Send(*held);
  ASSERT_FALSE(held->IsComplete());

  // One second short of the limit, so no handler runs; the single second that follows brings
  // exactly one call.
  EXPECT_EQ(host_.AdvanceTimeouts(StreamClassHost::DefaultTimeoutSeconds - 1), 0u);
  EXPECT_EQ(host_.AdvanceTimeouts(1), 1u);
  EXPECT_EQ(fake_.Timeouts, 1);
  // Back at the full period because FakeTimeout reset it.
  EXPECT_EQ(held->Srb.TimeoutCounter, StreamClassHost::DefaultTimeoutSeconds);
  // True means the request was outstanding and the cancel entry was called; it does not mean that
  // the request has ended.
  EXPECT_TRUE(host_.Cancel(*held));
  EXPECT_EQ(fake_.Cancels, 1);
  EXPECT_FALSE(held->IsComplete());

  // The minidriver's late completion, played by the test. Only this lets Wait return.
  StreamClassDeviceNotification(DeviceRequestComplete, fake_.Held->HwDeviceExtension, fake_.Held);
  EXPECT_EQ(held->Wait(), STATUS_SUCCESS);
  // A completed request no longer runs out, and there is nothing left to cancel.
  EXPECT_EQ(host_.AdvanceTimeouts(100), 0u);
  EXPECT_FALSE(host_.Cancel(*held));
  EXPECT_EQ(host_.FaultCount(), 0u);
}

TEST_F(StreamHostTest, FilterRegistrationsAreRecorded) {
  Start();
  const BOOL directions[] = {FALSE, TRUE};
  const KSPIN_MEDIUM mediums[] = {{kSetA, 0, 0}, {kSetB, 1, 0}};
  EXPECT_EQ(StreamClassRegisterFilterWithNoKSPins(&pdo_, &KSCATEGORY_CROSSBAR, 2, directions, mediums, nullptr),
            STATUS_SUCCESS);
  // Applies to the next registration only.
  host_.FailNextFilterRegistration(STATUS_INSUFFICIENT_RESOURCES);
  // directions + 1 passes the second element, so this filter has a single pin with direction TRUE.
  EXPECT_EQ(StreamClassRegisterFilterWithNoKSPins(&pdo_, &KSCATEGORY_CAPTURE, 1, directions + 1, mediums, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  const std::vector<FilterRegistration> regs = host_.FilterRegistrations();
  // The failed registration is recorded as well, with its status, so a test can see that it was
  // attempted.
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].Device, &pdo_);
  EXPECT_EQ(regs[0].InterfaceClass, KSCATEGORY_CROSSBAR);
  EXPECT_EQ(regs[0].PinDirections, (std::vector<BOOL>{FALSE, TRUE}));
  ASSERT_EQ(regs[0].Mediums.size(), 2u);
  EXPECT_EQ(regs[0].Mediums[1].Set, kSetB);
  EXPECT_EQ(regs[0].Mediums[1].Id, 1u);
  // The last argument was null, which is kept apart from a list that was given.
  EXPECT_FALSE(regs[0].CategoriesGiven);
  EXPECT_EQ(regs[1].Status, STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
