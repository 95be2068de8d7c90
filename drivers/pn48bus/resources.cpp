// pn48bus's version information and message table.
#include "km/image_resources.h"

namespace {

// Numbers and strings state one version and must change together: 0x00010000 and 0x00000000 split
// into words give 1.0.0.0.
const IMAGE_VERSION_INFO kVersion = {
    0x00010000, 0x00000000, 0x00010000, 0x00000000, VOS_NT_WINDOWS32, VFT_DRV, VFT2_DRV_SYSTEM,
    u"PN48 USB composite device bus driver",
    u"1.0.0.0",
    u"pn48bus",
    u"pn48bus.sys",
    u"PN48 USB driver set",
    u"1.0.0.0",
};

// Same identifier and text as PN48_MESSAGE_IO_TIMEOUT in the common resource header.
const IMAGE_MESSAGE kMessages[] = {
    {0xC0100002UL, "I/O timeout detected.\r\n"},
};

}  // namespace

extern "C" const IMAGE_RESOURCES ImageResources = {sizeof(IMAGE_RESOURCES), &kVersion,
                                                   sizeof(kMessages) / sizeof(kMessages[0]), kMessages};
