// The COM name the port installer gave the device, from its device key. The name becomes an
// object-namespace link and a registry value name, so only a plain name is taken.
#include "framework/driver/outside_os_code.h"
#include "framework/params/param.h"
#include "port/naming/naming_parts.h"

namespace {

constexpr ULONG kMaxComNameCharacters = 255;

// One value of the device key as an acceptable COM name; the status says what was there.
NTSTATUS ReadOne(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ValueName, PWSTR* Name) {
    PWSTR text = nullptr;
    NTSTATUS status = VESKUSB_ReadDeviceRegistryString(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, ValueName, &text);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_INSUFFICIENT_RESOURCES) return status;
    if (NT_SUCCESS(status) && VESKMODEM_IsAcceptableComName(text)) {
        *Name = text;
        return STATUS_SUCCESS;
    }
    if (text != nullptr) ExFreePoolWithTag(text, VESKUSB_PARAMETER_TAG);
    // Present but not a string, too long for the reader, or not a plain name.
    return STATUS_OBJECT_NAME_INVALID;
}

}  // namespace

BOOLEAN VESKMODEM_NamesComPorts(PVESKUSB_DEVICE_EXTENSION Extension) {
    return Extension != nullptr && Extension->DriverContext != nullptr &&
           VESKUSB_OsCodeInMask(Extension->DriverContext->OsVersionCode, VESKMODEM_OS_MASK_NT_FAMILY);
}

BOOLEAN VESKMODEM_IsAcceptableComName(PCWSTR Name) {
    if (Name == nullptr) return FALSE;
    ULONG length = 0;
    for (; Name[length] != 0; ++length) {
        if (length == kMaxComNameCharacters) return FALSE;
        WCHAR c = Name[length];
        if (c == u'\\' || c == u'/' || c == u':') return FALSE;
    }
    return length != 0 ? TRUE : FALSE;
}

NTSTATUS VESKMODEM_ReadComName(PDEVICE_OBJECT PhysicalDeviceObject, PWSTR* Name) {
    if (Name == nullptr) return STATUS_INVALID_PARAMETER;
    *Name = nullptr;
    NTSTATUS first = ReadOne(PhysicalDeviceObject, u"PortName", Name);
    if (NT_SUCCESS(first) || first == STATUS_INSUFFICIENT_RESOURCES) return first;
    NTSTATUS second = ReadOne(PhysicalDeviceObject, u"Identifier", Name);
    if (NT_SUCCESS(second) || second == STATUS_INSUFFICIENT_RESOURCES) return second;
    return first == STATUS_OBJECT_NAME_INVALID ? first : second;
}

PCWSTR VESKMODEM_TerminatedText(PCUNICODE_STRING String) {
    if (String == nullptr || String->Buffer == nullptr || (String->Length & 1) != 0 ||
        String->MaximumLength < String->Length + sizeof(WCHAR) || String->Buffer[String->Length / sizeof(WCHAR)] != 0)
        return nullptr;
    return String->Buffer;
}

PCWSTR VESKMODEM_LastComponent(PCWSTR Path) {
    PCWSTR last = Path;
    for (PCWSTR p = Path; *p != 0; ++p)
        if (*p == u'\\') last = p + 1;
    return last;
}
