// RtlQueryRegistryValues, RtlWriteRegistryValue, RtlDeleteRegistryValue, RtlCheckRegistryKey.
#include "kernel/registry_handles.h"
#include "kernel/registry_store.h"
#include "kernel/registry_tree.h"

using namespace sim::reg::detail;

namespace {

// Strings that RtlQueryRegistryValues allocates for RTL_QUERY_REGISTRY_DIRECT.
constexpr ULONG kRtlStringTag = MAKE_POOL_TAG("RtlS");

// RtlQueryRegistryValues rejects an entry with any flag outside this set instead of ignoring the
// flag.
constexpr ULONG kKnownQueryFlags =
    RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_NOEXPAND | RTL_QUERY_REGISTRY_DIRECT;

// A null pointer reads as an empty string, so a null Path or ValueName is treated like u"".
std::u16string_view WideView(PCWSTR text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// The key RelativeTo and Path name. `create` makes a missing last component (ZwCreateKey rules);
// with RTL_REGISTRY_HANDLE the handle must grant `need`.
NTSTATUS ResolveTarget(ULONG relativeTo, PCWSTR path, bool create, ACCESS_MASK need, const char* routine,
                       KeyPtr* key) {
    // Here Path is not text but the handle itself, so it must not be read as a string. The flag
    // has to stand alone: combined with any other bit it is an invalid parameter.
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        if (relativeTo != RTL_REGISTRY_HANDLE) return STATUS_INVALID_PARAMETER;
        return ReferenceHandle(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), need, routine, key);
    }
    std::u16string full;
    switch (relativeTo) {
    case RTL_REGISTRY_ABSOLUTE: break;
    case RTL_REGISTRY_SERVICES: full = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"; break;
    case RTL_REGISTRY_CONTROL: full = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control"; break;
    case RTL_REGISTRY_WINDOWS_NT: full = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"; break;
    case RTL_REGISTRY_DEVICEMAP: full = u"\\Registry\\Machine\\Hardware\\DeviceMap"; break;
    case 5: return STATUS_NOT_IMPLEMENTED;   // RTL_REGISTRY_USER: no current-user mapping here
    default: return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view rest = WideView(path);
    if (relativeTo == RTL_REGISTRY_ABSOLUTE) {
        full = rest;
    } else if (!rest.empty()) {
        // Exactly one separator is added when the path lacks it: under RTL_REGISTRY_SERVICES both
        // "Foo" and "\Foo" give "...\Services\Foo". A null or empty path names the base key
        // itself.
        if (rest[0] != u'\\') full += u'\\';
        full += rest;
    }
    // The parts are string views, so `full` must stay alive and unchanged until OpenOrCreate
    // returns.
    std::vector<std::u16string_view> parts;
    // `full` can be empty only for RTL_REGISTRY_ABSOLUTE with a null or empty path, since the
    // other bases supply a prefix.
    if (!SplitAbsolute(full, parts)) return full.empty() ? STATUS_OBJECT_NAME_INVALID : STATUS_OBJECT_NAME_NOT_FOUND;
    std::lock_guard<std::mutex> guard(TreeLock());
    return OpenOrCreate(Root(), parts, create, key, nullptr);
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// RTL_QUERY_REGISTRY_DIRECT: stores one value where EntryContext points.
NTSTATUS StoreDirect(PVOID entryContext, ULONG type, const uint8_t* data, ULONG length) {
    if (entryContext == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsStringType(type)) {
        auto* text = static_cast<PUNICODE_STRING>(entryContext);
        // An odd last byte is dropped, so only whole UTF-16 units are copied.
        ULONG even = length & ~1u;
        // Length leaves out one stored terminator. "ab" stored with its terminator is 6 bytes:
        // textBytes is 4, an allocated buffer gets 6, and the result has Length 4 and
        // MaximumLength 6.
        bool terminated = even >= 2 && data[even - 2] == 0 && data[even - 1] == 0;
        ULONG textBytes = terminated ? even - 2 : even;
        // A null Buffer asks for an allocation, which passes to the caller: nothing here frees it.
        // The size limit keeps MaximumLength within a USHORT.
        if (text->Buffer == nullptr) {
            ULONG size = textBytes + 2;
            if (size > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
            text->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, size, kRtlStringTag));
            if (text->Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
            text->MaximumLength = USHORT(size);
        } else if (even > text->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(text->Buffer, data, textBytes);
        text->Length = USHORT(textBytes);
        // Data stored without a terminator may fill the buffer exactly; it then stays
        // unterminated, and readers must go by Length.
        if (textBytes + 2 <= text->MaximumLength) text->Buffer[textBytes / 2] = 0;
        return STATUS_SUCCESS;
    }
    auto* out = static_cast<uint8_t*>(entryContext);
    // Up to four bytes are copied as they are, without reading a size from the destination. A
    // shorter value leaves the remaining bytes of a ULONG there unchanged.
    if (length <= sizeof(ULONG)) {
        std::memcpy(out, data, length);
        return STATUS_SUCCESS;
    }
    // For longer data the caller puts the buffer's size in its first LONG, which must be read
    // before the copy overwrites it. The sign picks the layout: -16 takes up to 16 bytes of bare
    // data, while 24 takes 16 bytes of data behind an 8-byte header of length and type. The 64-bit
    // arithmetic keeps negating the smallest LONG from overflowing.
    LONG size;
    std::memcpy(&size, out, sizeof size);
    if (size < 0) {
        if (int64_t(length) > -int64_t(size)) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(out, data, length);
        return STATUS_SUCCESS;
    }
    if (int64_t(length) + 2 * int64_t(sizeof(ULONG)) > size) return STATUS_BUFFER_TOO_SMALL;
    ULONG header[2] = {length, type};
    std::memcpy(out, header, sizeof header);
    std::memcpy(out + sizeof header, data, length);
    return STATUS_SUCCESS;
}

// One value handed to the entry: to its routine, or stored directly.
NTSTATUS DeliverOne(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type,
                    const std::vector<uint8_t>& bytes, PVOID context) {
    // Two zero bytes after the data, so a reader that wrongly expects a terminator stays inside.
    std::vector<uint8_t> data(bytes);
    // Taken before the padding is added, so the reader is told the true length.
    ULONG length = ULONG(data.size());
    data.resize(data.size() + 2, 0);
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(entry.EntryContext, type, data.data(), length);
    // The routine gets private copies of name and data. It may change them without touching the
    // store, but both are gone once this function returns, so it must copy what it wants to keep.
    std::u16string nameCopy = name;
    return entry.QueryRoutine(nameCopy.data(), type, data.data(), length, context, entry.EntryContext);
}

// The terminator is part of the result: "ab" gives 6 bytes.
std::vector<uint8_t> TextBytes(std::u16string_view text) {
    std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}

// A value as the entry sees it: REG_MULTI_SZ one string at a time and REG_EXPAND_SZ expanded,
// both as REG_SZ, unless RTL_QUERY_REGISTRY_NOEXPAND.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, const std::u16string& name, ULONG type,
                 const std::vector<uint8_t>& bytes, PVOID context) {
    const bool noExpand = (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
    if (noExpand || (type != REG_MULTI_SZ && type != REG_EXPAND_SZ)) return DeliverOne(entry, name, type, bytes, context);
    std::u16string chars(bytes.size() / 2, u'\0');
    std::memcpy(chars.data(), bytes.data(), chars.size() * 2);
    if (type == REG_EXPAND_SZ) {
        // Text ends at the first null; without one, find returns npos and substr takes everything.
        std::u16string text = chars.substr(0, chars.find(u'\0'));
        return DeliverOne(entry, name, REG_SZ, TextBytes(sim::reg::Expand(text)), context);
    }
    // For the characters a 0 b 0 0, pos 0 yields "a", pos 2 yields "b", and at pos 4 the end
    // equals pos and the loop stops. An empty list delivers nothing and still succeeds, and a last
    // string without a terminator is delivered too.
    size_t pos = 0;
    while (pos < chars.size()) {
        size_t end = chars.find(u'\0', pos);
        if (end == std::u16string::npos) end = chars.size();
        if (end == pos) break;   // the empty string that ends the list
        NTSTATUS status =
            DeliverOne(entry, name, REG_SZ, TextBytes(std::u16string_view(chars).substr(pos, end - pos)), context);
        if (status != STATUS_SUCCESS) return status;
        pos = end + 1;
    }
    return STATUS_SUCCESS;
}

// The entry's default, with its length measured when DefaultLength is 0 for a string type.
std::vector<uint8_t> DefaultBytes(const RTL_QUERY_REGISTRY_TABLE& entry) {
    const auto* data = static_cast<const uint8_t*>(entry.DefaultData);
    // No data means an empty default, even when DefaultLength is not 0.
    if (data == nullptr) return {};
    ULONG length = entry.DefaultLength;
    if (length == 0 && IsStringType(entry.DefaultType)) {
        const auto* text = static_cast<const WCHAR*>(entry.DefaultData);
        size_t chars = 0;
        // Steps over each string and its null until it meets an empty one. For a 0 b 0 0, chars
        // goes to 2 and then 4, and the closing null makes the length (4 + 1) * 2 = 10 bytes. The
        // default must therefore be properly terminated.
        if (entry.DefaultType == REG_MULTI_SZ) {
            while (text[chars] != 0) chars += std::u16string_view(text + chars).size() + 1;
        } else {
            chars = std::u16string_view(text).size();
        }
        length = ULONG((chars + 1) * 2);
    }
    return std::vector<uint8_t>(data, data + length);
}

// Every value of the key, each handed to the entry.
NTSTATUS DeliverAll(const RTL_QUERY_REGISTRY_TABLE& entry, const KeyPtr& key, PVOID context) {
    // The values are copied so that the entry's routine runs without TreeLock(). A routine that
    // calls back into the registry would otherwise block on the lock, and one that changes the key
    // would disturb the loop.
    std::vector<Value> values;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        if (key->deleted) return STATUS_KEY_DELETED;
        values = key->values;
    }
    // For a whole key, REQUIRED means at least one value; without the flag an empty key succeeds
    // with no call.
    if (values.empty() && (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED)) return STATUS_OBJECT_NAME_NOT_FOUND;
    for (const Value& v : values) {
        NTSTATUS status = Deliver(entry, v.name, v.type, v.data, context);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryEntry(const RTL_QUERY_REGISTRY_TABLE& entry, const KeyPtr& key, PVOID context) {
    std::u16string name(WideView(entry.Name));
    std::optional<Value> found;
    {
        std::lock_guard<std::mutex> guard(TreeLock());
        if (key->deleted) return STATUS_KEY_DELETED;
        // Copied out for the same reason as in DeliverAll: delivery happens after the lock is
        // released.
        if (const Value* v = FindValue(*key, name)) found = *v;
    }
    // The routine is given the name as the entry spells it, not as the stored value does.
    if (found) return Deliver(entry, name, found->type, found->data, context);
    // REQUIRED wins over a default. Without it, a default type of REG_NONE skips the entry
    // quietly, and any other default goes through Deliver, so it is split or expanded like a
    // stored value.
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (entry.DefaultType == REG_NONE) return STATUS_SUCCESS;
    return Deliver(entry, name, entry.DefaultType, DefaultBytes(entry), context);
}

}  // namespace

extern "C" {

// Walks the table in order, reading from `current`, which starts as the key of Path and moves with
// each SUBKEY entry. It stops at the first entry that fails; values delivered before that are not
// undone.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
    EnterRegistryRoutine("RtlQueryRegistryValues");
    if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
    if (Environment != nullptr) return STATUS_NOT_IMPLEMENTED;   // only the system's own variables
    KeyPtr top;
    NTSTATUS status = ResolveTarget(RelativeTo, Path, false, KEY_QUERY_VALUE, "RtlQueryRegistryValues", &top);
    if (!NT_SUCCESS(status)) return status;
    KeyPtr current = top;
    // Only an entry with neither routine nor name ends the table, so a DIRECT entry without a
    // routine needs a name to be seen at all.
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr;
         ++entry) {
        const ULONG flags = entry->Flags;
        if (flags & ~kKnownQueryFlags) return STATUS_INVALID_PARAMETER;
        const bool direct = (flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
        if (flags & RTL_QUERY_REGISTRY_SUBKEY) {
            // The subkey is named relative to the key of Path; later entries read it.
            std::vector<std::u16string_view> parts;
            if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
            if (!SplitPath(entry->Name, parts)) return STATUS_OBJECT_NAME_INVALID;
            {
                std::lock_guard<std::mutex> guard(TreeLock());
                // Opened from `top`, not `current`: SUBKEY "A" followed by SUBKEY "B" reads
                // Path\B, not Path\A\B.
                status = OpenOrCreate(top, parts, false, &current, nullptr);
            }
            if (!NT_SUCCESS(status)) return status;
            // Without a routine, or with DIRECT, the entry only moves `current` for those that
            // follow.
            if (entry->QueryRoutine == nullptr || direct) continue;
            status = DeliverAll(*entry, current, Context);
        } else if (entry->Name == nullptr) {
            // A null name stands for all values of the key, which DIRECT does not support.
            if (direct) return STATUS_INVALID_PARAMETER;
            status = DeliverAll(*entry, current, Context);
        } else {
            if (!direct && entry->QueryRoutine == nullptr) return STATUS_INVALID_PARAMETER;
            status = QueryEntry(*entry, current, Context);
        }
        // Any status but STATUS_SUCCESS ends the query and is returned, including success codes of
        // another value that a routine gives back.
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
    EnterRegistryRoutine("RtlWriteRegistryValue");
    if (ValueData == nullptr && ValueLength != 0) return STATUS_INVALID_PARAMETER;
    KeyPtr key;
    // Creates a missing last key. This must come before the guard below, because ResolveTarget
    // takes TreeLock() itself.
    NTSTATUS status = ResolveTarget(RelativeTo, Path, true, KEY_SET_VALUE, "RtlWriteRegistryValue", &key);
    if (!NT_SUCCESS(status)) return status;
    const auto* bytes = static_cast<const uint8_t*>(ValueData);
    std::lock_guard<std::mutex> guard(TreeLock());
    // Checked under the same lock as the write, so nothing comes between them. On an injected
    // failure the value is untouched, but a key created above remains.
    status = TakeInjectedWriteFailure(*key, WideView(ValueName));
    if (!NT_SUCCESS(status)) return status;
    SetValue(*key, WideView(ValueName), ValueType, std::vector<uint8_t>(bytes, bytes + ValueLength));
    return STATUS_SUCCESS;
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    EnterRegistryRoutine("RtlDeleteRegistryValue");
    KeyPtr key;
    // Nothing is created here, so a missing key is an error.
    NTSTATUS status = ResolveTarget(RelativeTo, Path, false, KEY_SET_VALUE, "RtlDeleteRegistryValue", &key);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> guard(TreeLock());
    // Comes before the lookup, so a matching armed failure is used up even when the value does not
    // exist.
    status = TakeInjectedWriteFailure(*key, WideView(ValueName));
    if (!NT_SUCCESS(status)) return status;
    return DeleteValue(*key, WideView(ValueName)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    EnterRegistryRoutine("RtlCheckRegistryKey");
    KeyPtr key;
    // Need 0 asks for no rights, but it also lets a handle to a deleted key through, so deletion
    // is tested below.
    NTSTATUS status = ResolveTarget(RelativeTo, Path, false, 0, "RtlCheckRegistryKey", &key);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> guard(TreeLock());
    return key->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

}  // extern "C"
