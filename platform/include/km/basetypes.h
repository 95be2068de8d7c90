// Basic kernel-mode types: integers, strings, lists, GUIDs and memory helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define NTAPI
#define IN
#define OUT
#define OPTIONAL
#define VOID void
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef void* PVOID;
typedef const void* PCVOID;
typedef uint8_t UCHAR, *PUCHAR;
typedef uint8_t BYTE, *PBYTE;
typedef int8_t CHAR_S;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef char* PSTR;
typedef uint16_t USHORT, *PUSHORT;
typedef int16_t SHORT, *PSHORT;
// Fixed at 32 bits: a plain long is 64 bits wide on 64-bit Unix hosts and would change record
// layouts.
typedef uint32_t ULONG, *PULONG;
typedef int32_t LONG, *PLONG;
typedef uint64_t ULONGLONG, *PULONGLONG;
typedef int64_t LONGLONG, *PLONGLONG;
typedef uint64_t ULONG64;
typedef uint32_t ULONG32;
typedef uint32_t DWORD, *PDWORD;
typedef uint16_t WORD;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef intptr_t LONG_PTR, *PLONG_PTR;
typedef size_t SIZE_T, *PSIZE_T;
// One byte, not bool: storing 0x100 in it gives 0, so a masked flag needs an explicit comparison.
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef int INT;
typedef unsigned int UINT;
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t* PCWSTR;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef CHAR CCHAR;
typedef SHORT CSHORT;
typedef ULONG ACCESS_MASK;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
// Tests the sign, so STATUS_PENDING (0x103) counts as success. A warning such as 0x80000005 fails
// this test yet is no NT_ERROR, which needs both top bits set.
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#define NT_ERROR(s) ((((ULONG)(s)) >> 30) == 3)

// 64-bit counts sit on 8-byte boundaries inside records at both widths, as the platform's
// compilers place them (the host's 32-bit ABI alone would give them 4).
typedef union alignas(8) _LARGE_INTEGER {
    // On a little-endian machine the halves overlay QuadPart: 0x100000002 reads as HighPart 1 and
    // LowPart 2.
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union alignas(8) _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

// Comparing raw bytes works because the fields, 4 + 2 + 2 + 8 bytes, fill the 16-byte GUID without
// padding.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// The char cast makes the subtraction count bytes: a field at offset 0x40 found at 0x1040 gives a
// record at 0x1000.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

// ---- lists -------------------------------------------------------------------------------------

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// An empty list is a head linked to itself, so a merely zeroed head is not a valid list.
inline void InitializeListHead(PLIST_ENTRY h) { h->Flink = h->Blink = h; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
// Returns TRUE when the list is left empty, for then both neighbours are the head. The entry keeps
// its old links, so removing it twice can corrupt the list.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY e) {
    PLIST_ENTRY f = e->Flink, b = e->Blink;
    b->Flink = f;
    f->Blink = b;
    return f == b;
}
// On an empty list this returns the head itself, not null, so callers must test IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY h) {
    PLIST_ENTRY e = h->Flink;
    RemoveEntryList(e);
    return e;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY h) {
    PLIST_ENTRY e = h->Blink;
    RemoveEntryList(e);
    return e;
}
inline void InsertTailList(PLIST_ENTRY h, PLIST_ENTRY e) {
    PLIST_ENTRY b = h->Blink;
    e->Flink = h;
    e->Blink = b;
    b->Flink = e;
    h->Blink = e;
}
inline void InsertHeadList(PLIST_ENTRY h, PLIST_ENTRY e) {
    PLIST_ENTRY f = h->Flink;
    e->Flink = f;
    e->Blink = h;
    f->Blink = e;
    h->Flink = e;
}
inline void PushEntryList(PSINGLE_LIST_ENTRY h, PSINGLE_LIST_ENTRY e) {
    e->Next = h->Next;
    h->Next = e;
}
// Takes the entry pushed last, or gives null with the head unchanged when the list is empty.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY h) {
    PSINGLE_LIST_ENTRY e = h->Next;
    if (e != nullptr) h->Next = e->Next;
    return e;
}

// ---- counted strings ---------------------------------------------------------------------------

// Length and MaximumLength are byte counts; Buffer need not be NUL-terminated.
typedef struct _UNICODE_STRING {
    // For "abc" stored with a terminator, Length is 6 and MaximumLength 8.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING, STRING, *PSTRING;

// ---- memory ------------------------------------------------------------------------------------

#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
// The length precedes the value here, the reverse of memset.
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)
// Counts equal leading bytes rather than ordering the blocks: 1,2,3 against 1,2,9 gives 2, and a
// result of n means fully equal.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n) {
    const UCHAR* pa = static_cast<const UCHAR*>(a);
    const UCHAR* pb = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < n && pa[i] == pb[i]) ++i;
    return i;
}

// Kernel-mode exports of the substitute are declared with this linkage.
#define NTKERNELAPI extern "C"
