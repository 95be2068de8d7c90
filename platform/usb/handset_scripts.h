// What the handset answers to the vendor requests a test or a machine file scripts for it.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::usb {

// Answers to the readiness request (vendor, device, device-to-host, bRequest 0x11), in any
// device state: `notReady` answers of notReadyAnswer, then readyAnswer for every later one.
struct ReadinessScript {
    uint32_t notReady = 0;
    std::vector<uint8_t> notReadyAnswer{0, 0, 0};
    std::vector<uint8_t> readyAnswer{0, 0, 1};
};

}  // namespace sim::usb
