// The token table of a function and the expansion of its three templates, once, on the first
// start.
#include "bus/identity/identity.h"
#include "bus/identity/identity_paths.h"
#include "framework/config/config_descriptors.h"
#include "usb/cdc.h"

namespace {

// Five bytes stand before the GUID: length, type, subtype and a two-byte version. 5 + 16 gives
// kMdlmGuidLength.
constexpr ULONG kGuidOffset = 5;         // the GUID's 16 bytes in the MDLM descriptor
constexpr ULONG kMdlmGuidLength = 21;    // bLength that holds them
constexpr ULONG kGuidReach = 20;         // the next class-specific descriptor begins beyond this

// Codes 4 to 12 give "NT" and 1 gives "95"; everything else, 0 and 13 included, falls to "9x". The
// result is a string literal, so the caller has nothing to free.
PCSTR OsText(ULONG OsCode) {
    if (OsCode == 1) return "95";
    return OsCode >= 4 && OsCode <= 12 ? "NT" : "9x";
}

// The MDLM functional descriptor of Function's interface when it holds a whole GUID, or NULL.
const UCHAR* MdlmGuid(const CDCBUS_FUNCTION* Function) {
    PUSB_INTERFACE_DESCRIPTOR interface = CDCBUS_FunctionInterfaceDescriptor(Function);
    if (interface == nullptr || Function->Interface->Configuration == nullptr) return nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Function->Interface->Configuration->Descriptor;
    if (configuration == nullptr) return nullptr;
    PUSB_COMMON_DESCRIPTOR mdlm =
        VESKUSB_FindDescriptorInInterface(configuration, interface, CS_INTERFACE, USB_CDC_MDLM_SUBTYPE);
    // The caller reads 16 bytes from offset 5, so the last one is byte 20 and a descriptor shorter
    // than 21 bytes cannot hold them.
    if (mdlm == nullptr || mdlm->bLength < kMdlmGuidLength) return nullptr;
    PUSB_COMMON_DESCRIPTOR next = VESKUSB_FindDescriptorInInterface(configuration, mdlm, CS_INTERFACE, -1);
    const auto* bytes = reinterpret_cast<const UCHAR*>(mdlm);
    // bLength alone does not prove the GUID is whole. A next descriptor that starts 20 bytes in
    // would overlap the GUID's last byte and gives NULL; one that starts 21 bytes in is accepted.
    if (next != nullptr && reinterpret_cast<const UCHAR*>(next) - bytes <= static_cast<LONG_PTR>(kGuidReach))
        return nullptr;
    // The result points into the configuration descriptor. It is not a copy, must not be freed and
    // is valid only as long as that descriptor.
    return bytes + kGuidOffset;
}

// Each Value starts empty from CDCBUS_InitIdTokens; the buffer made here belongs to the table
// until CDCBUS_FreeIdTokens.
NTSTATUS FormatToken(PCDCBUS_ID_TOKEN_TABLE Table, ULONG Index, PCWSTR Format, ULONG Value) {
    return VESKUSB_FormatString(&Table->Tokens[Index].Value, TRUE, Format, Value);
}

// Link and mode count only when both functions carry the suffix. Two functions on interface 2 with
// equal device IDs, both suffixed, with modes 0 and 3, are different; without suffixes they are
// the same. The device IDs are compared without regard to case.
BOOLEAN SameInstance(const CDCBUS_FUNCTION* A, const CDCBUS_FUNCTION* B) {
    if (CDCBUS_FunctionInterfaceNumber(A) != CDCBUS_FunctionInterfaceNumber(B)) return FALSE;
    if (A->InstanceIdSuffix != B->InstanceIdSuffix) return FALSE;
    if (A->InstanceIdSuffix && (A->Link != B->Link || A->Mode != B->Mode)) return FALSE;
    return RtlEqualUnicodeString(&A->DeviceId, &B->DeviceId, TRUE);
}

// Whether an enabled function before Function in the ring has its device and instance ID.
BOOLEAN CollidesWithEarlier(PCDCBUS_FUNCTION First, const CDCBUS_FUNCTION* Function) {
    // Stopping at Function makes the first of several equal functions the one that keeps its
    // identity. Disabled functions are passed over, since they claim no ID.
    for (PCDCBUS_FUNCTION f = First; f != nullptr && f != Function; f = CDCBUS_NextMember(f))
        if (!f->Disabled && SameInstance(f, Function)) return TRUE;
    return FALSE;
}

}  // namespace

// Fills eight tokens for every function, then LINK and MODE or GUID where they apply. Raising
// Count is what makes those last three visible to templates, and it happens only after their
// formatting succeeded.
NTSTATUS CDCBUS_BuildIdTokens(PDEVICE_OBJECT Fdo, const CDCBUS_FUNCTION* Function, PCDCBUS_ID_TOKEN_TABLE Table) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    if (extension == nullptr || extension->UsbDeviceDescriptor == nullptr || Function == nullptr)
        return STATUS_INVALID_PARAMETER;
    const USB_DEVICE_DESCRIPTOR* device = extension->UsbDeviceDescriptor;
    // Zero padding keeps the width fixed, so a vendor ID of 0x5A becomes "005a". After the first
    // failure the remaining steps are skipped and that status is returned.
    NTSTATUS status = FormatToken(Table, CDCBUS_TOKEN_VID, u"%04x", device->idVendor);
    if (NT_SUCCESS(status)) status = FormatToken(Table, CDCBUS_TOKEN_PID, u"%04x", device->idProduct);
    if (NT_SUCCESS(status)) status = FormatToken(Table, CDCBUS_TOKEN_REV, u"%04x", device->bcdDevice);
    // OsText returns narrow text, which "%s" takes here; wide text goes through "%ls", as in
    // CDCBUS_SetIdTemplate.
    if (NT_SUCCESS(status))
        status = VESKUSB_FormatString(&Table->Tokens[CDCBUS_TOKEN_OS].Value, TRUE, u"%s",
                                      OsText(CDCBUS_OsCode(extension)));
    if (NT_SUCCESS(status))
        status = FormatToken(Table, CDCBUS_TOKEN_IFC, u"%02x", CDCBUS_FunctionInterfaceNumber(Function));
    if (NT_SUCCESS(status)) status = FormatToken(Table, CDCBUS_TOKEN_CLASS, u"%02x", Function->FunctionClass);
    if (NT_SUCCESS(status)) status = FormatToken(Table, CDCBUS_TOKEN_SUBCLASS, u"%02x", Function->FunctionSubClass);
    if (NT_SUCCESS(status)) status = FormatToken(Table, CDCBUS_TOKEN_PROT, u"%02x", Function->FunctionProtocol);
    if (!NT_SUCCESS(status)) return status;

    // Below 256 both values fit the two digits of "%02x". Otherwise Count stays at 8, and a
    // template that names $LINK or $MODE fails as if the name were unknown.
    if (Function->Kind == CDCBUS_KIND_COMMUNICATION && Function->Link < 256 && Function->Mode < 256) {
        status = FormatToken(Table, CDCBUS_TOKEN_LINK, u"%02x", Function->Link);
        if (NT_SUCCESS(status)) status = FormatToken(Table, CDCBUS_TOKEN_MODE, u"%02x", Function->Mode);
        if (!NT_SUCCESS(status)) return status;
        Table->Count = CDCBUS_TOKEN_COUNT;
    }
    if (Function->FunctionClass == USB_DEVICE_CLASS_COMMUNICATIONS &&
        Function->FunctionSubClass == USB_CDC_SUBCLASS_MDLM) {
        // Without a whole GUID the result is still a success, but with Count at 8 a template that
        // uses $GUID cannot be expanded.
        if (const UCHAR* g = MdlmGuid(Function)) {
            // The bytes are printed in descriptor order, with no swapping of the first three
            // groups as for a GUID structure in memory: 00 11 22 33 44 55 starts as
            // "{00112233-4455-".
            status = VESKUSB_FormatString(
                &Table->Tokens[CDCBUS_TOKEN_GUID].Value, TRUE,
                u"{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g[0], g[1], g[2], g[3],
                g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
            if (!NT_SUCCESS(status)) return status;
            // Count 11 also admits LINK and MODE, which expand to nothing if they were not
            // formatted.
            Table->Count = CDCBUS_TOKEN_COUNT;
        }
    }
    return STATUS_SUCCESS;
}

// The tokens live only for this call. A failure in the middle leaves the IDs expanded so far in
// Function, and the next call frees them.
NTSTATUS CDCBUS_ExpandFunctionIds(PDEVICE_OBJECT Fdo, PCDCBUS_FUNCTION Function) {
    if (Function == nullptr) return STATUS_INVALID_PARAMETER;
    CDCBUS_ID_TOKEN_TABLE tokens;
    CDCBUS_InitIdTokens(&tokens);
    NTSTATUS status = CDCBUS_BuildIdTokens(Fdo, Function, &tokens);
    if (NT_SUCCESS(status)) {
        // CDCBUS_ExpandIdTemplate appends to its target, so old IDs have to go first or a second
        // call would add to them. They are released only once the tokens are built.
        UNICODE_STRING* ids[] = {&Function->DeviceId, &Function->HardwareIds, &Function->CompatibleIds};
        for (UNICODE_STRING* id : ids) {
            if (id->Buffer != nullptr) ExFreePool(id->Buffer);
            id->Buffer = nullptr;
            id->Length = id->MaximumLength = 0;
        }
        PCWSTR templates[] = {Function->DeviceIdTemplate, Function->HardwareIdTemplate, Function->CompatibleIdTemplate};
        BOOLEAN complete = TRUE;
        // The order of the tests matters: t is checked for NULL before its first character is
        // read.
        for (PCWSTR t : templates) complete = complete && t != nullptr && t[0] != 0;
        if (!complete) {
            // Status stays a success here, so CDCBUS_ExpandAllFunctionIds goes on with the other
            // functions.
            Function->Disabled = TRUE;
        } else {
            // Success means the buffer has room for a NUL after the counted text, so adding one
            // WCHAR to Length stays within MaximumLength.
            status = CDCBUS_ExpandIdTemplate(&Function->DeviceId, &tokens, Function->DeviceIdTemplate);
            // The device ID's length covers its terminating NUL.
            if (NT_SUCCESS(status) && Function->DeviceId.Buffer != nullptr)
                Function->DeviceId.Length = static_cast<USHORT>(Function->DeviceId.Length + sizeof(WCHAR));
            if (NT_SUCCESS(status))
                status = CDCBUS_ExpandIdTemplate(&Function->HardwareIds, &tokens, Function->HardwareIdTemplate);
            if (NT_SUCCESS(status))
                status = CDCBUS_ExpandIdTemplate(&Function->CompatibleIds, &tokens, Function->CompatibleIdTemplate);
        }
    }
    // Reached on success and failure alike, since CDCBUS_BuildIdTokens may leave some values
    // behind when it fails.
    CDCBUS_FreeIdTokens(&tokens);
    return status;
}

// Works in two passes, because collisions can be judged only when the device IDs of all enabled
// functions exist.
NTSTATUS CDCBUS_ExpandAllFunctionIds(PDEVICE_OBJECT Fdo, PCDCBUS_FUNCTION First) {
    NTSTATUS status = STATUS_SUCCESS;
    for (PCDCBUS_FUNCTION f = First; f != nullptr && NT_SUCCESS(status); f = CDCBUS_NextMember(f))
        if (!f->Disabled) status = CDCBUS_ExpandFunctionIds(Fdo, f);
    if (!NT_SUCCESS(status)) return status;

    // Two children with one device ID and one instance ID would be one device to the PnP
    // manager: the later one's instance ID names its TA link and mode, and one that cannot be
    // told apart that way gets no child.
    for (PCDCBUS_FUNCTION f = First; f != nullptr; f = CDCBUS_NextMember(f)) {
        // The flag is cleared first so that the plain identity is tried before the suffixed one.
        // Flags of later functions do not matter, as only earlier ones are compared.
        f->InstanceIdSuffix = FALSE;
        if (f->Disabled || !CollidesWithEarlier(First, f)) continue;
        if (f->TaModeChild) f->InstanceIdSuffix = TRUE;
        // With three equal TA mode children of modes 0, 3 and 3, the first stays plain, the second
        // gets the suffix, and the third still equals the second and is disabled. A function that
        // is not such a child is disabled at its first collision.
        if (!f->InstanceIdSuffix || CollidesWithEarlier(First, f)) f->Disabled = TRUE;
    }
    return STATUS_SUCCESS;
}
