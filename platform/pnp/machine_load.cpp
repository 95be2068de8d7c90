// Reads a machine description (JSON).
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "pnp/machine.h"
#include "pnp/machine_json.h"
#include "pnp/machine_load_windows.h"
#include "usb/usb_sim.h"

namespace sim::machine {
namespace {

using nlohmann::json;

// Turns a machine file's JSON text into a Machine, stopping with an exception at the first field
// that does not fit. LoadMachineFile reads the text and passes on its directory and path;
// ParseMachine checks the top-level names, fills one section after another and leaves the Windows
// fields to ParseWindowsFields. Reader adds hex bytes, registry values and readiness scripts to
// the basic typed reads. Optional fields that are absent keep the defaults of the structs in
// machine.h.
struct Reader : JsonReader {
    // Separators are dropped before the digits are paired, so "00 0A", "00,0A" and "000A" all give
    // the bytes 0x00 and 0x0A. Empty text gives no bytes.
    std::vector<uint8_t> Hex(const std::string& text, const std::string& where) const {
        std::vector<uint8_t> out;
        std::string digits;
        for (char c : text) {
            if (c == ' ' || c == ',') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) Fail(where, "bad hex digit");
            digits += c;
        }
        if (digits.size() % 2 != 0) Fail(where, "odd number of hex digits");
        for (size_t i = 0; i < digits.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        return out;
    }

    // "Name": "text" | 123 | {"type": "multi_sz"|"expand_sz"|"binary"|"dword"|"sz", "data": ...}
    RegValue Value(const std::string& name, const json& v, const std::string& where) const {
        RegValue r;
        r.name = name;
        // A plain string keeps the default type, Sz.
        if (v.is_string()) {
            r.text = v.get<std::string>();
        } else if (v.is_number_integer()) {
            r.type = RegValue::Dword;
            // U32 refuses negative numbers and those beyond 32 bits, so a short-form integer
            // always fits the DWORD.
            r.dword = U32(v, where);
        } else if (v.is_object()) {
            std::string type = Str(Need(v, "type", where), where + ".type");
            const json& data = Need(v, "data", where);
            if (type == "sz") {
                r.text = Str(data, where + ".data");
            } else if (type == "expand_sz") {
                r.type = RegValue::ExpandSz;
                r.text = Str(data, where + ".data");
            } else if (type == "multi_sz") {
                r.type = RegValue::MultiSz;
                r.strings = Strings(data, where + ".data");
            } else if (type == "dword") {
                r.type = RegValue::Dword;
                r.dword = U32(data, where + ".data");
            } else if (type == "binary") {
                r.type = RegValue::Binary;
                r.bytes = Hex(Str(data, where + ".data"), where + ".data");
            } else {
                Fail(where + ".type", "unknown value type \"" + type + "\"");
            }
        } else {
            Fail(where, "expected a string, an integer or a typed value");
        }
        return r;
    }

    // {"notReady": N, "notReadyAnswer": "00 00 00", "readyAnswer": "00 00 01"}, each optional.
    sim::usb::ReadinessScript Readiness(const json& v, const std::string& where) const {
        if (!v.is_object()) Fail(where, "expected an object");
        // Fields that are not given keep the script's own defaults.
        sim::usb::ReadinessScript r;
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string field = where + "." + it.key();
            if (it.key() == "notReady") {
                r.notReady = U32(it.value(), field);
            } else if (it.key() == "notReadyAnswer") {
                r.notReadyAnswer = Hex(Str(it.value(), field), field);
            } else if (it.key() == "readyAnswer") {
                r.readyAnswer = Hex(Str(it.value(), field), field);
            } else {
                // Refusing unknown names makes a misspelt field fail instead of silently leaving
                // its default in force.
                Fail(field, "unknown field");
            }
        }
        return r;
    }

    // The values come out in sorted name order, not file order, because nlohmann::json keeps
    // object keys sorted.
    std::vector<RegValue> Values(const json& v, const std::string& where) const {
        if (!v.is_object()) Fail(where, "expected an object of values");
        std::vector<RegValue> out;
        for (auto it = v.begin(); it != v.end(); ++it) out.push_back(Value(it.key(), it.value(), where + "." + it.key()));
        return out;
    }
};

}  // namespace

// Changes only a to z, whatever the locale; the bytes of UTF-8 sequences pass through untouched.
std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Gives the same answer as comparing two UpperAscii results, but without making copies. Unequal
// lengths settle it at once, and two empty strings are equal.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // From the end: instance paths of one parent share their start and differ at the end.
    for (size_t i = a.size(); i-- > 0;) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

Machine ParseMachine(const std::string& jsonText, const std::string& baseDir, const std::string& origin) {
    // The inner braces initialise the JsonReader base, whose only field is the origin named in
    // every error.
    Reader rd{{origin}};
    json doc;
    try {
        doc = json::parse(jsonText);
    } catch (const json::parse_error& e) {
        rd.Fail("JSON", e.what());
    }
    if (!doc.is_object()) rd.Fail("top level", "expected an object");

    Machine m;
    // A new top-level field has to be added here as well, or files that use it are refused. The
    // set also holds names this function does not read itself, such as "files", since the whole
    // document goes on to ParseWindowsFields.
    static const std::set<std::string> known = {"name",     "osCode",  "registry", "images",  "services",
                                                "bindings", "devices", "outside",  "comPorts",
                                                "windows",  "files",   "programs", "uninstaller"};
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (!known.count(it.key())) rd.Fail(it.key(), "unknown field");

    if (doc.contains("name")) m.name = rd.Str(doc["name"], "name");
    if (doc.contains("osCode")) m.osCode = rd.U32(doc["osCode"], "osCode");
    if (doc.contains("registry")) {
        std::string p = rd.Str(doc["registry"], "registry");
        // With the base directory "sets", "a.reg" becomes "sets/a.reg". A path starting with a
        // slash, or any path when there is no base directory, stays as written.
        m.registryFixture = (!p.empty() && p[0] != '/' && !baseDir.empty()) ? baseDir + "/" + p : p;
    }
    if (doc.contains("images")) {
        const json& images = doc["images"];
        if (!images.is_object()) rd.Fail("images", "expected an object of ImagePath to file");
        // Keys are stored in upper case so that an ImagePath can be found in any case. Two keys
        // that differ only in case share one entry, and the later one in sorted order wins.
        for (auto it = images.begin(); it != images.end(); ++it)
            m.images[UpperAscii(it.key())] = rd.Str(it.value(), "images." + it.key());
    }
    if (doc.contains("services")) {
        const json& list = doc["services"];
        if (!list.is_array()) rd.Fail("services", "expected an array");
        for (size_t i = 0; i < list.size(); ++i) {
            std::string where = "services[" + std::to_string(i) + "]";
            const json& s = list[i];
            if (!s.is_object()) rd.Fail(where, "expected an object");
            Service svc;
            svc.name = rd.Str(rd.Need(s, "name", where), where + ".name");
            svc.imagePath = rd.Str(rd.Need(s, "imagePath", where), where + ".imagePath");
            // Without these fields the service stays a demand-start kernel driver: type 1, start
            // 3, error control 1.
            if (s.contains("type")) svc.type = rd.U32(s["type"], where + ".type");
            if (s.contains("start")) svc.start = rd.U32(s["start"], where + ".start");
            if (s.contains("errorControl")) svc.errorControl = rd.U32(s["errorControl"], where + ".errorControl");
            if (s.contains("values")) svc.values = rd.Values(s["values"], where + ".values");
            m.services.push_back(std::move(svc));
        }
    }
    if (doc.contains("bindings")) {
        const json& list = doc["bindings"];
        if (!list.is_array()) rd.Fail("bindings", "expected an array");
        for (size_t i = 0; i < list.size(); ++i) {
            std::string where = "bindings[" + std::to_string(i) + "]";
            const json& b = list[i];
            if (!b.is_object()) rd.Fail(where, "expected an object");
            Binding bd;
            bd.ids = rd.Strings(rd.Need(b, "ids", where), where + ".ids");
            // A binding is matched by its IDs, so one with an empty list could never apply.
            if (bd.ids.empty()) rd.Fail(where + ".ids", "no ID");
            bd.service = rd.Str(rd.Need(b, "service", where), where + ".service");
            bd.classGuid = UpperAscii(rd.Str(rd.Need(b, "classGuid", where), where + ".classGuid"));
            // 32 hex digits, 4 hyphens and 2 braces make 38 characters. The size is tested first,
            // so front and back are never called on an empty string.
            if (bd.classGuid.size() != 38 || bd.classGuid.front() != '{' || bd.classGuid.back() != '}')
                rd.Fail(where + ".classGuid", "expected {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
            if (b.contains("class")) bd.className = rd.Str(b["class"], where + ".class");
            if (b.contains("description")) bd.description = rd.Str(b["description"], where + ".description");
            if (b.contains("driverValues")) bd.driverValues = rd.Values(b["driverValues"], where + ".driverValues");
            if (b.contains("deviceParameters"))
                bd.deviceParameters = rd.Values(b["deviceParameters"], where + ".deviceParameters");
            if (b.contains("comPort")) bd.comPort = rd.Bool(b["comPort"], where + ".comPort");
            m.bindings.push_back(std::move(bd));
        }
    }
    if (doc.contains("devices")) {
        const json& list = doc["devices"];
        if (!list.is_array()) rd.Fail("devices", "expected an array");
        std::set<std::string> names;
        for (size_t i = 0; i < list.size(); ++i) {
            std::string where = "devices[" + std::to_string(i) + "]";
            const json& d = list[i];
            if (!d.is_object()) rd.Fail(where, "expected an object");
            Device dev;
            dev.model = rd.Str(rd.Need(d, "model", where), where + ".model");
            // The model stands in for a missing name, so two unnamed devices of one model collide
            // in the name check below.
            dev.name = d.contains("name") ? rd.Str(d["name"], where + ".name") : dev.model;
            if (d.contains("plugged")) dev.plugged = rd.Bool(d["plugged"], where + ".plugged");
            if (d.contains("port")) {
                dev.port = rd.U32(d["port"], where + ".port");
                // An explicit 0 is refused because 0 in Device means that no port was asked for;
                // leaving the field out says that.
                if (dev.port < 1 || dev.port > sim::usb::kRootHubPorts)
                    rd.Fail(where + ".port", "the root hub has ports 1 to " + std::to_string(sim::usb::kRootHubPorts));
            }
            if (d.contains("readiness")) dev.readiness = rd.Readiness(d["readiness"], where + ".readiness");
            if (d.contains("startCommand")) {
                const uint32_t request = rd.U32(d["startCommand"], where + ".startCommand");
                // Tested before the cast, which would otherwise turn 0x101 into 1.
                if (request > 0xFF) rd.Fail(where + ".startCommand", "expected a bRequest of 0 to 255");
                dev.startCommand = static_cast<uint8_t>(request);
            }
            // Names have to be unique because PlugDevice and the map of plugged devices identify a
            // device by name alone.
            if (!names.insert(dev.name).second) rd.Fail(where + ".name", "device \"" + dev.name + "\" named twice");
            m.devices.push_back(std::move(dev));
        }
    }
    if (doc.contains("outside")) {
        const json& o = doc["outside"];
        if (!o.is_object()) rd.Fail("outside", "expected an object");
        if (o.contains("fail"))
            for (const std::string& name : rd.Strings(o["fail"], "outside.fail")) m.failing.insert(name);
        // A null is treated like a missing field and leaves the optional unset, which differs from
        // false.
        if (o.contains("system98Gold") && !o["system98Gold"].is_null())
            m.system98Gold = rd.Bool(o["system98Gold"], "outside.system98Gold");
    }
    if (doc.contains("comPorts")) {
        const json& c = doc["comPorts"];
        // The section may be left out, but once present it must name the first port.
        if (!c.is_object() || !c.contains("first")) rd.Fail("comPorts", "expected {\"first\": N}");
        m.firstComPort = rd.U32(c["first"], "comPorts.first");
        if (m.firstComPort < 1 || m.firstComPort > 256) rd.Fail("comPorts.first", "expected 1 to 256");
    }
    ParseWindowsFields(doc, baseDir, origin, &m);
    return m;
}

// The path doubles as the origin, so parse errors name the file.
Machine LoadMachineFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    std::string dir;
    auto slash = path.find_last_of('/');
    // "sets/m.json" gives "sets"; a bare file name leaves the directory empty, and relative paths
    // then stay relative to the working directory.
    if (slash != std::string::npos) dir = path.substr(0, slash);
    return ParseMachine(text.str(), dir, path);
}

}  // namespace sim::machine
