// The usbdevfs handler over the simulated boxes (see usbdevfsbus.h): the testbed, a node per
// box with its pty, its endpoint workers and its queue of URBs to reap, and the ioctls.
#include "box/usbdevfs/usbdevfsbus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "box/unprogrammedbox.h"
#include "box/workingbox.h"
#include "platform/byteorder.h"
#include "platform/usb.h"
#include "platform/usbtrace.h"

namespace box {

namespace {

// The URB status usbdevfs reports for a bus status (what the host controller driver would
// have said), as libusb reads it back.
struct UrbStatusRow {
  USBD_STATUS Usbd;
  // Stored positive, so that UrbStatus can negate it for a URB and CallErrno can give it back as a
  // plain errno.
  int Errno;  // the URB's status is minus this
};
// Statuses that share an errno each have a row: both overruns read back as EOVERFLOW. A failure
// without a row becomes EPROTO in UrbStatus, so a row is needed only where the client must see
// something else.
constexpr UrbStatusRow kUrbStatus[] = {
    {USBD_STATUS_STALL_PID, EPIPE},
    {USBD_STATUS_CANCELED, ENOENT},
    {USBD_STATUS_DEVICE_GONE, ENODEV},
    {USBD_STATUS_DATA_OVERRUN, EOVERFLOW},
    {USBD_STATUS_BUFFER_OVERRUN, EOVERFLOW},
    {USBD_STATUS_DEV_NOT_RESPONDING, EPROTO},
    {USBD_STATUS_CRC, EILSEQ},
};

// Gives 0 for success and a negative errno otherwise, as the URB's status field holds it: a
// stalled pipe gives -EPIPE, and a failure not in the table gives -EPROTO.
int UrbStatus(USBD_STATUS status) {
  if (USBD_SUCCESS(status)) return 0;
  for (const UrbStatusRow& row : kUrbStatus)
    if (row.Usbd == status) return -row.Errno;
  return -EPROTO;
}

// Errno of an ioctl that does one request on the default pipe.
int CallErrno(USBD_STATUS status) { return -UrbStatus(status); }

// The descriptors a simulated box shows.
const DescriptorSet* DescriptorsOf(UsbDevice* device) {
  // The two box classes are told apart by their dynamic type. Another kind of device gives
  // nullptr, which makes Plug return 0, so a new box class must be added here before it can be
  // plugged in.
  if (auto* working = dynamic_cast<WorkingBox*>(device)) return &working->Descriptors();
  if (auto* unprogrammed = dynamic_cast<UnprogrammedBox*>(device)) return &unprogrammed->Descriptors();
  return nullptr;
}

// Infers the bus speed from the endpoints, since the descriptor set does not state it. One
// endpoint above 64 bytes is enough: a 512-byte one makes Plug write "480" to sysfs. With 64-byte
// endpoints, or none at all, the speed is "12".
bool HighSpeed(const DescriptorSet& descriptors) {
  for (const EndpointSpec& ep : descriptors.Endpoints)
    if (ep.MaxPacketSize > FullSpeedBulkPacket) return true;
  return false;
}

// Pads to four lower-case digits and drops anything above 16 bits, so 0x4b gives "004b". The text
// is at most four characters and its terminator, which the buffer holds.
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

}  // namespace

// One URB a client submitted.
struct Urb {
  UMockdevIoctlData* Data = nullptr;    // the client's struct usbdevfs_urb (ours: a reference)
  // Stays null for a URB of length 0, so a user of it must check first, as RunUrb does.
  UMockdevIoctlData* Buffer = nullptr;  // its buffer
  UCHAR Endpoint = 0;
  // Releases the references that Submit got by resolving the client's memory. Either may still be
  // null when Submit gives up half way, which is why both are tested.
  ~Urb() {
    if (Buffer != nullptr) g_object_unref(Buffer);
    if (Data != nullptr) g_object_unref(Data);
  }
  // Points into umockdev's copy of the client's struct. What is written through it reaches the
  // client when the reap copies the URB back.
  usbdevfs_urb* View() const { return reinterpret_cast<usbdevfs_urb*>(Data->data); }
  // The URB's address in the client's own address space. It serves to recognise the URB that a
  // DISCARDURB names and must not be dereferenced here.
  ULONG_PTR ClientAddress() const { return Data->client_addr; }
};

// The URBs of one endpoint (the default pipe takes the node's configuration calls too), run in
// order by one thread.
struct EndpointWorker {
  // One of the two is set: Submit fills Request and QueueCall fills Call. WorkerLoop tests Request
  // first.
  struct Work {
    std::unique_ptr<Urb> Request;       // or
    std::function<void()> Call;
  };
  std::thread Thread;
  std::deque<Work> Queue;
  // Set from the work's Request, so it is null while the worker is idle and also while it runs a
  // Call.
  Urb* Running = nullptr;
  std::condition_variable Changed;
  bool Stopping = false;
};

struct UsbdevfsNode {
  UMockdevTestbed* Testbed = nullptr;
  std::atomic<ULONG>* Unknown = nullptr;  // the bus's count of requests not served
  UsbDevice* Device = nullptr;
  UCHAR Address = 0;
  std::string SysPath;
  std::string DevNode;
  UMockdevIoctlBase* Handler = nullptr;
  int Master = -1;
  int Slave = -1;
  std::unique_ptr<UsbDelivery> Delivery;  // the box's own log hears of every request

  // Guards the workers' queues, Reapable, WaitingReaps and the counters. It is not recursive, so
  // Finish, Queue and Reap, which lock it themselves, must be called without it.
  mutable std::mutex Mutex;
  std::map<UCHAR, std::unique_ptr<EndpointWorker>> Workers;
  // In order of completion, which across endpoints need not be the order of submission.
  std::deque<std::unique_ptr<Urb>> Reapable;
  std::deque<UMockdevIoctlClient*> WaitingReaps;  // REAPURB calls that block
  // Signalled when a URB is reaped and when a worker ends a piece of work. DepartureThread waits
  // on it for the node to become idle.
  std::condition_variable Reaped;
  // Set once by Unplug and never cleared. A box that is plugged in again gets a new node, and this
  // one stays in the bus's list.
  bool Gone = false;
  bool ClaimedElsewhere = false;
  ULONG Discards = 0;

  ULONG Submitted = 0;  // URBs and calls taken so far

  // With Mutex held: nothing queued, running or waiting to be reaped.
  bool Idle() const {
    if (!Reapable.empty()) return false;
    // An endpoint keeps its worker after its first URB, so a worker's mere existence says nothing;
    // its queue and its running URB have to be looked at.
    for (auto& [endpoint, worker] : Workers)
      if (worker->Running != nullptr || !worker->Queue.empty()) return false;
    return true;
  }

  // With Mutex held: the node's readiness follows the reap queue.
  void UpdateReadiness() {
    // Needed after each change to Reapable. If it were left out after a push, a client polling for
    // POLLOUT would sleep on although a URB is ready.
    if (Slave >= 0) tcflow(Slave, Reapable.empty() ? TCOOFF : TCOON);
  }
};

struct UsbdevfsBus::Internals {
  UMockdevTestbed* Testbed = nullptr;
  std::vector<std::unique_ptr<UsbdevfsNode>> Nodes;  // kept until the bus goes
  UCHAR NextAddress = 2;                              // 1 is the root hub's
  std::atomic<ULONG> Unknown{0};

  // Guards Departures, Busy and Stopping. It is let go while a departure is carried out, so that a
  // box can report another one meanwhile.
  std::mutex EventsMutex;
  std::condition_variable EventsChanged;
  struct Departure {
    UsbDevice* Leaving;
    UsbDevice* Returning;
  };
  std::deque<Departure> Departures;
  // True from the moment a departure is taken off the queue until it has been carried out. Without
  // it WaitIdle would see an empty queue and return while the node is still being replaced.
  bool Busy = false;
  bool Stopping = false;
  std::thread Events;
};

namespace {

// --- the ioctls ------------------------------------------------------------------------------

void Complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

// The memory an ioctl's argument points to, `size` bytes of it, or nullptr with the call
// completed as a bad address. The caller unrefs it.
UMockdevIoctlData* ResolveArgument(UMockdevIoctlClient* client, gsize size) {
  GError* error = nullptr;
  UMockdevIoctlData* data =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
  if (data == nullptr) {
    g_clear_error(&error);
    Complete(client, -1, EFAULT);
  }
  return data;
}

// A copy of what the argument points to; false (completed as a bad address) when unreadable.
template <class T>
bool ReadArgument(UMockdevIoctlClient* client, T* value) {
  // On failure ResolveArgument has already completed the call, so the caller just returns and must
  // not complete it a second time. T has to be plain data, as it is filled by memcpy.
  UMockdevIoctlData* data = ResolveArgument(client, sizeof(T));
  if (data == nullptr) return false;
  std::memcpy(value, data->data, sizeof(T));
  g_object_unref(data);
  return true;
}

// Completes a reap: the client's URB pointer is set to the URB, whose fields and buffer
// umockdev copies back.
void HandOver(UMockdevIoctlClient* client, const Urb& urb) {
  // A reap's argument points to a pointer variable of the client, hence the size of a pointer. If
  // it cannot be resolved, the client already has its EFAULT.
  UMockdevIoctlData* slot = ResolveArgument(client, sizeof(void*));
  if (slot == nullptr) return;
  umockdev_ioctl_data_set_ptr(slot, 0, urb.Data);
  Complete(client, 0, 0);
  g_object_unref(slot);
}

// Every URB that was accepted ends here, whether it ran, was discarded, or lost its device. Call
// it without node->Mutex, which it takes itself.
void Finish(UsbdevfsNode* node, std::unique_ptr<Urb> urb, USBD_STATUS status, ULONG moved) {
  usbdevfs_urb* view = urb->View();
  view->status = UrbStatus(status);
  view->actual_length = static_cast<int>(moved);
  std::lock_guard lock(node->Mutex);
  // After an unplug every failure reads as the lost device: a bulk read that Unplug aborted
  // arrives as cancelled, -ENOENT, and leaves as -ENODEV. A transfer that succeeded keeps its 0
  // and its data.
  if (node->Gone && status != USBD_STATUS_SUCCESS) view->status = -ENODEV;
  // A blocked REAPURB takes the URB directly. Reap blocks only when Reapable is empty, and URBs go
  // into Reapable only when nobody waits, so no older URB is overtaken here and the node's
  // readiness need not change.
  if (!node->WaitingReaps.empty()) {
    UMockdevIoctlClient* client = node->WaitingReaps.front();
    node->WaitingReaps.pop_front();
    HandOver(client, *urb);
    // Drops the reference Reap took when it parked the call.
    g_object_unref(client);
    node->Reaped.notify_all();
    return;
  }
  node->Reapable.push_back(std::move(urb));
  node->UpdateReadiness();
}

// Runs on the endpoint's worker without node->Mutex, because the box may block for long and
// submits, reaps and discards must go on meanwhile.
void RunUrb(UsbdevfsNode* node, std::unique_ptr<Urb> urb) {
  usbdevfs_urb* view = urb->View();
  auto* bytes = urb->Buffer != nullptr ? urb->Buffer->data : nullptr;
  const ULONG length = urb->Buffer != nullptr ? static_cast<ULONG>(urb->Buffer->data_len) : 0;
  // The result for a control URB that fails the checks below and never reaches the box. The status
  // has no row in kUrbStatus, so the client reads -EPROTO.
  UsbTransferResult result{USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, 0};
  if (view->type == USBDEVFS_URB_TYPE_CONTROL) {
    // A control URB's buffer starts with the 8-byte setup packet and the data stage follows. This
    // test also keeps the subtraction below from wrapping round, since length is unsigned.
    if (length >= sizeof(USB_SETUP_PACKET)) {
      // The setup packet's 16-bit fields are little-endian on the wire, whatever the host's byte
      // order.
      const USB_SETUP_PACKET setup{bytes[0], bytes[1], ReadLe16(bytes + 2), ReadLe16(bytes + 4),
                                   ReadLe16(bytes + 6)};
      // The data stage has to fit in what follows the setup packet. A buffer of 26 bytes leaves
      // 18, so a wLength of 18 passes and 19 is refused.
      if (setup.wLength <= length - sizeof setup)
        result = node->Delivery->Control(*node->Device, setup, bytes + sizeof setup);
    }
  } else {
    result = node->Delivery->Bulk(*node->Device, urb->Endpoint, bytes, length);
  }
  Finish(node, std::move(urb), result.UrbStatus, result.Transferred);
}

// Holds node->Mutex except while the work itself runs. The worker's address stays valid
// throughout, because the map owns it through a unique_ptr.
void WorkerLoop(UsbdevfsNode* node, EndpointWorker* worker) {
  std::unique_lock lock(node->Mutex);
  for (;;) {
    worker->Changed.wait(lock, [&] { return worker->Stopping || !worker->Queue.empty(); });
    // With the wait over, an empty queue means Stopping. Work still queued would be run first, so
    // Unplug empties the queue before it joins the thread.
    if (worker->Queue.empty()) return;
    EndpointWorker::Work work = std::move(worker->Queue.front());
    worker->Queue.pop_front();
    // Set under the same lock that took the work off the queue, so Discard cannot look in the gap
    // between the two and miss the URB.
    worker->Running = work.Request.get();
    lock.unlock();
    if (work.Request)
      RunUrb(node, std::move(work.Request));
    else
      work.Call();
    lock.lock();
    worker->Running = nullptr;
    // DepartureThread may be waiting for just this worker to end, and Idle can turn true only once
    // Running is cleared.
    node->Reaped.notify_all();
  }
}

// With node->Mutex held.
EndpointWorker* WorkerFor(UsbdevfsNode* node, UCHAR endpoint) {
  // The first use of an endpoint creates its entry and starts its thread. The new thread begins by
  // locking node->Mutex, so it cannot look at its queue until the caller has let go.
  std::unique_ptr<EndpointWorker>& worker = node->Workers[endpoint];
  if (!worker) {
    worker = std::make_unique<EndpointWorker>();
    worker->Thread = std::thread(WorkerLoop, node, worker.get());
  }
  return worker.get();
}

// Queues (moves) the work for the endpoint's worker; false, leaving it, when the node is gone.
bool Queue(UsbdevfsNode* node, UCHAR endpoint, EndpointWorker::Work& work) {
  std::lock_guard lock(node->Mutex);
  // Checked under the same lock as the push. Unplug sets Gone and sweeps the queues under that
  // lock too, so no work can slip in behind the sweep and no worker can appear after it.
  if (node->Gone) return false;
  EndpointWorker* worker = WorkerFor(node, endpoint);
  // DepartureThread compares this count before and after its quiet time to notice work that came
  // and went in between.
  ++node->Submitted;
  worker->Queue.push_back(std::move(work));
  worker->Changed.notify_one();
  return true;
}

// A request on the default pipe the node does for a call of its own, completed from the worker.
void QueueCall(UsbdevfsNode* node, UMockdevIoctlClient* client, std::function<int()> call) {
  // The ioctl handler returns before the worker answers, so the client object needs a reference of
  // its own until then.
  g_object_ref(client);
  EndpointWorker::Work work;
  work.Call = [client, call] {
    // Follows the ioctl convention: 0 gives result 0, while EPIPE gives result -1 with errno
    // EPIPE.
    const int error = call();
    Complete(client, error == 0 ? 0 : -1, error);
    g_object_unref(client);
  };
  // Going through the worker of endpoint 0 keeps these calls in order with the control URBs the
  // client submits.
  if (!Queue(node, 0, work)) {
    Complete(client, -1, ENODEV);
    g_object_unref(client);
  }
}

void Submit(UsbdevfsNode* node, UMockdevIoctlClient* client) {
  GError* error = nullptr;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  auto urb = std::make_unique<Urb>();
  urb->Data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
  if (urb->Data == nullptr) {
    g_clear_error(&error);
    Complete(client, -1, EFAULT);
    return;
  }
  usbdevfs_urb* view = urb->View();
  // Only control and bulk URBs are served. A negative length must be refused before the cast to
  // gsize below, which would turn it into a huge size.
  if ((view->type != USBDEVFS_URB_TYPE_CONTROL && view->type != USBDEVFS_URB_TYPE_BULK) ||
      view->buffer_length < 0) {
    Complete(client, -1, EINVAL);
    return;
  }
  // The endpoint field of a control URB is ignored, so all control URBs share one worker.
  urb->Endpoint = view->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : view->endpoint;
  if (view->buffer_length > 0) {
    // Follows the pointer stored in the struct's buffer field, hence the field's offset rather
    // than the address itself.
    urb->Buffer = umockdev_ioctl_data_resolve(urb->Data, offsetof(usbdevfs_urb, buffer),
                                              static_cast<gsize>(view->buffer_length), &error);
    if (urb->Buffer == nullptr) {
      g_clear_error(&error);
      Complete(client, -1, EFAULT);
      return;
    }
  }
  view->status = 0;
  view->actual_length = 0;
  // The submission completes (and umockdev copies the URB back) before a worker may touch it.
  Complete(client, 0, 0);
  // Read before the URB is moved into the work, after which urb is null.
  const UCHAR endpoint = urb->Endpoint;
  EndpointWorker::Work work;
  work.Request = std::move(urb);
  // The client has already been told that the submission succeeded, so a node that went meanwhile
  // can only be reported through the URB: it is reaped with -ENODEV.
  if (!Queue(node, endpoint, work))
    Finish(node, std::move(work.Request), USBD_STATUS_DEVICE_GONE, 0);
}

// Hands out the oldest finished URB. With none, the node's state and `wait` decide between ENODEV,
// blocking and EAGAIN.
void Reap(UsbdevfsNode* node, UMockdevIoctlClient* client, bool wait) {
  std::lock_guard lock(node->Mutex);
  if (node->Reapable.empty()) {
    // Tested only when nothing is left to reap, so a client can still collect all its finished
    // URBs after an unplug and gets ENODEV after the last one.
    if (node->Gone) {
      Complete(client, -1, ENODEV);
    } else if (wait) {
      // The call stays open with its own reference until Finish gives it a URB or Unplug ends it
      // with ENODEV.
      node->WaitingReaps.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    } else {
      Complete(client, -1, EAGAIN);
    }
    return;
  }
  std::unique_ptr<Urb> urb = std::move(node->Reapable.front());
  node->Reapable.pop_front();
  HandOver(client, *urb);
  node->UpdateReadiness();
  node->Reaped.notify_all();
}

void Discard(UsbdevfsNode* node, UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  ULONG_PTR address = 0;
  // The argument of DISCARDURB is the URB's address itself, so its value is taken as it is and
  // nothing is resolved behind it.
  std::memcpy(&address, arg->data, sizeof address);
  // Declared outside the locked block because Finish takes node->Mutex itself and can run only
  // after the block has ended.
  std::unique_ptr<Urb> dropped;
  bool running = false;
  UCHAR runningEndpoint = 0;
  {
    std::lock_guard lock(node->Mutex);
    for (auto& [endpoint, worker] : node->Workers) {
      if (worker->Running != nullptr && worker->Running->ClientAddress() == address) {
        running = true;
        runningEndpoint = endpoint;
        ++node->Discards;
        break;
      }
      for (auto it = worker->Queue.begin(); it != worker->Queue.end(); ++it) {
        // Configuration calls in the queue of endpoint 0 have no Request and cannot be discarded.
        if (it->Request && it->Request->ClientAddress() == address) {
          dropped = std::move(it->Request);
          worker->Queue.erase(it);
          ++node->Discards;
          break;
        }
      }
      if (dropped) break;
    }
  }
  if (dropped) {
    // Finished before the call is answered, so that once DISCARDURB returns the URB can be reaped
    // at once, with status -ENOENT.
    Finish(node, std::move(dropped), USBD_STATUS_CANCELED, 0);
    Complete(client, 0, 0);
    return;
  }
  if (running) {
    // The default pipe cannot be aborted: its request runs out and is reaped as it ends.
    if (runningEndpoint != 0) node->Device->AbortPipe(runningEndpoint);
    Complete(client, 0, 0);
    return;
  }
  // Done already (waiting to be reaped): nothing to end.
  Complete(client, -1, EINVAL);
}

// Returning TRUE tells umockdev that the request is handled here, not that it is complete: queued
// calls and blocking reaps are completed later from another thread.
gboolean HandleIoctl(UMockdevIoctlBase* /*handler*/, UMockdevIoctlClient* client, gpointer user) {
  auto* node = static_cast<UsbdevfsNode*>(user);
  const gulong request = umockdev_ioctl_client_get_request(client);
  {
    std::lock_guard lock(node->Mutex);
    // Reaping and discarding stay possible on a gone node, so a client can collect the URBs it
    // still has out. Every other request gets ENODEV.
    if (node->Gone && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB &&
        request != USBDEVFS_DISCARDURB) {
      Complete(client, -1, ENODEV);
      return TRUE;
    }
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* data = ResolveArgument(client, sizeof(__u32));
      if (data == nullptr) return TRUE;
      const __u32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                         USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      std::memcpy(data->data, &caps, sizeof caps);
      Complete(client, 0, 0);
      g_object_unref(data);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER:
      Complete(client, -1, ENODATA);  // no kernel driver holds the box's interface
      return TRUE;
    case USBDEVFS_CLAIMINTERFACE: {
      std::lock_guard lock(node->Mutex);
      Complete(client, node->ClaimedElsewhere ? -1 : 0, node->ClaimedElsewhere ? EBUSY : 0);
      return TRUE;
    }
    case USBDEVFS_RELEASEINTERFACE:
      Complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_SETCONFIGURATION: {
      unsigned value = 0;
      if (!ReadArgument(client, &value)) return TRUE;
      // usbdevfs clients pass -1 to unconfigure the device. Read as unsigned it is 0xFFFFFFFF and
      // the cast makes it -1 again; the box then gets SET_CONFIGURATION 0 and the sysfs attribute
      // becomes empty.
      const int configuration = static_cast<int>(value);
      QueueCall(node, client, [node, configuration] {
        const USB_SETUP_PACKET setup{
            BMREQUEST_HOST_TO_DEVICE | BMREQUEST_STANDARD | BMREQUEST_TO_DEVICE,
            USB_REQUEST_SET_CONFIGURATION, static_cast<USHORT>(configuration < 0 ? 0 : configuration),
            0, 0};
        const int error = CallErrno(node->Delivery->Control(*node->Device, setup, nullptr).UrbStatus);
        // sysfs follows only when the box accepted the request, so the attribute keeps showing the
        // configuration really in force.
        if (error == 0)
          umockdev_testbed_set_attribute(
              node->Testbed, node->SysPath.c_str(), "bConfigurationValue",
              configuration <= 0 ? "" : std::to_string(configuration).c_str());
        return error;
      });
      return TRUE;
    }
    case USBDEVFS_SETINTERFACE: {
      usbdevfs_setinterface setting;
      if (!ReadArgument(client, &setting)) return TRUE;
      QueueCall(node, client, [node, setting] {
        // SET_INTERFACE carries the alternate setting in wValue and the interface number in
        // wIndex.
        const USB_SETUP_PACKET setup{
            BMREQUEST_HOST_TO_DEVICE | BMREQUEST_STANDARD | BMREQUEST_TO_INTERFACE,
            USB_REQUEST_SET_INTERFACE, static_cast<USHORT>(setting.altsetting),
            static_cast<USHORT>(setting.interface), 0};
        return CallErrno(node->Delivery->Control(*node->Device, setup, nullptr).UrbStatus);
      });
      return TRUE;
    }
    case USBDEVFS_CLEAR_HALT: {
      unsigned endpoint = 0;
      if (!ReadArgument(client, &endpoint)) return TRUE;
      QueueCall(node, client, [node, endpoint] {
        return CallErrno(node->Delivery->ResetPipe(*node->Device, static_cast<UCHAR>(endpoint)));
      });
      return TRUE;
    }
    case USBDEVFS_SUBMITURB:
      Submit(node, client);
      return TRUE;
    case USBDEVFS_REAPURBNDELAY:
      Reap(node, client, false);
      return TRUE;
    case USBDEVFS_REAPURB:
      Reap(node, client, true);
      return TRUE;
    case USBDEVFS_DISCARDURB:
      Discard(node, client);
      return TRUE;
    default:
      ++*node->Unknown;
      Complete(client, -1, ENOTTY);
      return TRUE;
  }
}

}  // namespace

// --- the bus ---------------------------------------------------------------------------------

UsbdevfsBus::UsbdevfsBus() : in_(std::make_unique<Internals>()) {
  // The slack is given in nanoseconds. It is set before the departure thread starts, because a
  // thread inherits the value of its creator, and so do the workers started later.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  in_->Testbed = umockdev_testbed_new();
  in_->Events = std::thread(&UsbdevfsBus::DepartureThread, this);
}

// The departure thread is stopped first, since it plugs and unplugs on its own. It carries out
// departures already queued before it ends, so Attached is asked only afterwards.
UsbdevfsBus::~UsbdevfsBus() {
  {
    std::lock_guard lock(in_->EventsMutex);
    in_->Stopping = true;
  }
  in_->EventsChanged.notify_all();
  in_->Events.join();
  for (UCHAR address : Attached()) Unplug(address);
  // Handlers stay attached after an unplug so that late reaps are still answered. They are
  // detached here, while their nodes exist, and the testbed goes last.
  for (auto& node : in_->Nodes) {
    umockdev_testbed_detach_ioctl(in_->Testbed, node->DevNode.c_str(), nullptr);
    g_object_unref(node->Handler);
    if (node->Slave >= 0) close(node->Slave);
  }
  g_object_unref(in_->Testbed);
}

bool UsbdevfsBus::Preloaded() {
  const char* preload = std::getenv("LD_PRELOAD");
  // Searches for the name within the variable, as LD_PRELOAD may list several libraries or give a
  // full path.
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

std::string UsbdevfsBus::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(in_->Testbed);
  std::string dir = root;
  g_free(root);
  return dir;
}

std::vector<std::string> UsbdevfsBus::Environment() const {
  return {"UMOCKDEV_DIR=" + RootDir(), "LD_PRELOAD=libumockdev-preload.so.0"};
}

std::string UsbdevfsBus::NodePath(UCHAR address) {
  char path[32];
  // Both numbers have three digits: address 2 gives /dev/bus/usb/001/002.
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", unsigned{BusNumber}, unsigned{address});
  return path;
}

// Skips gone nodes, which stay in the list and may have the same address as a live one once the
// addresses have wrapped round.
UsbdevfsNode* UsbdevfsBus::Find(UCHAR address) const {
  for (const auto& node : in_->Nodes)
    if (node->Address == address && !node->Gone) return node.get();
  return nullptr;
}

UCHAR UsbdevfsBus::Plug(UsbDevice* device) {
  const DescriptorSet* descriptors = DescriptorsOf(device);
  // 0 can stand for failure because addresses given out start at 2.
  if (descriptors == nullptr || descriptors->Device.size() < sizeof(USB_DEVICE_DESCRIPTOR)) return 0;
  USB_DEVICE_DESCRIPTOR header;
  std::memcpy(&header, descriptors->Device.data(), sizeof header);

  auto node = std::make_unique<UsbdevfsNode>();
  node->Testbed = in_->Testbed;
  node->Unknown = &in_->Unknown;
  node->Device = device;
  node->Address = in_->NextAddress;
  // USB addresses end at 127, so 126 is followed by 127 and then by 2 again.
  in_->NextAddress = static_cast<UCHAR>(in_->NextAddress == 127 ? 2 : in_->NextAddress + 1);
  node->DevNode = NodePath(node->Address);
  node->Delivery = std::make_unique<UsbDelivery>(nullptr, node->Address);

  const std::string busnum = std::to_string(BusNumber);
  const std::string devnum = std::to_string(node->Address);
  const std::string name = busnum + "-" + devnum;
  char busText[8], devText[8];
  std::snprintf(busText, sizeof busText, "%03u", unsigned{BusNumber});
  std::snprintf(devText, sizeof devText, "%03u", unsigned{node->Address});
  const std::string product = Hex4(header.idVendor) + "/" + Hex4(header.idProduct) + "/" +
                              Hex4(header.bcdDevice);
  gchar* syspath = umockdev_testbed_add_device(
      in_->Testbed, "usb", name.c_str(), nullptr,
      // attributes
      "busnum", busnum.c_str(), "devnum", devnum.c_str(), "speed", HighSpeed(*descriptors) ? "480" : "12",
      "bConfigurationValue", "", "idVendor", Hex4(header.idVendor).c_str(), "idProduct",
      Hex4(header.idProduct).c_str(), "bcdDevice", Hex4(header.bcdDevice).c_str(),
      "bNumConfigurations", "1", nullptr,
      // properties
      "DEVTYPE", "usb_device", "DEVNAME", node->DevNode.c_str(), "BUSNUM", busText, "DEVNUM",
      devText, "PRODUCT", product.c_str(), nullptr);
  if (syspath == nullptr) return 0;
  node->SysPath = syspath;
  g_free(syspath);
  // The sysfs file holds the device descriptor with the configuration directly behind it, in the
  // raw form libusb parses.
  std::vector<UCHAR> all = descriptors->Device;
  all.insert(all.end(), descriptors->Configuration.begin(), descriptors->Configuration.end());
  umockdev_testbed_set_attribute_binary(in_->Testbed, node->SysPath.c_str(), "descriptors", all.data(),
                                        static_cast<gint>(all.size()));

  // The node: a link to a pty slave whose output flow tells libusb when a URB can be reaped.
  node->Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slaveName[64] = {};
  if (node->Master < 0 || grantpt(node->Master) != 0 || unlockpt(node->Master) != 0 ||
      ptsname_r(node->Master, slaveName, sizeof slaveName) != 0)
    return 0;
  // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
  node->Slave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (node->Slave < 0) return 0;
  termios raw{};
  if (tcgetattr(node->Slave, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(node->Slave, TCSANOW, &raw);
  }
  // Nothing can be reaped yet, so output starts stopped; a fresh pty would otherwise report
  // POLLOUT at once.
  tcflow(node->Slave, TCOOFF);
  const std::string file = RootDir() + node->DevNode;
  const std::string directory = file.substr(0, file.find_last_of('/'));
  g_mkdir_with_parents(directory.c_str(), 0755);
  // A link from an earlier node may still be there when an address comes round again, and symlink
  // fails on an existing name.
  unlink(file.c_str());
  if (symlink(slaveName, file.c_str()) != 0) return 0;

  node->Handler = umockdev_ioctl_base_new();
  // The handler keeps a raw pointer to the node. Moving the unique_ptr into Nodes later leaves the
  // node where it is, so the pointer stays good.
  g_signal_connect(node->Handler, "handle-ioctl", G_CALLBACK(HandleIoctl), node.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(in_->Testbed, node->DevNode.c_str(), node->Handler, &error)) {
    g_clear_error(&error);
    return 0;
  }
  // Comes after every step that can fail, so a box that was refused is never left reporting to
  // this bus.
  if (auto* reenumerating = dynamic_cast<ReenumeratingUsbDevice*>(device))
    reenumerating->ConnectPort(this);
  // Copied out because node is null after the move below.
  const UCHAR address = node->Address;
  const std::string path = node->SysPath;
  // Listed before the uevent goes out, so that whoever reacts to "add" can already find the
  // device.
  in_->Nodes.push_back(std::move(node));
  umockdev_testbed_uevent(in_->Testbed, path.c_str(), "add");
  return address;
}

void UsbdevfsBus::Unplug(UCHAR address) {
  UsbdevfsNode* node = Find(address);
  if (node == nullptr) return;
  // The port is disconnected first, so the box no longer reports departures here while its node is
  // taken down.
  if (auto* reenumerating = dynamic_cast<ReenumeratingUsbDevice*>(node->Device))
    reenumerating->ConnectPort(nullptr);
  std::vector<UCHAR> running;
  std::vector<std::unique_ptr<Urb>> queued;
  {
    std::lock_guard lock(node->Mutex);
    node->Gone = true;
    for (auto& [endpoint, worker] : node->Workers) {
      // Only collected here and finished below, because Finish locks the same mutex.
      for (EndpointWorker::Work& work : worker->Queue)
        if (work.Request) queued.push_back(std::move(work.Request));
      worker->Queue.clear();
      worker->Stopping = true;
      worker->Changed.notify_all();
      // The default pipe cannot be aborted, so its request is left to run out and the join below
      // waits for it.
      if (worker->Running != nullptr && endpoint != 0) running.push_back(endpoint);
    }
  }
  for (auto& urb : queued) Finish(node, std::move(urb), USBD_STATUS_DEVICE_GONE, 0);
  // Called without the lock, which the worker needs in order to finish the aborted URB. Gone is
  // already set, so that URB reads -ENODEV.
  for (UCHAR endpoint : running) node->Device->AbortPipe(endpoint);
  // The map can be walked without the lock because Queue refuses work on a gone node, so no worker
  // is added any more.
  for (auto& [endpoint, worker] : node->Workers) worker->Thread.join();
  {
    std::lock_guard lock(node->Mutex);
    // With the workers ended, no URB of theirs can arrive to satisfy these blocked reaps.
    for (UMockdevIoctlClient* client : node->WaitingReaps) {
      Complete(client, -1, ENODEV);
      g_object_unref(client);
    }
    node->WaitingReaps.clear();
    node->UpdateReadiness();
  }
  // Removing a device sends no uevent of its own: the "remove" goes first, while its sysfs
  // entry still tells which device it was.
  umockdev_testbed_uevent(in_->Testbed, node->SysPath.c_str(), "remove");
  close(node->Master);  // POLLHUP on the node
  node->Master = -1;
  umockdev_testbed_remove_device(in_->Testbed, node->SysPath.c_str());
}

// Only queues the departure. Unplug joins the node's workers, so run from a worker's own thread it
// would wait for itself.
void UsbdevfsBus::DeviceLeaving(UsbDevice* leaving, UsbDevice* returning) {
  {
    std::lock_guard lock(in_->EventsMutex);
    in_->Departures.push_back({leaving, returning});
  }
  in_->EventsChanged.notify_all();
}

void UsbdevfsBus::DepartureThread() {
  // How long the URB that made a box leave may wait to be reaped before the node goes anyway.
  constexpr auto ReapBound = std::chrono::seconds(2);
  // How long the host must submit nothing before the node goes. Each round of the loop below
  // sleeps this long and then compares Submitted.
  constexpr auto QuietTime = std::chrono::milliseconds(50);
  std::unique_lock lock(in_->EventsMutex);
  for (;;) {
    in_->EventsChanged.wait(lock, [&] { return in_->Stopping || !in_->Departures.empty(); });
    // Stopping alone does not end the thread; departures still queued are carried out first.
    if (in_->Departures.empty()) return;
    const Internals::Departure departure = in_->Departures.front();
    in_->Departures.pop_front();
    in_->Busy = true;
    lock.unlock();
    UsbdevfsNode* node = nullptr;
    // Matched by device and not by address, since the box knows only itself. Gone nodes are
    // skipped because the same box object may have been attached before.
    for (const auto& candidate : in_->Nodes)
      if (candidate->Device == departure.Leaving && !candidate->Gone) node = candidate.get();
    if (node != nullptr) {
      // The request that started the firmware completes before the node goes. Like the
      // controller, which takes a moment to drop off the bus, the node stays until the host
      // has been quiet for a while (a loader writes the CPU's reset register at both of its
      // addresses, the second after the firmware started).
      const auto giveUp = std::chrono::steady_clock::now() + ReapBound;
      // Each round waits for an idle node, sleeps 50 ms and looks again. A URB submitted 30 ms
      // into the sleep changes Submitted even if it is already reaped, so another round follows.
      // After 2 seconds the node goes regardless.
      for (;;) {
        std::unique_lock nodeLock(node->Mutex);
        node->Reaped.wait_until(nodeLock, giveUp, [&] { return node->Idle(); });
        const ULONG submitted = node->Submitted;
        nodeLock.unlock();
        std::this_thread::sleep_for(QuietTime);
        nodeLock.lock();
        if ((node->Idle() && node->Submitted == submitted) || std::chrono::steady_clock::now() >= giveUp)
          break;
      }
      Unplug(node->Address);
    }
    // Only after the old node has gone, so hotplug sees "remove" before "add". A null Returning
    // means that nothing comes back.
    if (departure.Returning != nullptr) Plug(departure.Returning);
    lock.lock();
    in_->Busy = false;
    in_->EventsChanged.notify_all();
  }
}

void UsbdevfsBus::WaitIdle() {
  std::unique_lock lock(in_->EventsMutex);
  // Both conditions are needed: a queued departure has not set Busy yet, and one being carried out
  // has left the queue.
  in_->EventsChanged.wait(lock, [&] { return in_->Departures.empty() && !in_->Busy; });
}

UsbDevice* UsbdevfsBus::DeviceAt(UCHAR address) const {
  UsbdevfsNode* node = Find(address);
  return node != nullptr ? node->Device : nullptr;
}

std::vector<UCHAR> UsbdevfsBus::Attached() const {
  std::vector<UCHAR> addresses;
  for (const auto& node : in_->Nodes)
    if (!node->Gone) addresses.push_back(node->Address);
  // A copy, so the destructor can unplug while it walks the result.
  return addresses;
}

void UsbdevfsBus::SetClaimedElsewhere(UCHAR address, bool claimed) {
  if (UsbdevfsNode* node = Find(address)) {
    std::lock_guard lock(node->Mutex);
    node->ClaimedElsewhere = claimed;
  }
}

void UsbdevfsBus::RestrictNode(UCHAR address) {
  UsbdevfsNode* node = Find(address);
  if (node == nullptr) return;
  // Others may use the testbed (read sysfs, reach the handler's sockets, make the preload's
  // event sockets) but not open the node.
  std::error_code ignored;
  // The recursive walk below visits only what is inside the root, so the root directory is opened
  // up separately.
  std::filesystem::permissions(RootDir(), std::filesystem::perms::all, ignored);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(RootDir(), ignored))
    if (!entry.is_symlink()) std::filesystem::permissions(entry.path(), std::filesystem::perms::all, ignored);
  // The node becomes a file only its owner may open, as a device node without the udev rule.
  const std::string file = RootDir() + node->DevNode;
  // The name is still a link to the pty slave. Without removing it, the open below would follow
  // the link instead of making a plain file.
  unlink(file.c_str());
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  // The mode given to open is subject to the umask; chmod sets exactly 0600.
  chmod(file.c_str(), 0600);
}

ULONG UsbdevfsBus::Discards(UCHAR address) const {
  // Searches gone nodes too, so the count can still be read after an unplug.
  for (const auto& node : in_->Nodes)
    if (node->Address == address) {
      std::lock_guard lock(node->Mutex);
      return node->Discards;
    }
  return 0;
}

ULONG UsbdevfsBus::ReapsWaiting(UCHAR address) const {
  // Unlike Discards this looks at attached nodes only, and gives 0 once the box is unplugged.
  UsbdevfsNode* node = Find(address);
  if (node == nullptr) return 0;
  std::lock_guard lock(node->Mutex);
  return static_cast<ULONG>(node->Reapable.size());
}

ULONG UsbdevfsBus::UnknownIoctls() const { return in_->Unknown.load(); }

}  // namespace box
