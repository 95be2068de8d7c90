// The drives and code page as tests and the runner see them.
#include "codepage/codepage.h"
#include "files/file_access.h"
#include "files/path_text.h"
#include "kernel/io_text.h"
#include "machine/windows_state.h"

namespace sim::win32 {
namespace {

using namespace detail;

std::u16string Full(const std::string& path) {
    std::u16string full;
    if (!NormalizePath(sim::io::FromUtf8(path), u"C:\\", &full)) return u"";
    return full;
}

FileView ViewOf(const FileNode& node) {
    FileView v;
    v.path = sim::io::ToUtf8(S().files.PathOf(&node));
    v.shortName = sim::io::ToUtf8(node.shortName);
    v.attributes = AttributesOf(node);
    v.content = node.content;
    return v;
}

// Depth first: a directory is listed before its contents, siblings in the order Sorted gives. The
// starting node itself is not listed.
void Walk(const FileNode* node, std::vector<std::string>* out) {
    for (const FileNode* child : FileTree::Sorted(node)) {
        out->push_back(sim::io::ToUtf8(S().files.PathOf(child)));
        if (child->directory) Walk(child, out);
    }
}

}  // namespace

std::optional<FileView> Stat(const std::string& path) {
    Located at = S().files.Find(Full(path));
    if (at.node == nullptr) return std::nullopt;
    return ViewOf(*at.node);
}

std::vector<std::string> ListTree(const std::string& root) {
    std::vector<std::string> out;
    Located at = S().files.Find(Full(root));
    if (at.node != nullptr && at.node->directory) Walk(at.node, &out);
    return out;
}

void MakeDirectory(const std::string& path) { S().files.MakeDirectories(Full(path)); }

void PutFile(const std::string& path, const std::string& content, uint32_t attributes) {
    std::u16string full = Full(path);
    SplitPath split = Split(full);
    if (split.names.empty()) return;
    // Cutting only the last name keeps the separator: "C:\A\B.TXT" gives "C:\A\". Missing parent
    // folders are created on the way.
    FileNode* folder = S().files.MakeDirectories(full.substr(0, full.size() - split.names.back().size()));
    if (folder == nullptr) return;
    Located at = S().files.Find(full);
    // An existing file keeps its node, and with it its names; only content, attributes and write
    // time are replaced. A directory of that name is left alone.
    FileNode* node = at.node != nullptr ? at.node : S().files.Add(folder, split.names.back(), false);
    if (node->directory) return;
    node->content = content;
    node->attributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_ARCHIVE;
    node->written = SystemTimeNow();
}

void HoldOpen(const std::string& path) {
    Located at = S().files.Find(Full(path));
    // The key is the node's own path in upper case, not the caller's spelling, so ReleaseHold
    // reaches the same count through any path that finds the node.
    if (at.node != nullptr) ++S().held[Upcase(S().files.PathOf(at.node))];
}

void ReleaseHold(const std::string& path) {
    Located at = S().files.Find(Full(path));
    if (at.node == nullptr) return;
    auto it = S().held.find(Upcase(S().files.PathOf(at.node)));
    // Holds are counted: two HoldOpen calls need two releases. The entry goes at zero, so a
    // surplus release finds nothing and cannot wrap the unsigned count.
    if (it != S().held.end() && --it->second == 0) S().held.erase(it);
}

std::string ToCodePage(const std::string& utf8) { return WideToAnsi(sim::io::FromUtf8(utf8)); }
std::string FromCodePage(const std::string& bytes) { return sim::io::ToUtf8(AnsiToWide(bytes)); }

}  // namespace sim::win32
