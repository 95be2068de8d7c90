// pn48mdm: the modem port driver. Its binding table pairs the CDC/WMC class driver with the
// CDC ACM modem record.
#include "classes/cdc/cdc_class_driver.h"
#include "port/driver/port_descriptor.h"
#include "port/protocols/protocols.h"

namespace {

// This value and kProductClass are repeated in the other port drivers; the two modem GUIDs appear
// only in this driver.
const GUID kPortClass = {0x0F8A3C52, 0x91D4, 0x4E7B, {0xB6, 0xA2, 0xC4, 0xE1, 0x7D, 0x95, 0xF0, 0x38}};
const GUID kModemClass = {0xB3E80C47, 0x5F2A, 0x4D96, {0xA1, 0x5B, 0x9C, 0x7D, 0x24, 0xE6, 0xF8, 0x03}};
const GUID kProductClass = {0xA94D2E61, 0x7B05, 0x4C38, {0x8E, 0x7F, 0x13, 0xC6, 0xB5, 0xD0, 0xF2, 0x8A}};
const GUID kModemDriverClass = {0xD27B4E90, 0x6C1F, 0x4A35, {0x8B, 0x62, 0x0F, 0x9E, 0x3A, 0x7C, 0x5D, 0x14}};
// The list stores addresses, so the GUIDs need static storage; its count follows this array.
const GUID* const kGuidPointers[] = {&kPortClass, &kModemClass, &kProductClass, &kModemDriverClass};
const VESKUSB_GUID_LIST kGuidList = {sizeof(kGuidPointers) / sizeof(kGuidPointers[0]), kGuidPointers};
const VESKUSB_INTERFACE_GUIDS kInterfaceGuids = {VESKUSB_INTERFACE_GUIDS_SIGNATURE, &kGuidList, nullptr,
                                                 VESKUSB_INTERFACE_GUIDS_END_SIGNATURE};

// The KLSI and vendor-request entries join with their protocols.
const VESKUSB_BINDING kBindings[] = {
    {&VESKCDC_CdcClassDriver, &VESKMODEM_CdcAcmModemProtocol, nullptr, nullptr, nullptr, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

constexpr char16_t kLinkName[] = u"\\DosDevices\\pn48mdm###";
constexpr char16_t kDeviceName[] = u"\\Device\\pn48mdm###";
// Sizes are in bytes with the terminator: (22 + 1) * 2 = 46 for the link and (18 + 1) * 2 = 38 for
// the device.
static_assert(sizeof(kLinkName) == 46 && sizeof(kDeviceName) == 38, "template sizes");

}  // namespace

// The shared port DriverEntry refers to this exact name, so an image links just one port driver's
// definition. The modem binding has no Match, so the class driver's interface codes decide which
// setting it accepts.
const VESKUSB_DRIVER_DESCRIPTOR VESKMODEM_DriverDescriptor = VESKMODEM_PortDescriptor(
    {kLinkName, sizeof(kLinkName), kDeviceName, sizeof(kDeviceName), kBindings, &kInterfaceGuids});

