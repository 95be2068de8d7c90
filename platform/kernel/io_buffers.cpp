// MDLs, the Mm routines over them, and the buffers of IRPs the I/O manager builds.
#include <algorithm>

#include "kernel/io_state.h"

namespace {

// Describes memory with MDLs and sets up and tears down the buffers of an IRP. PrepareBuffers
// chooses by transfer method between a system buffer, a locked MDL and the caller's raw pointer,
// and for buffered output notes the caller's destination in IrpFinish. ReleaseBuffers undoes this
// from what the IRP itself records, so flags and pointers must stay in step.
// FailProbeAndLockNumber sets a countdown in the shared state that MmProbeAndLockPages uses up.
constexpr ULONG_PTR kPageSize = 4096;
const ULONG kMdlTag = MAKE_POOL_TAG("Mdl ");
const ULONG kBufferTag = MAKE_POOL_TAG("IoSB");

}  // namespace

using namespace sim::io::detail;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    const ULONG_PTR va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    const ULONG_PTR offset = va & (kPageSize - 1);
    // Counts the pages touched, not just the length: 32 bytes at offset 4080 give (4080 + 32 +
    // 4095) / 4096 = 2.
    const ULONG_PTR pages = (offset + Length + kPageSize - 1) / kPageSize;
    const SIZE_T size = sizeof(MDL) + pages * sizeof(ULONG_PTR);
    // The size is stored in a CSHORT, whose largest value is 0x7FFF.
    if (size > 0x7FFF) return nullptr;
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, size, kMdlTag));
    if (mdl == nullptr) return nullptr;
    std::memset(mdl, 0, size);
    mdl->Size = static_cast<CSHORT>(size);
    mdl->StartVa = reinterpret_cast<PVOID>(va - offset);
    mdl->ByteOffset = static_cast<ULONG>(offset);
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        // A secondary MDL goes to the tail of the chain, or becomes its head if the IRP has none
        // yet.
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl) {
    if (Mdl != nullptr) ExFreePool(Mdl);
}

NTSTATUS MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE, LOCK_OPERATION) {
    if (Mdl == nullptr) return STATUS_INVALID_PARAMETER;
    State& s = S();
    // Zero means no failure is planned. With 2, the first call counts down to 1 and locks, the
    // second reaches 0 and fails, and later calls succeed again.
    if (s.probeCountdown != 0 && --s.probeCountdown == 0) return s.probeFailure;
    Mdl->MdlFlags |= MDL_PAGES_LOCKED;
    return STATUS_SUCCESS;
}

void MmUnlockPages(PMDL Mdl) {
    if (Mdl == nullptr) return;
    // The mapping goes with the lock, so a later map call works the address out afresh.
    Mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    Mdl->MappedSystemVa = nullptr;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, MM_PAGE_PRIORITY) { return MmMapLockedPages(Mdl, KernelMode); }

PVOID MmMapLockedPages(PMDL Mdl, KPROCESSOR_MODE) {
    if (Mdl == nullptr) return nullptr;
    // Maps once and then returns the stored address; the system address is simply the MDL's own
    // virtual address.
    if (!(Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
        Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
        Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return Mdl->MappedSystemVa;
}

namespace sim::io {

void FailProbeAndLockNumber(uint64_t n, NTSTATUS status) {
    State& s = S();
    s.probeCountdown = n;
    s.probeFailure = status;
}

}  // namespace sim::io

namespace sim::io::detail {
namespace {

// The size must be at least inputLength, since the copy is not cut short. Bytes beyond the input
// stay zero, and a size of 0 leaves the IRP without a buffer.
NTSTATUS SystemBufferFor(PIRP irp, PVOID input, ULONG inputLength, ULONG size) {
    if (size == 0) return STATUS_SUCCESS;
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, size, kBufferTag);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(buffer, 0, size);
    if (input != nullptr && inputLength != 0) std::memcpy(buffer, input, inputLength);
    irp->AssociatedIrp.SystemBuffer = buffer;
    // The deallocate flag is what later makes ReleaseBuffers free the buffer.
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    return STATUS_SUCCESS;
}

NTSTATUS LockedMdlFor(PIRP irp, PVOID buffer, ULONG length, KPROCESSOR_MODE mode, LOCK_OPERATION operation) {
    if (length == 0) return STATUS_SUCCESS;
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = MmProbeAndLockPages(mdl, mode, operation);
    if (!NT_SUCCESS(status)) {
        // IoAllocateMdl has already hung the MDL on the IRP, so it must be unhooked or
        // ReleaseBuffers would free it a second time.
        irp->MdlAddress = nullptr;
        IoFreeMdl(mdl);
    }
    return status;
}

}  // namespace

NTSTATUS PrepareBuffers(PIRP irp, PIO_STACK_LOCATION stack, ULONG method, Transfer kind, PVOID input, ULONG inputLength,
                        PVOID output, ULONG outputLength, KPROCESSOR_MODE mode, IrpFinish& finish) {
    if (kind == Transfer::DeviceControl) {
        switch (method) {
        case METHOD_BUFFERED: {
            // One buffer serves both directions and so takes the larger size: 16 bytes in and 64
            // out give 64, the last 48 zeroed.
            const NTSTATUS status = SystemBufferFor(irp, input, inputLength, std::max(inputLength, outputLength));
            if (!NT_SUCCESS(status)) return status;
            if (outputLength != 0) irp->Flags |= IRP_INPUT_OPERATION;
            irp->UserBuffer = output;
            finish.userOutput = output;
            finish.userOutputLength = outputLength;
            return STATUS_SUCCESS;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT: {
            NTSTATUS status = SystemBufferFor(irp, input, inputLength, inputLength);
            if (!NT_SUCCESS(status)) return status;
            // If this fails, the system buffer stays on the IRP for ReleaseBuffers to free.
            return LockedMdlFor(irp, output, outputLength, mode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        default:
            stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
            irp->UserBuffer = output;
            return STATUS_SUCCESS;
        }
    }
    const bool reading = kind == Transfer::Read;
    PVOID buffer = reading ? output : input;
    const ULONG length = reading ? outputLength : inputLength;
    irp->UserBuffer = buffer;
    if (method == METHOD_BUFFERED) {
        const NTSTATUS status = SystemBufferFor(irp, reading ? nullptr : input, reading ? 0 : length, length);
        if (!NT_SUCCESS(status)) return status;
        if (reading) {
            irp->Flags |= IRP_INPUT_OPERATION;
            finish.userOutput = buffer;
            finish.userOutputLength = length;
        }
        return STATUS_SUCCESS;
    }
    // A read has the device write into the caller's memory, hence write access for reads and read
    // access for writes.
    if (method == METHOD_OUT_DIRECT || method == METHOD_IN_DIRECT)
        return LockedMdlFor(irp, buffer, length, mode, reading ? IoWriteAccess : IoReadAccess);
    return STATUS_SUCCESS;
}

// Clears the pointers and flags it acts on, so a second call on the same IRP finds nothing left to
// free.
void ReleaseBuffers(PIRP irp) {
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr) {
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    irp->Flags &= ~(IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER);
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
        // Fetched first, because freeing the MDL takes its link with it.
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
}

PIRP AllocateManagerIrp(CCHAR stackSize, IrpOrigin origin) {
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (irp == nullptr) return nullptr;
    Track(irp, origin).finish = std::make_unique<IrpFinish>();
    return irp;
}

void DiscardManagerIrp(PIRP irp) {
    // The buffers are reachable just through the IRP, so they have to go before it does.
    ReleaseBuffers(irp);
    IoFreeIrp(irp);
}

}  // namespace sim::io::detail
