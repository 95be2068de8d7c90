// Single registry values on the keys of a physical device object.
#include "framework/params/param.h"

namespace {

// Moves single values between the registry and the caller. The device-level functions open the key
// for one call and close it on every path after a successful open, while the DWORD query works on
// a handle that its caller keeps. Queries land in a fixed stack buffer, and the record's own
// offset and length are checked against that buffer before its data is used. DWORD data then
// passes through one decoder, and string data is copied into pool for the caller.
constexpr ULONG kDwordQueryBuffer = 128;
constexpr ULONG kStringQueryBuffer = 512;

// KEY_VALUE_FULL_INFORMATION is ULONG-aligned; the buffers are kept so.
template <ULONG Bytes>
struct alignas(8) QueryBuffer {
    UCHAR bytes[Bytes];
    PKEY_VALUE_FULL_INFORMATION Info() { return reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(bytes); }
};

// The data of a full-information record, or NULL when the record's offsets leave the buffer.
template <ULONG Bytes>
const UCHAR* ValueData(QueryBuffer<Bytes>& buffer, ULONG resultLength) {
    PKEY_VALUE_FULL_INFORMATION info = buffer.Info();
    ULONG limit = resultLength < Bytes ? resultLength : Bytes;
    // The offset is tested first so that the subtraction cannot go below zero, and subtracting
    // avoids a sum that wraps. With limit 128, offset 24 and DataLength 0xFFFFFFF0, the length is
    // compared with 104 and refused, whereas the sum would wrap to 8.
    if (info->DataOffset > limit || info->DataLength > limit - info->DataOffset) return nullptr;
    return buffer.bytes + info->DataOffset;
}

}  // namespace

NTSTATUS VESKUSB_OpenDeviceRegistryKey(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyType, ACCESS_MASK Access,
                                       PHANDLE KeyHandle) {
    PVESKWH_IO_OPEN_DEVICE_REGISTRY_KEY open = nullptr;
    NTSTATUS status = VESKWH_FindIoOpenDeviceRegistryKey(&open);
    if (!NT_SUCCESS(status)) return status;
    // A successful lookup that yields no routine must stop here, because the next line calls
    // through the pointer.
    if (open == nullptr) return STATUS_UNSUCCESSFUL;
    return open(PhysicalDeviceObject, KeyType, Access, KeyHandle);
}

NTSTATUS VESKUSB_QueryRegistryDword(HANDLE KeyHandle, PCWSTR ValueName, PULONG Value) {
    if (ValueName == nullptr || Value == nullptr) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    QueryBuffer<kDwordQueryBuffer> buffer{};
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(KeyHandle, &name, KeyValueFullInformation, buffer.bytes, sizeof(buffer.bytes),
                                      &resultLength);
    // A record larger than the buffer returns STATUS_BUFFER_OVERFLOW, a warning that NT_SUCCESS
    // rejects. The record holds the name as well: 20 bytes of fixed fields and the 58 bytes of
    // EnableRndisBug12630Workaround leave at most 50 of the 128 for data.
    if (!NT_SUCCESS(status)) return status;
    const UCHAR* data = ValueData(buffer, resultLength);
    if (data == nullptr) return STATUS_UNSUCCESSFUL;
    return VESKUSB_DwordFromRegistryData(buffer.Info()->Type, data, buffer.Info()->DataLength, Value);
}

NTSTATUS VESKUSB_DwordFromRegistryData(ULONG Type, const UCHAR* Data, ULONG Length, PULONG Value) {
    if (Data == nullptr || Value == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG used = 0;
    if (Type == REG_DWORD && Length >= sizeof(ULONG)) {
        used = sizeof(ULONG);
    } else if (Type == REG_BINARY && Length >= 1) {
        used = Length < sizeof(ULONG) ? Length : sizeof(ULONG);
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG value = 0;
    // Byte i goes to bit 8 * i, so the bytes 01 02 03 give 0x030201 and a missing top byte stays
    // zero. Going byte by byte also puts no alignment demand on Data.
    for (ULONG i = 0; i < used; ++i) value |= static_cast<ULONG>(Data[i]) << (8 * i);
    *Value = value;
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_ReadDeviceRegistryDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyType, PCWSTR ValueName,
                                         PULONG Value) {
    HANDLE key = nullptr;
    NTSTATUS status = VESKUSB_OpenDeviceRegistryKey(PhysicalDeviceObject, KeyType, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    status = VESKUSB_QueryRegistryDword(key, ValueName, Value);
    (void)ZwClose(key);
    return status;
}

NTSTATUS VESKUSB_ReadDriverRegistryDword(PDEVICE_OBJECT DeviceObject, PCWSTR ValueName, PULONG Value) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr) return STATUS_INVALID_PARAMETER;
    return VESKUSB_ReadDeviceRegistryDword(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, ValueName, Value);
}

NTSTATUS VESKUSB_ReadDeviceRegistryString(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyType, PCWSTR ValueName,
                                          PWSTR* Value) {
    if (Value == nullptr || ValueName == nullptr) return STATUS_INVALID_PARAMETER;
    *Value = nullptr;
    HANDLE key = nullptr;
    NTSTATUS status = VESKUSB_OpenDeviceRegistryKey(PhysicalDeviceObject, KeyType, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    QueryBuffer<kStringQueryBuffer> buffer{};
    ULONG resultLength = 0;
    // The record is copied into the stack buffer, so the key can be closed before the status is
    // examined and none of the later returns has to close it.
    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer.bytes, sizeof(buffer.bytes), &resultLength);
    (void)ZwClose(key);
    if (!NT_SUCCESS(status)) return status;
    if (buffer.Info()->Type != REG_SZ) return STATUS_UNSUCCESSFUL;
    const UCHAR* data = ValueData(buffer, resultLength);
    if (data == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG length = buffer.Info()->DataLength;
    if (length >= 0xFFFFFFFEUL) return STATUS_INVALID_PARAMETER;
    // Two zero bytes after the data terminate the copy whatever the data held.
    ULONG size = length + sizeof(WCHAR);
    // Registry data may have an odd length, so the size is rounded up to whole characters: 5 bytes
    // of data need 7 and get 8. The 10 bytes of an unterminated "Modem" get 12.
    size += size & 1;
    auto copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, size, VESKUSB_PARAMETER_TAG));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(copy, size);
    RtlCopyMemory(copy, data, length);
    *Value = copy;
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_WriteDeviceRegistryDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyType, PCWSTR ValueName,
                                          PULONG Value) {
    if (ValueName == nullptr) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    // One handle has to serve both branches below, setting the value and deleting it.
    NTSTATUS status = VESKUSB_OpenDeviceRegistryKey(PhysicalDeviceObject, KeyType, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    if (Value != nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, ValueName);
        status = ZwSetValueKey(key, &name, 0, REG_DWORD, Value, sizeof(ULONG));
    } else {
        // With RTL_REGISTRY_HANDLE the path argument carries an open key handle instead of a
        // string, hence the cast.
        status = RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), ValueName);
    }
    (void)ZwClose(key);
    return status;
}
