// Splitting the selected configuration into functions: one record per interface, the TA split,
// then the association, audio-control, union and handset-control merges.
#include "bus/functions/function_records.h"
#include "framework/params/param.h"
#include "usb/cdc.h"

namespace {

constexpr UCHAR kAudioControlSubclass = 0x01;

// The records of Members' interface numbers whose interfaces have class Class (any for a
// negative Class) are merged into Function.
void MergeListed(PCDCBUS_FUNCTION Root, PCDCBUS_FUNCTION Function, const CDCBUS_BYTE_LIST& Members, LONG Class) {
    // A number without a top-level record gives a NULL member and so a NULL descriptor, and is
    // skipped; that covers unknown interfaces and those merged earlier. A list may name Function
    // itself, which CDCBUS_MergeFunction ignores. The class tested is the interface's own, not
    // FunctionClass, which an association may have replaced.
    for (ULONG i = 0; i < Members.Count; ++i) {
        PCDCBUS_FUNCTION member = CDCBUS_FindTopLevelFunction(Root, Members.Bytes[i]);
        PUSB_INTERFACE_DESCRIPTOR descriptor = CDCBUS_FunctionInterfaceDescriptor(member);
        if (descriptor != nullptr && (Class < 0 || descriptor->bInterfaceClass == (ULONG)Class))
            CDCBUS_MergeFunction(Function, member);
    }
}

void MergeOne(PCDCBUS_FUNCTION Root, PCDCBUS_FUNCTION Function, UCHAR Number, UCHAR Class) {
    const CDCBUS_BYTE_LIST one = {&Number, 1};
    MergeListed(Root, Function, one, Class);
}

// One record per interface of the configuration, TA interfaces split into their modes.
// FALSE when pool ran out.
BOOLEAN BuildRecords(PVESKUSB_CONFIGURATION Configuration, PCDCBUS_FUNCTION Root) {
    const USB_CONFIGURATION_DESCRIPTOR* descriptor = Configuration->Descriptor;
    for (PVESKUSB_INTERFACE interface = Configuration->Interfaces; interface != nullptr;
         interface = VESKUSB_ListNext(Configuration->Interfaces, interface)) {
        // CDCBUS_NewFunction returns NULL for a missing descriptor as well as for lack of pool, so
        // such interfaces are passed over first; otherwise one of them would fail the whole parse.
        if (interface->Settings == nullptr || interface->Settings->InterfaceDescriptor == nullptr) continue;
        PCDCBUS_FUNCTION record = CDCBUS_NewFunction(Root, interface);
        if (record == nullptr) return FALSE;
        PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR iad =
            CDCBUS_FindAssociation(descriptor, (UCHAR)interface->InterfaceNumber);
        if (iad != nullptr) {
            record->Iad = iad;
            // A class of 0 in the association leaves all three codes as the interface gave them,
            // so they are replaced together or not at all.
            if (iad->bFunctionClass != 0) {
                record->FunctionClass = iad->bFunctionClass;
                record->FunctionSubClass = iad->bFunctionSubClass;
                record->FunctionProtocol = iad->bFunctionProtocol;
            }
            if (iad->iFunction != 0) record->FunctionString = iad->iFunction;
        }
        // Tested after the association's codes are in place, so the association can decide whether
        // the interface is split.
        if (record->FunctionSubClass == CDCBUS_TA_SUBCLASS) {
            PVESKUSB_INTERFACE current = interface;
            // Only a lack of resources stops the parse; after other results the walk goes on from
            // the interface the split left in current.
            if (CDCBUS_SplitTaModes(Configuration, &current, Root, record) == STATUS_INSUFFICIENT_RESOURCES)
                return FALSE;
            interface = current;
        } else {
            CDCBUS_AppendFunction(Root, record);
        }
    }
    return TRUE;
}

// Associations, from the last top-level record back to the first.
void AssociationPass(PCDCBUS_FUNCTION Root) {
    PCDCBUS_FUNCTION function = Root->Members != nullptr ? Root->Members->Prev : nullptr;
    while (function != nullptr) {
        PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR iad = function->Iad;
        if (iad != nullptr && iad->bInterfaceCount > 1) {
            // Starts one past the association's own interface: first 2 with count 3 merges 3 and
            // 4. Going backwards settles inner groups first. If 3 also has an association covering
            // 3 and 4, it takes 4 first, then 2 takes 3 with 4 still below it, and the lookup of 4
            // finds nothing.
            for (ULONG number = iad->bFirstInterface + 1UL; number < (ULONG)iad->bFirstInterface + iad->bInterfaceCount;
                 ++number)
                CDCBUS_MergeFunction(function, CDCBUS_FindTopLevelFunction(Root, number));
        }
        // Records merged away leave the ring; this one stays in it.
        function = function == Root->Members ? nullptr : function->Prev;
    }
}

// The audio-control, union and handset-control merges of one top-level record.
void AudioControlMerge(const USB_CONFIGURATION_DESCRIPTOR* Descriptor, PCDCBUS_FUNCTION Root, PCDCBUS_FUNCTION Function,
                       const USB_INTERFACE_DESCRIPTOR* Interface) {
    if (Interface->bInterfaceClass != USB_DEVICE_CLASS_AUDIO || Interface->bInterfaceSubClass != kAudioControlSubclass)
        return;
    // The kind is set whether or not members follow. An association takes precedence over the
    // header's list; a malformed one was never stored in Iad, so the list is used then.
    Function->Kind = CDCBUS_KIND_AUDIO_CONTROL;
    CDCBUS_BYTE_LIST members = {};
    if (Function->Iad == nullptr && CDCBUS_FindAudioCollection(Descriptor, Interface, &members))
        MergeListed(Root, Function, members, -1);
}

void UnionMerge(const USB_CONFIGURATION_DESCRIPTOR* Descriptor, PCDCBUS_FUNCTION Root, PCDCBUS_FUNCTION Function,
                const USB_INTERFACE_DESCRIPTOR* Interface) {
    if (Interface->bInterfaceClass != USB_DEVICE_CLASS_COMMUNICATIONS ||
        Interface->bInterfaceSubClass == USB_CDC_SUBCLASS_WHCM)
        return;
    Function->Kind = CDCBUS_KIND_COMMUNICATION;
    UCHAR control = 0;
    CDCBUS_BYTE_LIST subordinates = {};
    if (Function->Iad != nullptr || !CDCBUS_FindUnion(Descriptor, Interface, &control, &subordinates)) return;
    // Both merges accept only data-class interfaces. For a communications interface 0 whose union
    // names control 0 and subordinate 1, the first call does nothing and the second merges 1 if it
    // is a data interface. The first call matters when the union names a data interface as its
    // control.
    MergeOne(Root, Function, control, USB_DEVICE_CLASS_CDC_DATA);
    MergeListed(Root, Function, subordinates, USB_DEVICE_CLASS_CDC_DATA);
}

void HandsetControlMerge(const USB_CONFIGURATION_DESCRIPTOR* Descriptor, PCDCBUS_FUNCTION Root,
                         PCDCBUS_FUNCTION Function, const USB_INTERFACE_DESCRIPTOR* Interface) {
    if (Interface->bInterfaceClass != USB_DEVICE_CLASS_COMMUNICATIONS ||
        Interface->bInterfaceSubClass != USB_CDC_SUBCLASS_WHCM)
        return;
    Function->Kind = CDCBUS_KIND_COMMUNICATION;
    UCHAR control = 0;
    CDCBUS_BYTE_LIST subordinates = {};
    // Without an endpoint on the control interface, nothing is merged and the record only gets its
    // kind. Unlike in UnionMerge, the union's control must be a communications interface here,
    // while the subordinates must still be data interfaces.
    if (Function->Iad != nullptr || Interface->bNumEndpoints == 0 ||
        !CDCBUS_FindUnion(Descriptor, Interface, &control, &subordinates))
        return;
    MergeOne(Root, Function, control, USB_DEVICE_CLASS_COMMUNICATIONS);
    MergeListed(Root, Function, subordinates, USB_DEVICE_CLASS_CDC_DATA);
}

// A rule may merge other records into Function but must leave Function in the root's ring, because
// ForwardPass steps on from it.
typedef void (*PMERGE_RULE)(const USB_CONFIGURATION_DESCRIPTOR* Descriptor, PCDCBUS_FUNCTION Root,
                            PCDCBUS_FUNCTION Function, const USB_INTERFACE_DESCRIPTOR* Interface);

// One rule over the top-level records from the first; records merged away leave the ring.
void ForwardPass(const USB_CONFIGURATION_DESCRIPTOR* Descriptor, PCDCBUS_FUNCTION Root, PMERGE_RULE Rule) {
    // The next record is looked up after the rule has run: with 0, 1 and 2 in the ring, a rule
    // that merges 1 into 0 makes 2 the next one visited.
    for (PCDCBUS_FUNCTION function = CDCBUS_FirstMember(Root); function != nullptr;
         function = CDCBUS_NextMember(function)) {
        PUSB_INTERFACE_DESCRIPTOR interface = CDCBUS_FunctionInterfaceDescriptor(function);
        if (interface != nullptr) Rule(Descriptor, Root, function, interface);
    }
}

// A failed parse leaves no TA lock behind: every lock of the configuration is this parse's.
void ReleaseTaLocks(PVESKUSB_CONFIGURATION Configuration) {
    for (PVESKUSB_INTERFACE interface = Configuration->Interfaces; interface != nullptr;
         interface = VESKUSB_ListNext(Configuration->Interfaces, interface)) {
        // Data that is not a TA lock is left in place. Clearing the pointer keeps the interface
        // node from referring to freed pool.
        if (CDCBUS_GetTaModeLock(interface) != nullptr) {
            ExFreePool(interface->Data);
            interface->Data = nullptr;
        }
    }
}

}  // namespace

PCDCBUS_FUNCTION CDCBUS_ParseFunctions(NTSTATUS* Status, PVESKUSB_CONFIGURATION Configuration) {
    PCDCBUS_BUS_CONTEXT context = CDCBUS_ConfigurationBusContext(Configuration);
    // A non-NULL context already proves that Configuration and its Tree and Descriptor are there,
    // so they are used below without further tests.
    if (context == nullptr || Configuration->Interfaces == nullptr) return nullptr;

    auto root =
        static_cast<PCDCBUS_FUNCTION>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CDCBUS_FUNCTION), CDCBUS_POOL_TAG));
    if (root == nullptr) {
        if (Status != nullptr) *Status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    RtlZeroMemory(root, sizeof(*root));
    // The empty allocation ring is the root pointing at itself, which CDCBUS_AppendFunction relies
    // on.
    root->AllNext = root->AllPrev = root;
    root->Link = root->Mode = CDCBUS_NO_LINK;
    root->Link0Index = root->Link1Index = -1;
    // The root counts itself, so at most CDCBUS_MAX_FUNCTION_RECORDS - 1 further records can be
    // counted under it.
    root->RecordCount = 1;
    ULONG whcm = 0;
    (void)VESKUSB_ReadDriverRegistryDword(Configuration->Tree->DeviceObject, u"EnableWHCM", &whcm);
    context->EnableWhcm = whcm;

    NTSTATUS failure = STATUS_SUCCESS;
    if (!BuildRecords(Configuration, root))
        failure = STATUS_INSUFFICIENT_RESOURCES;
    else if (root->Members == nullptr)
        failure = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(failure)) {
        // This frees the root too, but no TA lock, so the locks need the separate release that
        // follows.
        CDCBUS_FreeFunctions(root);
        ReleaseTaLocks(Configuration);
        if (Status != nullptr) *Status = failure;
        return nullptr;
    }

    const USB_CONFIGURATION_DESCRIPTOR* descriptor = Configuration->Descriptor;
    // Associations go first, so records they absorb are no longer top-level when the class rules
    // run. Each later pass sees only what the earlier ones left: a data interface claimed by
    // UnionMerge is not found again by HandsetControlMerge.
    AssociationPass(root);
    ForwardPass(descriptor, root, AudioControlMerge);
    ForwardPass(descriptor, root, UnionMerge);
    ForwardPass(descriptor, root, HandsetControlMerge);
    return root;
}
