// The object namespace: device names, \??  (alias \DosDevices, \GLOBAL??) and symbolic links.
#include "kernel/io_state.h"

namespace sim::io::detail {
namespace {

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && UpcaseKey(text.substr(0, prefix.size())) == UpcaseKey(prefix);
}

constexpr int kMaxLinkHops = 32;

}  // namespace

std::u16string NormaliseName(std::u16string_view path) {
    static const std::u16string_view aliases[] = {u"\\DosDevices", u"\\GLOBAL??"};
    for (auto alias : aliases) {
        if (StartsWithNoCase(path, alias) && (path.size() == alias.size() || path[alias.size()] == u'\\'))
            return u"\\??" + std::u16string(path.substr(alias.size()));
    }
    return std::u16string(path);
}

NTSTATUS InsertName(const std::u16string& name, NameEntry entry) {
    auto [it, inserted] = S().names.emplace(UpcaseKey(NormaliseName(name)), std::move(entry));
    (void)it;
    return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

void RemoveName(const std::u16string& name) { S().names.erase(UpcaseKey(NormaliseName(name))); }

namespace {

NTSTATUS CreateLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName, bool unprotected) {
    std::u16string link = FromCounted(SymbolicLinkName);
    std::u16string target = FromCounted(DeviceName);
    if (link.empty() || link[0] != u'\\' || target.empty()) return STATUS_OBJECT_NAME_INVALID;
    NameEntry entry;
    entry.name = link;
    entry.isLink = true;
    entry.target = target;
    entry.unprotected = unprotected;
    return InsertName(link, std::move(entry));
}

}  // namespace
}  // namespace sim::io::detail

using namespace sim::io::detail;

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    return CreateLink(SymbolicLinkName, DeviceName, false);
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    return CreateLink(SymbolicLinkName, DeviceName, true);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    auto& names = S().names;
    auto it = names.find(UpcaseKey(NormaliseName(sim::io::FromCounted(SymbolicLinkName))));
    if (it == names.end() || !it->second.isLink || it->second.deviceInterface) return STATUS_OBJECT_NAME_NOT_FOUND;
    names.erase(it);
    return STATUS_SUCCESS;
}

namespace sim::io {

NTSTATUS ResolveName(const std::u16string& input, ResolvedName* resolved) {
    std::u16string path = NormaliseName(input);
    if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    auto& names = S().names;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        const std::u16string key = UpcaseKey(path);
        // The longest name that is the whole path or a prefix of it ending at a separator.
        const NameEntry* found = nullptr;
        size_t foundLength = 0;
        for (size_t end = key.size(); end > 1; end = key.rfind(u'\\', end - 1)) {
            auto it = names.find(key.substr(0, end));
            if (it != names.end()) {
                found = &it->second;
                foundLength = end;
                break;
            }
            if (end == std::u16string::npos || end == 0) break;
        }
        if (found == nullptr) {
            const bool knownDirectory = StartsWithNoCase(path, u"\\Device\\") || StartsWithNoCase(path, u"\\??\\");
            return knownDirectory ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        std::u16string rest = path.substr(foundLength);
        if (!found->isLink) {
            resolved->device = found->device;
            resolved->remainder = rest;
            return STATUS_SUCCESS;
        }
        if (found->device != nullptr) {
            resolved->device = found->device;
            resolved->remainder = rest;
            return STATUS_SUCCESS;
        }
        path = NormaliseName(found->target + rest);
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

std::vector<SymbolicLinkInfo> SymbolicLinks() {
    std::vector<SymbolicLinkInfo> out;
    for (auto& [key, entry] : S().names) {
        if (!entry.isLink) continue;
        SymbolicLinkInfo info;
        info.name = entry.name;
        info.target = entry.device != nullptr ? DeviceName(entry.device) : entry.target;
        info.unprotected = entry.unprotected;
        info.deviceInterface = entry.deviceInterface;
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace sim::io
