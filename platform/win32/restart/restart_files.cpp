// Pending renames and wininit.ini, carried out at restart.
#include "restart/restart_files.h"

#include "codepage/codepage.h"
#include "files/delayed_delete.h"
#include "files/path_text.h"
#include "kernel/io_text.h"
#include "kernel/registry_store.h"
#include "machine/windows_state.h"

namespace sim::win32::detail {
namespace {

const std::u16string kSessionManager = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

std::string U8(const std::u16string& s) { return sim::io::ToUtf8(s); }

// "\??\C:\x" as a full path; false for anything else.
bool NtPathToFull(std::u16string text, std::u16string* full) {
    if (text.compare(0, 4, u"\\??\\") != 0) return false;
    return NormalizePath(text.substr(4), u"C:\\", full);
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

bool RemoveAtRestart(const std::u16string& path, std::string* why) {
    FileTree& files = S().files;
    Located at = files.Find(path);
    if (at.node == nullptr) {
        *why = "not found";
        return false;
    }
    if (at.node->parent == nullptr || (at.node->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        *why = "access denied";
        return false;
    }
    if (at.node->directory && !at.node->children.empty()) {
        *why = "the folder is not empty";
        return false;
    }
    files.Remove(at.node);
    return true;
}

bool MoveAtRestart(const std::u16string& from, const std::u16string& to, bool replace, std::string* why) {
    FileTree& files = S().files;
    Located source = files.Find(from);
    if (source.node == nullptr || source.node->directory) {
        *why = source.node == nullptr ? "the source is not found" : "the source is a folder";
        return false;
    }
    Located target = files.Find(to);
    // No node but a parent means a free name in an existing folder, which is fine; without either
    // there is nowhere to put the file.
    if (target.node == nullptr && target.parent == nullptr) {
        *why = "the target folder is not found";
        return false;
    }
    if (target.node != nullptr) {
        // A move onto itself counts as an existing target. Without that test, replacing would
        // remove the source before it is copied.
        if (!replace || target.node->directory || target.node == source.node) {
            *why = "the target exists";
            return false;
        }
        // The old target goes before Add, so that the folder does not hold two entries of one
        // name.
        files.Remove(target.node);
    }
    FileNode* moved = files.Add(target.parent, std::u16string(LastName(to)), false);
    // The move is a copy into a new node followed by removal of the source, so whatever should
    // survive, such as the attributes and both times, has to be carried over here.
    moved->content = source.node->content;
    moved->attributes = source.node->attributes;
    moved->created = source.node->created;
    moved->written = source.node->written;
    files.Remove(source.node);
    return true;
}

void CarryOutPendingRenames(std::vector<std::string>* report) {
    std::vector<std::u16string> pairs = PendingOperations();
    // Entries go in pairs, source then target; a last one without a partner is left out. Later
    // pairs see the result of earlier ones.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        std::u16string source, target;
        std::string why;
        if (!NtPathToFull(pairs[i], &source)) {
            report->push_back("pending: skipped " + U8(pairs[i]) + ": not a \\??\\ path");
            continue;
        }
        // An empty target stands for deletion. This has to come before the look at the target's
        // first character below.
        if (pairs[i + 1].empty()) {
            bool ok = RemoveAtRestart(source, &why);
            report->push_back("pending: " + std::string(ok ? "deleted " : "did not delete ") + U8(source) + (ok ? "" : ": " + why));
            continue;
        }
        const bool replace = pairs[i + 1][0] == u'!';
        if (!NtPathToFull(pairs[i + 1].substr(replace ? 1 : 0), &target)) {
            report->push_back("pending: skipped " + U8(source) + ": the target " + U8(pairs[i + 1]) + " is not a \\??\\ path");
            continue;
        }
        bool ok = MoveAtRestart(source, target, replace, &why);
        report->push_back("pending: " + std::string(ok ? "moved " : "did not move ") + U8(source) + " to " + U8(target) +
                          (ok ? "" : ": " + why));
    }
    // Removed also when some operations failed, so that none is tried again at the next restart.
    sim::reg::DeleteValue(kSessionManager, u"PendingFileRenameOperations");
}

void CarryOutWininit(std::vector<std::string>* report) {
    const std::u16string windows = sim::io::FromUtf8(S().record.windowsDirectory);
    const std::u16string ini = windows + u"\\wininit.ini";
    FileTree& files = S().files;
    Located at = files.Find(ini);
    if (at.node == nullptr || at.node->directory) return;
    // A copy of the text, since the loop may move or remove files, wininit.ini itself among them.
    std::string text = at.node->content;
    bool inRename = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // Advanced before the skips below, so that a skipped line is not read again and again. A
        // last line without a newline ends the loop.
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            inRename = EqualNoCase(AnsiToWide(line), u"[rename]");
            continue;
        }
        size_t eq = line.find('=');
        if (!inRename || eq == std::string::npos) continue;
        // The target stands on the left: C:\app.dll=C:\new.tmp moves new.tmp onto app.dll, and
        // NUL=C:\old.tmp deletes old.tmp.
        std::u16string key = AnsiToWide(Trim(line.substr(0, eq)));
        std::u16string value = AnsiToWide(Trim(line.substr(eq + 1)));
        std::u16string source, target;
        std::string why;
        if (!NormalizePath(value, windows, &source)) continue;
        if (EqualNoCase(key, u"NUL")) {
            bool ok = RemoveAtRestart(source, &why);
            report->push_back("wininit: " + std::string(ok ? "deleted " : "did not delete ") + U8(source) + (ok ? "" : ": " + why));
        } else if (NormalizePath(key, windows, &target)) {
            bool ok = MoveAtRestart(source, target, true, &why);
            report->push_back("wininit: " + std::string(ok ? "moved " : "did not move ") + U8(source) + " to " + U8(target) +
                              (ok ? "" : ": " + why));
        }
    }
    std::string why;
    // Renamed so that its lines are not carried out again at the next restart; an earlier
    // wininit.bak is replaced. A failure, as when the loop has already removed the file, is not
    // reported.
    MoveAtRestart(ini, windows + u"\\wininit.bak", true, &why);
}

}  // namespace sim::win32::detail
