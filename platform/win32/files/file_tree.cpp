// The machine's drives.
#include "files/file_tree.h"

#include "files/path_text.h"
#include "files/short_names.h"
#include "wdm.h"

namespace sim::win32::detail {
namespace {

// Keeps each drive as a tree of nodes in which every folder owns its children, keyed by
// upper-cased long name. Find and MakeDirectories split a full path and step down it one name at a
// time through Child, which tries the long-name key first and then scans the short names. Add and
// Remove change a single folder, and PathOf climbs the parent links back to the root. Node
// pointers handed out are borrowed and end with the node's removal.
FileNode* Child(FileNode* folder, const std::u16string& name) {
    std::u16string key = Upcase(name);
    auto it = folder->children.find(key);
    if (it != folder->children.end()) return it->second.get();
    for (auto& [k, child] : folder->children)
        if (!child->shortName.empty() && child->shortName == key) return child.get();
    return nullptr;
}

}  // namespace

int64_t SystemTimeNow() {
    LARGE_INTEGER t{};
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

Located FileTree::Find(const std::u16string& fullPath) {
    Located r;
    SplitPath s = Split(fullPath);
    if (!s.drive) {
        r.error = ERROR_BAD_NETPATH;
        return r;
    }
    auto d = drives_.find(Upcase(s.root.substr(0, 1))[0]);
    if (d == drives_.end()) {
        r.error = ERROR_PATH_NOT_FOUND;
        return r;
    }
    FileNode* at = d->second.get();
    for (size_t i = 0; i < s.names.size(); ++i) {
        // A file with more names below it, as in C:\f.txt\x, ends the walk here.
        if (!at->directory) {
            r.error = ERROR_PATH_NOT_FOUND;
            return r;
        }
        FileNode* next = Child(at, s.names[i]);
        if (next == nullptr) {
            // The parent is given only when the last name alone is missing, so a caller can create
            // the entry there. For C:\A\B\F.TXT without B, the walk stops at i = 1 of 3 names,
            // with a null parent and ERROR_PATH_NOT_FOUND.
            r.parent = i + 1 == s.names.size() ? at : nullptr;
            r.error = i + 1 == s.names.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            return r;
        }
        at = next;
    }
    r.node = at;
    r.parent = at->parent;
    return r;
}

FileNode* FileTree::MakeDirectories(const std::u16string& fullPath) {
    SplitPath s = Split(fullPath);
    if (!s.drive) return nullptr;
    char16_t letter = Upcase(s.root.substr(0, 1))[0];
    // Indexing inserts an empty slot for an unknown letter, which the next test fills with a new
    // root.
    auto& drive = drives_[letter];
    if (!drive) {
        drive = std::make_unique<FileNode>();
        drive->directory = true;
        drive->drive = letter;
        drive->created = drive->written = SystemTimeNow();
    }
    FileNode* at = drive.get();
    for (const std::u16string& name : s.names) {
        FileNode* next = Child(at, name);
        if (next == nullptr) next = Add(at, name, true);
        // A newly added folder is empty, so a file in the way is met before any folder has been
        // added.
        if (!next->directory) return nullptr;
        at = next;
    }
    return at;
}

// The name must not exist in the folder yet: the assignment into the map would replace, and so
// destroy, a node with the same key. The folder owns the new node and the returned pointer is only
// borrowed.
FileNode* FileTree::Add(FileNode* folder, const std::u16string& name, bool directory) {
    auto node = std::make_unique<FileNode>();
    node->name = name;
    node->directory = directory;
    node->parent = folder;
    node->created = node->written = SystemTimeNow();
    if (!IsShortName(name)) {
        // Candidates are checked against long and short names alike, since Child accepts either.
        // The new node is not in the map yet, so it cannot clash with itself.
        node->shortName = MakeShortName(name, [folder](const std::u16string& candidate) {
            for (auto& [key, child] : folder->children)
                if (key == candidate || child->shortName == candidate) return true;
            return false;
        });
    }
    FileNode* raw = node.get();
    folder->children[Upcase(name)] = std::move(node);
    return raw;
}

void FileTree::Remove(FileNode* node) {
    if (node->parent == nullptr) return;
    // Erasing the entry destroys the node and everything below it, so pointers into that subtree
    // must not be used afterwards.
    node->parent->children.erase(Upcase(node->name));
}

std::u16string FileTree::PathOf(const FileNode* node) const {
    std::vector<const FileNode*> chain;
    for (const FileNode* n = node; n != nullptr; n = n->parent) chain.push_back(n);
    std::u16string out = std::u16string(1, chain.back()->drive) + u":\\";
    // The chain runs from the node up to the root, so it is read backwards, skipping the root. For
    // C:\A\B it holds B, A, root: i = 1 adds "A\" and i = 0 adds "B". A root alone gives "C:\".
    for (size_t i = chain.size() - 1; i-- > 0;) {
        out += chain[i]->name;
        if (i > 0) out += u'\\';
    }
    return out;
}

std::vector<const FileNode*> FileTree::Sorted(const FileNode* folder) {
    std::vector<const FileNode*> out;
    for (auto& [key, child] : folder->children) out.push_back(child.get());
    return out;   // the map is ordered by upper-case name already
}

}  // namespace sim::win32::detail
