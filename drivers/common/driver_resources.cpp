// The resource table of a driver image of the set.
#include "drivers/common/driver_resources.h"

namespace {

// File and product version 1.0.0.0.
constexpr ULONG kVersionMs = 0x00010000UL;
// With kVersionMs this gives four 16-bit parts, high word first: 1, 0, 0, 0.
constexpr ULONG kVersionLs = 0x00000000UL;

// The block's offset points at Length, 16 bytes in. The entry's size covers Length, Flags and the
// text with its terminator: 2 + 2 + 24 = 28 bytes.
constexpr PN48_MESSAGE_TABLE kMessages = {
    1,
    {PN48_MESSAGE_IO_TIMEOUT, PN48_MESSAGE_IO_TIMEOUT, offsetof(PN48_MESSAGE_TABLE, Length)},
    static_cast<USHORT>(sizeof(PN48_MESSAGE_TABLE) - offsetof(PN48_MESSAGE_TABLE, Length)),
    0,
    PN48_MESSAGE_IO_TIMEOUT_TEXT,
};

constexpr PN48_VERSION_INFO kVersion = {
    sizeof(PN48_VERSION_INFO),
    sizeof(VS_FIXEDFILEINFO),
    0,
    PN48_VERSION_KEY,
    0,
    {VS_FFI_SIGNATURE, VS_FFI_STRUCVERSION, kVersionMs, kVersionLs, kVersionMs, kVersionLs, 0x3F, 0,
     VOS_NT_WINDOWS32, VFT_DRV, VFT2_DRV_SYSTEM, 0, 0},
};

const DRIVER_RESOURCE kEntries[] = {
    {RT_MESSAGETABLE, 1, &kMessages, sizeof(kMessages)},
    {RT_VERSION, 1, &kVersion, sizeof(kVersion)},
};

}  // namespace

// The count comes from the array, so an added entry is included without another edit.
extern "C" const DRIVER_RESOURCE_TABLE DriverResources = {sizeof(kEntries) / sizeof(kEntries[0]), kEntries};
