// Key handles of the Win32 view and the access check of every open.
#include "advapi32/key_access.h"

#include <mutex>

#include "kernel/registry_handles.h"
#include "process/token.h"
#include "security/access_check.h"

namespace sim::win32::detail {
namespace {

using namespace sim::reg::detail;

// Turns Win32 key handles into registry keys and decides which rights an open gets. OpenKey
// resolves the parent with KeyOf, walks the path, checks the token against the last key's
// descriptor and stores the granted mask in the new handle; later KeyOf calls test that stored
// mask, not the descriptor. MayOpen answers the same kind of question for a kernel path without
// creating anything. The tree lock guards the walks; KeyOf takes it itself, so its callers must
// not hold it.
constexpr ACCESS_MASK kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;   // no redirection: ignored

const char16_t* PredefinedPath(HKEY handle) {
    if (handle == HKEY_LOCAL_MACHINE) return u"\\Registry\\Machine";
    if (handle == HKEY_USERS) return u"\\Registry\\User";
    return nullptr;
}

}  // namespace

void EnterWin32Registry(const char* routine) { EnterRegistryRoutine(routine); }

// A key with no descriptor, or one that cannot be read, gets the default one, so an access check
// has something to check against.
Descriptor DescriptorOf(const Key& key) {
    Descriptor d;
    if (key.security.empty() || ReadDescriptor(key.security.data(), key.security.size(), &d) != ERROR_SUCCESS)
        return DefaultKeyDescriptor();
    return d;
}

LSTATUS KeyOf(Process& p, HKEY handle, ACCESS_MASK need, KeyPtr* key, ACCESS_MASK* granted) {
    ACCESS_MASK access = 0;
    if (const char16_t* path = PredefinedPath(handle)) {
        // A predefined key is opened with the most the token may have.
        std::lock_guard<std::mutex> guard(TreeLock());
        *key = FindAbsolute(path);
        AccessCheck(*p.token, DescriptorOf(**key), MAXIMUM_ALLOWED, &access);
    } else {
        auto object = p.handles.Get<KeyHandle>(handle, HandleObject::Kind::Key);
        if (object == nullptr) return ERROR_INVALID_HANDLE;
        *key = object->key;
        access = object->access;
    }
    // Written before the test, so a caller sees its rights even when need is refused.
    if (granted != nullptr) *granted = access;
    if ((access & need) != need) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> guard(TreeLock());
    // A need of 0 skips this test, so OpenKey, which passes 0, repeats it under its own lock.
    if (need != 0 && (*key)->deleted) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

LSTATUS OpenKey(Process& p, HKEY parent, std::u16string_view subKey, REGSAM desired, bool create, PHKEY result,
                LPDWORD disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    KeyPtr base;
    LSTATUS error = KeyOf(p, parent, 0, &base);
    if (error != ERROR_SUCCESS) return error;
    if (!subKey.empty() && subKey[0] == u'\\') return ERROR_BAD_PATHNAME;
    if (!subKey.empty() && subKey.back() == u'\\') subKey.remove_suffix(1);
    std::vector<std::u16string_view> parts;
    if (!SplitPath(subKey, parts)) return ERROR_BAD_PATHNAME;
    // Opening a predefined key without a subkey returns the same handle; no new one is made and
    // disposition stays unwritten.
    if (parts.empty() && !create && PredefinedPath(parent) != nullptr) {
        *result = parent;
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(TreeLock());
    if (base->deleted) return ERROR_KEY_DELETED;
    KeyPtr key = base;
    bool created = false;
    ACCESS_MASK granted = 0;
    for (std::u16string_view part : parts) {
        KeyPtr sub = FindSubkey(*key, part);
        if (!sub) {
            if (!create) return ERROR_FILE_NOT_FOUND;
            // With A present and B missing, A\B\C needs this right on A and then on the new B.
            if (!AccessCheck(*p.token, DescriptorOf(*key), KEY_CREATE_SUB_KEY, &granted)) return ERROR_ACCESS_DENIED;
            sub = AddSubkey(*key, part);
            created = true;
        }
        key = sub;
    }
    if (!AccessCheck(*p.token, DescriptorOf(*key), desired & ~kViewFlags, &granted)) return ERROR_ACCESS_DENIED;
    auto handle = std::make_shared<KeyHandle>();
    handle->key = key;
    handle->access = granted;
    *result = reinterpret_cast<HKEY>(p.handles.Insert(handle));
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

bool MayOpen(const Process& p, const std::u16string& kernelPath, ACCESS_MASK desired) {
    std::vector<std::u16string_view> parts;
    if (!SplitAbsolute(kernelPath, parts)) return false;
    std::lock_guard<std::mutex> guard(TreeLock());
    KeyPtr key = Root();
    size_t i = 0;
    for (; i < parts.size(); ++i) {
        KeyPtr sub = FindSubkey(*key, parts[i]);
        if (!sub) break;
        key = sub;
    }
    // A key that is not there yet needs the right to create it in the nearest one that is.
    ACCESS_MASK granted = 0;
    // For four parts with two found, i is 2 and the second key must grant KEY_CREATE_SUB_KEY.
    return AccessCheck(*p.token, DescriptorOf(*key), i == parts.size() ? desired : KEY_CREATE_SUB_KEY, &granted);
}

}  // namespace sim::win32::detail
