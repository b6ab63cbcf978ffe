// The I/O manager: completion routines and STATUS_MORE_PROCESSING_REQUIRED, pending
// propagation, requests built by IoBuildDeviceIoControlRequest, double completion, reuse,
// device stacks and names, power requests, work items and cancellation.
#include <thread>

#include "platform_fixture.h"

namespace {

// METHOD_NEITHER gives no system buffer, and BottomDispatch touches no data for this code, so a
// request may carry it without any buffers at all.
constexpr ULONG kTestIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS);
// With METHOD_BUFFERED, input and output share one system buffer. BottomDispatch writes its first
// two bytes, so a request with this code needs a buffer of at least two.
constexpr ULONG kBufferedIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The bottom driver completes what it receives as its extension says.
enum class BottomMode { Complete, CompleteTwice, Pend };
// Lives in the device extension, which is zeroed memory with no constructor run, so Complete has
// to stay the first BottomMode value. The tests write the fields directly to script the next
// request.
struct BottomExtension {
  BottomMode Mode;
  NTSTATUS Status;
  ULONG_PTR Information;
  PIRP Held;  // Pend: the request it holds
  UCHAR ReplyByte;
};

// The bottom of the stack: it finishes or holds each request itself and calls no lower device.
// What it returns agrees with how it left the request, as a dispatch routine must.
NTSTATUS BottomDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<BottomExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode == kBufferedIoctl) {
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The reply is made in place from the input: 0x10 becomes 0x11. This happens before the mode
    // is looked at, so a pended request already has its data when another thread completes it.
    buffer[0] = static_cast<UCHAR>(buffer[0] + 1);
    buffer[1] = ext->ReplyByte;
  }
  if (ext->Mode == BottomMode::Pend) {
    // The mark has to go with the STATUS_PENDING return, and it comes before the request is put in
    // Held, because whoever picks it up there may complete it.
    IoMarkIrpPending(irp);
    ext->Held = irp;
    return STATUS_PENDING;
  }
  // Status and Information are set before completion because the completion routines and the
  // caller's status block get their values from them.
  irp->IoStatus.Status = ext->Status;
  irp->IoStatus.Information = ext->Information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  if (ext->Mode == BottomMode::CompleteTwice) IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Taken from the extension, not from irp->IoStatus: once completed, the request may already have
  // been freed.
  return ext->Status;
}

// The middle driver passes requests down, with or without a completion routine.
enum class MiddleMode { Skip, RoutineLetsGo, RoutineTakesBack };
// Lower, Mode and RoutineCalls are set by the fixture or a test; the Routine fields are then
// written by MiddleDone. TakenBack needs KeInitializeEvent before use, since zeroed memory is no
// initialised event.
struct MiddleExtension {
  PDEVICE_OBJECT Lower;
  MiddleMode Mode;
  int RoutineCalls;
  PDEVICE_OBJECT RoutineDevice;
  BOOLEAN RoutineSawPending;
  KEVENT TakenBack;
};

// The return value decides who owns the request next. STATUS_SUCCESS lets the walk go on to the
// creator's routine; STATUS_MORE_PROCESSING_REQUIRED stops it here, and the request stays
// unfinished until somebody calls IoCompleteRequest again.
NTSTATUS MiddleDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* ext = static_cast<MiddleExtension*>(context);
  ++ext->RoutineCalls;
  ext->RoutineDevice = device;
  ext->RoutineSawPending = irp->PendingReturned;
  if (ext->Mode == MiddleMode::RoutineTakesBack) {
    KeSetEvent(&ext->TakenBack, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // The pending mark does not climb by itself once a routine is set. Without this line the creator
  // would see PendingReturned as FALSE although the dispatch had returned STATUS_PENDING.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Skipping hands the lower driver this very stack location, so no routine of this driver can be
// set on it. The other modes give the lower driver its own copy, which leaves room for MiddleDone.
NTSTATUS MiddleDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<MiddleExtension*>(device->DeviceExtension);
  if (ext->Mode == MiddleMode::Skip) {
    IoSkipCurrentIrpStackLocation(irp);
  } else {
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Set after the copy, because the copy clears the control flags of the next location and would
    // drop a routine set earlier. The three TRUE values ask for success, error and cancel alike.
    IoSetCompletionRoutine(irp, MiddleDone, ext, TRUE, TRUE, TRUE);
  }
  // The lower status goes back unchanged. A STATUS_PENDING from below therefore reaches the
  // original caller, in step with the pending mark.
  return IoCallDriver(ext->Lower, irp);
}

// What the creator's completion routine saw.
struct CreatorRecord {
  int Calls = 0;
  // Starts as a pointer that is not null, so finding nullptr here later proves that the routine
  // ran and was given no device.
  PDEVICE_OBJECT Device = reinterpret_cast<PDEVICE_OBJECT>(1);
  NTSTATUS Status = 0;
  ULONG_PTR Information = 0;
  BOOLEAN PendingReturned = FALSE;
  KEVENT Done{};
};

// Takes back a request that came from IoAllocateIrp, so the I/O manager does not finish it and the
// test can still free it. The results are copied before Done is set, because a waiter may free the
// request as soon as it wakes.
NTSTATUS CreatorDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* record = static_cast<CreatorRecord*>(context);
  ++record->Calls;
  record->Device = device;
  record->Status = irp->IoStatus.Status;
  record->Information = irp->IoStatus.Information;
  record->PendingReturned = irp->PendingReturned;
  KeSetEvent(&record->Done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Each test starts with a fresh two-device stack, middle_ over bottom_. It sets the modes in the
// extensions, sends a request to one of the devices, and reads the outcome from record_ and the
// extensions.
class IoTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(PlatformCreateDriverObject(u"\\Driver\\Bottom", &bottomDriver_), STATUS_SUCCESS);
    ASSERT_EQ(PlatformCreateDriverObject(u"\\Driver\\Middle", &middleDriver_), STATUS_SUCCESS);
    // The bottom driver takes both kinds of control request: the creator's own are internal, while
    // a built one is internal or not according to the flag given to its builder.
    bottomDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BottomDispatch;
    bottomDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = BottomDispatch;
    middleDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = MiddleDispatch;
    ASSERT_EQ(IoCreateDevice(bottomDriver_, sizeof(BottomExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bottom_),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(middleDriver_, sizeof(MiddleExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &middle_),
              STATUS_SUCCESS);
    bottomExt_ = static_cast<BottomExtension*>(bottom_->DeviceExtension);
    middleExt_ = static_cast<MiddleExtension*>(middle_->DeviceExtension);
    EXPECT_EQ(bottomExt_->Mode, BottomMode::Complete);  // extensions come zero-filled
    bottomExt_->Status = STATUS_SUCCESS;
    // Attaching returns the device that was on top before, here bottom_, and raises middle_'s
    // StackSize to 2. CreatorRequest relies on that size, so it must not run before this.
    middleExt_->Lower = IoAttachDeviceToDeviceStack(middle_, bottom_);
    KeInitializeEvent(&middleExt_->TakenBack, NotificationEvent, FALSE);
    // A notification event stays set after the first completion, so a test that waits on it in
    // more than one round has to clear it in between.
    KeInitializeEvent(&record_.Done, NotificationEvent, FALSE);
  }
  // Takes SetUp apart in reverse: the stack is unlinked first, through its lower device, then both
  // devices go, then the drivers that own them, and the base fixture comes last.
  void TearDown() override {
    IoDetachDevice(bottom_);
    IoDeleteDevice(middle_);
    IoDeleteDevice(bottom_);
    PlatformDeleteDriverObject(middleDriver_);
    PlatformDeleteDriverObject(bottomDriver_);
    PlatformTest::TearDown();
  }
  // A request of the creator's own, for the middle device, with CreatorDone on it.
  PIRP CreatorRequest() {
    // Two locations, one for each driver. The creator has none of its own, so it fills in the next
    // location, and its routine is later called with a null device.
    PIRP irp = IoAllocateIrp(middle_->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kTestIoctl;
    IoSetCompletionRoutine(irp, CreatorDone, &record_, TRUE, TRUE, TRUE);
    return irp;
  }

  PDRIVER_OBJECT bottomDriver_ = nullptr;
  PDRIVER_OBJECT middleDriver_ = nullptr;
  PDEVICE_OBJECT bottom_ = nullptr;
  PDEVICE_OBJECT middle_ = nullptr;
  BottomExtension* bottomExt_ = nullptr;
  MiddleExtension* middleExt_ = nullptr;
  CreatorRecord record_;
};

TEST_F(IoTest, CompletionRoutinesRunUpTheStackUntilOneTakesTheRequestBack) {
  bottomExt_->Status = STATUS_DEVICE_DATA_ERROR;
  bottomExt_->Information = 7;
  for (MiddleMode mode : {MiddleMode::RoutineLetsGo, MiddleMode::RoutineTakesBack}) {
    middleExt_->Mode = mode;
    middleExt_->RoutineCalls = 0;
    record_.Calls = 0;
    PIRP irp = CreatorRequest();
    // This is what BottomDispatch returned, handed up by MiddleDispatch. It is the same in both
    // rounds, even though in the second the middle driver still holds the request at this point.
    EXPECT_EQ(IoCallDriver(middle_, irp), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(middleExt_->RoutineCalls, 1);
    EXPECT_EQ(middleExt_->RoutineDevice, middle_);  // the device of the location that set it
    if (mode == MiddleMode::RoutineTakesBack) {
      EXPECT_EQ(record_.Calls, 0);  // the walk stopped at the middle driver
      // Only Status is replaced, so the creator sees STATUS_CANCELLED together with the
      // Information of 7 that the bottom driver left. Completing again resumes the walk above the
      // middle driver.
      irp->IoStatus.Status = STATUS_CANCELLED;
      IoCompleteRequest(irp, IO_NO_INCREMENT);  // the middle driver finishes it itself
    }
    EXPECT_EQ(record_.Calls, 1);
    EXPECT_EQ(record_.Device, nullptr);  // the creator holds no location
    EXPECT_EQ(record_.Status, mode == MiddleMode::RoutineTakesBack ? STATUS_CANCELLED : STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(record_.Information, 7u);
    IoFreeIrp(irp);
  }
}

TEST_F(IoTest, CompletionRoutineRunsOnlyForTheOutcomesItAskedFor) {
  struct Case {
    NTSTATUS Status;
    bool Cancel;
    BOOLEAN OnSuccess, OnError, OnCancel;
    bool Called;
  };
  // Each row sets one outcome against the three flags. In the cancel row both OnSuccess and
  // OnError are FALSE, so the call can come only from OnCancel and the request's Cancel flag.
  const Case cases[] = {
      {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
      {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
      {STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
      {STATUS_UNSUCCESSFUL, false, TRUE, FALSE, TRUE, false},
      {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
      {STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},  // a warning is not success
  };
  for (const Case& c : cases) {
    bottomExt_->Status = c.Status;
    record_.Calls = 0;
    // Sent straight to the bottom device, so one location is enough.
    PIRP irp = IoAllocateIrp(bottom_->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, CreatorDone, &record_, c.OnSuccess, c.OnError, c.OnCancel);
    irp->Cancel = c.Cancel ? TRUE : FALSE;
    IoCallDriver(bottom_, irp);
    EXPECT_EQ(record_.Calls, c.Called ? 1 : 0) << std::hex << c.Status;
    IoFreeIrp(irp);
  }
  // Requests of IoAllocateIrp that no routine takes back reach the top: a fault each.
  ExpectFaults(2);
}

TEST_F(IoTest, PendingReturnedPropagatesWhenCompletedFromAnotherThread) {
  bottomExt_->Mode = BottomMode::Pend;
  bottomExt_->Status = STATUS_SUCCESS;
  for (MiddleMode mode : {MiddleMode::Skip, MiddleMode::RoutineLetsGo}) {
    middleExt_->Mode = mode;
    record_.Calls = 0;
    KeClearEvent(&record_.Done);
    PIRP irp = CreatorRequest();
    EXPECT_EQ(IoCallDriver(middle_, irp), STATUS_PENDING);
    EXPECT_EQ(record_.Calls, 0);
    // Held is copied into the lambda before the thread starts. The completion runs wholly on the
    // other thread, and the join lets this one read the records without a race.
    std::thread([held = bottomExt_->Held] {
      held->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(held, IO_NO_INCREMENT);
    }).join();
    KeWaitForSingleObject(&record_.Done, Executive, KernelMode, FALSE, nullptr);
    // The two modes get here by different ways. With Skip the bottom driver marked the location it
    // shares with the middle one; with RoutineLetsGo, MiddleDone had to pass the mark on.
    EXPECT_TRUE(record_.PendingReturned);
    if (mode == MiddleMode::RoutineLetsGo) {
      EXPECT_TRUE(middleExt_->RoutineSawPending);
    }
    IoFreeIrp(irp);
  }
}

TEST_F(IoTest, BuiltRequestFillsTheStatusBlockSignalsAndFreesItself) {
  for (BottomMode mode : {BottomMode::Complete, BottomMode::Pend}) {
    bottomExt_->Mode = mode;
    // A warning, not an error: the buffered output is still copied back, as it would not be for an
    // error status.
    bottomExt_->Status = STATUS_BUFFER_OVERFLOW;
    bottomExt_->Information = 2;
    bottomExt_->ReplyByte = 0x5A;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    UCHAR input[1] = {0x10};
    // The 0xEE bytes are markers. With Information at 2 only the first two bytes may be
    // overwritten, so a copy of the full length of 4 would show in output[2].
    UCHAR output[4] = {0, 0, 0xEE, 0xEE};
    // The system buffer has to hold the longer of the two lengths, 4 here, which is why
    // BottomDispatch may write a second byte after a one-byte input. The I/O manager frees this
    // request on completion, so irp must not be used or freed after that.
    PIRP irp = IoBuildDeviceIoControlRequest(kBufferedIoctl, bottom_, input, sizeof(input), output, sizeof(output),
                                             FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    const NTSTATUS returned = IoCallDriver(bottom_, irp);
    if (mode == BottomMode::Pend) {
      EXPECT_EQ(returned, STATUS_PENDING);
      EXPECT_EQ(KeReadStateEvent(&event), 0);
      std::thread([held = bottomExt_->Held] {
        held->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
        held->IoStatus.Information = 2;
        IoCompleteRequest(held, IO_NO_INCREMENT);
      }).join();
    }
    // The event, the status block and the output array are locals that completion writes to, so
    // the round must not end before this wait is over.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(iosb.Information, 2u);
    // Information bytes of the buffered output come back, the rest is untouched.
    EXPECT_EQ(output[0], 0x11);
    EXPECT_EQ(output[1], 0x5A);
    EXPECT_EQ(output[2], 0xEE);
  }
}

TEST_F(IoTest, SecondCompletionIsCountedAndIgnored) {
  bottomExt_->Mode = BottomMode::CompleteTwice;
  const ULONG doubleBefore = IoDoubleCompletionCount();
  // Once on a request of the creator's, once on a built one that the first completion freed.
  PIRP irp = CreatorRequest();
  // Goes past the middle device, leaving one of the two locations unused. The first completion
  // ends in CreatorDone, and the second must not call it again.
  IoCallDriver(bottom_, irp);
  EXPECT_EQ(record_.Calls, 1);
  IoFreeIrp(irp);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // TRUE makes it an internal request. The bottom driver completes it before IoCallDriver returns,
  // so the event can be read at once without a wait.
  IoCallDriver(bottom_, IoBuildDeviceIoControlRequest(kTestIoctl, bottom_, nullptr, 0, nullptr, 0, TRUE, &event, &iosb));
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(IoDoubleCompletionCount() - doubleBefore, 2u);
  ExpectFaults(2);
}

TEST_F(IoTest, ReusedRequestAllocatesNothingAndAFreedOneIsRecognised) {
  const ULONG irpAllocations = PoolAllocationCount(MakePoolTag("Irp "));
  PIRP irp = IoAllocateIrp(middle_->StackSize, FALSE);
  for (int round = 0; round < 3; ++round) {
    // Reuse resets the request and its stack locations, so the major function and the completion
    // routine have to be set again in every round. The memory stays the same: three sends, one
    // allocation.
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, CreatorDone, &record_, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(middle_, irp), STATUS_SUCCESS);
  }
  EXPECT_EQ(record_.Calls, 3);
  EXPECT_EQ(PoolAllocationCount(MakePoolTag("Irp ")) - irpAllocations, 1u);
  IoFreeIrp(irp);
  const ULONG doubleBefore = IoDoubleCompletionCount();
  // The pointer is stale on purpose. The send is refused with a status, and the same counter that
  // tracks double completions goes up by one.
  EXPECT_EQ(IoCallDriver(middle_, irp), STATUS_INVALID_DEVICE_STATE);  // fault: sent after it was freed
  EXPECT_EQ(IoDoubleCompletionCount() - doubleBefore, 1u);
  IoFreeIrp(irp);  // fault: freed twice
  ExpectFaults(2);
}

TEST_F(IoTest, DeviceStacksNamesAndLinks) {
  EXPECT_EQ(bottom_->StackSize, 1);
  EXPECT_EQ(middle_->StackSize, 2);
  EXPECT_EQ(middleExt_->Lower, bottom_);
  EXPECT_EQ(IoGetAttachedDevice(bottom_), middle_);
  EXPECT_EQ(IoGetLowerDevice(middle_), bottom_);
  EXPECT_EQ(bottom_->AttachedDevice, middle_);
  EXPECT_TRUE(middle_->Flags & DO_DEVICE_INITIALIZING);

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\DosDevices\\CORVIDLOADER");
  PDEVICE_OBJECT named = nullptr;
  PDEVICE_OBJECT clash = nullptr;
  ASSERT_EQ(IoCreateDevice(middleDriver_, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &named),
            STATUS_SUCCESS);
  // The failed creation leaves nothing in the driver's device list: the checks below find named at
  // its head and middle_ right behind it.
  EXPECT_EQ(IoCreateDevice(middleDriver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &clash), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_TRUE(IoDeviceNameExists(u"\\DosDevices\\CorvidLoader"));  // names ignore case
  EXPECT_EQ(IoDeviceName(named), u"\\DosDevices\\CORVIDLOADER");
  EXPECT_EQ(middleDriver_->DeviceObject, named);
  EXPECT_EQ(named->NextDevice, middle_);

  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\VorskaLink");
  EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  std::u16string target;
  EXPECT_TRUE(IoSymbolicLinkExists(u"\\DosDevices\\VorskaLink", &target));
  EXPECT_EQ(target, u"\\DosDevices\\CORVIDLOADER");
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_FALSE(IoSymbolicLinkExists(u"\\DosDevices\\VorskaLink"));

  // The extra reference separates deletion from release. IoDeleteDevice takes away the name and
  // the list entry at once, while the object itself has to last until the dereference below.
  ObReferenceObject(named);
  IoDeleteDevice(named);
  EXPECT_FALSE(IoDeviceNameExists(u"\\DosDevices\\CORVIDLOADER"));
  EXPECT_EQ(middleDriver_->DeviceObject, middle_);
  ObDereferenceObject(named);  // the memory goes with the last reference
}

TEST_F(IoTest, WdmVersionAnswersUpToTheConfiguredOne) {
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x10));
  IoSetWdmVersion(1, 0);
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0));
  EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x10));
  // The version is global, not part of the fixture, so 1.0 must not be left behind for the tests
  // that follow.
  IoSetWdmVersion(1, 0x30);
}

// Power requests: the default sends them down the stack at once; the hook replaces that.
struct PowerRecord {
  int Calls = 0;
  PDEVICE_OBJECT Device = nullptr;
  UCHAR Minor = 0xFF;
  POWER_STATE State{};
  NTSTATUS Status = 0;
  UCHAR SeenMinor = 0xFF;
  DEVICE_POWER_STATE SeenState = PowerDeviceUnspecified;
};
// PowerDispatch gets no context argument, so it finds the record through this global. It has to be
// set before a power request is sent and cleared before the record goes out of scope.
PowerRecord* gPower = nullptr;

// Completes the request itself and does not pass it down. STATUS_DEVICE_BUSY is its signature:
// seeing it in the completion callback shows that this dispatch handled the request.
NTSTATUS PowerDispatch(PDEVICE_OBJECT /*device*/, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  gPower->SeenMinor = stack->MinorFunction;
  gPower->SeenState = stack->Parameters.Power.State.DeviceState;
  // Has to come before the completion, while this driver still owns the request and its stack
  // location.
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = STATUS_DEVICE_BUSY;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_DEVICE_BUSY;
}

// Copies the status out, because the block belongs to the caller and may be a local of it, as in
// the hook used below.
void PowerComplete(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK status) {
  auto* record = static_cast<PowerRecord*>(context);
  ++record->Calls;
  record->Device = device;
  record->Minor = minor;
  record->State = state;
  record->Status = status->Status;
}

TEST_F(IoTest, PowerRequestGoesToTheTopOfTheStackAndReportsItsOutcome) {
  PowerRecord record;
  gPower = &record;
  middleDriver_->MajorFunction[IRP_MJ_POWER] = PowerDispatch;
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  // STATUS_PENDING is returned even though the request has already been completed: Calls is 1
  // right after. The callback gets the device that was asked for, bottom_, and not the top one
  // that handled it.
  EXPECT_EQ(PoRequestPowerIrp(bottom_, IRP_MN_SET_POWER, d3, PowerComplete, &record, nullptr), STATUS_PENDING);
  EXPECT_EQ(record.Calls, 1);
  EXPECT_EQ(record.Device, bottom_);
  EXPECT_EQ(record.Minor, IRP_MN_SET_POWER);
  EXPECT_EQ(record.State.DeviceState, PowerDeviceD3);
  EXPECT_EQ(record.Status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(record.SeenMinor, IRP_MN_SET_POWER);  // the middle device got it, not the bottom
  EXPECT_EQ(record.SeenState, PowerDeviceD3);
  // This minor code cannot be requested, and PowerComplete is not called for it: the later count
  // of 2 is made up of the first request and the hooked one.
  EXPECT_EQ(PoRequestPowerIrp(bottom_, IRP_MN_POWER_SEQUENCE, d3, PowerComplete, &record, nullptr),
            STATUS_INVALID_PARAMETER);

  SetPoRequestPowerIrpHook(
      [](PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PREQUEST_POWER_COMPLETE completion, PVOID context,
         PIRP*, PVOID) -> NTSTATUS {
        IO_STATUS_BLOCK status{};
        status.Status = STATUS_SUCCESS;
        completion(device, minor, state, context, &status);
        return STATUS_PENDING;
      },
      nullptr);
  EXPECT_EQ(PoRequestPowerIrp(bottom_, IRP_MN_QUERY_POWER, d3, PowerComplete, &record, nullptr), STATUS_PENDING);
  // The hook is global and would catch power requests of later tests if it stayed.
  SetPoRequestPowerIrpHook(nullptr, nullptr);
  EXPECT_EQ(record.Calls, 2);
  EXPECT_EQ(record.Status, STATUS_SUCCESS);
  gPower = nullptr;
}

struct WorkRecord {
  KEVENT Ran;
  PDEVICE_OBJECT Device;
  KIRQL Irql;
  LONG References;
  bool OtherThread;
  std::thread::id Queuer;
};

TEST_F(IoTest, WorkItemRunsLaterAtPassiveLevelHoldingTheDevice) {
  WorkRecord record{};
  KeInitializeEvent(&record.Ran, NotificationEvent, FALSE);
  record.Queuer = std::this_thread::get_id();
  PIO_WORKITEM item = IoAllocateWorkItem(middle_);
  ASSERT_NE(item, nullptr);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from a completion routine, say
  // Queuing is allowed at DISPATCH_LEVEL, but the routine runs at PASSIVE_LEVEL on another thread.
  // Both record and item must outlive it.
  IoQueueWorkItem(
      item,
      [](PDEVICE_OBJECT device, PVOID context) {
        auto* r = static_cast<WorkRecord*>(context);
        r->Device = device;
        r->Irql = KeGetCurrentIrql();
        r->References = device->ReferenceCount;
        r->OtherThread = std::this_thread::get_id() != r->Queuer;
        KeSetEvent(&r->Ran, IO_NO_INCREMENT, FALSE);
      },
      DelayedWorkQueue, &record);
  KeLowerIrql(old);
  KeWaitForSingleObject(&record.Ran, Executive, KernelMode, FALSE, nullptr);
  // The event is set inside the routine, before it has returned. Waiting for the queue as well
  // makes sure that the device reference is dropped, so that the count reads 0 and the item can be
  // freed.
  IoWaitForWorkItems();
  EXPECT_EQ(record.Device, middle_);
  EXPECT_EQ(record.Irql, PASSIVE_LEVEL);
  EXPECT_EQ(record.References, 1);
  EXPECT_TRUE(record.OtherThread);
  EXPECT_EQ(middle_->ReferenceCount, 0);
  IoFreeWorkItem(item);
}

TEST_F(IoTest, CancelCallsTheCancelRoutineUnderTheCancelLock) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  EXPECT_FALSE(IoCancelIrp(irp));  // no routine: only marked
  EXPECT_TRUE(irp->Cancel);
  // Static because a lambda without captures is needed to convert to a plain cancel routine. It is
  // zeroed separately so that a repeated run starts from 0.
  static int calls;
  calls = 0;
  EXPECT_EQ(IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) {
              ++calls;
              EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
              // The routine is entered with the cancel lock held and must release it, with the
              // IRQL saved in the request; otherwise the next cancellation would wait for the lock
              // forever.
              IoReleaseCancelSpinLock(cancelled->CancelIrql);
            }),
            nullptr);
  // The request was already marked by the first cancel, yet a routine set afterwards is still
  // called.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(IoSetCancelRoutine(irp, nullptr), nullptr);  // taken off before the call
  IoFreeIrp(irp);
}

}  // namespace
