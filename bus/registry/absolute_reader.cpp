/*
 * Reads one number from an absolute registry path through RtlQueryRegistryValues. QueryNumber is
 * called back with the raw data and converts it by type, and its status becomes the query's
 * result. The number passes through a local in CDCBUS_ReadAbsoluteDword, so the caller's value
 * changes only on success.
 */
#include "bus/registry/registry_readers.h"
#include "bus/registry/registry_value.h"
#include "framework/params/param.h"

namespace {

NTSTATUS QueryNumber(PWSTR, ULONG Type, PVOID Data, ULONG Length, PVOID, PVOID EntryContext) {
    auto* value = static_cast<PULONG>(EntryContext);
    if (Type != REG_SZ) return VESKUSB_DwordFromRegistryData(Type, static_cast<const UCHAR*>(Data), Length, value);
    if (Data == nullptr) return STATUS_UNSUCCESSFUL;
    // The whole value as a counted string, cut to whole characters that a counted string holds.
    ULONG bytes = Length & ~1UL;
    // The cap keeps the USHORT casts below from wrapping: 65536 bytes would otherwise become a
    // Length of 0.
    if (bytes > 0xFFFE) bytes = 0xFFFE;
    UNICODE_STRING text;
    text.Buffer = static_cast<PWSTR>(Data);
    text.Length = static_cast<USHORT>(bytes);
    text.MaximumLength = static_cast<USHORT>(bytes);
    ULONG number = 0;
    NTSTATUS status = RtlUnicodeStringToInteger(&text, 10, &number);
    if (NT_SUCCESS(status)) *value = number;
    return status;
}

}  // namespace

NTSTATUS CDCBUS_ReadAbsoluteDword(PCDCBUS_BUS_CONTEXT Context, PCWSTR KeyPath, PCWSTR ValueName, PULONG Value) {
    UNREFERENCED_PARAMETER(Context);
    if (KeyPath == nullptr || ValueName == nullptr || Value == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2];
    // The zeroed second entry ends the table for RtlQueryRegistryValues.
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = QueryNumber;
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(ValueName);
    table[0].EntryContext = &value;
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, KeyPath, table, nullptr, nullptr);
    if (NT_SUCCESS(status)) *Value = value;
    return status;
}
