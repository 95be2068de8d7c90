/*
 * Clips a copy or a zero fill to the room left in a buffer.
 */
#include "framework/usb/usb_copy.h"

ULONG VESKUSB_CopyToBufferAtOffset(PVOID Buffer, ULONG BufferLength, ULONG Offset, const VOID* Source, ULONG Count) {
    if (Offset >= BufferLength) return 0;
    // Offset is below BufferLength here, so this cannot wrap: length 10 and offset 8 leave 2.
    const ULONG room = BufferLength - Offset;
    const ULONG n = Count < room ? Count : room;
    if (Buffer == nullptr || n == 0) return n;
    PUCHAR target = static_cast<PUCHAR>(Buffer) + Offset;
    if (Source == nullptr)
        RtlZeroMemory(target, n);
    else
        RtlCopyMemory(target, Source, n);
    return n;
}
