// Kernel services: pool accounting and faults, spin locks and interlocked lists across
// threads, events and semaphores, system threads, handles, debugger output and IRQL checks.
#include <atomic>
#include <thread>
#include <vector>

#include "platform_fixture.h"

namespace {

// Two tags, so that a count which ignores the tag, or charges a block to the wrong one, shows up
// in the pool tests.
constexpr ULONG kTagA = MakePoolTag("TstA");
constexpr ULONG kTagB = MakePoolTag("TstB");

// A negative QuadPart is an interval from now in units of 100 ns, a positive one an absolute
// system time. Relative(10) therefore gives -10, one microsecond from now.
LARGE_INTEGER Relative(LONGLONG ticks) {
  LARGE_INTEGER t;
  t.QuadPart = -ticks;
  return t;
}

using KernelTest = PlatformTest;

// ---------------------------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------------------------

TEST_F(KernelTest, PoolTagIsLittleEndianCharacters) {
  // The first character lands in the lowest byte: 'V' is 0x56, 'S' 0x53, 'K' 0x4B and 'C' 0x43,
  // which reads 0x434B5356 as a number.
  EXPECT_EQ(MakePoolTag("VSKC"), 0x434B5356u);
  // A trailing space is a real fourth character, 0x20 in the top byte.
  EXPECT_EQ(MakePoolTag("Wdm "), 0x206D6457u);
}

TEST_F(KernelTest, PoolCountsLiveBlocksPerTagAndDoesNotZero) {
  // Live and allocation counts are compared with these baselines, so earlier use of the tag does
  // not matter to them. The byte checks below use absolute numbers and need a start without live
  // kTagA blocks.
  const ULONG liveA = PoolLiveCount(kTagA);
  const ULONG allocationsA = PoolAllocationCount(kTagA);
  auto* a1 = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 100, kTagA));
  void* a2 = ExAllocatePoolWithTag(PagedPool, 28, kTagA);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 8, kTagB);
  ASSERT_NE(a1, nullptr);
  // A fresh block carries a fill pattern from its first byte to its last, so code that relies on
  // zeroed pool memory reads 0xCD instead.
  EXPECT_EQ(a1[0], 0xCD);
  EXPECT_EQ(a1[99], 0xCD);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(a1) % 16, 0u);
  EXPECT_EQ(PoolLiveCount(kTagA), liveA + 2);
  // 100 + 28 requested bytes, from both pool types. The 8 bytes under kTagB are not included, nor
  // is any rounding or header.
  EXPECT_EQ(PoolLiveBytes(kTagA), 128u);
  EXPECT_EQ(PoolAllocationCount(kTagA), allocationsA + 2);
  ExFreePoolWithTag(a1, kTagA);
  // The call without a tag must still credit the tag the block was allocated with, or the live
  // count below would stay one too high.
  ExFreePool(a2);
  ExFreePoolWithTag(b, kTagB);
  EXPECT_EQ(PoolLiveCount(kTagA), liveA);
  EXPECT_EQ(PoolLiveBytes(kTagA), 0u);
  EXPECT_EQ(PoolAllocationCount(kTagA), allocationsA + 2);  // counts stay
}

// Arms one fault per case and runs the same six allocations. The countdown moves only on
// allocations that match the filter, and once it has fired the rest of the sequence must succeed.
TEST_F(KernelTest, PoolFailsTheNthMatchingAllocationOnce) {
  struct Case {
    ULONG Nth;
    ULONG FilterTag;
    ULONG FailingIndex;  // of the sequence A, B, A, B, A, B
  };
  // A filter of 0 matches every tag: Nth 3 counts A, B, A and fails index 2. With kTagA as the
  // filter, index 2 is already the second match, because the B between them is skipped.
  const Case cases[] = {
      {1, 0, 0},      // the next one, whatever its tag
      {3, 0, 2},
      {1, kTagB, 1},  // the first B
      {2, kTagA, 2},  // the second A
  };
  const ULONG sequence[] = {kTagA, kTagB, kTagA, kTagB, kTagA, kTagB};
  for (const Case& c : cases) {
    PoolFailAllocation(c.Nth, c.FilterTag);
    for (ULONG i = 0; i < std::size(sequence); ++i) {
      void* block = ExAllocatePoolWithTag(NonPagedPool, 16, sequence[i]);
      // Checks both directions at once: the chosen index must fail and the other five must not.
      EXPECT_EQ(block == nullptr, i == c.FailingIndex) << "nth " << c.Nth << " index " << i;
      if (block != nullptr) ExFreePoolWithTag(block, sequence[i]);
    }
  }
  // A fault that has fired is already spent; this disarms one left over from a failed case, so it
  // cannot hit a later test.
  PoolClearFault();
}

TEST_F(KernelTest, PoolReportsDoubleFreeAndWrongTag) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
  ExFreePoolWithTag(block, kTagB);  // freed, but with the wrong tag
  ExFreePoolWithTag(block, kTagA);  // already freed: not touched
  // Sets the total that TearDown compares with, one fault for each of the two frees. Without it
  // the fixture would fail the test for unexpected faults.
  ExpectFaults(2);
  EXPECT_EQ(FaultsSinceStart(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Lists, spin locks, interlocked counters
// ---------------------------------------------------------------------------------------------

struct Item {
  LIST_ENTRY Link;
  int Value;
};

// Tail, head and tail insertion of 2, 1 and 3 give the order 1, 2, 3. Taking out the middle entry
// must join its neighbours, so the head removals then yield 1 and 3.
TEST_F(KernelTest, ListsKeepOrderAndContainingRecordFindsTheItem) {
  LIST_ENTRY head;
  InitializeListHead(&head);
  Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  InsertTailList(&head, &items[1].Link);
  InsertHeadList(&head, &items[0].Link);
  InsertTailList(&head, &items[2].Link);
  // The result says whether the list became empty. Items 1 and 3 are still linked, hence FALSE.
  EXPECT_FALSE(RemoveEntryList(&items[1].Link));
  EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, Link)->Value, 1);
  EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, Link)->Value, 3);
  EXPECT_TRUE(IsListEmpty(&head));
  KSPIN_LOCK lock = 0;
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  // The interlocked insert returns the entry that was last before it: null for an empty list, then
  // the link of items[0].
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[0].Link, &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[1].Link, &lock), &items[0].Link);
}

TEST_F(KernelTest, SpinLockRaisesToDispatchAndExcludesOtherThreads) {
  struct Shared {
    KSPIN_LOCK Lock = 0;  // zero-filled, as in an extension
    LONG Plain = 0;
    LONG Interlocked = 0;
    LIST_ENTRY Queue;
  } shared;
  KeInitializeSpinLock(&shared.Lock);
  InitializeListHead(&shared.Queue);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // The links live inside the items, so the vector gets its full size of 8000 up front. Growing it
  // while entries are queued would move them and leave the list pointing at freed memory.
  std::vector<Item> items(kThreads * kRounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&shared.Lock, &old);
        // The IRQL is checked inside the worker, as the raise applies to the thread that holds the
        // lock.
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        // A plain increment loses updates when two threads overlap. The exact total of 4 * 2000 =
        // 8000 depends on the lock alone.
        ++shared.Plain;
        KeReleaseSpinLock(&shared.Lock, old);
        // Runs outside the lock on purpose, so that its total rests on the atomic operation
        // itself.
        InterlockedIncrement(&shared.Interlocked);
        // This call takes the same spin lock itself, so it must come after the release; a thread
        // still holding the lock would wait for itself. The index gives each thread its own slice:
        // thread 1 uses items 2000 to 3999.
        ExInterlockedInsertTailList(&shared.Queue, &items[t * kRounds + i].Link, &shared.Lock);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared.Plain, kThreads * kRounds);
  EXPECT_EQ(shared.Interlocked, kThreads * kRounds);
  int taken = 0;
  while (ExInterlockedRemoveHeadList(&shared.Queue, &shared.Lock) != nullptr) ++taken;
  EXPECT_EQ(taken, kThreads * kRounds);
  // The interlocked removals above also went through the lock, and must have left this thread at
  // its old level.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(KernelTest, InterlockedCompareExchangeReturnsThePreviousValue) {
  LONG value = 5;
  // The new value comes second and the comparand third: 4 does not equal 5, so 9 is not stored.
  // The result is the old value either way, and a caller detects success by comparing it with the
  // comparand.
  EXPECT_EQ(InterlockedCompareExchange(&value, 9, 4), 5);  // no match: unchanged
  EXPECT_EQ(value, 5);
  EXPECT_EQ(InterlockedCompareExchange(&value, 9, 5), 5);
  EXPECT_EQ(value, 9);
  // Decrement returns the new value, 9 - 1 = 8, while the exchange below returns the one it
  // replaced.
  EXPECT_EQ(InterlockedDecrement(&value), 8);
  EXPECT_EQ(InterlockedExchange(&value, 1), 8);
}

// ---------------------------------------------------------------------------------------------
// Events and semaphores
// ---------------------------------------------------------------------------------------------

TEST_F(KernelTest, NotificationEventReleasesEveryWaiterAndStaysSet) {
  KEVENT event{};  // zeroed memory, as in an extension
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
      ++woken;
    });
  // Needs no handshake with the waiters: the event stays set, so a thread that reaches its wait
  // after this line passes too. The result is the previous state, 0 for not signalled.
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  // Reset also returns the state before the call, so 1 here confirms that three satisfied waits
  // did not consume the signal.
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(KernelTest, SynchronizationEventReleasesOneWaiterPerSet) {
  VirtualClockScope clock;  // the polls below must not wait
  KEVENT event{};
  // Starts signalled, so the first poll succeeds and clears the event, and the second finds it
  // clear and times out.
  KeInitializeEvent(&event, SynchronizationEvent, TRUE);
  // A zero timeout, unlike a null pointer, tests the object and returns at once. A null pointer
  // waits without limit.
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(KernelTest, SemaphoreCountsReleasesAcrossThreads) {
  KSEMAPHORE semaphore{};
  KeInitializeSemaphore(&semaphore, 0, 0x7FFFFFFF);
  constexpr int kReleases = 500;
  std::atomic<int> consumed{0};
  // The consumer may run ahead or fall behind. Unlike an event, the semaphore stores releases
  // nobody has waited for yet, so 500 releases satisfy exactly 500 waits.
  std::thread consumer([&] {
    for (int i = 0; i < kReleases; ++i) {
      KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, nullptr);
      ++consumed;
    }
  });
  for (int i = 0; i < kReleases; ++i) KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
  // A lost release would leave the consumer blocked and this join hanging, rather than fail an
  // expectation.
  consumer.join();
  EXPECT_EQ(consumed.load(), kReleases);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
}

TEST_F(KernelTest, SemaphoreReleaseBeyondItsLimitIsAFault) {
  KSEMAPHORE semaphore{};
  KeInitializeSemaphore(&semaphore, 1, 2);
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), 1);
  // The count is already at its limit of 2: the call still returns the previous count, records a
  // fault and leaves the count at 2.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), 2);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
  ExpectFaults(1);
}

// ---------------------------------------------------------------------------------------------
// System threads and handles
// ---------------------------------------------------------------------------------------------

struct WorkerContext {
  // Started tells the test that the two AtStart fields are filled in; Go lets the worker finish.
  // Terminate has to be set before the thread is created, and the context must outlive the thread.
  KEVENT Started;
  KEVENT Go;
  KPRIORITY PriorityAtStart;
  KIRQL IrqlAtStart;
  bool Terminate;
};

// Records how the thread was started, then changes its priority and signals, so the test can see
// both the initial and the changed value while the thread is parked on Go.
void WorkerRoutine(PVOID context) {
  auto* c = static_cast<WorkerContext*>(context);
  c->PriorityAtStart = KeQueryPriorityThread(KeGetCurrentThread());
  c->IrqlAtStart = KeGetCurrentIrql();
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  KeSetEvent(&c->Started, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&c->Go, Executive, KernelMode, FALSE, nullptr);
  // PsTerminateSystemThread ends the thread with the given status. Returning from the routine
  // instead ends it with STATUS_SUCCESS.
  if (c->Terminate) PsTerminateSystemThread(STATUS_DEVICE_NOT_READY);
}

TEST_F(KernelTest, SystemThreadReportsPriorityAndCanBeWaitedFor) {
  // One pass for each way out of the routine, by return and by explicit termination; waiting and
  // counting must work the same for both.
  for (bool terminate : {false, true}) {
    WorkerContext context{};
    KeInitializeEvent(&context.Started, NotificationEvent, FALSE);
    KeInitializeEvent(&context.Go, NotificationEvent, FALSE);
    context.Terminate = terminate;
    const ULONG liveBefore = PsLiveSystemThreadCount();
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerRoutine, &context),
              STATUS_SUCCESS);
    KeWaitForSingleObject(&context.Started, Executive, KernelMode, FALSE, nullptr);
    PVOID object = nullptr;
    // A wait needs the thread object, not its handle. The reference taken here is given back at
    // the end of the pass, after the last look at the exit status.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    auto* thread = static_cast<PKTHREAD>(object);
    EXPECT_EQ(context.PriorityAtStart, NORMAL_PRIORITY);
    EXPECT_EQ(context.IrqlAtStart, PASSIVE_LEVEL);
    EXPECT_EQ(KeQueryPriorityThread(thread), LOW_REALTIME_PRIORITY);
    // The worker is still waiting for Go, so there is no exit status yet.
    EXPECT_EQ(PsThreadExitStatus(thread), STATUS_PENDING);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);  // the reference keeps the thread object
    KeSetEvent(&context.Go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(PsThreadExitStatus(thread), terminate ? STATUS_DEVICE_NOT_READY : STATUS_SUCCESS);
    EXPECT_EQ(PsLiveSystemThreadCount(), liveBefore);
    ObDereferenceObject(thread);
  }
}

TEST_F(KernelTest, ThreadCreationFaultFailsOnlyTheNthCreation) {
  PsFailThreadCreation(2);
  WorkerContext context{};
  KeInitializeEvent(&context.Started, NotificationEvent, FALSE);
  // Go starts signalled, so the worker runs to its end without help from the test.
  KeInitializeEvent(&context.Go, NotificationEvent, TRUE);
  HANDLE first = nullptr;
  HANDLE second = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&first, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerRoutine, &context),
            STATUS_SUCCESS);
  EXPECT_EQ(PsCreateSystemThread(&second, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerRoutine, &context),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(second, nullptr);
  PVOID thread = nullptr;
  // No access is asked for and no type is named, so the lookup accepts the handle without a type
  // check.
  ASSERT_EQ(ObReferenceObjectByHandle(first, 0, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  // The worker uses the context on this stack frame, so the test must not return before the thread
  // has ended.
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  ZwClose(first);
}

// Reports closes through an outside counter, which can still be read after the object is gone. The
// counter must outlive the handle.
struct CountingHandle final : PlatformHandle {
  explicit CountingHandle(int* closes) : Closes(closes) {}
  NTSTATUS Close() override {
    ++*Closes;
    return STATUS_SUCCESS;
  }
  int* Closes;
};

TEST_F(KernelTest, ZwCloseClosesAnyHandleOnceAndRefusesUnknownOnes) {
  int closes = 0;
  const ULONG openBefore = PlatformOpenHandleCount();
  HANDLE handle = PlatformInsertHandle(new CountingHandle(&closes));
  EXPECT_EQ(PlatformOpenHandleCount(), openBefore + 1);
  // A second reference, which separates closing the handle from destroying the object: the close
  // below runs Close(), while the object lives on until this reference is released.
  PlatformHandle* held = PlatformReferenceHandle(handle);
  ASSERT_NE(held, nullptr);
  PVOID object = nullptr;
  // A handle of another kind must not be handed out as a thread; the refusal leaves the handle
  // open.
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
  EXPECT_EQ(PlatformReferenceHandle(handle), nullptr);
  PlatformReleaseHandle(held);  // the object goes now
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(PlatformOpenHandleCount(), openBefore);
}

// ---------------------------------------------------------------------------------------------
// Debugger output and IRQL checks
// ---------------------------------------------------------------------------------------------

TEST_F(KernelTest, DbgPrintIsCapturedAndHandedToTheHook) {
  DbgPrintClear();
  std::string hooked;
  // The hook is a plain function pointer, so the lambda captures nothing and reaches the string
  // through the context argument. It is removed again before the string goes out of scope.
  SetDbgPrintHook([](ULONG, ULONG, const char* text, void* context) { *static_cast<std::string*>(context) += text; }, &hooked);
  DbgPrint("Download DBG Firmware as file\n");
  DbgPrint("%s %d\n", "value", 42);
  SetDbgPrintHook(nullptr, nullptr);
  EXPECT_EQ(DbgPrintCaptured(), "Download DBG Firmware as file\nvalue 42\n");
  EXPECT_EQ(hooked, DbgPrintCaptured());
  DbgPrintClear();
  EXPECT_EQ(DbgPrintCaptured(), "");
}

TEST_F(KernelTest, DbgPrintExFiltersByLevelAndHandsOnComponentAndLevel) {
  DbgPrintClear();
  struct Seen {
    ULONG Component, Level;
    std::string Text;
  };
  std::vector<Seen> seen;
  SetDbgPrintHook([](ULONG component, ULONG level, const char* text, void* context) {
    static_cast<std::vector<Seen>*>(context)->push_back({component, level, text});
  }, &seen);
  // Lower numbers are more severe: error is 0, trace 2 and info 3. This filter passes levels up to
  // 2, so the info message reaches neither the hook nor the capture buffer.
  SetDbgPrintFilter(DPFLTR_TRACE_LEVEL);
  DbgPrintEx(DPFLTR_IHVSTREAMING_ID, DPFLTR_ERROR_LEVEL, "e %d\n", 1);
  DbgPrintEx(DPFLTR_IHVSTREAMING_ID, DPFLTR_TRACE_LEVEL, "t\n");
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "dropped\n");
  SetDbgPrintFilter(DPFLTR_INFO_LEVEL);
  SetDbgPrintHook(nullptr, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Component, DPFLTR_IHVSTREAMING_ID);
  EXPECT_EQ(seen[0].Level, DPFLTR_ERROR_LEVEL);
  EXPECT_EQ(seen[0].Text, "e 1\n");
  EXPECT_EQ(seen[1].Level, DPFLTR_TRACE_LEVEL);
  EXPECT_EQ(DbgPrintCaptured(), "e 1\nt\n");
  DbgPrintClear();
}

// A long-lived process keeps printing: the capture buffer keeps only the latest output, and a
// mark still finds what came after it.
TEST_F(KernelTest, TheCaptureBufferIsBounded) {
  DbgPrintClear();
  const unsigned long long start = DbgPrintCapturedMark();
  // 1023 characters and the newline make 1024 bytes per call, so 3 * 1024 calls print exactly 3
  // MiB.
  const std::string line(1023, 'x');
  for (int i = 0; i < 3 * 1024; ++i) DbgPrint("%s\n", line.c_str());  // 3 MiB
  // The size may float between one and two limits, which leaves room to discard old text in large
  // pieces instead of on each print.
  EXPECT_LE(DbgPrintCaptured().size(), 2 * DbgPrintCaptureLimit);
  EXPECT_GE(DbgPrintCaptured().size(), DbgPrintCaptureLimit);
  // The mark counts everything printed, including text already dropped, so it is a position in the
  // whole output and not an index into the buffer.
  EXPECT_EQ(DbgPrintCapturedMark() - start, 3ull * 1024 * 1024);
  const unsigned long long mark = DbgPrintCapturedMark();
  DbgPrint("after the mark\n");
  EXPECT_EQ(DbgPrintCapturedSince(mark), "after the mark\n");
  EXPECT_EQ(DbgPrintCapturedSince(start), DbgPrintCaptured());  // its start is gone
  DbgPrintClear();
}

TEST_F(KernelTest, IrqlMisuseIsReported) {
  VirtualClockScope clock;
  KEVENT event{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  // Ten units, so this is a real timed wait and not a poll, and under virtual time it costs no
  // sleep.
  LARGE_INTEGER timeout = Relative(10);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);  // fault: waits at DISPATCH
  LARGE_INTEGER poll{};
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll);  // polling is allowed
  void* paged = ExAllocatePoolWithTag(PagedPool, 4, kTagA);            // fault: paged at DISPATCH
  KeLowerIrql(old);
  // Freed after the return to PASSIVE_LEVEL, because paged pool may not be touched at
  // DISPATCH_LEVEL and the free would not belong to the three faults counted here.
  ExFreePool(paged);
  KeLowerIrql(APC_LEVEL);  // fault: "lowering" to a higher level
  // The call above leaves the thread at APC_LEVEL, and TearDown requires PASSIVE_LEVEL.
  KeLowerIrql(PASSIVE_LEVEL);
  ExpectFaults(3);
}

}  // namespace
