// A USB device's descriptors decoded field by field, as a descriptor viewer shows them: the
// device, each configuration with its interface associations, interfaces and alternate
// settings, endpoints, and the class-specific descriptors of the communications class.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wdm.h"

namespace sim::usb {
class DeviceModel;
}

namespace pn48sim {

// String descriptor text (UTF-8) by index, or nullopt when the device has none.
using StringLookup = std::function<std::optional<std::string>(uint8_t index)>;

// One line per field: "<indent><field> <value>[  <meaning>]", each descriptor under a heading
// line; every line is indented by `indent` blanks. `highSpeed` gives interrupt intervals their
// time. Malformed bytes end the view with a line that says where.
std::string FormatDescriptors(const std::vector<uint8_t>& device, const std::vector<std::vector<uint8_t>>& configurations,
                              const StringLookup& strings, bool highSpeed, int indent);
// The same for a virtual device (strings in US English, else its first language).
std::string FormatDescriptors(const sim::usb::DeviceModel& model, int indent);
// The section for the device on a hub PDO: a heading with its name, devnode and speed, then
// its descriptors. Inside a run.
std::string DeviceDescriptorSection(const std::string& name, PDEVICE_OBJECT pdo);

}  // namespace pn48sim
