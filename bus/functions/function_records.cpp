// Function records: allocation, the two rings, merging and freeing.
#include "bus/functions/function_records.h"

namespace {

void FreeIdString(UNICODE_STRING* String) {
    if (String->Buffer != nullptr) ExFreePool(String->Buffer);
    String->Buffer = nullptr;
    String->Length = String->MaximumLength = 0;
}

void FreeBlock(PVOID Block) {
    if (Block != nullptr) ExFreePool(Block);
}

// Frees what the record owns, then the record itself; Interface and Iad are only borrowed and
// stay. Neither ring is repaired, so the record must be linked nowhere or its whole allocation
// ring must be going away.
void FreeRecord(PCDCBUS_FUNCTION Function) {
    FreeIdString(&Function->DeviceId);
    FreeIdString(&Function->HardwareIds);
    FreeIdString(&Function->CompatibleIds);
    FreeBlock(Function->DeviceIdTemplate);
    FreeBlock(Function->HardwareIdTemplate);
    FreeBlock(Function->CompatibleIdTemplate);
    FreeBlock(Function->ChildConfiguration);
    ExFreePool(Function);
}

// Takes Member out of its owner's member ring; the ring's first record stays first unless it
// is the one taken.
void UnlinkMember(PCDCBUS_FUNCTION Member) {
    PCDCBUS_FUNCTION owner = Member->Owner;
    // A lone record points at itself, so the owner's ring becomes empty instead of keeping a
    // pointer to the record that left.
    if (Member->Next == Member) {
        owner->Members = nullptr;
    } else {
        Member->Prev->Next = Member->Next;
        Member->Next->Prev = Member->Prev;
        if (owner->Members == Member) owner->Members = Member->Next;
    }
    Member->Next = Member->Prev = nullptr;
}

void AppendMember(PCDCBUS_FUNCTION Owner, PCDCBUS_FUNCTION Member) {
    PCDCBUS_FUNCTION first = Owner->Members;
    Member->Owner = Owner;
    if (first == nullptr) {
        Member->Next = Member->Prev = Member;
        Owner->Members = Member;
        return;
    }
    Member->Next = first;
    // The first record's Prev is the tail, so no walk is needed: with A and B in the ring, C goes
    // between B and A, and Members stays at A.
    Member->Prev = first->Prev;
    first->Prev->Next = Member;
    first->Prev = Member;
}

}  // namespace

PCDCBUS_BUS_CONTEXT CDCBUS_ConfigurationBusContext(const VESKUSB_CONFIGURATION* Configuration) {
    if (Configuration == nullptr || Configuration->Tree == nullptr || Configuration->Descriptor == nullptr)
        return nullptr;
    return CDCBUS_GetBusContext(VESKUSB_GetExtension(Configuration->Tree->DeviceObject));
}

PUSB_INTERFACE_DESCRIPTOR CDCBUS_FunctionInterfaceDescriptor(const CDCBUS_FUNCTION* Function) {
    if (Function == nullptr || Function->Interface == nullptr || Function->Interface->Settings == nullptr)
        return nullptr;
    return Function->Interface->Settings->InterfaceDescriptor;
}

PCDCBUS_FUNCTION CDCBUS_NewFunction(PCDCBUS_FUNCTION Root, PVESKUSB_INTERFACE Interface) {
    if (Root == nullptr || Root->RecordCount >= CDCBUS_MAX_FUNCTION_RECORDS) return nullptr;
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        Interface != nullptr && Interface->Settings != nullptr ? Interface->Settings->InterfaceDescriptor : nullptr;
    if (descriptor == nullptr) return nullptr;
    auto function =
        static_cast<PCDCBUS_FUNCTION>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CDCBUS_FUNCTION), CDCBUS_POOL_TAG));
    if (function == nullptr) return nullptr;
    RtlZeroMemory(function, sizeof(*function));
    KeInitializeSpinLock(&function->IdleLock);
    function->Owner = Root;
    function->Interface = Interface;
    function->FunctionClass = descriptor->bInterfaceClass;
    function->FunctionSubClass = descriptor->bInterfaceSubClass;
    function->FunctionProtocol = descriptor->bInterfaceProtocol;
    function->FunctionString = descriptor->iInterface;
    // Zero is a real link and a real list position, so the zero fill cannot stand for none and
    // these fields get their own markers.
    function->Link = function->Mode = CDCBUS_NO_LINK;
    function->Link0Index = function->Link1Index = -1;
    ++Root->RecordCount;
    return function;
}

void CDCBUS_DiscardFunction(PCDCBUS_FUNCTION Root, PCDCBUS_FUNCTION Function) {
    if (Function == nullptr) return;
    // Gives back the place that CDCBUS_NewFunction counted against the record limit.
    if (Root != nullptr && Root->RecordCount > 0) --Root->RecordCount;
    FreeRecord(Function);
}

void CDCBUS_AppendFunction(PCDCBUS_FUNCTION Root, PCDCBUS_FUNCTION Function) {
    // Just before the root is the tail of the allocation ring. The root must already point at
    // itself, or Root->AllPrev is NULL here.
    Function->AllNext = Root;
    Function->AllPrev = Root->AllPrev;
    Root->AllPrev->AllNext = Function;
    Root->AllPrev = Function;
    AppendMember(Root, Function);
}

PCDCBUS_FUNCTION CDCBUS_FindTopLevelFunction(PCDCBUS_FUNCTION Root, ULONG Number) {
    // Only the root's own ring is searched, so a record merged into another is no longer found by
    // its number.
    for (PCDCBUS_FUNCTION f = CDCBUS_FirstMember(Root); f != nullptr; f = CDCBUS_NextMember(f))
        if (f->Interface != nullptr && f->Interface->InterfaceNumber == Number) return f;
    return nullptr;
}

void CDCBUS_MergeFunction(PCDCBUS_FUNCTION Function, PCDCBUS_FUNCTION Other) {
    // The shared-owner test refuses a record already merged elsewhere. Other's Members is not
    // touched, so its members stay below it as a nested ring, and the allocation ring does not
    // change.
    if (Function == nullptr || Other == nullptr || Function == Other || Function->Owner != Other->Owner ||
        Other->Owner == nullptr)
        return;
    UnlinkMember(Other);
    AppendMember(Function, Other);
}

void CDCBUS_FreeFunctions(PCDCBUS_FUNCTION Root) {
    if (Root == nullptr) return;
    PCDCBUS_FUNCTION f = Root->AllNext;
    while (f != nullptr && f != Root) {
        // The link is read before its record is freed. The allocation ring also reaches merged
        // records, however deep they are nested.
        PCDCBUS_FUNCTION next = f->AllNext;
        FreeRecord(f);
        f = next;
    }
    FreeRecord(Root);
}

PCDCBUS_FUNCTION CDCBUS_FirstMember(PCDCBUS_FUNCTION Function) {
    return Function != nullptr ? Function->Members : nullptr;
}

PCDCBUS_FUNCTION CDCBUS_NextMember(PCDCBUS_FUNCTION Member) {
    // The ring's first record is read afresh from the owner, so other records may be merged away
    // between two calls, but Member itself must still be in the ring.
    if (Member == nullptr || Member->Owner == nullptr || Member->Next == Member->Owner->Members) return nullptr;
    return Member->Next;
}
