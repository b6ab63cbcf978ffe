// The loader's life: its entry and the WDM version, AddDevice, the PnP table, the remove lock
// with create and close, and the device-control requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "box/trace.h"
#include "loader/vorskaboot.h"
#include "platform/usb.h"
#include "tests/loader/harness.h"
#include "tests/loader/spy.h"

namespace loadertest {
namespace {

using vorskaboot::LoaderDeviceExtension;

// Runs the loader from its driver entry to its removal and checks the statuses it returns, the
// state it records and what reaches the drivers below. The entry test calls DriverEntry directly;
// the others use the fixture, whose Start loads the loader, plugs in a box and clears the spy, so
// that WentDown counts just the requests a test sends itself. Requests go in through manager_, and
// the results are read from the loader's own extension. Within the PnP table each step begins in
// the state the step before it left, so the order of its rows matters.
TEST(LoaderEntry, NeedsWdm10AndNotesASystemWithoutWdm110) {
  struct Case {
    UCHAR Major, Minor;
    NTSTATUS Status;
    BOOLEAN Wdm10Only;
  };
  // The cases sit around the limits: 1.10 leaves Wdm10Only clear, 1.00 still loads but sets it,
  // and 0.90 is refused without setting it.
  const Case cases[] = {
      {1, 0x30, STATUS_SUCCESS, FALSE},
      {1, 0x10, STATUS_SUCCESS, FALSE},
      {1, 0x00, STATUS_SUCCESS, TRUE},
      {0, 0x90, STATUS_UNSUCCESSFUL, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.Major) << "." << int(c.Minor));
    IoSetWdmVersion(c.Major, c.Minor);
    // The flag is a global that outlives a case. Without this reset the 0.90 case could find the
    // TRUE that the 1.00 case before it left behind.
    vorskaboot::Wdm10Only = FALSE;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(PlatformCreateDriverObject(u"vorskaboot", &driver), STATUS_SUCCESS);
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vorskaboot";
    // Both lengths are in bytes, two for each character, and neither counts a terminator, so the
    // NUL that the check below relies on has to come from the driver's copy.
    UNICODE_STRING registryPath = {static_cast<USHORT>(path.size() * 2),
                                   static_cast<USHORT>(path.size() * 2), path.data()};
    EXPECT_EQ(vorskaboot::DriverEntry(driver, &registryPath), c.Status);
    EXPECT_EQ(vorskaboot::Wdm10Only, c.Wdm10Only);
    if (NT_SUCCESS(c.Status)) {
      // A NUL-terminated copy of the path, not the caller's buffer.
      ASSERT_NE(vorskaboot::DriverRegistryPath.Buffer, path.data());
      // Building the string from the bare pointer reads up to the NUL, so this checks the
      // terminator along with the text.
      EXPECT_EQ(std::u16string(vorskaboot::DriverRegistryPath.Buffer), path);
      EXPECT_NE(driver->MajorFunction[IRP_MJ_PNP], driver->MajorFunction[IRP_MJ_READ]);
      driver->DriverUnload(driver);
    }
    // Holds for the refused entry too, which gets no DriverUnload call and so must leave no pool
    // behind by itself.
    EXPECT_EQ(PoolLiveCount(vorskaboot::LoaderPoolTag), 0u);
    PlatformDeleteDriverObject(driver);
  }
  // The loop ended on 0.90, with which the entry would fail with STATUS_UNSUCCESSFUL and not for
  // want of memory.
  IoSetWdmVersion(1, 0x30);

  // Without memory for the path's copy the entry fails.
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(PlatformCreateDriverObject(u"vorskaboot", &driver), STATUS_SUCCESS);
  PoolFailAllocation(1, vorskaboot::LoaderPoolTag);
  // Even an empty path with a null buffer needs its allocation, so the failure shows here as well.
  UNICODE_STRING empty = {0, 0, nullptr};
  EXPECT_EQ(vorskaboot::DriverEntry(driver, &empty), STATUS_INSUFFICIENT_RESOURCES);
  PoolClearFault();
  PlatformDeleteDriverObject(driver);
}

class LifecycleTest : public LoaderTest {
 protected:
  // A started loader over the spy; the box's departure is left pending, so the stack stays.
  void Start(UCHAR wdmMinor = 0x30, bool spy = true) {
    LoadLoader(wdmMinor, {}, spy);
    box_ = &NewBox();
    node_ = Plug(*box_);
    ASSERT_EQ(node_->StartStatus, STATUS_SUCCESS);
    extension_ = Extension(node_);
    ASSERT_NE(extension_, nullptr);
    ASSERT_EQ(extension_->PnpState, vorskaboot::Started);
    // Drops the requests of the start itself, along with any rules, so that a test counts from
    // zero.
    LowerSpy::Get().Reset();
  }
  // Counts the PnP requests with this minor that the spy has recorded since its last Reset; each
  // comparison adds 0 or 1.
  ULONG WentDown(UCHAR minor) const {
    ULONG n = 0;
    for (UCHAR m : LowerSpy::Get().PnpMinors()) n += m == minor;
    return n;
  }

  box::UnprogrammedBox* box_ = nullptr;
  PnpDevice* node_ = nullptr;
  // Lies inside the loader's device object, so it is good only as long as that device exists. The
  // removal test reads it only before the last close.
  LoaderDeviceExtension* extension_ = nullptr;
};

TEST_F(LifecycleTest, ThePnpTable) {
  Start();
  using enum vorskaboot::LoaderPnpState;
  struct Step {
    UCHAR Minor;
    NTSTATUS FromBelow;  // STATUS_PENDING: the bus driver's own answer
    NTSTATUS Status;
    vorskaboot::LoaderPnpState State;
  };
  // A cancelled query leads back to the state before the query, not simply to Started: the first
  // removal query is made from Started and returns there, the second is made after the stop and
  // returns to NotStarted. A cancel that fails below leaves the pending state in place.
  const Step steps[] = {
      {IRP_MN_QUERY_STOP_DEVICE, STATUS_PENDING, STATUS_SUCCESS, StopPending},
      {IRP_MN_CANCEL_STOP_DEVICE, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, StopPending},
      {IRP_MN_CANCEL_STOP_DEVICE, STATUS_PENDING, STATUS_SUCCESS, Started},
      {IRP_MN_CANCEL_STOP_DEVICE, STATUS_PENDING, STATUS_SUCCESS, Started},  // not pending: down
      {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_PENDING, STATUS_SUCCESS, RemovePending},
      {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, RemovePending},
      {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_PENDING, STATUS_SUCCESS, Started},  // restored
      {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, Started},
      {IRP_MN_STOP_DEVICE, STATUS_PENDING, STATUS_SUCCESS, NotStarted},
      {IRP_MN_QUERY_STOP_DEVICE, STATUS_PENDING, STATUS_SUCCESS, NotStarted},  // not started
      {IRP_MN_QUERY_REMOVE_DEVICE, STATUS_PENDING, STATUS_SUCCESS, RemovePending},
      {IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_PENDING, STATUS_SUCCESS, NotStarted},
      {IRP_MN_QUERY_ID, STATUS_PENDING, STATUS_NOT_SUPPORTED, NotStarted},
      {IRP_MN_QUERY_LEGACY_BUS_INFORMATION, STATUS_PENDING, STATUS_NOT_SUPPORTED, NotStarted},
      {0x42, STATUS_PENDING, STATUS_NOT_SUPPORTED, NotStarted},
      {IRP_MN_SURPRISE_REMOVAL, STATUS_PENDING, STATUS_SUCCESS, SurpriseRemoved},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "minor 0x" << std::hex << int(s.Minor));
    // Also removes the rule of the step before. Otherwise the failure set for the first
    // cancel-stop would answer the second one too, and the state would stay StopPending.
    LowerSpy::Get().Reset();
    if (s.FromBelow != STATUS_PENDING) {
      // The two empty fields are the power type and state; left unset they match any request with
      // this major and minor.
      SpyRule rule{IRP_MJ_PNP, s.Minor, std::nullopt, std::nullopt, s.FromBelow};
      LowerSpy::Get().AddRule(rule);
    }
    EXPECT_EQ(manager_->SendPnp(node_, s.Minor), s.Status);
    EXPECT_EQ(extension_->PnpState, s.State);
    EXPECT_EQ(WentDown(s.Minor), 1u) << "every request reaches the stack below";
  }
}

TEST_F(LifecycleTest, AStartThatFailsBelowDownloadsNothing) {
  // Start cannot be used here: it expects the start to succeed, and the rule has to be in place
  // before Plug sends the start request.
  LoadLoader(0x30, {}, true);
  SpyRule rule{IRP_MJ_PNP, IRP_MN_START_DEVICE, std::nullopt, std::nullopt, STATUS_DEVICE_NOT_READY};
  LowerSpy::Get().AddRule(rule);
  box::UnprogrammedBox& box = NewBox();
  PnpDevice* node = Plug(box);
  EXPECT_EQ(node->StartStatus, STATUS_DEVICE_NOT_READY);
  EXPECT_TRUE(LoaderTraffic(box).empty());
}

TEST_F(LifecycleTest, QueryCapabilities) {
  Start();
  DEVICE_CAPABILITIES old = {};
  old.Size = sizeof(old);
  old.Version = 0;
  EXPECT_EQ(manager_->QueryCapabilities(node_, &old), STATUS_SUCCESS);
  EXPECT_EQ(old.SurpriseRemovalOK, 0u) << "version 0 passes by untouched";
  EXPECT_EQ(old.Removable, 1u) << "the bus driver answered it";

  DEVICE_CAPABILITIES current = {};
  current.Size = sizeof(current);
  current.Version = 1;
  EXPECT_EQ(manager_->QueryCapabilities(node_, &current), STATUS_SUCCESS);
  EXPECT_EQ(current.SurpriseRemovalOK, 1u);
  // Compares every byte, so the extension must hold the answer as the caller got it, with
  // SurpriseRemovalOK already set.
  EXPECT_TRUE(RtlEqualMemory(&extension_->Capabilities, &current, sizeof(current)));

  SpyRule rule{IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, std::nullopt, std::nullopt,
               STATUS_UNSUCCESSFUL};
  LowerSpy::Get().AddRule(rule);
  DEVICE_CAPABILITIES failed = current;
  // The spy completes this query without touching the structure, so both values are markers. A
  // SurpriseRemovalOK still 0 shows that the loader did not edit a failed answer, and a 77 in the
  // extension would show that it had copied one.
  failed.SurpriseRemovalOK = 0;
  failed.UINumber = 77;
  EXPECT_EQ(manager_->QueryCapabilities(node_, &failed), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(failed.SurpriseRemovalOK, 0u);
  EXPECT_NE(extension_->Capabilities.UINumber, 77u) << "a failure keeps the copy as it was";
}

TEST_F(LifecycleTest, DeviceControlIsRejectedAndInternalRequestsGoDown) {
  Start();
  // The last code is the one that succeeds below as an internal request. Here it is refused, so
  // the kind of request decides and not its code.
  for (ULONG code : {0x00000000u, 0x00220000u, 0x0022E004u, IOCTL_INTERNAL_USB_SUBMIT_URB}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(manager_->SendDeviceControl(node_, code, false), STATUS_INVALID_DEVICE_REQUEST);
  }
  // An URB from above reaches the box through the loader.
  URB urb = {};
  USB_DEVICE_DESCRIPTOR descriptor = {};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, nullptr,
                               sizeof(descriptor), nullptr);
  const size_t before = box_->TraceSize();
  EXPECT_EQ(manager_->SendDeviceControl(node_, IOCTL_INTERNAL_USB_SUBMIT_URB, true, &urb),
            STATUS_SUCCESS);
  // Exactly one more trace entry: the loader passed the URB on once and sent nothing of its own.
  EXPECT_EQ(box_->TraceSize(), before + 1);
  EXPECT_EQ(descriptor.idVendor, box_->VendorId());
}

TEST_F(LifecycleTest, ReadAndWriteAreNotServed) {
  Start(0x30, false);
  PDEVICE_OBJECT device = extension_->FunctionalDevice;
  ASSERT_EQ(IoGetAttachedDevice(node_->Pdo), device);
  EXPECT_EQ(device->Flags & DO_DEVICE_INITIALIZING, 0u) << "AddDevice finished the device";
  for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
    SCOPED_TRACE(int(major));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(0, device, nullptr, 0, nullptr, 0, FALSE, &done,
                                             &ioStatus);
    ASSERT_NE(irp, nullptr);
    // The next stack location is the one the loader will see as its current one, so the major must
    // be changed before the call.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;  // the same request, as a transfer
    EXPECT_EQ(IofCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    // The I/O manager fills this block when the request completes, so it shows that the loader
    // completed the request and did not merely return the status. Completion also frees the
    // request, so the test does not.
    EXPECT_EQ(ioStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
  }
}

TEST_F(LifecycleTest, RemovalWaitsForTheLastCloseAndRefusesNewOpens) {
  Start(0x30, false);  // the loader stays the top of its stack until the removal is done
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(manager_->OpenHandle(node_, &file), STATUS_SUCCESS);

  std::atomic<bool> removed{false};
  // A plain variable is enough, because it is read only after join, which orders the thread's
  // write before the read.
  NTSTATUS removeStatus = STATUS_PENDING;
  // The removal blocks until the handle is closed, so it needs a thread of its own while this one
  // goes on to close it.
  std::thread remover([&] {
    removeStatus = manager_->SendPnp(node_, IRP_MN_REMOVE_DEVICE);
    removed = true;
  });
  while (!std::atomic_ref<BOOLEAN>(extension_->RemoveLock.Removed).load()) std::this_thread::yield();
  EXPECT_FALSE(removed) << "the removal waits for the open handle";
  // The state changes before the wait, not after it.
  EXPECT_EQ(extension_->PnpState, vorskaboot::Removed);

  PFILE_OBJECT late = nullptr;
  // Once removal has begun the remove lock gives out no new references, so opens, device control
  // and power requests all fail alike.
  EXPECT_EQ(manager_->OpenHandle(node_, &late), STATUS_DELETE_PENDING);
  EXPECT_EQ(manager_->SendDeviceControl(node_, 0x00220000u, false), STATUS_DELETE_PENDING);
  EXPECT_EQ(manager_->SendSystemPower(node_, IRP_MN_SET_POWER, PowerSystemSleeping1),
            STATUS_DELETE_PENDING);
  EXPECT_FALSE(removed);

  // The close must still be served during the removal: it gives back the reference that the
  // remover is waiting for.
  EXPECT_EQ(manager_->CloseHandle(node_, file), STATUS_SUCCESS);
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(removeStatus, STATUS_SUCCESS);
  EXPECT_FALSE(IoDeviceNameExists(u"\\DosDevices\\CORVIDLOADER"));
}

TEST_F(LifecycleTest, QueryRemoveOnAWdm10OnlySystemIsRefusedWhileAHandleIsOpen) {
  struct Case {
    UCHAR WdmMinor;
    bool Handle;
    NTSTATUS Status;
    bool GoesDown;
  };
  const Case cases[] = {
      {0x00, true, STATUS_DEVICE_BUSY, false},
      {0x00, false, STATUS_SUCCESS, true},
      {0x30, true, STATUS_SUCCESS, true},  // there the handle holds the remove lock instead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "WDM 1." << int(c.WdmMinor) << (c.Handle ? " handle" : ""));
    Start(c.WdmMinor);
    PFILE_OBJECT file = nullptr;
    if (c.Handle) {
      ASSERT_EQ(manager_->OpenHandle(node_, &file), STATUS_SUCCESS);
    }
    EXPECT_EQ(manager_->SendPnp(node_, IRP_MN_QUERY_REMOVE_DEVICE), c.Status);
    EXPECT_EQ(WentDown(IRP_MN_QUERY_REMOVE_DEVICE), c.GoesDown ? 1u : 0u);
    // A refused query is turned down before it is passed on, so it leaves the state at Started.
    EXPECT_EQ(extension_->PnpState, c.GoesDown ? vorskaboot::RemovePending : vorskaboot::Started);
    if (c.Handle) {
      EXPECT_EQ(manager_->CloseHandle(node_, file), STATUS_SUCCESS);
    }
    // Takes this round's stack down before the next Start loads the loader again under another WDM
    // version.
    manager_.reset();
  }
}

TEST_F(LifecycleTest, AddDeviceFailures) {
  Start();
  // The device name is the loader's one name: a second box cannot get a device meanwhile.
  PnpDevice* second = Plug(NewBox(VariantBox(3)));
  EXPECT_EQ(second->AddDeviceStatus, STATUS_OBJECT_NAME_COLLISION);
  // Both must go first: while the first device holds the name, the last check of this test would
  // still find it.
  manager_->Unplug(node_);
  manager_->Unplug(second);

  PoolFailAllocation(1, vorskaboot::LoaderPoolTag);  // the copy of the name
  PnpDevice* third = Plug(NewBox());
  EXPECT_EQ(third->AddDeviceStatus, STATUS_INSUFFICIENT_RESOURCES);
  // An AddDevice that fails part of the way leaves no name behind.
  EXPECT_FALSE(IoDeviceNameExists(u"\\DosDevices\\CORVIDLOADER"));
}

}  // namespace
}  // namespace loadertest
