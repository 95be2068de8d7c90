/*
 * Reads numbers, binary data and strings from a device's driver key. Each public reader passes a
 * query routine and a local result to CDCBUS_QueryDriverKeyValue; the routine checks the type and
 * fills the local, and the reader hands it to the caller once the whole query has succeeded.
 * KeyType is accepted but has no effect.
 */
#include "bus/registry/registry_readers.h"
#include "bus/registry/registry_value.h"
#include "framework/params/param.h"

namespace {

NTSTATUS QueryDword(PWSTR, ULONG Type, PVOID Data, ULONG Length, PVOID, PVOID EntryContext) {
    return VESKUSB_DwordFromRegistryData(Type, static_cast<const UCHAR*>(Data), Length, static_cast<PULONG>(EntryContext));
}

// Carries the caller's buffer and its capacity into QueryBinary and the resulting length back out.
struct BinaryRead {
    PVOID Buffer;
    ULONG Capacity;
    ULONG Length;
};

NTSTATUS QueryBinary(PWSTR, ULONG Type, PVOID Data, ULONG Length, PVOID, PVOID EntryContext) {
    auto* read = static_cast<BinaryRead*>(EntryContext);
    if (Type != REG_BINARY || Length == 0 || Data == nullptr) return STATUS_UNSUCCESSFUL;
    if (read->Buffer != nullptr) {
        // The value is refused whole and never cut, so a buffer that is too small stays unwritten.
        if (Length > read->Capacity) return STATUS_BUFFER_TOO_SMALL;
        RtlCopyMemory(read->Buffer, Data, Length);
    }
    read->Length = Length;
    return STATUS_SUCCESS;
}

NTSTATUS QueryString(PWSTR, ULONG Type, PVOID Data, ULONG Length, PVOID, PVOID EntryContext) {
    if (Type != REG_SZ) return STATUS_UNSUCCESSFUL;
    if (Length == 0 || Data == nullptr) return STATUS_INVALID_PARAMETER;
    // Whole characters and one more, zeroed: the copy is terminated however the value was stored.
    const SIZE_T bytes = (static_cast<SIZE_T>(Length) + sizeof(WCHAR) - 1) / sizeof(WCHAR) * sizeof(WCHAR) + sizeof(WCHAR);
    // Five bytes of data round up to 6 and gain 2 more, so 8 are allocated. The zero fill supplies
    // both the missing half of the last character and the terminator.
    auto* copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, CDCBUS_POOL_TAG));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(copy, bytes);
    RtlCopyMemory(copy, Data, Length);
    *static_cast<PWSTR*>(EntryContext) = copy;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CDCBUS_ReadDeviceKeyDword(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Path, PULONG Value) {
    UNREFERENCED_PARAMETER(KeyType);
    if (Value == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG value = 0;
    NTSTATUS status = CDCBUS_QueryDriverKeyValue(Pdo, Path, QueryDword, &value);
    if (NT_SUCCESS(status)) *Value = value;
    return status;
}

NTSTATUS CDCBUS_ReadDeviceKeyBinary(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Path, PVOID Buffer, ULONG Capacity,
                                    PULONG Length) {
    UNREFERENCED_PARAMETER(KeyType);
    if (Length == nullptr) return STATUS_INVALID_PARAMETER;
    // Length starts at 0 and is set by QueryBinary only after its checks and the copy.
    BinaryRead read = {Buffer, Capacity, 0};
    NTSTATUS status = CDCBUS_QueryDriverKeyValue(Pdo, Path, QueryBinary, &read);
    *Length = NT_SUCCESS(status) ? read.Length : 0;
    return status;
}

NTSTATUS CDCBUS_ReadDeviceKeyString(PDEVICE_OBJECT Pdo, ULONG KeyType, PCWSTR Path, PWSTR* Value) {
    UNREFERENCED_PARAMETER(KeyType);
    if (Value == nullptr) return STATUS_INVALID_PARAMETER;
    PWSTR copy = nullptr;
    NTSTATUS status = CDCBUS_QueryDriverKeyValue(Pdo, Path, QueryString, &copy);
    if (NT_SUCCESS(status)) {
        *Value = copy;
    } else if (copy != nullptr) {
        // The query can still fail after QueryString has stored its copy. The caller gets no
        // pointer then, so the copy is freed here.
        ExFreePoolWithTag(copy, CDCBUS_POOL_TAG);
    }
    return status;
}
