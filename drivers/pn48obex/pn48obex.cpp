// pn48obex: the OBEX port driver.
#include "port/driver/port_descriptor.h"

namespace {

// The port and product values are the ones the other port drivers use, so an edit to either must
// be repeated there.
const GUID kPortClass = {0x0F8A3C52, 0x91D4, 0x4E7B, {0xB6, 0xA2, 0xC4, 0xE1, 0x7D, 0x95, 0xF0, 0x38}};
const GUID kObexClass = {0x3E9D5B71, 0x0C48, 0x4A2E, {0x97, 0xF6, 0xB1, 0x8D, 0x6C, 0x2E, 0x40, 0xA5}};
const GUID kProductClass = {0xA94D2E61, 0x7B05, 0x4C38, {0x8E, 0x7F, 0x13, 0xC6, 0xB5, 0xD0, 0xF2, 0x8A}};
const GUID kObexDriverClass = {0x8A60F2C4, 0xD15B, 0x47E3, {0xA9, 0xC0, 0x5E, 0x7B, 0x31, 0xD8, 0x4F, 0x96}};
const GUID* const kGuidPointers[] = {&kPortClass, &kObexClass, &kProductClass, &kObexDriverClass};
const VESKUSB_GUID_LIST kGuidList = {sizeof(kGuidPointers) / sizeof(kGuidPointers[0]), kGuidPointers};
const VESKUSB_INTERFACE_GUIDS kInterfaceGuids = {VESKUSB_INTERFACE_GUIDS_SIGNATURE, &kGuidList, nullptr,
                                                 VESKUSB_INTERFACE_GUIDS_END_SIGNATURE};

// The CDC/WMC entry with the OBEX record joins with the OBEX personality; until then nothing
// binds and a start fails.
const VESKUSB_BINDING kBindings[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

constexpr char16_t kLinkName[] = u"\\DosDevices\\pn48obex###";
constexpr char16_t kDeviceName[] = u"\\Device\\pn48obex###";
// One character more than the modem's names adds two bytes to each: (23 + 1) * 2 = 48 and (19 + 1)
// * 2 = 40.
static_assert(sizeof(kLinkName) == 48 && sizeof(kDeviceName) == 40, "template sizes");

}  // namespace

// With only the terminator in kBindings, VESKUSB_FindBinding returns NULL for every setting and
// VESKUSB_BindFunction answers STATUS_UNSUCCESSFUL before any Create runs.
const VESKUSB_DRIVER_DESCRIPTOR VESKMODEM_DriverDescriptor = VESKMODEM_PortDescriptor(
    {kLinkName, sizeof(kLinkName), kDeviceName, sizeof(kDeviceName), kBindings, &kInterfaceGuids});
