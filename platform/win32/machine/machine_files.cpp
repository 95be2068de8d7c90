// Filling the drives of a machine at boot, as a boot step of every machine.
#include "machine/machine_files.h"

#include <fstream>
#include <sstream>

#include "codepage/codepage.h"
#include "files/path_text.h"
#include "kernel/io_text.h"
#include "kernel32/modules.h"
#include "pnp/machine_boot.h"

namespace sim::win32::detail {
namespace {

// Builds the drives of a freshly reset state from the machine description. A static object
// registers a boot step, which resets the state and then runs FillDrives, and a check that looks
// for a driver's image file on those drives. Folders and empty placeholder files come first and
// the listed files last, so a listed file can give a placeholder its content. MakeFile does the
// writing: it creates parent folders, reuses an existing file, and returns null when the path has
// no drive or name or a directory stands there.
FileNode* MakeFile(State& s, const std::u16string& path, const std::string& content, uint32_t attributes) {
    std::u16string full;
    if (!NormalizePath(path, u"C:\\", &full)) return nullptr;
    SplitPath split = Split(full);
    if (!split.drive || split.names.empty()) return nullptr;
    std::u16string parentPath = full.substr(0, full.size() - split.names.back().size());
    FileNode* folder = s.files.MakeDirectories(parentPath);
    if (folder == nullptr) return nullptr;
    Located at = s.files.Find(full);
    FileNode* node = at.node != nullptr ? at.node : s.files.Add(folder, split.names.back(), false);
    if (node->directory) return nullptr;
    node->content = content;
    node->attributes = attributes;
    node->written = SystemTimeNow();
    return node;
}

// ImagePath forms of a service: \SystemRoot\..., \??\X:\..., X:\..., or relative to the Windows
// directory.
}  // namespace

std::u16string ImageFilePath(const State& s, const std::string& imagePath) {
    std::u16string p = sim::io::FromUtf8(imagePath);
    std::u16string windows = sim::io::FromUtf8(s.record.windowsDirectory);
    const std::u16string systemRoot = u"\\SYSTEMROOT\\";
    // The prefix is compared in upper case, but the rest is taken from the original text, so the
    // file keeps its spelling. A path shorter than the prefix simply compares unequal.
    if (Upcase(p.substr(0, systemRoot.size())) == systemRoot) return windows + u"\\" + p.substr(systemRoot.size());
    if (p.compare(0, 4, u"\\??\\") == 0) return p.substr(4);
    if (p.size() >= 2 && p[1] == u':') return p;
    return windows + u"\\" + p;
}

namespace {

// Binary mode keeps the bytes as they are, line ends included. Only opening is tested, so an empty
// file succeeds with empty content.
bool ReadHostFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// Every booted machine gets its drives.
struct BootStepRegistration {
    // Runs during static initialization, so no other code has to call it. The reset must come
    // before the fill: FillDrives reads the new record and expects drives without files of an
    // earlier machine.
    BootStepRegistration() {
        sim::machine::AddBootStep([](const sim::machine::Machine& machine, const std::string& imageDir, std::string* error) {
            ResetState(machine, imageDir);
            return FillDrives(S(), machine, error);
        });
        // Drivers load only while their image files are on the drives.
        sim::machine::SetImageFileCheck([](const std::string& imagePath) {
            State* s = StateIfAny();
            // Without a state there are no drives to look on, and the image counts as present.
            if (s == nullptr) return true;
            std::u16string full;
            return NormalizePath(ImageFilePath(*s, imagePath), u"C:\\", &full) && s->files.Find(full).node != nullptr;
        });
    }
} gBootStep;

}  // namespace

// Needs the record to be set, since the Windows directory and platform come from it. Creating
// "drivers" and "inf" also creates the directories above them.
void MakeSystemFolders(State& s) {
    std::u16string windows = sim::io::FromUtf8(s.record.windowsDirectory);
    std::u16string system = windows + (s.record.platform == 2 ? u"\\System32" : u"\\SYSTEM");
    s.files.MakeDirectories(system + u"\\drivers");
    s.files.MakeDirectories(windows + u"\\inf");
    for (const Module& m : Modules()) MakeFile(s, system + u"\\" + m.fileName, "", FILE_ATTRIBUTE_ARCHIVE);
}

bool FillDrives(State& s, const sim::machine::Machine& machine, std::string* error) {
    MakeSystemFolders(s);
    // Driver images: named as their services write them, else as the image map does.
    for (const sim::machine::Service& svc : machine.services)
        if (machine.images.count(sim::machine::UpperAscii(svc.imagePath)))
            MakeFile(s, ImageFilePath(s, svc.imagePath), "", FILE_ATTRIBUTE_ARCHIVE);
    // Images that already have a file, for instance from a service above, are skipped; only the
    // rest get one, named by the map's key.
    for (const auto& [imagePath, file] : machine.images) {
        std::u16string full;
        if (NormalizePath(ImageFilePath(s, imagePath), u"C:\\", &full) && s.files.Find(full).node == nullptr)
            MakeFile(s, full, "", FILE_ATTRIBUTE_ARCHIVE);
    }
    // A program whose path already exists on the drives is skipped too.
    for (const auto& [path, image] : machine.programs) {
        std::u16string p = sim::io::FromUtf8(path);
        std::u16string full;
        if (NormalizePath(p, u"C:\\", &full) && s.files.Find(full).node == nullptr) MakeFile(s, p, "", FILE_ATTRIBUTE_ARCHIVE);
    }
    for (const sim::machine::FileEntry& f : machine.files) {
        std::u16string path = sim::io::FromUtf8(f.path);
        if (f.directory) {
            FileNode* dir = s.files.MakeDirectories(path);
            if (dir == nullptr) {
                *error = "files: " + f.path + ": a file is in the way";
                return false;
            }
            // A directory takes its attributes as given, even 0, while for a file 0 becomes the
            // archive attribute.
            dir->attributes = f.attributes;
            continue;
        }
        std::string content;
        // A fixture takes precedence over inline text, and its bytes are stored unchanged.
        if (!f.fixture.empty()) {
            if (!ReadHostFile(f.fixture, &content)) {
                *error = "files: " + f.path + ": fixture " + f.fixture + " cannot be read";
                return false;
            }
        } else {
            // Inline text is UTF-8 in the description but stored in the machine's code page, the
            // form in which ANSI programs expect it.
            content = FromWide(sim::io::FromUtf8(f.text), s.record.codePage);
        }
        if (MakeFile(s, path, content, f.attributes != 0 ? f.attributes : FILE_ATTRIBUTE_ARCHIVE) == nullptr) {
            *error = "files: " + f.path + ": a file is in the way";
            return false;
        }
    }
    return true;
}

}  // namespace sim::win32::detail
