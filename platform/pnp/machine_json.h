// Typed reads of a machine file's JSON fields, with errors that name the file and the field.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::machine {

// Checks the type of a JSON value before converting it, and throws through Fail on the first
// mismatch. Callers build the `where` path as they descend, so the message leads to the exact
// field; since Fail does not return, a result is always valid.
struct JsonReader {
    std::string origin;

    [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
        throw std::runtime_error(origin + ": " + where + ": " + what);
    }

    const nlohmann::json& Need(const nlohmann::json& obj, const char* key, const std::string& where) const {
        // A field set to null counts as present. The returned reference points into obj and lives
        // no longer than it.
        auto it = obj.find(key);
        if (it == obj.end()) Fail(where, std::string("missing \"") + key + "\"");
        return *it;
    }

    std::string Str(const nlohmann::json& v, const std::string& where) const {
        if (!v.is_string()) Fail(where, "expected a string");
        return v.get<std::string>();
    }

    uint32_t U32(const nlohmann::json& v, const std::string& where) const {
        // Works in 64 bits so that -1 or 4294967296 is refused instead of being cut to 32 bits.
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xFFFFFFFFll)
            Fail(where, "expected an unsigned 32-bit integer");
        return static_cast<uint32_t>(v.get<int64_t>());
    }

    bool Bool(const nlohmann::json& v, const std::string& where) const {
        if (!v.is_boolean()) Fail(where, "expected true or false");
        return v.get<bool>();
    }

    std::vector<std::string> Strings(const nlohmann::json& v, const std::string& where) const {
        if (!v.is_array()) Fail(where, "expected an array of strings");
        std::vector<std::string> out;
        for (size_t i = 0; i < v.size(); ++i) out.push_back(Str(v[i], where + "[" + std::to_string(i) + "]"));
        return out;
    }
};

}  // namespace sim::machine
