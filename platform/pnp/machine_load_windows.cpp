// The Windows side of a machine description.
//
//   "windows": {"platform": "nt" | "windows", "major": 6, "minor": 1, "build": 7601,
//               "csdVersion": "Service Pack 1", "architecture": "amd64" | "x86" | "ia64",
//               "wow64": false, "codePage": 932, "windowsDirectory": "C:\\Windows",
//               "removeExports": {"kernel32.dll": ["IsWow64Process"]},
//               "user": "administrator" | "filtered-administrator" | "standard"}
//   "files": [{"path": "C:\\dir\\name.inf", "attributes": ["readonly", "hidden", "system",
//              "archive", "directory"], "text": "..." | "fixture": "host/file"}]
//            (a path ending in "\" is a directory; parents are created as directories)
//   "programs": {"C:\\dir\\prog.exe": "built/prog.exe"}
//   "uninstaller": "C:\\dir\\prog.exe"   (one of the programs)
#include <cctype>
#include <stdexcept>

#include "pnp/machine_json.h"
#include "pnp/machine_load_windows.h"

namespace sim::machine {
namespace {

using nlohmann::json;

// Turns the Windows part of a machine description from JSON into the fields of a Machine,
// rejecting bad input with an error that names the field. ParseWindowsFields is the entry point:
// it passes "windows" to ReadRecord and "files" to ReadFiles, then fills the program map and the
// uninstaller path itself. Fields carries the origin of the document for messages and adds shape
// checks to the reader it derives from. The code relies on Fail not returning, so a value used
// after a check has passed it.
struct Fields : JsonReader {
    void Object(const json& v, const std::string& where) const {
        if (!v.is_object()) Fail(where, "expected an object");
    }
    void Known(const json& v, const std::set<std::string>& names, const std::string& where) const {
        // Object has to run on v first, as both callers do, because key() is only usable on the
        // iterator of a JSON object. A misspelt name such as "majr" is an error here instead of
        // silently leaving a default in place.
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!names.count(it.key())) Fail(where + "." + it.key(), "unknown field");
    }
};

// Looks at the first three characters only: "C:\" and "C:\a" pass, while "C:a", "\a" and "C:"
// fail. The size test comes first so that the indexing stays in range, and the cast is needed
// because std::isalpha is undefined for a negative char.
bool FullPath(const std::string& p) { return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\'; }

// A field the document leaves out keeps the value r already has, so a fresh WindowsRecord keeps
// its defaults. Some fields are stored before they are checked, so r may be half filled when an
// error is thrown.
void ReadRecord(const Fields& f, const json& w, WindowsRecord* r) {
    f.Object(w, "windows");
    f.Known(w, {"platform", "major", "minor", "build", "csdVersion", "architecture", "wow64", "codePage",
                "windowsDirectory", "removeExports", "user"},
            "windows");
    if (w.contains("platform")) {
        std::string p = f.Str(w["platform"], "windows.platform");
        if (p == "nt") r->platform = 2;
        else if (p == "windows") r->platform = 1;
        else f.Fail("windows.platform", "expected \"nt\" or \"windows\"");
    }
    if (w.contains("major")) r->major = f.U32(w["major"], "windows.major");
    if (w.contains("minor")) r->minor = f.U32(w["minor"], "windows.minor");
    if (w.contains("build")) r->build = f.U32(w["build"], "windows.build");
    if (w.contains("csdVersion")) {
        r->csdVersion = f.Str(w["csdVersion"], "windows.csdVersion");
        // With its terminator, a string of 127 fills the 128 elements of szCSDVersion in the Win32
        // version structures.
        if (r->csdVersion.size() > 127) f.Fail("windows.csdVersion", "longer than 127 bytes");
    }
    if (w.contains("architecture")) {
        const json& a = w["architecture"];
        if (a.is_string()) {
            std::string name = a.get<std::string>();
            if (name == "x86") r->architecture = 0;
            else if (name == "ia64") r->architecture = 6;
            else if (name == "amd64") r->architecture = 9;
            else f.Fail("windows.architecture", "expected \"x86\", \"ia64\", \"amd64\" or a number");
        } else {
            // A value that is not a string is taken as a raw architecture number. The range test
            // must precede the cast, which would otherwise turn 65536 into 0, the value for x86.
            uint32_t n = f.U32(a, "windows.architecture");
            if (n > 0xFFFF) f.Fail("windows.architecture", "expected a 16-bit number");
            r->architecture = static_cast<uint16_t>(n);
        }
    }
    if (w.contains("wow64")) r->wow64 = f.Bool(w["wow64"], "windows.wow64");
    if (w.contains("codePage")) r->codePage = f.U32(w["codePage"], "windows.codePage");
    if (w.contains("windowsDirectory")) {
        r->windowsDirectory = f.Str(w["windowsDirectory"], "windows.windowsDirectory");
        // Once the path has passed, trailing backslashes are cut, but never below three
        // characters: "C:\Windows\" becomes "C:\Windows", while the root "C:\" keeps its
        // backslash.
        if (!FullPath(r->windowsDirectory)) f.Fail("windows.windowsDirectory", "expected a full path such as C:\\Windows");
        while (r->windowsDirectory.size() > 3 && r->windowsDirectory.back() == '\\') r->windowsDirectory.pop_back();
    }
    if (w.contains("user")) {
        r->user = f.Str(w["user"], "windows.user");
        if (r->user != "administrator" && r->user != "filtered-administrator" && r->user != "standard")
            f.Fail("windows.user", "expected \"administrator\", \"filtered-administrator\" or \"standard\"");
    }
    if (w.contains("removeExports")) {
        const json& x = w["removeExports"];
        f.Object(x, "windows.removeExports");
        for (auto it = x.begin(); it != x.end(); ++it) {
            std::string where = "windows.removeExports." + it.key();
            if (!it.value().is_array()) f.Fail(where, "expected an array of export names");
            // The module name is upper-cased here, so "kernel32.dll" and "Kernel32.dll" add to one
            // set under KERNEL32.DLL. Export names keep their case. An empty array adds no entry
            // for its module.
            for (size_t i = 0; i < it.value().size(); ++i)
                r->removedExports[UpperAscii(it.key())].insert(f.Str(it.value()[i], where + "[" + std::to_string(i) + "]"));
        }
    }
}

uint32_t Attribute(const Fields& f, const std::string& name, const std::string& where, bool* directory) {
    if (name == "readonly") return 0x1;
    if (name == "hidden") return 0x2;
    if (name == "system") return 0x4;
    if (name == "archive") return 0x20;
    // The directory property is reported through the flag and adds no bit, because FileEntry keeps
    // it apart from the attribute mask.
    if (name == "directory") {
        *directory = true;
        return 0;
    }
    f.Fail(where, "unknown attribute \"" + name + "\"");
}

void ReadFiles(const Fields& f, const json& list, const std::string& baseDir, std::vector<FileEntry>* out) {
    if (!list.is_array()) f.Fail("files", "expected an array");
    for (size_t i = 0; i < list.size(); ++i) {
        std::string where = "files[" + std::to_string(i) + "]";
        const json& e = list[i];
        f.Object(e, where);
        f.Known(e, {"path", "attributes", "text", "fixture"}, where);
        if (!e.contains("path")) f.Fail(where, "missing \"path\"");
        FileEntry fe;
        fe.path = f.Str(e["path"], where + ".path");
        if (!FullPath(fe.path)) f.Fail(where + ".path", "expected a full path such as C:\\dir\\file");
        // A trailing backslash marks a directory and is then removed, so "C:\dir\" is stored as
        // "C:\dir". The "directory" attribute below sets the same flag, which is why the content
        // check waits until both have been read.
        if (fe.path.back() == '\\') {
            fe.directory = true;
            while (fe.path.size() > 3 && fe.path.back() == '\\') fe.path.pop_back();
        }
        if (e.contains("attributes")) {
            const json& a = e["attributes"];
            if (!a.is_array()) f.Fail(where + ".attributes", "expected an array of attribute names");
            for (size_t k = 0; k < a.size(); ++k) {
                std::string w = where + ".attributes[" + std::to_string(k) + "]";
                fe.attributes |= Attribute(f, f.Str(a[k], w), w, &fe.directory);
            }
        }
        if (e.contains("text") && e.contains("fixture")) f.Fail(where, "both \"text\" and \"fixture\"");
        if (e.contains("text")) fe.text = f.Str(e["text"], where + ".text");
        if (e.contains("fixture")) {
            std::string p = f.Str(e["fixture"], where + ".fixture");
            // Only a relative path is joined to baseDir: "host/a.bin" with base "/m" gives
            // "/m/host/a.bin". A path starting with "/" stays as written, as does any path when
            // baseDir is empty.
            fe.fixture = (!p.empty() && p[0] != '/' && !baseDir.empty()) ? baseDir + "/" + p : p;
        }
        if (fe.directory && (e.contains("text") || e.contains("fixture"))) f.Fail(where, "a directory has no content");
        out->push_back(std::move(fe));
    }
}

}  // namespace

void ParseWindowsFields(const json& doc, const std::string& baseDir, const std::string& origin, Machine* m) {
    Fields f{{origin}};
    if (doc.contains("windows")) ReadRecord(f, doc["windows"], &m->windows);
    if (doc.contains("files")) ReadFiles(f, doc["files"], baseDir, &m->files);
    if (doc.contains("programs")) {
        const json& p = doc["programs"];
        if (!p.is_object()) f.Fail("programs", "expected an object of file-tree path to program image");
        for (auto it = p.begin(); it != p.end(); ++it) {
            if (!FullPath(it.key())) f.Fail("programs." + it.key(), "expected a full path such as C:\\dir\\prog.exe");
            m->programs[it.key()] = f.Str(it.value(), "programs." + it.key());
        }
    }
    // This has to follow "programs", since the path is looked up in m->programs. ASCII case is
    // ignored in the comparison, but the uninstaller path is stored as the document spells it.
    if (doc.contains("uninstaller")) {
        m->uninstaller = f.Str(doc["uninstaller"], "uninstaller");
        bool mapped = false;
        for (const auto& [path, image] : m->programs) mapped = mapped || EqualIgnoringAsciiCase(path, m->uninstaller);
        if (!mapped) f.Fail("uninstaller", "expected the path of one of \"programs\"");
    }
}

}  // namespace sim::machine
