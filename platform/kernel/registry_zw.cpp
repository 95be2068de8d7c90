// ZwOpenKey, ZwCreateKey, ZwClose and the value and enumeration routines over the store.
#include "kernel/registry_handles.h"
#include "kernel/registry_tree.h"

using namespace sim::reg::detail;

namespace {

// Rounds up to the next multiple of four: 30 becomes 33 & ~3 = 32, while 32 becomes 35 & ~3 = 32
// and stays as it is.
constexpr ULONG AlignUp4(ULONG n) { return (n + 3u) & ~3u; }

// Resolves ObjectAttributes to the key it starts from and the components below it.
NTSTATUS ResolveName(POBJECT_ATTRIBUTES attributes, const char* routine, KeyPtr* start,
                     std::vector<std::u16string_view>* parts) {
    if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string_view name;
    if (!ViewOf(attributes->ObjectName, &name)) return STATUS_OBJECT_NAME_INVALID;
    // A name given with RootDirectory is relative, so a leading backslash is refused. An empty
    // name is valid here: it yields no components and leaves the root key itself as the one named.
    if (attributes->RootDirectory != nullptr) {
        NTSTATUS status = ReferenceHandle(attributes->RootDirectory, 0, routine, start);
        if (!NT_SUCCESS(status)) return status;
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
        return SplitPath(name, *parts) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
    }
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    // The leading backslash is cut off first, because SplitPath would take it for an empty
    // component. "\Registry\Machine\X" splits into Registry, Machine and X, and leaves Machine and
    // X once the first is erased. The views point into the caller's ObjectName buffer, which must
    // stay unchanged until the lookup is done.
    if (!SplitPath(name.substr(1), *parts)) return STATUS_OBJECT_NAME_INVALID;
    // A lone backslash arrives here with no components, and \Device\X is well formed but lies
    // outside the registry. Both count as not found rather than as a bad name.
    if (parts->empty() || !EqualNames((*parts)[0], u"Registry")) return STATUS_OBJECT_NAME_NOT_FOUND;
    parts->erase(parts->begin());
    *start = Root();
    return STATUS_SUCCESS;
}

// Shared by ZwOpenKey and ZwCreateKey: resolves the name, looks the key up, then makes a handle
// for it. When a step before the handle fails, neither *keyHandle nor *disposition is written.
NTSTATUS OpenKeyCommon(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attributes, bool create,
                       PULONG disposition, const char* routine) {
    EnterRegistryRoutine(routine);
    if (keyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    KeyPtr start;
    std::vector<std::u16string_view> parts;
    NTSTATUS status = ResolveName(attributes, routine, &start, &parts);
    if (!NT_SUCCESS(status)) return status;
    KeyPtr key;
    bool created = false;
    {
        // The lock covers the tree lookup alone and is released before InsertHandle. The shared
        // pointer in `key` keeps the node alive from then on.
        std::lock_guard<std::mutex> guard(TreeLock());
        status = OpenOrCreate(start, parts, create, &key, &created);
    }
    if (!NT_SUCCESS(status)) return status;
    *keyHandle = InsertHandle(key, MapKeyAccess(desiredAccess), (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0,
                              routine);
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

// Fills one of the KEY_VALUE_*_INFORMATION records: STATUS_BUFFER_TOO_SMALL when not even the
// fixed part fits, STATUS_BUFFER_OVERFLOW (fixed part filled) when the name or data does not;
// ResultLength is the full size in every case.
NTSTATUS FillValueInformation(const Value& value, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                              PULONG resultLength) {
    // A NULL buffer with length 0 is a valid way to ask for the size: it stores the full size in
    // *resultLength and returns STATUS_BUFFER_TOO_SMALL.
    if (resultLength == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    const ULONG nameBytes = ULONG(value.name.size() * 2);
    const ULONG dataBytes = ULONG(value.data.size());
    // `fixed` is the offset of the trailing array, not the sizeof of the record, which would also
    // count the array's first element and padding.
    ULONG fixed = 0, needed = 0;
    switch (infoClass) {
    case KeyValueBasicInformation:
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        needed = fixed + nameBytes;
        break;
    case KeyValueFullInformation:
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts on a 4-byte boundary after the name. With Name at offset 20, a 10-byte
        // name ends at 30, the data starts at 32, and 4 bytes of data make 36 in all. The padding
        // is counted even when there is no data.
        needed = AlignUp4(fixed + nameBytes) + dataBytes;
        break;
    case KeyValuePartialInformation:
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        needed = fixed + dataBytes;
        break;
    default:
        // An unsupported class is refused before *resultLength is written.
        return STATUS_INVALID_PARAMETER;
    }
    *resultLength = needed;
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    // The variable part is copied whole or not at all, so a short buffer gets the lengths but no
    // truncated name or data.
    const bool complete = length >= needed;
    auto* bytes = static_cast<UCHAR*>(buffer);
    switch (infoClass) {
    case KeyValueBasicInformation: {
        auto* info = static_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
        info->TitleIndex = 0;
        info->Type = value.type;
        info->NameLength = nameBytes;
        if (complete) std::memcpy(bytes + fixed, value.name.data(), nameBytes);
        break;
    }
    case KeyValueFullInformation: {
        auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
        info->TitleIndex = 0;
        info->Type = value.type;
        info->DataOffset = AlignUp4(fixed + nameBytes);
        info->DataLength = dataBytes;
        info->NameLength = nameBytes;
        if (complete) {
            std::memcpy(bytes + fixed, value.name.data(), nameBytes);
            // An empty vector may return a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (dataBytes) std::memcpy(bytes + info->DataOffset, value.data.data(), dataBytes);
        }
        break;
    }
    // Only the partial class can get here, since the first switch returned for anything it does
    // not list.
    default: {
        auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        info->TitleIndex = 0;
        info->Type = value.type;
        info->DataLength = dataBytes;
        if (complete && dataBytes) std::memcpy(bytes + fixed, value.data.data(), dataBytes);
        break;
    }
    }
    return complete ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// The value name a routine was given: NULL and empty both name the default value.
bool ValueNameOf(PUNICODE_STRING name, std::u16string_view* view) {
    if (name == nullptr) {
        *view = {};
        return true;
    }
    return ViewOf(name, view);
}

}  // namespace

extern "C" {

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return OpenKeyCommon(KeyHandle, DesiredAccess, ObjectAttributes, false, nullptr, "ZwOpenKey");
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    // This path returns before OpenKeyCommon, so it has to call EnterRegistryRoutine itself.
    if (CreateOptions != REG_OPTION_NON_VOLATILE) {
        EnterRegistryRoutine("ZwCreateKey");
        return STATUS_NOT_IMPLEMENTED;   // volatile, link and backup keys are not modelled
    }
    return OpenKeyCommon(KeyHandle, DesiredAccess, ObjectAttributes, true, Disposition, "ZwCreateKey");
}

NTSTATUS ZwClose(HANDLE Handle) {
    EnterRegistryRoutine("ZwClose");
    CloseHandle(Handle, "ZwClose");
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    EnterRegistryRoutine("ZwQueryValueKey");
    KeyPtr key;
    NTSTATUS status = ReferenceHandle(KeyHandle, KEY_QUERY_VALUE, "ZwQueryValueKey", &key);
    if (!NT_SUCCESS(status)) return status;
    std::u16string_view name;
    if (!ValueNameOf(ValueName, &name)) return STATUS_OBJECT_NAME_INVALID;
    // The lock is held until the record is filled, because `value` points into the key's vector
    // and a set or delete could move or destroy the entry.
    std::lock_guard<std::mutex> guard(TreeLock());
    const Value* value = FindValue(*key, name);
    if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return FillValueInformation(*value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    EnterRegistryRoutine("ZwSetValueKey");
    KeyPtr key;
    NTSTATUS status = ReferenceHandle(KeyHandle, KEY_SET_VALUE, "ZwSetValueKey", &key);
    if (!NT_SUCCESS(status)) return status;
    std::u16string_view name;
    if (!ValueNameOf(ValueName, &name)) return STATUS_OBJECT_NAME_INVALID;
    // NULL data with size 0 is accepted and stores an empty value.
    if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
    const auto* bytes = static_cast<const uint8_t*>(Data);
    std::lock_guard<std::mutex> guard(TreeLock());
    // The injected failure is taken before the tree is touched, so a write that fails this way
    // leaves the old value in place.
    status = TakeInjectedWriteFailure(*key, name);
    if (!NT_SUCCESS(status)) return status;
    // The bytes are copied into a vector of their own, so the caller may reuse its buffer after
    // the call.
    SetValue(*key, name, Type, std::vector<uint8_t>(bytes, bytes + DataSize));
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    EnterRegistryRoutine("ZwDeleteValueKey");
    KeyPtr key;
    // Deleting a value needs the same right as setting one.
    NTSTATUS status = ReferenceHandle(KeyHandle, KEY_SET_VALUE, "ZwDeleteValueKey", &key);
    if (!NT_SUCCESS(status)) return status;
    std::u16string_view name;
    if (!ValueNameOf(ValueName, &name)) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> guard(TreeLock());
    // This comes before the lookup, so an injected failure is returned even when the value does
    // not exist.
    status = TakeInjectedWriteFailure(*key, name);
    if (!NT_SUCCESS(status)) return status;
    return DeleteValue(*key, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    EnterRegistryRoutine("ZwEnumerateKey");
    KeyPtr key;
    NTSTATUS status = ReferenceHandle(KeyHandle, KEY_ENUMERATE_SUB_KEYS, "ZwEnumerateKey", &key);
    if (!NT_SUCCESS(status)) return status;
    if (KeyInformationClass != KeyBasicInformation) return STATUS_NOT_IMPLEMENTED;
    if (ResultLength == nullptr || (KeyInformation == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(TreeLock());
    // Indexes are positions in the sorted list and shift when keys come or go. With A, B and C,
    // deleting A after reading index 0 moves B to 0, so asking for index 1 next returns C and
    // skips B.
    if (Index >= key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    const std::u16string& name = key->subkeys[Index]->name;
    const ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    const ULONG nameBytes = ULONG(name.size() * 2);
    *ResultLength = fixed + nameBytes;
    // With Name at offset 16, a 10-character name needs 36 bytes: a Length below 16 writes no
    // record, 16 to 35 fills the fixed fields and returns STATUS_BUFFER_OVERFLOW, and 36 or more
    // succeeds.
    if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_BASIC_INFORMATION>(KeyInformation);
    // The tree keeps no write times, so zero is reported.
    info->LastWriteTime.QuadPart = 0;
    info->TitleIndex = 0;
    info->NameLength = nameBytes;
    if (Length < fixed + nameBytes) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(static_cast<UCHAR*>(KeyInformation) + fixed, name.data(), nameBytes);
    return STATUS_SUCCESS;
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    EnterRegistryRoutine("ZwEnumerateValueKey");
    KeyPtr key;
    NTSTATUS status = ReferenceHandle(KeyHandle, KEY_QUERY_VALUE, "ZwEnumerateValueKey", &key);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> guard(TreeLock());
    // Values are numbered in creation order. This test comes before the class and buffer checks in
    // FillValueInformation, so an index past the end gives STATUS_NO_MORE_ENTRIES whatever the
    // other arguments are.
    if (Index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
    return FillValueInformation(key->values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                                ResultLength);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    EnterRegistryRoutine("ZwDeleteKey");
    KeyPtr key;
    NTSTATUS status = ReferenceHandle(KeyHandle, DELETE, "ZwDeleteKey", &key);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> guard(TreeLock());
    // Subkeys block the deletion but values do not; they go with the key.
    if (!key->subkeys.empty() || IsHiveRoot(*key)) return STATUS_CANNOT_DELETE;
    // The local `key` keeps the node alive while it is detached from its parent. The caller's
    // handle is not closed here and still needs ZwClose.
    DeleteTree(key);
    return STATUS_SUCCESS;
}

}  // extern "C"
