/*
 * Holds the registry as a tree of shared nodes below one root, and splits, finds, creates and
 * deletes by path. Absolute paths are cut into components by SplitAbsolute and then followed from
 * Root, which builds the skeleton on first use. Subkeys are kept sorted by CompareNames for binary
 * search, while values stay in creation order. Nothing here takes TreeLock, so callers hold it
 * around each call and for as long as they use pointers into the tree.
 */
#include "kernel/registry_tree.h"

#include <algorithm>

namespace sim::reg::detail {

namespace {

KeyPtr& RootSlot() {
    static KeyPtr root;
    return root;
}

// Keys every machine has, so that the well-known bases of the Rtl routines resolve.
constexpr const char16_t* kSkeleton[] = {
    u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP",
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class",
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum",
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
    u"\\Registry\\User",
};

// A deleted node can live on through a KeyPtr held elsewhere, so it is flagged and emptied instead
// of just dropped. The parent link is a raw pointer and is cleared because the parent may be freed
// first.
void MarkDeleted(Key& key) {
    key.deleted = true;
    key.parent = nullptr;
    for (auto& sub : key.subkeys) MarkDeleted(*sub);
    key.subkeys.clear();
    key.values.clear();
}

}  // namespace

std::mutex& TreeLock() {
    static std::mutex lock;
    return lock;
}

KeyPtr Root() {
    KeyPtr& root = RootSlot();
    if (!root) ResetTree();
    return root;
}

void ResetTree() {
    KeyPtr& root = RootSlot();
    // Marks the old tree, so that keys still held from it report themselves as deleted.
    if (root) MarkDeleted(*root);
    // The slot must be filled before the loop: CreateAbsolute calls Root, which would call
    // ResetTree again on an empty slot, without end.
    root = std::make_shared<Key>();
    root->name = u"REGISTRY";
    for (const char16_t* path : kSkeleton) CreateAbsolute(path);
}

// Compares upper-cased units, and a shorter name sorts before a longer one it begins: "abc" comes
// before "ABCD". The subkey order rests on this, so both must change together.
int CompareNames(std::u16string_view a, std::u16string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        WCHAR ca = RtlUpcaseUnicodeChar(a[i]);
        WCHAR cb = RtlUpcaseUnicodeChar(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualNames(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CompareNames(a, b) == 0;
}

// The parts are views into path, which must outlive them. "A\B" gives two parts and an empty path
// none; a leading, trailing or doubled backslash makes an empty part and fails.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>& parts) {
    parts.clear();
    if (path.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? path.size() - start : end - start);
        if (part.empty()) return false;
        parts.push_back(part);
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

KeyPtr FindSubkey(const Key& key, std::u16string_view name) {
    auto it = std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name,
                               [](const KeyPtr& k, std::u16string_view n) { return CompareNames(k->name, n) < 0; });
    if (it != key.subkeys.end() && CompareNames((*it)->name, name) == 0) return *it;
    return nullptr;
}

// Returns the existing key, with the case it was created in, when the name is already there.
// Otherwise it inserts at the lower bound, which keeps the list sorted.
KeyPtr AddSubkey(Key& key, std::u16string_view name) {
    auto it = std::lower_bound(key.subkeys.begin(), key.subkeys.end(), name,
                               [](const KeyPtr& k, std::u16string_view n) { return CompareNames(k->name, n) < 0; });
    if (it != key.subkeys.end() && CompareNames((*it)->name, name) == 0) return *it;
    auto sub = std::make_shared<Key>();
    sub->name = std::u16string(name);
    // A raw pointer, because shared pointers in both directions would keep each other alive.
    sub->parent = &key;
    key.subkeys.insert(it, sub);
    return sub;
}

// The result points into the values vector, so adding or deleting a value of this key can
// invalidate it.
Value* FindValue(Key& key, std::u16string_view name) {
    for (Value& v : key.values)
        if (EqualNames(v.name, name)) return &v;
    return nullptr;
}

void SetValue(Key& key, std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
    if (Value* v = FindValue(key, name)) {
        // Overwriting keeps the value's place in the order and the case of its first name.
        v->type = type;
        v->data = std::move(data);
        return;
    }
    key.values.push_back(Value{std::u16string(name), type, std::move(data)});
}

bool DeleteValue(Key& key, std::u16string_view name) {
    for (auto it = key.values.begin(); it != key.values.end(); ++it) {
        if (EqualNames(it->name, name)) {
            key.values.erase(it);
            return true;
        }
    }
    return false;
}

// No parts means the starting key itself; a deleted start finds nothing.
KeyPtr Walk(const KeyPtr& from, const std::vector<std::u16string_view>& parts) {
    if (!from || from->deleted) return nullptr;
    KeyPtr cur = from;
    for (auto part : parts) {
        cur = FindSubkey(*cur, part);
        if (!cur) return nullptr;
    }
    return cur;
}

KeyPtr WalkCreate(const KeyPtr& from, const std::vector<std::u16string_view>& parts) {
    if (!from || from->deleted) return nullptr;
    KeyPtr cur = from;
    for (auto part : parts) cur = AddSubkey(*cur, part);
    return cur;
}

// Removes the leading Registry component, matched in any case: \Registry\Machine\X gives Machine
// and X, and \Registry alone succeeds with no parts.
bool SplitAbsolute(std::u16string_view path, std::vector<std::u16string_view>& parts) {
    if (path.empty() || path[0] != u'\\') return false;
    if (!SplitPath(path.substr(1), parts) || parts.empty() || !EqualNames(parts[0], u"Registry")) return false;
    parts.erase(parts.begin());
    return true;
}

NTSTATUS OpenOrCreate(const KeyPtr& start, const std::vector<std::u16string_view>& parts, bool create, KeyPtr* key,
                      bool* created) {
    if (created) *created = false;
    if (!start || start->deleted) return STATUS_KEY_DELETED;
    KeyPtr cur = start;
    for (size_t i = 0; i < parts.size(); ++i) {
        KeyPtr sub = FindSubkey(*cur, parts[i]);
        if (!sub) {
            // Only the last component may be created. If A exists without B, A\B is created, but
            // A\B\C fails and adds nothing.
            if (!create || i + 1 != parts.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
            sub = AddSubkey(*cur, parts[i]);
            if (created) *created = true;
        }
        cur = sub;
    }
    *key = cur;
    return STATUS_SUCCESS;
}

bool ViewOf(PCUNICODE_STRING text, std::u16string_view* view) {
    // Length counts bytes, so it must be even, and 6 means 3 characters. A null buffer is accepted
    // only with length 0.
    if (text == nullptr || (text->Length & 1) != 0 || (text->Buffer == nullptr && text->Length != 0)) return false;
    *view = std::u16string_view(text->Buffer, text->Length / 2);
    return true;
}

KeyPtr FindAbsolute(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    if (!SplitAbsolute(path, parts)) return nullptr;
    return Walk(Root(), parts);
}

KeyPtr CreateAbsolute(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    if (!SplitAbsolute(path, parts)) return nullptr;
    return WalkCreate(Root(), parts);
}

// Unlinks the key from its parent, then marks everything below it. Pass a pointer of your own, not
// the element inside the parent's list, since the erase changes that element before MarkDeleted
// uses it.
void DeleteTree(const KeyPtr& key) {
    if (!key || key->deleted) return;
    if (Key* parent = key->parent) {
        auto& subs = parent->subkeys;
        subs.erase(std::remove(subs.begin(), subs.end(), key), subs.end());
    }
    MarkDeleted(*key);
}

bool IsHiveRoot(const Key& key) {
    // A deleted key has no parent either, so the flag is what tells the live root from it.
    if (key.parent == nullptr) return !key.deleted;
    return key.parent->parent == nullptr &&
           (EqualNames(key.name, u"Machine") || EqualNames(key.name, u"User"));
}

std::u16string FullPath(const Key& key) {
    // Deletion cut the parent link, so the old path is gone and only the name can be shown, as in
    // (deleted)\X.
    if (key.deleted && key.parent == nullptr && key.name != u"REGISTRY") return u"(deleted)\\" + key.name;
    std::vector<const Key*> chain;
    for (const Key* k = &key; k != nullptr; k = k->parent) chain.push_back(k);
    std::u16string path;
    // The chain was gathered from the key upwards, so it is read backwards to start at the root,
    // which is printed as Registry whatever its stored case.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += u'\\';
        path += (*it)->parent == nullptr ? std::u16string(u"Registry") : (*it)->name;
    }
    return path;
}

}  // namespace sim::reg::detail
