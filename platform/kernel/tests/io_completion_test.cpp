// IoCallDriver and IoCompleteRequest: completion routine order and Invoke flags,
// STATUS_MORE_PROCESSING_REQUIRED with later re-completion, pending propagation, and the IRP
// rules of the verifier.
#include <cctype>
#include <memory>
#include <vector>

#include "io_fixture.h"

namespace {

using namespace iotest;

// Short names for the case tables, where the flags can be combined; SetRoutine turns them back
// into the separate booleans that IoSetCompletionRoutine takes.
constexpr UCHAR kS = SL_INVOKE_ON_SUCCESS, kE = SL_INVOKE_ON_ERROR, kC = SL_INVOKE_ON_CANCEL;

// Shared by the routines of one run. Each call appends its letter, so the string records both
// which routines ran and in what order.
struct RoutineLog {
    std::string calls;
    bool deviceMismatch = false;
};

// Fixes how one routine behaves: `result` decides whether completion goes on upwards, and
// `propagate` whether a pending mark is carried to the routine's own location. expectedDevice is
// null for the creator of the IRP, which has no device.
struct RoutineContext {
    char name;
    PDEVICE_OBJECT expectedDevice;
    RoutineLog* log;
    NTSTATUS result;
    bool propagate;
};

NTSTATUS Recording(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* c = static_cast<RoutineContext*>(context);
    c->log->calls.push_back(c->name);
    if (device != c->expectedDevice) c->log->deviceMismatch = true;
    // The routine's own location is current: the device's, or none for the originator.
    if (device != nullptr && IoGetCurrentIrpStackLocation(irp)->DeviceObject != device) c->log->deviceMismatch = true;
    // The mark goes into the current stack location, so a routine may do this just when it has
    // one. The creator's contexts therefore set propagate to false.
    if (c->propagate && irp->PendingReturned) IoMarkIrpPending(irp);
    return c->result;
}

void SetRoutine(PIRP irp, RoutineContext* context, UCHAR flags) {
    IoSetCompletionRoutine(irp, Recording, context, (flags & kS) != 0, (flags & kE) != 0, (flags & kC) != 0);
}

// A three-device stack: top -> mid -> bottom; top and mid forward with a routine each.
struct Stack {
    PDRIVER_OBJECT driver = MakeDriver();
    PDEVICE_OBJECT bottom = MakeDevice(driver);
    PDEVICE_OBJECT mid = MakeDevice(driver);
    PDEVICE_OBJECT top = MakeDevice(driver);
    // Attached from the bottom up, because attaching gives a device the stack size of the one
    // below plus one. The top ends at 3, the size the tests allocate their IRPs with.
    Stack() {
        IoAttachDeviceToDeviceStack(mid, bottom);
        IoAttachDeviceToDeviceStack(top, mid);
    }
    // Taken apart from the top. IoDetachDevice is given the lower device, so detaching from `mid`
    // frees `top` for deletion, and the same step follows one level down.
    ~Stack() {
        IoDetachDevice(mid);
        IoDeleteDevice(top);
        IoDetachDevice(bottom);
        IoDeleteDevice(mid);
        IoDeleteDevice(bottom);
    }
    // The device forwards with `routine` in the next location.
    void Forward(PDEVICE_OBJECT device, PDEVICE_OBJECT lower, RoutineContext* context, UCHAR flags) {
        // The lambda captures by value and so outlives this call, but it holds just the pointer to
        // the context, which must stay alive until the IRP has completed.
        Handlers()[device] = [=](PDEVICE_OBJECT, PIRP irp) {
            // Copy first, then set the routine. The copy resets the control flags of the next
            // location, so in the other order the invoke flags would be lost and the routine would
            // not run.
            IoCopyCurrentIrpStackLocationToNext(irp);
            SetRoutine(irp, context, flags);
            return IoCallDriver(lower, irp);
        };
    }
};

// The three flag sets follow the order in which completion climbs, and `expected` holds the
// letters of the routines that should run.
struct OrderCase {
    const char* label;
    NTSTATUS status;
    bool cancel;
    UCHAR mid, top, originator;
    const char* expected;
};

// Completion starts at the bottom and climbs, asking at every level whether the flags fit the
// outcome. In the second case M and O want errors only, so a success runs T alone and the log
// reads "T".
TEST(IoCompleteRequest, RoutineOrderAndInvokeFlags) {
    // Success is judged by NT_SUCCESS, so the warning STATUS_BUFFER_OVERFLOW runs the error
    // routine and skips the success ones: "M". The cancel flag looks at irp->Cancel and not at the
    // status, so STATUS_CANCELLED without Cancel counts as a plain error: "T".
    const OrderCase cases[] = {
        {"success, all on success", STATUS_SUCCESS, false, kS, kS, kS, "MTO"},
        {"success skips error-only routines", STATUS_SUCCESS, false, kE, kS | kE, kE, "T"},
        {"a warning is not success", STATUS_BUFFER_OVERFLOW, false, kE, kS, kS, "M"},
        {"error skips success-only routines", STATUS_IO_TIMEOUT, false, kS, kE, kS | kE, "TO"},
        {"cancel flag invokes on a cancelled IRP", STATUS_CANCELLED, true, kC, kS, kC, "MO"},
        {"cancel flag alone does not fire without Cancel", STATUS_CANCELLED, false, kC, kE, 0, "T"},
        {"no routines", STATUS_SUCCESS, false, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectOk(RunMachine([&] {
            Stack s;
            RoutineLog log;
            RoutineContext m{'M', s.mid, &log, STATUS_SUCCESS, true};
            RoutineContext t{'T', s.top, &log, STATUS_SUCCESS, true};
            RoutineContext o{'O', nullptr, &log, STATUS_MORE_PROCESSING_REQUIRED, false};
            s.Forward(s.top, s.mid, &t, c.top);
            s.Forward(s.mid, s.bottom, &m, c.mid);
            Handlers()[s.bottom] = [&](PDEVICE_OBJECT, PIRP irp) {
                // Set directly, without IoCancelIrp, because the choice of routines depends on the
                // flag alone and no cancel routine is involved.
                irp->Cancel = c.cancel;
                return Complete(irp, c.status);
            };
            PIRP irp = IoAllocateIrp(s.top->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            // The creator's routine is stored in the top device's location, which is why three
            // locations are enough for three devices and a creator.
            SetRoutine(irp, &o, c.originator);
            EXPECT_EQ(IoCallDriver(s.top, irp), c.status);
            EXPECT_EQ(log.calls, c.expected);
            EXPECT_FALSE(log.deviceMismatch);
            // Every location has been given back, including those whose routine was skipped: with
            // StackCount 3 the current location is 4, as in a newly allocated IRP.
            EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
            IoFreeIrp(irp);
        }));
    }
}

// Tells whether the middle routine completes the IRP again itself or leaves that to the dispatch
// routine that sent it.
struct MoreProcessingCase {
    const char* label;
    bool resumeInsideRoutine;
};

// The middle routine halts completion by returning STATUS_MORE_PROCESSING_REQUIRED. A second
// IoCompleteRequest then carries on from the next location up, so T and O still run once each and
// M is not called again.
TEST(IoCompleteRequest, MoreProcessingRequiredStopsAndResumes) {
    const MoreProcessingCase cases[] = {{"resumed later by the owner", false}, {"resumed inside the routine", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectOk(RunMachine([&] {
            Stack s;
            RoutineLog log;
            RoutineContext t{'T', s.top, &log, STATUS_SUCCESS, true};
            RoutineContext o{'O', nullptr, &log, STATUS_MORE_PROCESSING_REQUIRED, false};
            std::vector<unsigned char> snapshot;
            PIRP held = nullptr;
            // The completion routine below must convert to a plain function pointer and so cannot
            // capture anything; what it needs reaches it through this struct.
            struct MidContext {
                std::vector<unsigned char>* snapshot;
                PIRP* held;
                bool resume;
                RoutineLog* log;
            } mc{&snapshot, &held, c.resumeInsideRoutine, &log};
            s.Forward(s.top, s.mid, &t, kS | kE);
            Handlers()[s.mid] = [&](PDEVICE_OBJECT, PIRP irp) {
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(
                    irp,
                    [](PDEVICE_OBJECT, PIRP irp, PVOID context) -> NTSTATUS {
                        auto* mc = static_cast<MidContext*>(context);
                        mc->log->calls.push_back('M');
                        if (mc->resume) {
                            // This nested call runs T and O before the routine returns. The outer
                            // completion then gets STATUS_MORE_PROCESSING_REQUIRED and must leave
                            // the IRP alone, as it has already gone all the way up.
                            IoCompleteRequest(irp, IO_NO_INCREMENT);
                        } else {
                            *mc->held = irp;
                            // Copies the IRP byte for byte, irp->Size covering the stack locations
                            // behind the header too, as the last act before control goes back to
                            // IoCompleteRequest.
                            auto* bytes = reinterpret_cast<unsigned char*>(irp);
                            mc->snapshot->assign(bytes, bytes + irp->Size);
                        }
                        return STATUS_MORE_PROCESSING_REQUIRED;
                    },
                    &mc, TRUE, TRUE, TRUE);
                // The bottom device completes at once, so by the time this returns the routine has
                // run and `held` is set.
                IoCallDriver(s.bottom, irp);
                if (!c.resumeInsideRoutine) {
                    // The IRP came back untouched after the routine returned.
                    auto* bytes = reinterpret_cast<unsigned char*>(held);
                    // Any difference would mean that IoCompleteRequest wrote to the IRP after the
                    // routine had claimed it, when the owner might already have reused or freed
                    // it.
                    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + held->Size), snapshot);
                    EXPECT_EQ(log.calls, "M");
                    // The owner may change the result before resuming. T and O accept success and
                    // error alike, so they run with the new status too.
                    held->IoStatus.Status = STATUS_IO_TIMEOUT;
                    IoCompleteRequest(held, IO_NO_INCREMENT);
                }
                return STATUS_IO_TIMEOUT;
            };
            Handlers()[s.bottom] = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
            PIRP irp = IoAllocateIrp(s.top->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            SetRoutine(irp, &o, kS | kE);
            IoCallDriver(s.top, irp);
            EXPECT_EQ(log.calls, "MTO");
            IoFreeIrp(irp);
        }));
    }
}

// Skip gives the upper device's location to the device below and leaves no routine behind. The
// other two keep the location and differ in whether the routine passes PendingReturned on.
enum class Upper { Skip, RoutineNoPropagate, RoutinePropagate };

struct PendingCase {
    const char* label;
    bool lowerPends;
    Upper upper;
    const char* rule;   // the bug check expected, or null
};

// The I/O manager marks a caller's location pending only where no completion routine ran: a
// routine that forgets to propagate PendingReturned leaves its dispatch's STATUS_PENDING unmarked.
TEST(IoCompleteRequest, PendingPropagatesToEachCaller) {
    // A missing propagation does harm just when the lower device pends. If it completes at once,
    // PendingReturned is false and there is nothing to pass on, so the same routine passes in that
    // case.
    const PendingCase cases[] = {
        {"skip, lower pends", true, Upper::Skip, nullptr},
        {"routine without propagation, lower pends", true, Upper::RoutineNoPropagate, "pending-returned-without-mark"},
        {"routine with propagation, lower pends", true, Upper::RoutinePropagate, nullptr},
        {"routine, lower completes at once", false, Upper::RoutinePropagate, nullptr},
        {"routine without propagation, lower completes at once", false, Upper::RoutineNoPropagate, nullptr},
        {"skip, lower completes at once", false, Upper::Skip, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const sim::RunResult result = RunMachine([&] {
            Stack s;
            RoutineLog log;
            RoutineContext t{'T', s.top, &log, STATUS_SUCCESS, c.upper == Upper::RoutinePropagate};
            bool originatorSawPending = false;
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            if (c.upper == Upper::Skip)
                Handlers()[s.top] = PassDown(s.mid);
            else
                s.Forward(s.top, s.mid, &t, kS | kE);
            // The middle device has no routine in any of the cases, so the outcome depends on the
            // top device and the bottom one.
            Handlers()[s.mid] = PassDown(s.bottom);
            Handlers()[s.bottom] = [&](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
                if (!c.lowerPends) return Complete(irp, STATUS_SUCCESS);
                IoMarkIrpPending(irp);
                // Completes 1 ms later, after the dispatch routines have returned STATUS_PENDING
                // up the stack.
                sim::ScheduleEvent(sim::Now() + sim::kMs, [irp] { Complete(irp, STATUS_SUCCESS); });
                return STATUS_PENDING;
            };
            struct Origin {
                bool* saw;
                PKEVENT done;
            } origin{&originatorSawPending, &done};
            PIRP irp = IoAllocateIrp(s.top->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP irp, PVOID context) -> NTSTATUS {
                    auto* o = static_cast<Origin*>(context);
                    *o->saw = irp->PendingReturned;
                    // The waiter may free the IRP once the event is set, so PendingReturned is
                    // read before this. The routine does not mark the IRP pending, since the
                    // creator has no location to mark.
                    KeSetEvent(o->done, IO_NO_INCREMENT, FALSE);
                    return STATUS_MORE_PROCESSING_REQUIRED;
                },
                &origin, TRUE, TRUE, TRUE);
            const NTSTATUS status = IoCallDriver(s.top, irp);
            EXPECT_EQ(status, c.lowerPends ? STATUS_PENDING : STATUS_SUCCESS);
            // Needed even for a request that completed at once: the notification event is then
            // already set and the wait returns immediately. In the pending cases it keeps the
            // locals alive until the routine has used them.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(originatorSawPending, c.lowerPends);
            IoFreeIrp(irp);
        });
        // The result is judged outside the machine, because a bug check ends the run before the
        // body is through.
        if (c.rule != nullptr) {
            ExpectBugCheck(result, c.rule);
        } else {
            ExpectOk(result);
        }
    }
}

// ---- verifier ----

struct RuleCase {
    const char* label;
    // Installed as the dispatch routine of the single device in the run, so each case can break
    // one rule by itself.
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> bottom;
    const char* rule;
};

// Gives an IRP a cancel routine that is not null. It does not release the cancel spin lock, so it
// must not be attached to an IRP that is really cancelled.
void DoNothingCancel(PDEVICE_OBJECT, PIRP) {}

TEST(IrpVerifier, DispatchRulesBugCheck) {
    const RuleCase cases[] = {
        {"pending without mark",
         [](PDEVICE_OBJECT, PIRP irp) {
             // The completion itself is in order; what is missing is IoMarkIrpPending before
             // STATUS_PENDING is returned.
             sim::ScheduleEvent(sim::Now() + sim::kMs, [irp] { Complete(irp, STATUS_SUCCESS); });
             return STATUS_PENDING;
         },
         "pending-returned-without-mark"},
        {"pending without mark, completed before return",
         [](PDEVICE_OBJECT, PIRP irp) {
             // Here the IRP is finished before the dispatch routine returns, so the rule has to
             // hold without a later completion to trigger it.
             Complete(irp, STATUS_SUCCESS);
             return STATUS_PENDING;
         },
         "pending-returned-without-mark"},
        {"marked but success returned",
         [](PDEVICE_OBJECT, PIRP irp) {
             // The mark promises STATUS_PENDING to the caller, but Complete returns the status it
             // was given, so STATUS_SUCCESS goes back instead.
             IoMarkIrpPending(irp);
             return Complete(irp, STATUS_SUCCESS);
         },
         "pending-marked-but-not-returned"},
        {"completed twice",
         [](PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_SUCCESS);
             return Complete(irp, STATUS_SUCCESS);
         },
         "irp-completed-twice"},
        {"completed with a cancel routine",
         [](PDEVICE_OBJECT, PIRP irp) {
             // A driver has to take its cancel routine off before completing; otherwise a late
             // IoCancelIrp could still call it for an IRP that is already finished.
             IoSetCancelRoutine(irp, DoNothingCancel);
             return Complete(irp, STATUS_SUCCESS);
         },
         "irp-completed-with-cancel-routine"},
        {"no stack location left",
         [](PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); },
         "no-more-irp-stack-locations"},
        {"marked pending after giving its location away",
         [](PDEVICE_OBJECT, PIRP irp) {
             // With one location, the call moved CurrentLocation from 2 to 1 and the skip moves it
             // back to 2, past StackCount. The mark on the next line would land behind the last
             // location.
             IoSkipCurrentIrpStackLocation(irp);
             IoMarkIrpPending(irp);
             return STATUS_PENDING;
         },
         "irp-stack-location-out-of-range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectBugCheck(RunMachine([&] {
                           PDRIVER_OBJECT driver = MakeDriver();
                           PDEVICE_OBJECT device = MakeDevice(driver);
                           Handlers()[device] = c.bottom;
                           // A single location, used up by the device itself. The case that
                           // forwards the IRP from its dispatch routine therefore finds none left.
                           PIRP irp = IoAllocateIrp(1, FALSE);
                           IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
                           IoCallDriver(device, irp);
                           LARGE_INTEGER wait;
                           wait.QuadPart = -10 * sim::kMs;
                           // Keeps the run going for 10 ms so that completions scheduled 1 ms
                           // ahead take place, for rules that may be noticed just then.
                           KeDelayExecutionThread(KernelMode, FALSE, &wait);
                       }),
                       c.rule);
    }
}

// Besides the rule name, each case states the bug check code. Both work item cases share
// WORKER_INVALID, so the code alone would not tell them apart.
struct MisuseCase {
    const char* label;
    std::function<void(PDEVICE_OBJECT)> body;
    const char* rule;
    ULONG code;
};

TEST(IoVerifier, MisuseOfWorkItemsStackLocationsAndIrqlBugChecks) {
    const MisuseCase cases[] = {
        {"work item queued while queued",
         [](PDEVICE_OBJECT device) {
             PIO_WORKITEM item = IoAllocateWorkItem(device);
             KIRQL old = KeRaiseIrqlToDpcLevel();   // keeps the workers from taking it
             IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
             // A queued item is linked into the work queue through itself, so it must not be
             // queued again until a worker has taken it off.
             IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
             KeLowerIrql(old);
         },
         "io-workitem-requeued", WORKER_INVALID},
        {"work item freed while queued",
         [](PDEVICE_OBJECT device) {
             PIO_WORKITEM item = IoAllocateWorkItem(device);
             // At DISPATCH_LEVEL no worker thread can run here, so the item is certain to be still
             // queued when it is freed.
             KIRQL old = KeRaiseIrqlToDpcLevel();
             IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
             IoFreeWorkItem(item);
             KeLowerIrql(old);
         },
         "io-workitem-freed-while-queued", WORKER_INVALID},
        {"creator marks its own side pending",
         [](PDEVICE_OBJECT device) {
             // Sized for the device alone, with no location for the creator. When the creator's
             // routine runs, the current location is therefore already past the last one.
             PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
             IoSetCompletionRoutine(
                 irp,
                 [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
                     if (irp->PendingReturned) IoMarkIrpPending(irp);   // the creator has no location
                     return STATUS_MORE_PROCESSING_REQUIRED;
                 },
                 nullptr, TRUE, TRUE, TRUE);
             Handlers()[device] = [](PDEVICE_OBJECT, PIRP irp) {
                 // The device itself behaves correctly. Its mark makes PendingReturned true, and
                 // that leads the creator's routine into the forbidden call.
                 IoMarkIrpPending(irp);
                 sim::ScheduleEvent(sim::Now() + sim::kMs, [irp] { Complete(irp, STATUS_SUCCESS); });
                 return STATUS_PENDING;
             };
             IoCallDriver(device, irp);
             LARGE_INTEGER wait;
             wait.QuadPart = -10 * sim::kMs;
             // The violation happens in the completion 1 ms later, so the body has to stay alive
             // until then.
             KeDelayExecutionThread(KernelMode, FALSE, &wait);
         },
         "irp-stack-location-out-of-range", DRIVER_VERIFIER_DETECTED_VIOLATION},
        {"IoCompleteRequest above DISPATCH_LEVEL",
         [](PDEVICE_OBJECT device) {
             Handlers()[device] = [](PDEVICE_OBJECT, PIRP irp) {
                 KIRQL old;
                 // IoCompleteRequest may be called at DISPATCH_LEVEL at most, and HIGH_LEVEL lies
                 // above that.
                 KeRaiseIrql(HIGH_LEVEL, &old);
                 Complete(irp, STATUS_SUCCESS);
                 KeLowerIrql(old);
                 return STATUS_SUCCESS;
             };
             PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
             IoCallDriver(device, irp);
         },
         "complete-request-irql", IRQL_NOT_LESS_OR_EQUAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const sim::RunResult result = RunMachine([&] {
            PDRIVER_OBJECT driver = MakeDriver();
            c.body(MakeDevice(driver));
        });
        ExpectBugCheck(result, c.rule);
        EXPECT_EQ(result.report.code, c.code);
    }
}

// The IRP's record goes with its pool block; the report still names the IRP by its number.
TEST(IrpVerifier, CancelOfAFreedIrpNamesIt) {
    const sim::RunResult result = RunMachine([] {
        // Uses up number 1, so the IRP cancelled below is the second. Pool memory may be handed
        // out again at the same address, and the number still tells the two apart.
        IoFreeIrp(IoAllocateIrp(1, FALSE));
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoFreeIrp(irp);
        IoCancelIrp(irp);
    });
    ExpectBugCheck(result, "irp-cancelled-after-free");
    // The comma belongs to the search text; without it "IRP #2" would also match numbers such as
    // 20.
    EXPECT_NE(result.report.detail.find("IRP #2,"), std::string::npos) << result.report.detail;
}

// Two kinds of leftover are kept apart: an IRP that was sent and not completed, and one that was
// allocated and not freed. Neither is a bug check; both appear in the leak list once the run is
// over.
TEST(IrpVerifier, OutstandingAndUnfreedIrpsAreReported) {
    sim::RunResult result = RunMachine([] {
        PDRIVER_OBJECT driver = MakeDriver();
        PDEVICE_OBJECT device = MakeDevice(driver);
        Handlers()[device] = [](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            return STATUS_PENDING;   // never completed
        };
        PIRP pending = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(pending)->MajorFunction = IRP_MJ_READ;
        EXPECT_EQ(IoCallDriver(device, pending), STATUS_PENDING);
        IoAllocateIrp(2, FALSE);   // never freed
        // Just IRPs that have been sent count as outstanding, so the two-location one allocated
        // above does not add to the figure.
        EXPECT_EQ(sim::io::OutstandingIrps(), 1u);
    });
    EXPECT_FALSE(result.bugChecked) << result.report.Format();
    int outstanding = 0, unfreed = 0;
    for (auto& leak : result.leaks) {
        if (leak.find("IRP still outstanding") != std::string::npos) ++outstanding;
        if (leak.find("IoAllocateIrp never freed") != std::string::npos) ++unfreed;
    }
    EXPECT_EQ(outstanding, 1);
    // The pending IRP was not freed either, but it is reported as outstanding alone, so this count
    // is 1 and not 2.
    EXPECT_EQ(unfreed, 1);
}

// A host address in a text: "0x" and at least eight hex digits.
bool HasAddress(const std::string& text) {
    // The search resumes after the "0x" just examined, so a short number early in the text does
    // not hide a long one behind it.
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
        size_t digits = 0;
        while (at + 2 + digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 2 + digits]))) ++digits;
        // "0x1234" has four digits and passes as an ordinary number; "0x7f0012345678" has twelve
        // and counts as an address.
        if (digits >= 8) return true;
    }
    return false;
}

// The same seed gives the same reports, wherever the host heap put the objects: objects are
// named by the run's own numbers and places, and leaks come in a fixed order.
TEST(IrpVerifier, ReportsAreTheSameForTheSameSeed) {
    auto leaky = [] {
        PDRIVER_OBJECT driver = MakeDriver();
        PDEVICE_OBJECT device = MakeDevice(driver);
        Handlers()[device] = [](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            return STATUS_PENDING;   // never completed
        };
        // Three rounds leave several leaks of each kind, so the comparison also covers their
        // order; a single one of each would say less about it.
        for (int i = 0; i < 3; ++i) {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
            IoCallDriver(device, irp);
            IoAllocateIrp(2, FALSE);   // never freed
            ExAllocatePoolWithTag(NonPagedPool, 32, MAKE_POOL_TAG("Leak"));
        }
        (void)IoAllocateErrorLogEntry(device, sizeof(IO_ERROR_LOG_PACKET));
    };
    auto broken = [] {
        // The lock used is the second KSPIN_LOCK in the block, so it does not share the block's
        // own address and a report has to place it within the block.
        KSPIN_LOCK* lock = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPool, 64, MAKE_POOL_TAG("Lock")));
        KeInitializeSpinLock(lock + 1);
        // Raised by hand so that the release takes place at the level it expects, and the missing
        // acquire is the rule that is broken.
        KIRQL old = KeRaiseIrqlToDpcLevel();
        KeReleaseSpinLock(lock + 1, old);   // never acquired
    };
    // The two lambdas have different types, so they are wrapped in std::function to stand in one
    // list.
    for (const auto& body : {std::function<void()>(leaky), std::function<void()>(broken)}) {
        const sim::RunResult first = RunMachine(body);
        std::vector<std::unique_ptr<char[]>> shift;   // moves the host heap between the runs
        // Sizes run from 32 to 1040 bytes in steps of 16, and the blocks stay allocated through
        // the second run, so its objects are likely to land at other host addresses.
        for (int i = 0; i < 64; ++i) shift.emplace_back(new char[32 + 16 * i]);
        const sim::RunResult second = RunMachine(body);
        // Guards the comparisons below: two runs that reported nothing would be equal as well and
        // prove nothing.
        EXPECT_TRUE(first.bugChecked || !first.leaks.empty());
        EXPECT_EQ(first.bugChecked, second.bugChecked);
        EXPECT_EQ(first.report.Format(), second.report.Format());
        EXPECT_FALSE(HasAddress(first.report.detail)) << first.report.detail;
        // The lists are compared as they are, without sorting, so a change in order fails just as
        // a change in wording does.
        EXPECT_EQ(first.leaks, second.leaks);
        for (const std::string& leak : first.leaks) EXPECT_FALSE(HasAddress(leak)) << leak;
    }
}

// ---- IRPs drivers build in their own pool memory ----

NTSTATUS OwnIrpDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    // The waiting thread may re-initialise the IRP as soon as the event is set, so the routine
    // does not touch it. The status returned next stops IoCompleteRequest from doing so.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A driver that owns the memory can send one IRP again and again, as long as it re-initialises it
// between rounds and gets it back from its completion routine each time.
TEST(DriverBuiltIrp, PoolIrpReinitialisedAndFreedWithPool) {
    ExpectOk(RunMachine([] {
        PDRIVER_OBJECT driver = MakeDriver();
        PDEVICE_OBJECT lower = MakeDevice(driver);
        PDEVICE_OBJECT upper = MakeDevice(driver);
        IoAttachDeviceToDeviceStack(upper, lower);
        int calls = 0;
        Handlers()[lower] = [&](PDEVICE_OBJECT, PIRP irp) {
            ++calls;
            EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
            EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1, (PVOID)0x1234);
            IoMarkIrpPending(irp);
            sim::ScheduleEvent(sim::Now() + sim::kMs, [irp] { Complete(irp, STATUS_SUCCESS); });
            return STATUS_PENDING;
        };
        // Sized for the lower device plus one location of the driver's own.
        const CCHAR stackSize = static_cast<CCHAR>(lower->StackSize + 1);
        // Covers the IRP header and both stack locations, which lie directly behind it in the same
        // pool block.
        const USHORT size = IoSizeOfIrp(stackSize);
        auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, MAKE_POOL_TAG("Irp ")));
        KEVENT done;
        for (int round = 0; round < 3; ++round) {
            // A notification event stays set until it is reset. Without this the wait in the
            // second round would return at once, with the IRP still at the lower device.
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            // Clears what the last round left behind, including the used-up stack position and the
            // old status. It is valid just because the wait below has seen that round end.
            IoInitializeIrp(irp, size, stackSize);
            // Takes the upper location for the driver itself, which leaves the other one as the
            // next location for the device below.
            IoSetNextIrpStackLocation(irp);
            // Locations are used from the end of the array downwards. With two of them
            // CurrentLocation goes from 3 to 2, which is index 1 behind the header.
            EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + 1);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.Others.Argument1 = (PVOID)0x1234;
            IoSetCompletionRoutine(irp, OwnIrpDone, &done, TRUE, TRUE, TRUE);
            EXPECT_EQ(IoCallDriver(lower, irp), STATUS_PENDING);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
        }
        EXPECT_EQ(calls, 3);
        // Checked before the memory goes, so the last round must have left the books through its
        // completion routine and not through a free.
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        // The block came from ExAllocatePoolWithTag, so it goes back to the pool directly and not
        // through IoFreeIrp.
        ExFreePool(irp);
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
    }));
}

// An IRP built this way belongs to the I/O manager, which on completion copies buffered output,
// fills in the status block, sets the event and frees the IRP.
TEST(DriverBuiltIrp, BuildDeviceIoControlRequestIsFinishedByTheIoManager) {
    struct BuildCase {
        const char* label;
        ULONG code;
        BOOLEAN internal;
        bool pend;
    };
    // The low two bits of 0x220003 are 3, which is METHOD_NEITHER, so this code takes the raw
    // pointer branch in the handler.
    const BuildCase cases[] = {
        {"buffered, completed at once", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), FALSE, false},
        {"buffered, pended", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), FALSE, true},
        {"internal neither", 0x220003, TRUE, true},
        {"out direct", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS), FALSE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectOk(RunMachine([&] {
            PDRIVER_OBJECT driver = MakeDriver();
            PDEVICE_OBJECT device = MakeDevice(driver);
            char input[4] = {'p', 'i', 'n', 'g'};
            char output[8] = {};
            Handlers()[device] = [&](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
                PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
                // The internal flag changes the major function and nothing else about the request,
                // so the code and the lengths are checked the same way for both kinds.
                EXPECT_EQ(stack->MajorFunction, c.internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
                EXPECT_EQ(stack->Parameters.DeviceIoControl.IoControlCode, c.code);
                EXPECT_EQ(stack->Parameters.DeviceIoControl.InputBufferLength, 4u);
                EXPECT_EQ(stack->Parameters.DeviceIoControl.OutputBufferLength, 8u);
                char* out = nullptr;
                switch (METHOD_FROM_CTL_CODE(c.code)) {
                case METHOD_BUFFERED:
                    // The input is compared before the reply is copied, because a buffered request
                    // receives its output in the same buffer.
                    EXPECT_EQ(std::memcmp(irp->AssociatedIrp.SystemBuffer, "ping", 4), 0);
                    out = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
                    break;
                case METHOD_NEITHER:
                    EXPECT_EQ(stack->Parameters.DeviceIoControl.Type3InputBuffer, input);
                    out = static_cast<char*>(irp->UserBuffer);
                    break;
                default:
                    // In this table just the out-direct case gets here. Its output buffer is
                    // described by the MDL, so the reply is written through the mapped address.
                    out = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
                }
                std::memcpy(out, "pong", 4);
                if (!c.pend) return Complete(irp, STATUS_SUCCESS, 4);
                IoMarkIrpPending(irp);
                // The lambda copies the IRP pointer, since the handler's parameter is gone by the
                // time the event fires.
                sim::ScheduleEvent(sim::Now() + sim::kMs, [irp] { Complete(irp, STATUS_SUCCESS, 4); });
                return STATUS_PENDING;
            };
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            // Starts as a failure, so the success checked below must have been written on
            // completion.
            iosb.Status = STATUS_UNSUCCESSFUL;
            PIRP irp = IoBuildDeviceIoControlRequest(c.code, device, input, 4, output, 8, c.internal, &event, &iosb);
            ASSERT_NE(irp, nullptr);
            // From here on the IRP is not used or freed by the test: it may be gone as soon as the
            // call returns.
            NTSTATUS status = IoCallDriver(device, irp);
            // The event, status block and buffers are locals that the pending request still refers
            // to, so the body must not move on before completion.
            if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            // Holds for requests that completed at once too: the event is set either way, although
            // the body did not wait for it.
            EXPECT_TRUE(KeReadStateEvent(&event));
            EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
            EXPECT_EQ(iosb.Information, 4u);
            EXPECT_EQ(std::memcmp(output, "pong", 4), 0);
            EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
            IoDeleteDevice(device);
        }));
    }
}

}  // namespace

// The creator's completion routine owns its IRP once every driver below is done: it may free
// it there, or re-initialise and send it again (a stream that re-arms from completion).
TEST(DriverBuiltIrp, CreatorRoutineFreesOrResendsItsIrp) {
    // Carries what the completion routine needs to send the IRP again. It lives on the waiting
    // thread's stack, so it is valid just until that thread is released.
    struct Stream {
        PDEVICE_OBJECT lower;
        KEVENT done;
        int rounds = 0;
        bool freeAtEnd = false;
    };
    // Static storage lets the lambda name `routine` without capturing it. It can then register
    // itself for the next round and still convert to a plain function pointer.
    static PIO_COMPLETION_ROUTINE routine = [](PDEVICE_OBJECT, PIRP irp, PVOID context) -> NTSTATUS {
        auto* s = static_cast<Stream*>(context);
        // The first and second completions send the IRP again and the third frees it, so the lower
        // device sees it three times.
        if (++s->rounds < 3) {
            // Read before IoInitializeIrp wipes the IRP, since the new size and location count
            // both depend on it.
            const CCHAR stackSize = irp->StackCount;
            IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            IoSetCompletionRoutine(irp, routine, s, TRUE, TRUE, TRUE);
            // After this call the IRP belongs to the lower device again. That device pends it and
            // completes it from a later event, so the rounds do not nest on the stack.
            IoCallDriver(s->lower, irp);
        } else {
            // Freed before the event is set, so the waiting thread finds no IRP outstanding.
            // Setting the event is the last use of the context, which disappears when that thread
            // goes on.
            IoFreeIrp(irp);
            KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
        }
        // Right for both branches: the IRP has been sent off again or freed, so the completion
        // that called this routine must not touch it any more.
        return STATUS_MORE_PROCESSING_REQUIRED;
    };
    ExpectOk(RunMachine([] {
        PDRIVER_OBJECT driver = MakeDriver();
        Stream s{MakeDevice(driver)};
        KeInitializeEvent(&s.done, NotificationEvent, FALSE);
        Handlers()[s.lower] = [](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            sim::ScheduleEvent(sim::Now() + sim::kMs, [irp] { Complete(irp, STATUS_SUCCESS); });
            return STATUS_PENDING;
        };
        PIRP irp = IoAllocateIrp(static_cast<CCHAR>(s.lower->StackSize + 1), FALSE);
        ASSERT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, routine, &s, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(s.lower, irp), STATUS_PENDING);
        // While a resubmitted round is under way the IRP counts as outstanding.
        sim::ScheduleEvent(sim::Now() + sim::kMs + 1, [] { EXPECT_EQ(sim::io::OutstandingIrps(), 1u); });
        // The event is set in the third round alone, and a round takes about 1 ms, so this wait
        // spans both resubmissions.
        KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(s.rounds, 3);
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        IoDeleteDevice(s.lower);
    }));
}
