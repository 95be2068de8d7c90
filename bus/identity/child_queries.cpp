// A child's IRP_MN_QUERY_ID and IRP_MN_QUERY_DEVICE_TEXT, and the registry descriptions.
#include "bus/config/config_hooks.h"
#include "bus/identity/identity.h"
#include "bus/identity/identity_paths.h"
#include "bus/registry/registry_readers.h"
#include "framework/config/config_strings.h"

namespace {

constexpr ULONG kIdPolicyHash = 1;
constexpr ULONG kIdPolicyByParentId = 2;
constexpr ULONG kStringTextOffset = 2;  // bString of a string descriptor
constexpr UCHAR kProductStringOffset = 15;  // iProduct of the device descriptor

// Takes ownership of Buffer and frees the answer it replaces, so the IRP carries one pool block at
// most. A null Buffer leaves the IRP without an answer.
void ReplaceInformation(PIRP Irp, PVOID Buffer) {
    if (Irp->IoStatus.Information != 0) ExFreePool(reinterpret_cast<PVOID>(Irp->IoStatus.Information));
    Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(Buffer);
}

// A copy of the ID with two zeroed characters after it, whatever the ID ends with.
NTSTATUS AnswerId(PIRP Irp, const UNICODE_STRING* Id) {
    if (Id->Length == 0 || Id->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    // Length is in bytes and leaves out a terminator. The two extra characters end a single ID as
    // well as a list of IDs, which needs an empty string at its end: an ID of 10 characters takes
    // 20 + 4 = 24 bytes.
    const SIZE_T bytes = static_cast<SIZE_T>(Id->Length) + 2 * sizeof(WCHAR);
    auto copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, CDCBUS_POOL_TAG));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(copy, bytes);
    RtlCopyMemory(copy, Id->Buffer, Id->Length);
    // Done last, so a failed allocation leaves the earlier answer in the IRP untouched.
    ReplaceInformation(Irp, copy);
    return STATUS_SUCCESS;
}

// Folds only the letters a to z, which is enough for the fixed words it is compared with.
WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// Text equals Word (upper case) ignoring case; with Prefix, Text only has to begin with it.
BOOLEAN MatchesWord(PCWSTR Text, PCWSTR Word, BOOLEAN Prefix) {
    // The index outlives the loop: it then stands just past the matched part of Text, where a full
    // match needs the NUL. With Prefix, "inst_7" matches INST_; without it, "DUMMY1" does not
    // match DUMMY.
    ULONG i = 0;
    for (; Word[i] != 0; ++i)
        if (Upper(Text[i]) != Word[i]) return FALSE;  // also stops at Text's NUL
    return Prefix || Text[i] == 0;
}

// Builds the ID from the parent's instance ID and the interface number, so that children of two
// devices differ. The hashed form adds a checksum of the USB descriptors for parents whose own ID
// does not tell devices apart.
NTSTATUS AnswerInstanceId(PVESKUSB_DEVICE_EXTENSION Child, PIRP Irp, const CDCBUS_FUNCTION* Function,
                          PCDCBUS_BUS_CONTEXT Context) {
    const ULONG number = CDCBUS_FunctionInterfaceNumber(Function);
    UNICODE_STRING id = {};
    NTSTATUS status;
    if (CDCBUS_UseInstanceIdHash(Child, Context->ParentInstanceId)) {
        // The checksum runs on from one descriptor to the next, each call taking the last result
        // as its seed. With neither descriptor at hand it stays 0 and the ID reads Hash_0000.
        USHORT hash = 0;
        PVESKUSB_DEVICE_EXTENSION fdo = Context->FdoExtension;
        if (fdo != nullptr && fdo->UsbDeviceDescriptor != nullptr)
            hash = CDCBUS_IdHashCrc16(fdo->UsbDeviceDescriptor, fdo->UsbDeviceDescriptor->bLength, hash);
        // The length used below is wTotalLength, so the interfaces and endpoints that follow the
        // configuration descriptor count as well. The buffer therefore has to hold the whole
        // block, not just the header.
        PVESKUSB_CONFIGURATION configuration = Function->Interface != nullptr ? Function->Interface->Configuration : nullptr;
        if (configuration != nullptr && configuration->Descriptor != nullptr)
            hash = CDCBUS_IdHashCrc16(configuration->Descriptor, configuration->Descriptor->wTotalLength, hash);
        status = VESKUSB_FormatString(&id, TRUE, u"%ls&Hash_%04x&Ifc_%02x", Context->ParentInstanceId, hash, number);
    } else {
        // Parent 5&2a3b4c5d&0&3 with interface 2 gives 5&2a3b4c5d&0&3_02.
        status = VESKUSB_FormatString(&id, TRUE, u"%ls_%02x", Context->ParentInstanceId, number);
    }
    // A function whose IDs would otherwise equal an earlier one's names its TA link and mode.
    if (NT_SUCCESS(status) && Function->InstanceIdSuffix)
        status = VESKUSB_FormatString(&id, TRUE, u"_L%02x_M%02x", Function->Link, Function->Mode);
    // A failed format can leave a partly built string. It is freed and the pointer cleared, so the
    // IRP ends up with no answer instead of half an ID.
    if (!NT_SUCCESS(status) && id.Buffer != nullptr) {
        ExFreePool(id.Buffer);
        id.Buffer = nullptr;
    }
    ReplaceInformation(Irp, id.Buffer);
    return status;
}

// The text of string descriptor Index in *Text (none for a descriptor without characters).
NTSTATUS ReadStringText(PDEVICE_OBJECT Fdo, UCHAR Index, LCID LocaleId, PWSTR* Text) {
    // Text is written only when there are characters, so the caller has to set it to null
    // beforehand.
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_STRING_DESCRIPTOR descriptor =
        VESKUSB_ReadStringDescriptor(&status, Fdo, Index, static_cast<USHORT>(LocaleId & 0xFFFF));
    // A missing descriptor must not pass for success, even when the read reported no error.
    if (descriptor == nullptr) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    if (descriptor->bLength > kStringTextOffset) {
        UNICODE_STRING text = {};
        // bLength includes the two header bytes, and each character takes two: 18 gives (18 - 2) /
        // 2 = 8 characters. An odd last byte is dropped.
        const ULONG count = (descriptor->bLength - kStringTextOffset) / sizeof(WCHAR);
        status = VESKUSB_FormatString(&text, TRUE, u"%B",
                                      reinterpret_cast<const UCHAR*>(descriptor) + kStringTextOffset, count);
        if (NT_SUCCESS(status)) {
            *Text = text.Buffer;
        } else if (text.Buffer != nullptr) {
            ExFreePool(text.Buffer);
        }
    }
    ExFreePool(descriptor);
    return status;
}

}  // namespace

// A child keeps its function in the field where the bus device keeps its bus context, so this must
// be given a child's extension; the cast cannot tell them apart.
PCDCBUS_FUNCTION CDCBUS_ChildFunction(PVESKUSB_DEVICE_EXTENSION Child) {
    return Child != nullptr ? static_cast<PCDCBUS_FUNCTION>(Child->DriverDeviceContext) : nullptr;
}

// The child's PhysicalDeviceObject leads to the extension of the bus device, and from there to the
// context shared by all its children.
PCDCBUS_BUS_CONTEXT CDCBUS_ChildBusContext(PVESKUSB_DEVICE_EXTENSION Child) {
    if (Child == nullptr || Child->PhysicalDeviceObject == nullptr) return nullptr;
    return CDCBUS_GetBusContext(VESKUSB_GetExtension(Child->PhysicalDeviceObject));
}

// Policy 1 asks for the hash and policy 2 lets the parent's ID decide; any other value, or a child
// without a bus context, means no hash. Changing the outcome for a device changes its children's
// instance IDs, and Windows then sees them as new devices.
BOOLEAN CDCBUS_UseInstanceIdHash(PVESKUSB_DEVICE_EXTENSION Child, PCWSTR ParentInstanceId) {
    PCDCBUS_BUS_CONTEXT context = CDCBUS_ChildBusContext(Child);
    const ULONG policy = context != nullptr ? context->IdDescriptorHashPolicy : 0;
    if (policy == kIdPolicyHash) return TRUE;
    if (policy != kIdPolicyByParentId) return FALSE;
    if (ParentInstanceId == nullptr) return TRUE;
    // Only the part after the last backslash is compared. An ID without a backslash, such as
    // 5&2a3b4c5d&0&3, is compared whole; it matches none of the words and gets no hash.
    PCWSTR element = ParentInstanceId;
    for (PCWSTR p = ParentInstanceId; *p != 0; ++p)
        if (*p == u'\\') element = p + 1;
    return MatchesWord(element, u"SERIAL NUMBER", FALSE) || MatchesWord(element, u"DUMMY", FALSE) ||
           MatchesWord(element, u"INST_", TRUE);
}

NTSTATUS CDCBUS_ChildQueryId(PVESKUSB_DEVICE_EXTENSION Child, PIRP Irp, BUS_QUERY_ID_TYPE IdType) {
    PCDCBUS_FUNCTION function = CDCBUS_ChildFunction(Child);
    // Returning the status already in the IRP leaves the query as it was found, as for an ID type
    // not handled here.
    if (function == nullptr) return Irp->IoStatus.Status;
    switch (IdType) {
    case BusQueryDeviceID: return AnswerId(Irp, &function->DeviceId);
    case BusQueryHardwareIDs: return AnswerId(Irp, &function->HardwareIds);
    case BusQueryCompatibleIDs: return AnswerId(Irp, &function->CompatibleIds);
    case BusQueryInstanceID: {
        PCDCBUS_BUS_CONTEXT context = CDCBUS_ChildBusContext(Child);
        return context != nullptr ? AnswerInstanceId(Child, Irp, function, context) : STATUS_SUCCESS;
    }
    default: return Irp->IoStatus.Status;
    }
}

// Looks for a text in the asked language first and then for the default one. A missing text is no
// error: Text stays null and the status tells only whether the paths could be built. The caller
// frees the text.
NTSTATUS CDCBUS_ReadIfcDescription(PDEVICE_OBJECT Fdo, const CDCBUS_FUNCTION* Function, PWSTR* Text,
                                   LCID LocaleId) {
    *Text = nullptr;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG scenario = 0;
    if (!NT_SUCCESS(CDCBUS_ReadScenarioNumber(extension, &scenario))) scenario = 0;
    UNICODE_STRING path = {};
    NTSTATUS status = CDCBUS_FormatIfcPath(&path, u"Scenarios\\Scenario_%u\\ifc_%02x\\Description\\lang_%04x",
                                           scenario, Function, LocaleId);
    if (NT_SUCCESS(status) &&
        !NT_SUCCESS(CDCBUS_ReadDeviceKeyString(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, path.Buffer,
                                               Text))) {
        status = CDCBUS_FormatIfcPath(&path, u"Scenarios\\Scenario_%u\\ifc_%02x\\Description\\default", scenario,
                                      Function);
        if (NT_SUCCESS(status))
            (void)CDCBUS_ReadDeviceKeyString(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, path.Buffer,
                                             Text);
    }
    // Both paths were formatted into the same string, so one release covers every way through the
    // lookup.
    CDCBUS_FreeScratch(&path);
    return status;
}

NTSTATUS CDCBUS_ChildQueryDeviceText(PVESKUSB_DEVICE_EXTENSION Child, PIRP Irp, DEVICE_TEXT_TYPE Type,
                                     LCID LocaleId) {
    PCDCBUS_FUNCTION function = CDCBUS_ChildFunction(Child);
    PCDCBUS_BUS_CONTEXT context = CDCBUS_ChildBusContext(Child);
    if (function == nullptr || context == nullptr) return Irp->IoStatus.Status;
    if (Type != DeviceTextLocationInformation && Type != DeviceTextDescription) return Irp->IoStatus.Status;
    // A text an upper driver put there stays.
    if (Irp->IoStatus.Information != 0) return STATUS_SUCCESS;

    PDEVICE_OBJECT fdo = context->Fdo;
    PWSTR text = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (Type == DeviceTextLocationInformation) {
        const PUSB_DEVICE_DESCRIPTOR device =
            context->FdoExtension != nullptr ? context->FdoExtension->UsbDeviceDescriptor : nullptr;
        // Index 0 in a USB descriptor means there is no such string, so the query then succeeds
        // without a text.
        const UCHAR product = device != nullptr ? reinterpret_cast<const UCHAR*>(device)[kProductStringOffset] : 0;
        if (product != 0) status = ReadStringText(fdo, product, LocaleId, &text);
    } else {
        // A failed read is ignored here, unlike for the location, because the registry description
        // can still supply the text.
        if (function->FunctionString != 0) (void)ReadStringText(fdo, function->FunctionString, LocaleId, &text);
        if (text == nullptr) {
            if (!NT_SUCCESS(CDCBUS_ReadIfcDescription(fdo, function, &text, LocaleId))) {
                // When even the registry path could not be built, the query keeps the status it
                // arrived with.
                status = Irp->IoStatus.Status;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        // The IRP takes over the text; its receiver frees it. A null text is stored too and means
        // success with nothing to show.
        Irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(text);
    } else if (text != nullptr) {
        ExFreePool(text);
    }
    return status;
}
