// The growing string sink and VESKUSB_FormatString on top of it.
#include "framework/format/format.h"

namespace {

constexpr ULONG kStringTag = MAKE_POOL_TAG("VUgz");
constexpr ULONGLONG kGrowSlack = 256;

ULONG Capacity(const UNICODE_STRING* s) { return s->Buffer != nullptr ? s->MaximumLength / 2U : 0U; }
ULONG Used(const UNICODE_STRING* s) { return s->Length / 2U; }

// Characters that can still be appended, keeping one for the terminator.
ULONG Room(const UNICODE_STRING* s) {
    ULONG capacity = Capacity(s);
    ULONG used = Used(s);
    return capacity > used ? capacity - used - 1 : 0;
}

// Replaces the buffer by a zero-filled one with room for count more characters and 256 to spare,
// never above the size limit. Records the failure in Status and returns FALSE when the string
// cannot grow.
bool GrowString(PVESKUSB_STRING_SINK sink, ULONGLONG count) {
    PUNICODE_STRING s = sink->String;
    ULONGLONG capacity = Used(s) + count + kGrowSlack;
    if (capacity > VESKUSB_FORMAT_MAX_CHARS || count > VESKUSB_FORMAT_MAX_CHARS) capacity = VESKUSB_FORMAT_MAX_CHARS;
    if (capacity <= Capacity(s)) {
        sink->Status = STATUS_BUFFER_TOO_SMALL;
        return false;
    }
    SIZE_T bytes = static_cast<SIZE_T>(capacity * sizeof(WCHAR));
    PWCHAR buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kStringTag));
    if (buffer == nullptr) {
        sink->Status = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    RtlZeroMemory(buffer, bytes);
    if (s->Buffer != nullptr) {
        USHORT keep = s->Length < s->MaximumLength ? s->Length : s->MaximumLength;
        RtlCopyMemory(buffer, s->Buffer, keep);
        ExFreePool(s->Buffer);
    }
    s->Buffer = buffer;
    s->MaximumLength = static_cast<USHORT>(bytes);
    return true;
}

}  // namespace

LONG VESKUSB_StringSink(PVOID Context, const WCHAR* Text, LONG Count) {
    PVESKUSB_STRING_SINK sink = static_cast<PVESKUSB_STRING_SINK>(Context);
    PUNICODE_STRING s = sink->String;
    if (Count < 0) {
        sink->Status = STATUS_INVALID_PARAMETER;
        return -1;
    }
    ULONG count = static_cast<ULONG>(Count);
    ULONG room = Room(s);
    bool failed = false;
    if (count > room) {
        if (sink->Grow) {
            if (GrowString(sink, count)) room = Room(s);
            if (count > room) {
                // Even the largest buffer is too small: keep what fits and stop the run.
                if (NT_SUCCESS(sink->Status)) sink->Status = STATUS_BUFFER_TOO_SMALL;
                failed = true;
            }
        } else {
            sink->Status = STATUS_BUFFER_TOO_SMALL;
        }
        if (count > room) count = room;
    }
    if (count > 0) {
        RtlCopyMemory(s->Buffer + Used(s), Text, count * sizeof(WCHAR));
        s->Length = static_cast<USHORT>(s->Length + count * sizeof(WCHAR));
    }
    return failed ? -1 : static_cast<LONG>(count);
}

NTSTATUS VESKUSB_FormatString(PUNICODE_STRING String, BOOLEAN Grow, PCWSTR Format, ...) {
    if (String == nullptr) return STATUS_INVALID_PARAMETER;
    VESKUSB_STRING_SINK sink = {String, STATUS_SUCCESS, Grow};
    ULONG start = Used(String);

    va_list args;
    va_start(args, Format);
    LONG produced = VESKUSB_FormatV(VESKUSB_StringSink, &sink, Format, args);
    va_end(args);
    if (produced == -1) return STATUS_UNSUCCESSFUL;

    if (Capacity(String) <= Used(String) && !(Grow && GrowString(&sink, 0))) return STATUS_UNSUCCESSFUL;
    String->Buffer[Used(String)] = 0;

    if (!NT_SUCCESS(sink.Status)) return STATUS_UNSUCCESSFUL;
    return static_cast<ULONG>(produced) == Used(String) - start ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
