/*
 * Walks the hives loaded under \Registry\User and sets one Media Center value to 0 in each through
 * the journaled writer. Each hive name is joined with fixed text into a full path in a buffer that
 * is reused for the next hive. A hive that fails is passed over, and the number of successful
 * writes decides whether the caller sees success or the status that ended the walk.
 */
#include "bus/fixes/fixes.h"
#include "framework/format/format.h"

namespace {

constexpr WCHAR kUsers[] = u"\\Registry\\User";
constexpr PCWSTR kHiveMediaCenter = u"Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";
constexpr ULONG kBufferBytes = 512;

constexpr ULONG CharsOf(ULONG Bytes) { return Bytes / sizeof(WCHAR); }

// A NUL inside a hive's name would cut the path it is formatted into short of the hive's key.
BOOLEAN HasNul(const WCHAR* Name, ULONG Chars) {
    for (ULONG i = 0; i < Chars; ++i)
        if (Name[i] == 0) return TRUE;
    return FALSE;
}

// Turns the notifications off in one hive; a path that does not fit the buffer is not written.
NTSTATUS DisableInHive(PDEVICE_OBJECT Fdo, const KEY_BASIC_INFORMATION* Hive, PUNICODE_STRING Path) {
    // NameLength is in bytes: "S-1-5-18" has 16, hence 8 characters.
    const ULONG chars = CharsOf(Hive->NameLength);
    if (HasNul(Hive->Name, chars)) return STATUS_OBJECT_NAME_INVALID;
    // The previous hive's path is still in the shared buffer, so the length goes back to 0 before
    // formatting.
    Path->Length = 0;
    // The enumerated name has no terminator, so its length is passed beside it; kUsers is passed
    // as 14 characters, without its NUL.
    NTSTATUS status = VESKUSB_FormatString(Path, FALSE, u"%lb\\%lb\\%ls", kUsers, static_cast<int>(ARRAYSIZE(kUsers) - 1),
                                           Hive->Name, static_cast<int>(chars), kHiveMediaCenter);
    if (!NT_SUCCESS(status)) return status;
    return CDCBUS_WriteSystemValueJournaled(Fdo, Path->Buffer, u"EnableTelephonyNotifications", REG_DWORD, 0);
}

}  // namespace

NTSTATUS CDCBUS_DisableUserTelephonyNotifications(PDEVICE_OBJECT Fdo) {
    auto hive = static_cast<PKEY_BASIC_INFORMATION>(ExAllocatePoolWithTag(NonPagedPool, kBufferBytes, CDCBUS_PATH_TAG));
    auto path = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, kBufferBytes, CDCBUS_PATH_TAG));
    // Both allocations are tried before this check, so either one may have succeeded alone and
    // must be freed here.
    if (hive == nullptr || path == nullptr) {
        if (hive != nullptr) ExFreePoolWithTag(hive, CDCBUS_PATH_TAG);
        if (path != nullptr) ExFreePoolWithTag(path, CDCBUS_PATH_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Length leaves out the terminator and MaximumLength includes it: 28 and 30 bytes for 14
    // characters.
    UNICODE_STRING usersName = {static_cast<USHORT>(sizeof(kUsers) - sizeof(WCHAR)), static_cast<USHORT>(sizeof(kUsers)),
                                const_cast<PWSTR>(kUsers)};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &usersName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE users = nullptr;
    NTSTATUS status = ZwOpenKey(&users, KEY_READ, &attributes);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING text = {0, static_cast<USHORT>(kBufferBytes), path};
        ULONG written = 0;
        for (ULONG index = 0;; ++index) {
            ULONG length = 0;
            status = ZwEnumerateKey(users, index, KeyBasicInformation, hive, kBufferBytes, &length);
            // This is the loop's only exit. After the last hive the status is
            // STATUS_NO_MORE_ENTRIES, which NT_SUCCESS treats as a failure.
            if (!NT_SUCCESS(status)) break;
            // The hive's own status is dropped on purpose of the count: one hive without the Media
            // Center key must not keep the later ones from being changed.
            if (NT_SUCCESS(DisableInHive(Fdo, hive, &text))) ++written;
        }
        (void)ZwClose(users);
        // With no write counted, the status from the enumeration stands, which tells the caller
        // that nothing was changed.
        if (written != 0) status = STATUS_SUCCESS;
    }
    ExFreePoolWithTag(path, CDCBUS_PATH_TAG);
    ExFreePoolWithTag(hive, CDCBUS_PATH_TAG);
    return status;
}
