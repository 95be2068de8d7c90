/*
 * Turns a string descriptor of 12 hexadecimal characters into a 6-byte address. The text is
 * decoded into a local array and copied out only when every character was valid, so a failure
 * leaves the caller's bytes unchanged.
 */
#include "classes/cdc/cdc_mac_address.h"

#include "framework/config/config_strings.h"

namespace {

// 12 UTF-16 characters after the 2-byte header.
constexpr UCHAR kMacStringLength = 2 + 12 * sizeof(WCHAR);

int HexDigit(UCHAR c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

NTSTATUS VESKCDC_ReadMacAddress(PDEVICE_OBJECT DeviceObject, UCHAR Index, UCHAR (&MacAddress)[6]) {
    if (Index == 0) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PUSB_STRING_DESCRIPTOR string = VESKUSB_ReadStringDescriptor(&status, DeviceObject, Index, 0);
    if (string == nullptr) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;

    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension != nullptr && (extension->AssertFlags & 1) != 0 && string->bLength < 2) DbgBreakPoint();

    UCHAR address[6] = {};
    // The length must be exactly 26 bytes, which also keeps the loop's reads inside the string.
    status = string->bLength == kMacStringLength ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    const UCHAR* units = reinterpret_cast<const UCHAR*>(string) + 2;
    for (ULONG k = 0; NT_SUCCESS(status) && k < 12; ++k) {
        const int value = HexDigit(units[k * sizeof(WCHAR)]);
        // Even positions fill the high nibble and odd ones the low: 'A' then '3' gives 0xA0, then
        // 0xA3. Lowercase digits are refused.
        if (value < 0)
            status = STATUS_UNSUCCESSFUL;
        else
            address[k / 2] = (UCHAR)(address[k / 2] | (k % 2 == 0 ? value << 4 : value));
    }
    ExFreePool(string);
    if (NT_SUCCESS(status)) RtlCopyMemory(MacAddress, address, sizeof(address));
    return status;
}
