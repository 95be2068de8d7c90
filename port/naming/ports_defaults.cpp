// The "Ports" defaults: once per installer request ("OverrideDefaultPortSettings" in the driver
// key), the port's line settings become the system's defaults for its COM name.
#include "framework/format/format.h"
#include "framework/params/param.h"
#include "framework/params/strings.h"
#include "port/naming/naming_parts.h"

// Parity is the index into the table: 0 gives N and 2 gives E. A value of 5 or more would lie past
// the end and gives N instead.
WCHAR VESKMODEM_ParityLetter(UCHAR Parity) {
    static constexpr WCHAR kLetters[] = {u'N', u'O', u'E', u'M', u'S'};
    return Parity < sizeof(kLetters) / sizeof(kLetters[0]) ? kLetters[Parity] : u'N';
}

PCWSTR VESKMODEM_StopBitsText(UCHAR StopBits) {
    switch (StopBits) {
    case STOP_BITS_1_5: return u"1.5";
    case STOP_BITS_2: return u"2";
    default: return u"1";
    }
}

void VESKMODEM_WritePortsDefaults(PVESKMODEM_PORT_CONTEXT Port, PCWSTR ComName) {
    static constexpr WCHAR kValue[] = u"OverrideDefaultPortSettings";
    PVESKUSB_DEVICE_EXTENSION extension = Port->Extension;
    ULONG ignored = 0;
    // Only the presence of the value counts, so a stored 0 requests the defaults as well.
    if (!NT_SUCCESS(VESKUSB_ReadDriverRegistryDword(Port->DeviceObject, kValue, &ignored))) return;
    (void)VESKUSB_WriteDeviceRegistryDword(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, kValue, nullptr);

    // Both strings start empty because the frees at the end run on every path, also when the first
    // format failed and name was never built. The request is deleted before this point, so a
    // failure below is not tried again at the next creation.
    UNICODE_STRING data = {};
    UNICODE_STRING name = {};
    // 9600 baud, even parity, 7 data bits and two stop bits give "9600,E,7,2".
    NTSTATUS status = VESKUSB_FormatString(&data, TRUE, u"%lu,%lc,%ld,%ls", Port->CurrentBaud,
                                           static_cast<int>(VESKMODEM_ParityLetter(Port->Parity)),
                                           static_cast<LONG>(Port->WordLength), VESKMODEM_StopBitsText(Port->StopBits));
    // The value name carries a colon after the COM name: "COM7" becomes "COM7:".
    if (NT_SUCCESS(status)) status = VESKUSB_FormatString(&name, TRUE, u"%ls:", ComName);
    // The data length leaves the terminator out.
    if (NT_SUCCESS(status))
        (void)RtlWriteRegistryValue(RTL_REGISTRY_WINDOWS_NT, u"Ports", name.Buffer, REG_SZ, data.Buffer, data.Length);
    VESKUSB_FreeUnicodeString(&name);
    VESKUSB_FreeUnicodeString(&data);
}
