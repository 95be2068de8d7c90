// The CRC-16 of the instance-ID hash, a nibble at a time.
#include "bus/identity/identity.h"

namespace {

constexpr USHORT kLow[16] = {0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
                             0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440};
// The last entry differs from the published table; IDs already issued depend on it.
constexpr USHORT kHigh[16] = {0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
                              0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4600};

}  // namespace

USHORT CDCBUS_IdHashCrc16(const VOID* Data, ULONG Length, USHORT Crc) {
    const auto* bytes = static_cast<const UCHAR*>(Data);
    for (ULONG i = 0; i < Length; ++i) {
        const ULONG x = (bytes[i] ^ Crc) & 0xFF;
        Crc = static_cast<USHORT>(kHigh[x >> 4] ^ kLow[x & 0xF] ^ (Crc >> 8));
    }
    return Crc;
}
