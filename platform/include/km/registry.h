// Registry routines (Zw*, Rtl*Registry*) and the records they fill.
#pragma once

#include "km/basetypes.h"
#include "km/ntstatus.h"
#include "km/registry_codes.h"

// ---- object attributes -------------------------------------------------------------------------

#define OBJ_INHERIT          0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE    0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;        // names are relative to this key when set
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;

#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = nullptr;  \
    } while (0)

// ---- query records -----------------------------------------------------------------------------

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;   // bytes
    WCHAR Name[1];      // not NUL-terminated
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;   // from the start of the record
    ULONG DataLength;
    ULONG NameLength;   // bytes
    WCHAR Name[1];      // not NUL-terminated; the data follows at DataOffset
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;   // bytes
    WCHAR Name[1];      // not NUL-terminated
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12, "KEY_VALUE_BASIC_INFORMATION layout");
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20, "KEY_VALUE_FULL_INFORMATION layout");
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12, "KEY_VALUE_PARTIAL_INFORMATION layout");
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16, "KEY_BASIC_INFORMATION layout");

// ---- Zw routines (PASSIVE_LEVEL) ---------------------------------------------------------------

NTKERNELAPI NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTKERNELAPI NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                 ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTKERNELAPI NTSTATUS ZwClose(HANDLE Handle);
NTKERNELAPI NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                     KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                     ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                   PVOID Data, ULONG DataSize);
NTKERNELAPI NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTKERNELAPI NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                    PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
// Fails with STATUS_CANNOT_DELETE while the key has subkeys.
NTKERNELAPI NTSTATUS ZwDeleteKey(HANDLE KeyHandle);

// ---- Rtl registry routines (PASSIVE_LEVEL) -----------------------------------------------------

#define RTL_REGISTRY_ABSOLUTE   0   // Path is a full \Registry\... path
#define RTL_REGISTRY_SERVICES   1   // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL    2   // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_WINDOWS_NT 3   // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
#define RTL_REGISTRY_DEVICEMAP  4   // \Registry\Machine\Hardware\DeviceMap
#define RTL_REGISTRY_HANDLE     0x40000000   // Path is an open key handle

#define RTL_QUERY_REGISTRY_SUBKEY   0x00000001   // Name is a subkey; later entries are relative to it
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004   // a missing value fails the query
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010   // no %VAR% expansion, no REG_MULTI_SZ split
#define RTL_QUERY_REGISTRY_DIRECT   0x00000020   // EntryContext receives the value; no routine

typedef NTSTATUS (*PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                                PVOID Context, PVOID EntryContext);

// The table ends with an entry whose QueryRoutine and Name are both NULL.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;          // NULL: every value of the current key
    PVOID EntryContext;
    ULONG DefaultType;   // REG_NONE: no default
    PVOID DefaultData;
    ULONG DefaultLength; // 0 with a string type: measured from DefaultData
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// RTL_QUERY_REGISTRY_DIRECT destinations: REG_SZ/REG_EXPAND_SZ/REG_MULTI_SZ go to a UNICODE_STRING
// (a NULL Buffer is allocated from pool and freed with RtlFreeUnicodeString); other data of at
// most 4 bytes is stored at EntryContext; longer data needs a buffer that starts with a LONG
// giving its size in bytes: negative stores the data alone over the whole buffer, positive stores
// the length, then the type, then the data. A destination that is too small gives
// STATUS_BUFFER_TOO_SMALL. Environment must be NULL.
NTKERNELAPI NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                            PVOID Context, PVOID Environment);
// Creates the key when it is missing (its parent must exist).
NTKERNELAPI NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                                           PVOID ValueData, ULONG ValueLength);
NTKERNELAPI NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
NTKERNELAPI NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
