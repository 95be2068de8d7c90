// The runner's readers of outside bytes: descriptor bytes into the descriptor view, and
// scenario text into the parser. Neither may crash or read out of bounds on any input.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptor_view.h"
#include "input_text.h"
#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const size_t split = data[0] % (bytes.size() + 1);
    const std::vector<uint8_t> device(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(split));
    const std::vector<uint8_t> config(bytes.begin() + static_cast<std::ptrdiff_t>(split), bytes.end());
    pn48sim::FormatDescriptors(device, {config}, [](uint8_t) { return std::optional<std::string>("s"); }, data[0] & 1, 0);

    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)pn48sim::Printable(text);
    try {
        pn48sim::ParseScenario(text, "fuzz.pn48");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
