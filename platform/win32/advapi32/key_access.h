// The Win32 view of the registry: key handles in the process's table, the predefined keys, the
// keys' security descriptors and the access check every open makes. Kernel callers are not
// checked; only this view is.
#pragma once

#include <string>
#include <string_view>

#include "kernel/registry_tree.h"
#include "process/process.h"
#include "security/descriptor.h"

namespace sim::win32::detail {

using sim::reg::detail::KeyPtr;

struct KeyHandle : HandleObject {
    KeyHandle() : HandleObject(Kind::Key) {}
    KeyPtr key;
    ACCESS_MASK access = 0;   // as granted at open
};

// Every registry call starts here: the registry's run hooks and the IRQL rule.
void EnterWin32Registry(const char* routine);

// The key behind an open handle or a predefined key (HKEY_LOCAL_MACHINE, HKEY_USERS) with the
// rights `need`: ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED, or ERROR_KEY_DELETED once the key
// was deleted (`need` 0 skips that test). The tree lock must not be held.
LSTATUS KeyOf(Process& p, HKEY handle, ACCESS_MASK need, KeyPtr* key, ACCESS_MASK* granted = nullptr);

// The key's descriptor, its own or the default; with the tree lock held.
Descriptor DescriptorOf(const sim::reg::detail::Key& key);

// Opens (or with `create`, creates with its missing parents) the key `subKey` names below
// `parent` with `desired` rights and returns a new handle. An empty `subKey` opens the parent
// again; a predefined parent then comes back as itself.
LSTATUS OpenKey(Process& p, HKEY parent, std::u16string_view subKey, REGSAM desired, bool create, PHKEY result,
                LPDWORD disposition);

// Whether the process's token may open the key at a \Registry\... path with `desired`.
bool MayOpen(const Process& p, const std::u16string& kernelPath, ACCESS_MASK desired);

}  // namespace sim::win32::detail
