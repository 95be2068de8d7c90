// Run-time library string routines.
#pragma once

#include "km/basetypes.h"
#include "km/ntstatus.h"

NTKERNELAPI void RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
NTKERNELAPI void RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// Fails with STATUS_BUFFER_TOO_SMALL and appends nothing when the text does not fit.
NTKERNELAPI NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTKERNELAPI NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTKERNELAPI BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTKERNELAPI LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTKERNELAPI NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Stops at the first character that is not a digit of the base; base 0 reads a 0x, 0o or 0b prefix.
NTKERNELAPI NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTKERNELAPI WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
NTKERNELAPI void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
