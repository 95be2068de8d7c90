// The resources of a loaded driver image, read from the table it exports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "km/resources.h"
#include "wdm.h"

namespace sim::pnp {

struct ImageResources {
    std::map<ULONG, std::string> messages;   // message-table texts by id (8-bit text, or UTF-16 as UTF-8)
    std::optional<VS_FIXEDFILEINFO> version; // the version's fixed file information
    std::string problem;                     // what was wrong with a malformed resource, empty when fine
};

// Reads RT_MESSAGETABLE and RT_VERSION entries; a malformed entry is skipped and named in
// `problem`. A null table has no resources.
ImageResources ReadImageResources(const DRIVER_RESOURCE_TABLE* table);

// The resources of the loaded image of a service; nullopt when it is not loaded.
std::optional<ImageResources> LoadedImageResources(const std::string& service);

// "1.0.0.0".
std::string VersionText(const VS_FIXEDFILEINFO& info);

}  // namespace sim::pnp
