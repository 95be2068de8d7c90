// IRP allocation, IoCallDriver, IoCompleteRequest and the IRP rules of the verifier.
#include <algorithm>
#include <cstdio>

#include <new>

#include "kernel/io_state.h"
#include "kernel/machine.h"
#include "kernel/pool_records.h"

namespace sim::io::detail {

namespace {

// Follows each IRP from allocation to release through a record held beside the packet, and reports
// a rule violation where a driver breaks the protocol. IoCallDriver moves the packet down one
// stack location, takes device references and runs the dispatch routine; IoCompleteRequest walks
// back up, running completion routines until one keeps the IRP or Finish is reached. The record's
// phase says who may act on the IRP, and its serial tells one use of an address from a later one.
// Calls still running are linked through the shared frames list, so completion can leave them the
// pending mark.
IrpRecord FreedRecord() {
    IrpRecord r;
    r.origin = IrpOrigin::Allocated;
    r.phase = IrpPhase::Freed;
    return r;
}

// The pool is about to free an IRP's block: its record goes with it.
void IrpBlockReleased(void* block) {
    // The record sits in storage attached to the pool block, so it must be unlinked from the
    // lookup tables before it is destroyed.
    auto* rec = static_cast<IrpRecord*>(sim::PoolRecordOf(block));
    if (State* s = CurrentState()) {
        auto* irp = static_cast<PIRP>(block);
        if (IrpSlot* slot = s->irps.Find(irp); slot != nullptr && slot->record == rec) {
            *slot = IrpSlot{&g_freedIrp, rec->serial};
            s->lastIrp = irp;
            s->lastRecord = &g_freedIrp;
        }
    }
    // The record was built with placement new in the pool's storage, so its destructor has to be
    // called by hand.
    rec->~IrpRecord();
}

// The packet's fields as IoInitializeIrp leaves them.
void InitializePacket(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    // This also wipes AllocationFlags, which is why callers set or restore that field afterwards.
    std::memset(irp, 0, packetSize);
    irp->Type = 6;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    // A new packet stands one past its top location. With stackSize 2 this is 3, and the first
    // IoCallDriver brings it to 2. The pointer set below must match this number.
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

}  // namespace

// One shared record stands for all IRPs whose blocks are gone. It must not be changed for a single
// IRP, so Track and ReleaseTracking test for it first.
IrpRecord g_freedIrp = FreedRecord();

// Gives the IRP a fresh record with a new serial. With storage the record is built there and ends
// with the pool block; otherwise a live record at that address is reset in place, or a new one is
// added to driverIrpRecords, which owns it.
IrpRecord& Track(PIRP irp, IrpOrigin origin, void* storage) {
    State& s = S();
    IrpRecord* rec = nullptr;
    if (storage != nullptr) {
        rec = new (storage) IrpRecord;
        SetIrpRecord(s, irp, rec);
    } else if (IrpSlot* slot = s.irps.Find(irp); slot != nullptr && slot->record != &g_freedIrp) {
        rec = slot->record;
        // The reset below would discard the reference list without lowering the devices' counts.
        DropIrpReferences(*rec);
        *rec = IrpRecord{};
    } else {
        s.driverIrpRecords.push_back(std::make_unique<IrpRecord>());
        rec = s.driverIrpRecords.back().get();
        SetIrpRecord(s, irp, rec);
    }
    rec->serial = s.nextSerial++;
    rec->origin = origin;
    rec->phase = IrpPhase::Idle;
    rec->allocatedBy = sim::tCur;
    return *rec;
}

// Each entry leaves the list before its device is dereferenced, because a last reference may run
// code that comes back to this record; the loop tests the list afresh each time.
void DropIrpReferences(IrpRecord& record) {
    while (!record.deviceRefs.empty()) {
        const size_t last = record.deviceRefs.size() - 1;
        ObjectRecord* device = record.deviceRefs[last].device;
        record.deviceRefs.RemoveAt(last);
        Dereference(device);
    }
}

// Marks the record freed but does not destroy it. For a pool IRP, IrpBlockReleased does that when
// the block itself goes.
void ReleaseTracking(PIRP irp) {
    if (IrpRecord* rec = TrackedIrp(irp); rec != nullptr && rec != &g_freedIrp) {
        DropIrpReferences(*rec);
        rec->phase = IrpPhase::Freed;
        rec->finish.reset();
    }
}

// Returns the serial even after the block was released, by reading the number left in the slot; 0
// means the address was never tracked.
uint64_t IrpNumber(PIRP irp) {
    IrpRecord* rec = TrackedIrp(irp);
    if (rec == &g_freedIrp) {
        const IrpSlot* slot = S().irps.Find(irp);
        return slot != nullptr ? slot->freedNumber : 0;
    }
    return rec != nullptr ? rec->serial : 0;
}

std::string Describe(PIRP irp) {
    char buf[96];
    std::string out = "IRP #" + std::to_string(IrpNumber(irp));
    // An IRP that is unsent or has completed all the way stands at StackCount + 1, where there is
    // no location to read, so only its number is given.
    if (irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        std::snprintf(buf, sizeof buf, " major 0x%02x minor 0x%02x", stack->MajorFunction, stack->MinorFunction);
        out += buf;
        if (stack->DeviceObject != nullptr) out += " at " + Describe(stack->DeviceObject);
    }
    return out;
}

namespace {

// Completion has moved past `location`: snapshot it for the IoCallDriver frames still running
// there, settle the pending checks deferred to this point, and drop the devices it held.
void PassLocation(PIRP irp, uint64_t serial, int location, bool marked) {
    State& s = S();
    for (CallFrame* frame : s.frames) {
        // The serial keeps a frame from an earlier use of the same address from taking this
        // result.
        if (frame->irp == irp && frame->serial == serial && frame->location == location && !frame->passed) {
            // IoCallDriver reads this copy after its dispatch routine returns, when the location
            // may have been cleared or the packet freed.
            frame->passed = true;
            frame->markedAtPass = marked;
        }
    }
    IrpRecord* rec = TrackedIrp(irp);
    if (rec == nullptr) return;
    auto& checks = rec->pendingChecks;
    bool checked = false;
    // Goes from the back, so removing an entry does not make the scan skip one.
    for (size_t i = checks.size(); i-- > 0;) {
        if (checks[i] != location) continue;
        checks.RemoveAt(i);
        checked = true;
    }
    if (checked) {
        if (!marked)
            Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "pending-returned-without-mark",
                      "a dispatch routine returned STATUS_PENDING for " + Describe(irp) + " without IoMarkIrpPending");
    }
    // A last reference may run code that looks the IRP up again: then the search starts over.
    size_t i = 0;
    for (;;) {
        auto& refs = rec->deviceRefs;
        while (i < refs.size() && refs[i].location != location) ++i;
        if (i == refs.size()) return;
        ObjectRecord* device = refs[i].device;
        refs.RemoveAt(i);
        // While other references remain, lowering the count cannot destroy the device, so the scan
        // goes on at the same index, where the removal has put an unseen entry.
        if (device->references > 1) {
            --device->references;
            continue;
        }
        DereferenceLast(device);
        rec = TrackedIrp(irp);
        if (rec == nullptr) return;
        i = 0;
    }
}

// All completion routines have run: I/O-manager IRPs are finished and freed.
void Finish(PIRP irp, uint64_t serial) {
    // A device's last reference may have led to the IRP being freed or tracked anew; the serial
    // check stops this call from finishing a different use.
    IrpRecord* rec = TrackedIrp(irp);
    if (rec == nullptr || rec->serial != serial) return;
    rec->phase = IrpPhase::Completed;
    DropIrpReferences(*rec);
    // IRPs that a driver allocated or initialised itself stay with that driver; only the record is
    // marked completed.
    if (rec->origin != IrpOrigin::Manager && rec->origin != IrpOrigin::Built) return;

    // Taken out of the record because IoFreeIrp resets it there, while the copy and the done
    // callback still need it.
    std::unique_ptr<IrpFinish> finish = std::move(rec->finish);
    const NTSTATUS status = irp->IoStatus.Status;
    // NT_ERROR is false for warnings, so STATUS_BUFFER_OVERFLOW (0x80000005) still copies its
    // partial data.
    if ((irp->Flags & IRP_BUFFERED_IO) && (irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && finish &&
        finish->userOutput != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr) {
        // With Information 64 and a caller's buffer of 16 bytes, 16 are copied, while the status
        // block below still reports 64.
        const size_t n = std::min<size_t>(irp->IoStatus.Information, finish->userOutputLength);
        std::memcpy(finish->userOutput, irp->AssociatedIrp.SystemBuffer, n);
    }
    // Must follow the copy, which reads from the system buffer.
    ReleaseBuffers(irp);
    if (irp->UserIosb != nullptr) {
        irp->UserIosb->Status = status;
        irp->UserIosb->Information = irp->IoStatus.Information;
    }
    // Saved here because the packet is gone by the time the event is set. Setting it last means a
    // woken waiter finds the output and status block already filled.
    PKEVENT event = irp->UserEvent;
    if (finish && finish->done) finish->done(irp);
    IoFreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS SyncDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion walk, so the IRP survives for SendIrpSync to read its status.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

const ULONG kIrpTag = MAKE_POOL_TAG("Irp ");
constexpr UCHAR kAllocatedByIo = 0x01;

}  // namespace
}  // namespace sim::io::detail

using namespace sim::io::detail;

void IoSimStackLocationFault(PIRP Irp, int Location, const char* Routine) {
    // With StackCount 2, location 3 is past the end and location 0 means the stack is used up;
    // each gets its own stop code.
    const bool pastTheEnd = Location > Irp->StackCount;
    Violation(pastTheEnd ? DRIVER_VERIFIER_DETECTED_VIOLATION : NO_MORE_IRP_STACK_LOCATIONS,
              "irp-stack-location-out-of-range",
              std::string(Routine) + " reached stack location " + std::to_string(Location) + " of " +
                  std::to_string(Irp->StackCount) + " of IRP #" + std::to_string(IrpNumber(Irp)) +
                  (pastTheEnd ? ": the caller has no stack location of its own" : ": no stack location left"));
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    if (StackSize < 1) return nullptr;
    const USHORT size = IoSizeOfIrp(StackSize);
    void* record = nullptr;
    auto* irp = static_cast<PIRP>(
        sim::AllocatePoolWithRecord(NonPagedPool, size, kIrpTag, sizeof(IrpRecord), IrpBlockReleased, &record));
    if (irp == nullptr) return nullptr;
    // The record uses the storage that came with the block, so both have the same lifetime.
    Track(irp, IrpOrigin::Allocated, record);
    InitializePacket(irp, size, StackSize);
    irp->AllocationFlags = kAllocatedByIo;
    return irp;
}

// Accepts an IRP from the pool that is idle, returned to its owner or completed. Violation must
// not return here, since the lines after it use rec.
void IoFreeIrp(PIRP Irp) {
    IrpRecord* rec = TrackedIrp(Irp);
    if (rec == nullptr || rec->origin == IrpOrigin::DriverMemory || rec->phase == IrpPhase::Freed)
        Violation(BAD_POOL_CALLER, "irp-free-not-allocated",
                  "IoFreeIrp of an IRP that IoAllocateIrp did not return (or that is already freed)");
    if (rec->phase == IrpPhase::InFlight)
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "irp-freed-while-owned", Describe(Irp) + " is still owned by a driver");
    // Device references are dropped while the packet is still valid; freeing the block then
    // destroys the record through IrpBlockReleased.
    ReleaseTracking(Irp);
    ExFreePool(Irp);
}

// Serves two cases: a live pool IRP being reused keeps its record, origin and serial, while other
// memory is tracked as a new driver-owned IRP. Unlike IoAllocateIrp, it accepts a StackSize of 0.
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    if (StackSize < 0 || PacketSize < IoSizeOfIrp(StackSize))
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "irp-packet-too-small",
                  "IoInitializeIrp with a packet smaller than IoSizeOfIrp(StackSize)");
    IrpRecord* rec = TrackedIrp(Irp);
    if (rec != nullptr && rec->phase == IrpPhase::InFlight)
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "irp-reinitialised-while-owned", Describe(Irp) + " is still owned by a driver");
    const UCHAR allocationFlags = Irp->AllocationFlags;
    InitializePacket(Irp, PacketSize, StackSize);
    if (rec != nullptr && rec->phase != IrpPhase::Freed && rec->origin != IrpOrigin::DriverMemory) {
        // An I/O-manager IRP being reused by its owner keeps its origin.
        Irp->AllocationFlags = allocationFlags;
        DropIrpReferences(*rec);
        rec->phase = IrpPhase::Idle;
        // Checks left from the last trip would otherwise be settled against locations of the next
        // one.
        rec->pendingChecks.clear();
    } else {
        Track(Irp, IrpOrigin::DriverMemory);
    }
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    State& s = S();
    ObjectRecord* device = DeviceRecord(DeviceObject);
    if (device == nullptr)
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "call-driver-bad-device", "IoCallDriver to an object that is not a device");
    Irp->CurrentLocation--;
    // With StackCount 2 the location goes 3, 2, 1 over two calls; a third call reaches 0 and stops
    // here, before the pointer is moved below the array.
    if (Irp->CurrentLocation <= 0)
        Violation(NO_MORE_IRP_STACK_LOCATIONS, "no-more-irp-stack-locations",
                  "IoCallDriver to " + Describe(DeviceObject) + " with no stack location left");
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;

    IrpRecord* rec = TrackedIrp(Irp);
    // Memory that was not tracked, or whose earlier IRP was freed, is taken as a driver's own
    // packet and gets a new record.
    if (rec == nullptr || rec->phase == IrpPhase::Freed) rec = &Track(Irp, IrpOrigin::DriverMemory);
    // A completed IRP must be initialised again before it is resent. One in phase Returned may be
    // sent as it is.
    if (rec->phase == IrpPhase::Completed)
        Violation(MULTIPLE_IRP_COMPLETE_REQUESTS, "irp-sent-after-completion",
                  Describe(Irp) + " was sent again after it was completed");
    rec->phase = IrpPhase::InFlight;
    // IoCompleteRequest compares this count before and after a completion routine to see whether
    // the routine sent the IRP on.
    rec->calls++;
    const int location = Irp->CurrentLocation;
    // One reference the IRP holds until completion passes this location, one for this call.
    device->references += 2;
    rec->deviceRefs.push_back(DeviceRef{location, device});

    CallFrame frame{Irp, rec->serial, location};
    // The list holds the address of a local variable, so the entry must be removed before this
    // function returns.
    s.frames.push_back(&frame);
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "irp-bad-major-function", Describe(Irp) + " has no valid major function");
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    if (dispatch == nullptr) dispatch = InvalidDeviceRequest;
    const NTSTATUS status = dispatch(DeviceObject, Irp);
    auto& frames = S().frames;
    // Usually this is the newest frame; if others were added after it and are still running, it is
    // found by address instead.
    if (!frames.empty() && frames.back() == &frame)
        frames.pop_back();
    else
        frames.erase(std::remove(frames.begin(), frames.end(), &frame), frames.end());

    // Once completion has passed, stack may point into freed memory, so the saved mark is used and
    // stack is not read.
    const bool marked = frame.passed ? frame.markedAtPass : (stack->Control & SL_PENDING_RETURNED) != 0;
    if (status == STATUS_PENDING && !marked) {
        if (frame.passed)
            Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "pending-returned-without-mark",
                      Describe(DeviceObject) + " returned STATUS_PENDING without IoMarkIrpPending");
        // Still below this location: decided when completion gets here (the I/O manager marks
        // a caller's location when a lower driver pended and no completion routine ran).
        if (IrpRecord* now = TrackedIrp(Irp); now != nullptr && now->serial == frame.serial)
            now->pendingChecks.push_back(location);
    } else if (status != STATUS_PENDING && marked) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(status));
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "pending-marked-but-not-returned",
                  Describe(DeviceObject) + " marked the IRP pending and returned " + buf);
    }
    // The call's own reference has kept the device alive through dispatch and the checks above,
    // even if completion already dropped the IRP's.
    Dereference(device);
    return status;
}

void IoCompleteRequest(PIRP Irp, CCHAR) {
    if (const KIRQL irql = sim::CurrentCpu()->irql; irql > DISPATCH_LEVEL)
        Violation(IRQL_NOT_LESS_OR_EQUAL, "complete-request-irql", "IoCompleteRequest called at IRQL " + std::to_string(irql));
    IrpRecord* rec = TrackedIrp(Irp);
    // Standing at StackCount + 1 is legal for an IRP that was never sent; anything beyond that is
    // not.
    if ((rec != nullptr && (rec->phase == IrpPhase::Completed || rec->phase == IrpPhase::Freed)) ||
        Irp->CurrentLocation > Irp->StackCount + 1)
        Violation(MULTIPLE_IRP_COMPLETE_REQUESTS, "irp-completed-twice", Describe(Irp) + " was completed twice");
    // A routine left in place could still be called by IoCancelIrp on an IRP that is already
    // finished.
    if (Irp->CancelRoutine != nullptr)
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "irp-completed-with-cancel-routine",
                  Describe(Irp) + " was completed while it still had a cancel routine");
    if (rec == nullptr) rec = &Track(Irp, IrpOrigin::DriverMemory);
    const uint64_t serial = rec->serial;

    // With StackCount 2 and the IRP at location 1, the loop handles 1, then 2, and ends at 3.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        const int location = Irp->CurrentLocation;
        // Moved up before the routine runs, so the routine sees its own driver's location as the
        // current one; it was stored in the location below.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        PassLocation(Irp, serial, location, Irp->PendingReturned);

        // Copied first, because the location is cleared so that a reused IRP cannot run a stale
        // routine.
        const UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        const NTSTATUS status = Irp->IoStatus.Status;
        // The cancel flag counts whatever the status is: a cancelled IRP that still succeeds runs
        // a routine set for cancel alone.
        const bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                                   (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (!invoke) {
            // Without a routine the I/O manager carries the pending mark up to the caller's
            // location; a routine must do that itself when PendingReturned is set.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
        } else {
            // Locations above that no driver was called with are the creator's own (an IRP
            // allocated with a location for its creator): the creator is next.
            bool top = true;
            // With StackCount 3 and the IRP now at 3, a null DeviceObject there leaves top true.
            // At 4 the loop does not run, and top is true as well.
            for (int l = Irp->CurrentLocation; l <= Irp->StackCount && top; ++l)
                if ((reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + (l - 1))->DeviceObject != nullptr) top = false;
            PDEVICE_OBJECT upper =
                Irp->CurrentLocation > Irp->StackCount ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // Every driver below is done with it: the creator's own routine may free, reuse or
            // resend it.
            if (top) rec->phase = IrpPhase::Returned;
            const uint64_t callsBefore = rec->calls;
            const NTSTATUS result = routine(upper, Irp, context);
            // The routine may have freed or reused the IRP, so rec is not relied on after it; the
            // record is looked up again and matched by serial.
            IrpRecord* again = TrackedIrp(Irp);
            const bool same = again != nullptr && again->serial == serial;
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                // The IRP belongs to the routine's driver again (unless the routine sent it on);
                // it is not touched any more.
                if (same && again->phase == IrpPhase::InFlight && again->calls == callsBefore)
                    again->phase = IrpPhase::Returned;
                // Finish is skipped, so the packet and its buffers stay with whoever holds the IRP
                // now.
                return;
            }
            if (!same || again->phase == IrpPhase::Completed || again->phase == IrpPhase::Freed)
                Violation(MULTIPLE_IRP_COMPLETE_REQUESTS, "irp-completed-twice",
                          "a completion routine completed the IRP again and did not return STATUS_MORE_PROCESSING_REQUIRED");
        }
    }
    Finish(Irp, serial);
}

namespace sim::io {

// Sends an IRP and waits until it has completed, even if the driver pends it. The three TRUE flags
// run SyncDone on success, error and cancel, so the wait does not depend on the outcome. The IRP
// needs a free stack location, and it is still the caller's to free afterwards.
NTSTATUS SendIrpSync(PDEVICE_OBJECT device, PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SyncDone, &event, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // The status comes from the IRP, since IoCallDriver may have returned just STATUS_PENDING.
    return irp->IoStatus.Status;
}

size_t OutstandingIrps() {
    size_t n = 0;
    S().irps.ForEach([&n](const void*, IrpSlot& slot) {
        const IrpRecord* rec = slot.record;
        const bool managerMade = rec->origin == IrpOrigin::Manager || rec->origin == IrpOrigin::Built;
        // Manager and built IRPs count from creation until they are freed; a driver's own IRP
        // counts only while it is in flight.
        if (rec->phase == IrpPhase::InFlight || (managerMade && rec->phase != IrpPhase::Freed)) ++n;
    });
    return n;
}

}  // namespace sim::io
