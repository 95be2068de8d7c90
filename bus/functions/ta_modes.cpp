// MCPC TA interfaces: one record per link and mode, the interface's lock and its initial mode.
#include "bus/functions/function_records.h"

namespace {

// Marks a Data block as a TA lock.
constexpr ULONG kTaLockSignature = 0x6B4C6154;  // "TaLk"

// What one TA interface is split by.
struct TaSplit {
    PCDCBUS_FUNCTION Root;
    PCDCBUS_FUNCTION Record;  // the interface's own record, until a mode takes it
    PVESKUSB_INTERFACE Interface;
    BOOLEAN PerModeChildren;  // "EnableChildPerTAMode"
    PVESKUSB_CONFIGURATION Configuration;
    CDCBUS_BYTE_LIST Subordinates;  // interface numbers of the union, each checked to exist
};

// One record per mode of a list, each followed by disabled copies of the subordinate
// interfaces, one per setting.
NTSTATUS AddModeRecords(TaSplit* Split, ULONG Link, const CDCBUS_BYTE_LIST& Modes) {
    // Three modes and one subordinate with two settings give 3 * (1 + 2) = 9 records. Eight of
    // them are new, because the first mode reuses the interface's own record.
    for (ULONG i = 0; i < Modes.Count; ++i) {
        PCDCBUS_FUNCTION record = Split->Record;
        // Clearing the field hands the record to this loop, so later modes allocate their own and
        // CDCBUS_SplitTaModes has nothing left to discard.
        Split->Record = nullptr;
        if (record == nullptr) {
            record = CDCBUS_NewFunction(Split->Root, Split->Interface);
            if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
            // Without per-mode children, only the record taken over by the first mode keeps its
            // state; the others start disabled.
            record->Disabled = Split->PerModeChildren ? FALSE : TRUE;
        }
        record->Link = Link;
        record->Mode = Modes.Bytes[i];
        // The index is the position in the link's own list, and -1 for the other link. With link-0
        // modes 1 and 2 and link-1 mode 5, mode 5 gets Link0Index -1 and Link1Index 0.
        record->Link0Index = Link == 0 ? (LONG)i : -1;
        record->Link1Index = Link == 1 ? (LONG)i : -1;
        record->ModeOwner = FALSE;
        record->TaModeChild = TRUE;
        CDCBUS_AppendFunction(Split->Root, record);
        for (ULONG s = 0; s < Split->Subordinates.Count; ++s) {
            PVESKUSB_INTERFACE subordinate = VESKUSB_FindInterface(Split->Configuration->Tree->DeviceObject,
                                                                   Split->Configuration, Split->Subordinates.Bytes[s]);
            for (ULONG setting = 0; subordinate != nullptr && setting < subordinate->SettingCount; ++setting) {
                PCDCBUS_FUNCTION copy = CDCBUS_NewFunction(Split->Root, subordinate);
                // Records appended before a failure stay under Root; nothing is unwound here.
                if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
                copy->Disabled = TRUE;
                CDCBUS_AppendFunction(Split->Root, copy);
            }
        }
    }
    return STATUS_SUCCESS;
}

// The mode at Position of a lock's list, or FALSE past its end.
BOOLEAN ModeAt(const USB_COMMON_DESCRIPTOR* List, UCHAR Count, ULONG Position, UCHAR* Mode) {
    // The descriptor's own length bounds the read as well as Count. With modes from offset 4, a
    // list of two has bLength 6: position 1 reads byte 5, position 2 is refused and leaves *Mode
    // untouched.
    if (List == nullptr || Position >= Count || CDCBUS_TA_MODES_OFFSET + Position >= List->bLength) return FALSE;
    *Mode = reinterpret_cast<const UCHAR*>(List)[CDCBUS_TA_MODES_OFFSET + Position];
    return TRUE;
}

// Whether another TA interface of the configuration chose Mode first.
BOOLEAN ModeTaken(const CDCBUS_TA_MODE_LOCK* Lock, UCHAR Mode) {
    PVESKUSB_CONFIGURATION configuration = Lock->Interface != nullptr ? Lock->Interface->Configuration : nullptr;
    if (configuration == nullptr) return FALSE;
    for (PVESKUSB_INTERFACE interface = configuration->Interfaces; interface != nullptr;
         interface = VESKUSB_ListNext(configuration->Interfaces, interface)) {
        // A block that is not a lock comes back as null, so its bytes are never compared as a
        // mode.
        PCDCBUS_TA_MODE_LOCK other = CDCBUS_GetTaModeLock(interface);
        // Lock already hangs in its own interface when the choice is made, so it must be skipped
        // or it could match itself. Only the mode number counts, not the link.
        if (interface != Lock->Interface && other != nullptr && other->InitialMode == Mode) return TRUE;
    }
    return FALSE;
}

}  // namespace

// Returns a borrowed pointer: the interface keeps the lock, and a later split of the same
// interface frees it.
PCDCBUS_TA_MODE_LOCK CDCBUS_GetTaModeLock(const VESKUSB_INTERFACE* Interface) {
    if (Interface == nullptr || Interface->Data == nullptr) return nullptr;
    auto lock = static_cast<PCDCBUS_TA_MODE_LOCK>(Interface->Data);
    return lock->Signature == kTaLockSignature ? lock : nullptr;
}

// Takes the first mode of the combined order, or the second if another interface already chose the
// first. The second is not checked in turn. With modes 1 and 3 on link 0 and mode 1 taken
// elsewhere, the result is link 0, mode 3.
NTSTATUS CDCBUS_ChooseInitialTaMode(PCDCBUS_TA_MODE_LOCK Lock) {
    if (Lock == nullptr) return STATUS_INVALID_PARAMETER;
    // The modes in order: the link-0 list, then the link-1 list.
    UCHAR first = 0, second = 0;
    UCHAR firstLink = 0, secondLink = 0;
    if (!ModeAt(Lock->Link0Modes, Lock->Link0Count, 0, &first)) {
        if (!ModeAt(Lock->Link1Modes, Lock->Link1Count, 0, &first)) {
            Lock->InitialLink = 0;
            Lock->InitialMode = CDCBUS_NO_MODE;
            return STATUS_UNSUCCESSFUL;
        }
        firstLink = 1;
    }
    BOOLEAN hasSecond = FALSE;
    // The second mode may lie on the other link. Link-0 {1} with link-1 {5} continues at position
    // 0 of link 1; an empty link 0 with link-1 {5, 6} continues at position 1.
    if (firstLink == 0 && ModeAt(Lock->Link0Modes, Lock->Link0Count, 1, &second)) {
        hasSecond = TRUE;
    } else if (ModeAt(Lock->Link1Modes, Lock->Link1Count, firstLink == 0 ? 0 : 1, &second)) {
        hasSecond = TRUE;
        secondLink = 1;
    }
    Lock->InitialLink = firstLink;
    Lock->InitialMode = first;
    // A lone mode is kept even when it is taken, since there is nothing to fall back to.
    if (hasSecond && ModeTaken(Lock, first)) {
        Lock->InitialLink = secondLink;
        Lock->InitialMode = second;
    }
    return STATUS_SUCCESS;
}

// Consumes Record on every path: it is either discarded or becomes the first mode's record.
// *Current moves only after the checks that can reject the interface, so a rejected one leaves the
// caller's position unchanged.
NTSTATUS CDCBUS_SplitTaModes(PVESKUSB_CONFIGURATION Configuration, PVESKUSB_INTERFACE* Current, PCDCBUS_FUNCTION Root,
                             PCDCBUS_FUNCTION Record) {
    if (Record == nullptr) return STATUS_UNSUCCESSFUL;
    PCDCBUS_BUS_CONTEXT context = CDCBUS_ConfigurationBusContext(Configuration);
    PVESKUSB_INTERFACE interface = Current != nullptr ? *Current : nullptr;
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        interface != nullptr && interface->Settings != nullptr ? interface->Settings->InterfaceDescriptor : nullptr;
    // A non-null descriptor also proves that Current and interface are non-null, which the later
    // write to *Current relies on.
    if (context == nullptr || Root == nullptr || descriptor == nullptr) {
        CDCBUS_DiscardFunction(Root, Record);
        return STATUS_UNSUCCESSFUL;
    }
    const USB_CONFIGURATION_DESCRIPTOR* configurationDescriptor = Configuration->Descriptor;
    PDEVICE_OBJECT device = Configuration->Tree->DeviceObject;

    TaSplit split = {};
    split.Root = Root;
    split.Record = Record;
    split.Interface = interface;
    split.PerModeChildren = context->EnableChildPerTAMode != 0 ? TRUE : FALSE;
    split.Configuration = Configuration;

    // Every subordinate interface of the union must exist. The walk continues after the
    // furthest of this interface and its subordinates, so it never goes back.
    PVESKUSB_INTERFACE furthest = interface;
    UCHAR control = 0;
    CDCBUS_BYTE_LIST numbers = {};
    // A record that has an association takes no subordinates from a union, so its modes get no
    // copies.
    if (Record->Iad == nullptr && CDCBUS_FindUnion(configurationDescriptor, descriptor, &control, &numbers)) {
        split.Subordinates = numbers;
        for (ULONG i = 0; i < numbers.Count; ++i) {
            PVESKUSB_INTERFACE subordinate = VESKUSB_FindInterface(device, Configuration, numbers.Bytes[i]);
            if (subordinate == nullptr) {
                CDCBUS_DiscardFunction(Root, Record);
                return STATUS_UNSUCCESSFUL;
            }
            // The comparison uses Index, not the interface number. For interface 6 with union {7},
            // the walk resumes after 7.
            if (subordinate->Index > furthest->Index) furthest = subordinate;
        }
    }

    // A lock of an earlier parse is replaced; a block of anyone else is never overwritten.
    if (PCDCBUS_TA_MODE_LOCK old = CDCBUS_GetTaModeLock(interface)) {
        ExFreePool(old);
        // Cleared at once, so a failure further down leaves no pointer to the freed lock.
        interface->Data = nullptr;
    }
    if (interface->Data != nullptr) {
        CDCBUS_DiscardFunction(Root, Record);
        return STATUS_UNSUCCESSFUL;
    }
    Record->FirstTaRecord = TRUE;
    *Current = furthest;

    CDCBUS_BYTE_LIST link0 = {}, link1 = {};
    PUSB_COMMON_DESCRIPTOR link0List =
        CDCBUS_FindModeList(configurationDescriptor, descriptor, CDCBUS_TA_LINK0_MODES_SUBTYPE, &link0);
    PUSB_COMMON_DESCRIPTOR link1List =
        CDCBUS_FindModeList(configurationDescriptor, descriptor, CDCBUS_TA_LINK1_MODES_SUBTYPE, &link1);
    // Link 0 goes first, matching the order in CDCBUS_ChooseInitialTaMode. If it has no modes, the
    // first link-1 mode takes the interface's own record.
    NTSTATUS status = AddModeRecords(&split, 0, link0);
    if (NT_SUCCESS(status)) status = AddModeRecords(&split, 1, link1);
    // Without any mode the interface yields no function.
    CDCBUS_DiscardFunction(Root, split.Record);
    if (!NT_SUCCESS(status)) return status;

    auto lock = static_cast<PCDCBUS_TA_MODE_LOCK>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CDCBUS_TA_MODE_LOCK), CDCBUS_POOL_TAG));
    if (lock == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(lock, sizeof(*lock));
    lock->Signature = kTaLockSignature;
    KeInitializeSpinLock(&lock->SpinLock);
    lock->Interface = interface;
    lock->Link0Count = (UCHAR)link0.Count;
    lock->Link1Count = (UCHAR)link1.Count;
    // ModeAt reads through these pointers, so the descriptors must live as long as the lock.
    lock->Link0Modes = link0List;
    lock->Link1Modes = link1List;
    lock->FixedLink = lock->FixedMode = CDCBUS_NO_MODE;
    // The interface owns the lock from here on and keeps it even if no mode can be chosen.
    interface->Data = lock;

    status = CDCBUS_ChooseInitialTaMode(lock);
    if (NT_SUCCESS(status)) {
        lock->InitialChosen = TRUE;
        if (split.PerModeChildren) {
            lock->PerModeChildrenAtParse = lock->PerModeChildren = TRUE;
        } else {
            lock->FixedLink = lock->InitialLink;
            lock->FixedMode = lock->InitialMode;
            // Record is still alive here: a successful choice means there was at least one mode,
            // and the first mode took the record.
            lock->Owner = Record;
        }
    } else {
        // Reached when neither list yields a mode. The caller gets the failure status although
        // *Current has already moved on.
        for (PCDCBUS_FUNCTION f = CDCBUS_FirstMember(Root); f != nullptr; f = CDCBUS_NextMember(f))
            if (f->Interface == interface) f->Disabled = TRUE;
    }
    return status;
}
