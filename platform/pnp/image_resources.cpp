// Reading a driver image's message table and version, checking every length against the
// resource's size.
#include "pnp/image_resources.h"

#include <cstring>

#include "pnp/pnp_state.h"

namespace sim::pnp {
namespace {

// Turns the message-table and version entries of a driver's resource table into an ImageResources,
// and hands out the stored copy for a loaded service. ReadImageResources walks the table and
// passes each entry to ReadMessages or ReadVersion by its type; entries of other types are passed
// over. Both parsers fetch their header fields through ReadAt, which compares by subtraction so
// that a huge offset cannot wrap past the size check, and copies bytes so that unaligned data is
// fine.
template <typename T>
bool ReadAt(const uint8_t* base, size_t size, size_t offset, T* out) {
    if (offset > size || size - offset < sizeof(T)) return false;
    std::memcpy(out, base + offset, sizeof(T));
    return true;
}

// Code units below 0x80 take one byte, below 0x800 two, the rest three. For example 0xE9 becomes
// 0xC3 0xA9.
std::string Utf8(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool ReadMessages(const uint8_t* base, size_t size, std::map<ULONG, std::string>* messages) {
    ULONG blocks = 0;
    if (!ReadAt(base, size, 0, &blocks)) return false;
    // Dividing the space after the count, rather than multiplying the count, keeps a huge block
    // count from overflowing.
    if (blocks > (size - sizeof(ULONG)) / sizeof(MESSAGE_RESOURCE_BLOCK)) return false;
    for (ULONG b = 0; b < blocks; ++b) {
        MESSAGE_RESOURCE_BLOCK block{};
        if (!ReadAt(base, size, sizeof(ULONG) + b * sizeof(block), &block) || block.HighId < block.LowId) return false;
        size_t at = block.OffsetToEntries;
        // The counter is 64 bits wide because a HighId of 0xFFFFFFFF would make a ULONG wrap to 0
        // and loop forever.
        for (uint64_t id = block.LowId; id <= block.HighId; ++id) {
            USHORT length = 0, flags = 0;
            if (!ReadAt(base, size, at, &length) || !ReadAt(base, size, at + 2, &flags)) return false;
            // The length covers the entry's own 4-byte header. A smaller one would make the text
            // size below wrap, and a zero would never advance to the next entry.
            if (length < 4 || length > size - at) return false;
            const uint8_t* text = base + at + 4;
            const size_t bytes = length - 4u;
            std::string value;
            if (flags == 0) {
                value.assign(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), bytes));
            } else {
                std::u16string wide;
                for (size_t i = 0; i + 1 < bytes; i += 2) {
                    char16_t c = char16_t(text[i] | text[i + 1] << 8);
                    if (c == 0) break;
                    wide += c;
                }
                value = Utf8(wide);
            }
            (*messages)[ULONG(id)] = value;
            at += length;
        }
    }
    return true;
}

bool ReadVersion(const uint8_t* base, size_t size, VS_FIXEDFILEINFO* info) {
    USHORT length = 0, valueLength = 0;
    if (!ReadAt(base, size, 0, &length) || !ReadAt(base, size, 2, &valueLength)) return false;
    if (length > size || valueLength != sizeof(VS_FIXEDFILEINFO)) return false;
    static const char16_t kKey[] = u"VS_VERSION_INFO";
    if (size < 6 + sizeof(kKey) || std::memcmp(base + 6, kKey, sizeof(kKey)) != 0) return false;
    // The key takes 32 bytes with its terminator, so it ends at 6 + 32 = 38, and rounding up to a
    // multiple of 4 puts the value at 40.
    const size_t value = (6 + sizeof(kKey) + 3) & ~size_t(3);
    return ReadAt(base, length, value, info) && info->dwSignature == VS_FFI_SIGNATURE;
}

}  // namespace

ImageResources ReadImageResources(const DRIVER_RESOURCE_TABLE* table) {
    ImageResources r;
    if (table == nullptr || table->Entries == nullptr) return r;
    for (ULONG i = 0; i < table->Count; ++i) {
        const DRIVER_RESOURCE& e = table->Entries[i];
        const auto* base = static_cast<const uint8_t*>(e.Data);
        bool ok = true;
        if (e.Type == RT_MESSAGETABLE) {
            // A scratch map keeps the texts of a table that fails halfway out of the result. On a
            // repeated id, insert keeps the text of the earlier table.
            std::map<ULONG, std::string> messages;
            ok = base != nullptr && ReadMessages(base, e.Size, &messages);
            if (ok) r.messages.insert(messages.begin(), messages.end());
        } else if (e.Type == RT_VERSION) {
            VS_FIXEDFILEINFO info{};
            ok = base != nullptr && ReadVersion(base, e.Size, &info);
            if (ok) r.version = info;
        }
        if (!ok) r.problem += (r.problem.empty() ? "" : "; ") + std::string("resource ") + std::to_string(i) + " is malformed";
    }
    return r;
}

std::string VersionText(const VS_FIXEDFILEINFO& v) {
    return std::to_string(v.dwFileVersionMS >> 16) + "." + std::to_string(v.dwFileVersionMS & 0xFFFF) + "." +
           std::to_string(v.dwFileVersionLS >> 16) + "." + std::to_string(v.dwFileVersionLS & 0xFFFF);
}

std::optional<ImageResources> LoadedImageResources(const std::string& service) {
    detail::Manager* m = detail::M();
    if (m == nullptr) return std::nullopt;
    for (auto& img : m->images)
        if (machine::UpperAscii(img->service) == machine::UpperAscii(service)) return img->resources;
    return std::nullopt;
}

}  // namespace sim::pnp
