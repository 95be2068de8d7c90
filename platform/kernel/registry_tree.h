// The registry's in-memory tree: keys with case-insensitive, case-preserving names, values as
// raw bytes. Internal to the registry sources; everything here runs with TreeLock() held, and
// nothing here calls a kernel routine (a kernel call may switch simulated threads).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wdm.h"

namespace sim::reg::detail {

struct Value {
    std::u16string name;   // empty: the key's default value
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

struct Key {
    std::u16string name;
    Key* parent = nullptr;                      // NULL for \Registry and for deleted keys
    std::vector<std::shared_ptr<Key>> subkeys;  // sorted case-insensitively
    std::vector<Value> values;                  // in creation order
    bool deleted = false;
    // A self-relative security descriptor set through the Win32 view; empty: the default of its
    // hive. Only the Win32 view reads it: kernel callers are trusted.
    std::vector<uint8_t> security;
};
using KeyPtr = std::shared_ptr<Key>;

std::mutex& TreeLock();
KeyPtr Root();                   // \Registry
void ResetTree();                // back to the skeleton of a fresh machine

int CompareNames(std::u16string_view a, std::u16string_view b);
bool EqualNames(std::u16string_view a, std::u16string_view b);

// Splits "A\B\C" into its components; an empty component (leading, doubled or trailing
// backslash) makes the path invalid. An empty path has no components.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts);

KeyPtr FindSubkey(const Key& key, std::u16string_view name);
KeyPtr AddSubkey(Key& key, std::u16string_view name);   // the existing one when present
Value* FindValue(Key& key, std::u16string_view name);
void SetValue(Key& key, std::u16string_view name, ULONG type, std::vector<uint8_t> data);
bool DeleteValue(Key& key, std::u16string_view name);

// Walks the components from `from`; NULL when one is missing or `from` is deleted.
KeyPtr Walk(const KeyPtr& from, const std::vector<std::u16string_view>& parts);
// Walks and creates every missing component.
KeyPtr WalkCreate(const KeyPtr& from, const std::vector<std::u16string_view>& parts);
// Components below \Registry of an absolute \Registry\... path; false when it is not one.
bool SplitAbsolute(std::u16string_view path, std::vector<std::u16string_view>& parts);
// Opens the key the components name below `start`; with `create`, a missing last component is
// created (its parent must exist, as for ZwCreateKey). STATUS_OBJECT_NAME_NOT_FOUND when a
// component is missing, STATUS_KEY_DELETED when `start` was deleted.
NTSTATUS OpenOrCreate(const KeyPtr& start, const std::vector<std::u16string_view>& parts, bool create, KeyPtr* key,
                      bool* created);
// The counted string as a view; false for an odd length or a NULL buffer with a length.
bool ViewOf(PCUNICODE_STRING text, std::u16string_view* view);

// Resolves a \Registry\... path; NULL when it is missing or not a registry path.
KeyPtr FindAbsolute(std::u16string_view path);
KeyPtr CreateAbsolute(std::u16string_view path);   // with every missing component

// Detaches the key from its parent and marks it and everything below it deleted.
void DeleteTree(const KeyPtr& key);
bool IsHiveRoot(const Key& key);   // \Registry, \Registry\Machine, \Registry\User
std::u16string FullPath(const Key& key);

}  // namespace sim::reg::detail
