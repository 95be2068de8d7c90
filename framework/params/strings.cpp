// Counted wide strings in pool.
#include "framework/params/strings.h"

namespace {

// Builds counted strings in nonpaged pool and frees them. Both builders empty the output first,
// without freeing a buffer it may already hold, and fill it only once the allocation has
// succeeded, so a failure leaves nothing to free. Length counts the bytes of text and
// MaximumLength the whole block. The free function passes no tag, so it serves the buffers of both
// builders, and it empties the string so that a second call does nothing.
void MakeEmpty(PUNICODE_STRING String) {
    String->Length = 0;
    String->MaximumLength = 0;
    String->Buffer = nullptr;
}

SIZE_T WideLength(PCWSTR Text) {
    SIZE_T n = 0;
    while (Text[n] != 0) ++n;
    return n;
}

}  // namespace

NTSTATUS VESKUSB_AllocateUnicodeString(PUNICODE_STRING String, PCWSTR Source, ULONG ExtraCharacters) {
    if (String == nullptr) return STATUS_INVALID_PARAMETER;
    MakeEmpty(String);
    if (Source == nullptr) return STATUS_INVALID_PARAMETER;
    // Computed in 64 bits, so no size can wrap.
    ULONGLONG length = static_cast<ULONGLONG>(WideLength(Source)) * sizeof(WCHAR);
    ULONGLONG size = length + static_cast<ULONGLONG>(ExtraCharacters) * sizeof(WCHAR);
    // Both lengths are USHORT, and 0xFFFE is the largest even byte count they hold. "ab" with
    // 0x7FFF extra characters needs 4 + 0xFFFE = 0x10002 bytes and is refused.
    if (length > 0xFFFE || size > 0xFFFE || (size & 1) != 0) return STATUS_INVALID_PARAMETER;
    // Keeps a buffer behind every success, even for empty text. Non-empty text with no extra
    // characters gets a block of exactly its length, without a terminator.
    if (size == 0) size = sizeof(WCHAR);
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(size), VESKUSB_STRING_TAG));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, static_cast<SIZE_T>(size));
    RtlCopyMemory(buffer, Source, static_cast<SIZE_T>(length));
    String->Buffer = buffer;
    String->Length = static_cast<USHORT>(length);
    String->MaximumLength = static_cast<USHORT>(size);
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_ConcatUnicodeStrings(PUNICODE_STRING String, PCUNICODE_STRING First, PCUNICODE_STRING Second,
                                      PCUNICODE_STRING Third) {
    if (String == nullptr) return STATUS_INVALID_PARAMETER;
    // String must not be one of the three parts, because it is emptied before their lengths are
    // read.
    MakeEmpty(String);
    if (First == nullptr || Second == nullptr || Third == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG total = static_cast<ULONG>(First->Length) + Second->Length + Third->Length + sizeof(WCHAR);
    // A sum beyond 16 bits would wrap the buffer size below the text copied into it.
    if (total > 0xFFFE) return STATUS_INVALID_PARAMETER;
    USHORT size = static_cast<USHORT>(total);
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, size, VESKUSB_CONCAT_STRING_TAG));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    String->Buffer = buffer;
    String->MaximumLength = size;
    PCUNICODE_STRING parts[3] = {First, Second, Third};
    for (PCUNICODE_STRING part : parts) {
        // Length doubles as the write offset: parts of 24, 10 and 6 bytes land at 0, 24 and 34,
        // and Length ends at 40 with MaximumLength 42. An empty part is skipped, so its Buffer is
        // not read.
        if (part->Length != 0) RtlCopyMemory(reinterpret_cast<PUCHAR>(buffer) + String->Length, part->Buffer, part->Length);
        String->Length = static_cast<USHORT>(String->Length + part->Length);
    }
    return STATUS_SUCCESS;
}

void VESKUSB_FreeUnicodeString(PUNICODE_STRING String) {
    if (String == nullptr) return;
    if (String->Buffer != nullptr) ExFreePool(String->Buffer);
    MakeEmpty(String);
}
