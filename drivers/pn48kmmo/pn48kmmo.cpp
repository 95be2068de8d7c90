// pn48kmmo: the diagnostic port driver ("High Speed Serial Port").
#include "port/driver/port_descriptor.h"

namespace {

const GUID kPortClass = {0x0F8A3C52, 0x91D4, 0x4E7B, {0xB6, 0xA2, 0xC4, 0xE1, 0x7D, 0x95, 0xF0, 0x38}};
const GUID kDiagClass = {0x4A96E2D3, 0x1B7C, 0x4F05, {0x9D, 0x38, 0xE2, 0xB0, 0x5C, 0x61, 0xA7, 0xF4}};
const GUID kDiagPortClass = {0x9C5B7E12, 0xD4A8, 0x4361, {0x87, 0xFE, 0x3A, 0x0D, 0x6B, 0x29, 0xC5, 0xE7}};
const GUID kProductClass = {0xA94D2E61, 0x7B05, 0x4C38, {0x8E, 0x7F, 0x13, 0xC6, 0xB5, 0xD0, 0xF2, 0x8A}};
const GUID kDiagDriverClass = {0x2D7F6A95, 0xC830, 0x4E1B, {0x92, 0xC4, 0x7B, 0x5E, 0x0A, 0x3F, 0x8D, 0x61}};
const GUID* const kGuidPointers[] = {&kPortClass, &kDiagClass, &kDiagPortClass, &kProductClass, &kDiagDriverClass};
const VESKUSB_GUID_LIST kGuidList = {sizeof(kGuidPointers) / sizeof(kGuidPointers[0]), kGuidPointers};
const VESKUSB_INTERFACE_GUIDS kInterfaceGuids = {VESKUSB_INTERFACE_GUIDS_SIGNATURE, &kGuidList, nullptr,
                                                 VESKUSB_INTERFACE_GUIDS_END_SIGNATURE};

// The MDLM class binding with the diagnostic record joins with the fixed-capability protocol;
// until then nothing binds and a start fails.
const VESKUSB_BINDING kBindings[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

constexpr char16_t kLinkName[] = u"\\DosDevices\\pn48kmmo###";
constexpr char16_t kDeviceName[] = u"\\Device\\pn48kmmo###";
static_assert(sizeof(kLinkName) == 48 && sizeof(kDeviceName) == 40, "template sizes");

}  // namespace

const VESKUSB_DRIVER_DESCRIPTOR VESKMODEM_DriverDescriptor = VESKMODEM_PortDescriptor(
    {kLinkName, sizeof(kLinkName), kDeviceName, sizeof(kDeviceName), kBindings, &kInterfaceGuids});
