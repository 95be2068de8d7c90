// PnP IRPs of a hub PDO: the identities the USB hub reports for a device, its capabilities,
// texts and bus information, and the PDO's start/stop/remove life.
#include <algorithm>
#include <cstring>
#include <cstdio>

#include "usb/usb_port.h"

namespace sim::usb {

namespace {

constexpr ULONG kTag = MAKE_POOL_TAG("UHub");
// GUID_BUS_TYPE_USB
constexpr GUID kBusTypeUsb = {0x9d7debbc, 0xc85d, 0x11d1, {0x9e, 0xb4, 0x00, 0x60, 0x08, 0xc3, 0xa1, 0x9a}};

// Upper-case hex, padded with zeros to at least `digits` places: Hex(0x1A, 4) gives "001A".
std::string Hex(unsigned value, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", digits, value);
    return b;
}

// Reads a little-endian 16-bit field: bytes 34 12 give 0x1234. A descriptor too short to hold both
// bytes gives 0.
uint16_t Le16(const std::vector<uint8_t>& d, size_t at) { return d.size() > at + 1 ? uint16_t(d[at] | d[at + 1] << 8) : 0; }

// A pool copy of the strings, each NUL-terminated, with a final NUL for a MULTI_SZ.
PWCHAR PoolStrings(const std::vector<std::u16string>& strings, bool multi) {
    // Counts first so that one allocation holds everything: "AB" and "C" as a MULTI_SZ take 3 + 2
    // + 1 = 6 characters. The block is handed over with the IRP and freed by its receiver; null
    // means the allocation failed.
    size_t chars = 0;
    for (auto& s : strings) chars += s.size() + 1;
    if (multi) chars += 1;
    auto* out = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kTag));
    if (!out) return nullptr;
    size_t at = 0;
    for (auto& s : strings) {
        std::memcpy(out + at, s.data(), s.size() * sizeof(WCHAR));
        at += s.size();
        out[at++] = 0;
    }
    if (multi) out[at] = 0;
    return out;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Serial numbers make the instance ID only when every character is one a device ID may hold.
bool UsableSerial(const std::u16string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char16_t c : s)
        if (c <= 0x20 || c > 0x7F || c == ',') return false;
    return true;
}

}  // namespace

// The cases set a status and share one tail that stores it and completes the IRP; only
// IRP_MN_REMOVE_DEVICE completes on its own.
NTSTATUS Port::DispatchPnp(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // Starting from the IRP's own status lets minor codes and ID types not handled here complete
    // unchanged, as PnP requires of a bus driver.
    NTSTATUS status = irp->IoStatus.Status;
    const auto& dd = model_->deviceDescriptor();
    // Vendor, product and revision lie at offsets 8, 10 and 12 of the USB device descriptor; bytes
    // 4 to 6 are its class, subclass and protocol.
    const uint16_t vid = Le16(dd, 8), pid = Le16(dd, 10), rev = Le16(dd, 12);
    const uint8_t devClass = dd.size() > 4 ? dd[4] : 0, devSub = dd.size() > 5 ? dd[5] : 0,
                  devProt = dd.size() > 6 ? dd[6] : 0;
    const std::string vidPid = "USB\\VID_" + Hex(vid, 4) + "&PID_" + Hex(pid, 4);

    switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // A disabled device keeps its PDO, and enabling it starts that PDO again.
        started_ = true;
        // Undoes an earlier IRP_MN_REMOVE_DEVICE; while removed_ is set, idle and wait-wake
        // requests are refused.
        removed_ = false;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_STOP_DEVICE:
        started_ = false;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        started_ = false;
        // Transfers and the held idle and wait-wake IRPs are ended now, as the device can no
        // longer serve them. removed_ and the configuration are left for the IRP_MN_REMOVE_DEVICE
        // that follows.
        FailAllTransfers(USBD_STATUS_DEVICE_GONE);
        DropPendingPowerIrps(STATUS_NO_SUCH_DEVICE);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        started_ = false;
        removed_ = true;
        FailAllTransfers(USBD_STATUS_DEVICE_GONE);
        DropPendingPowerIrps(STATUS_NO_SUCH_DEVICE);
        config_.reset();
        // Completed here and not in the shared tail, because the PDO may be deleted right after.
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // A PDO goes only once its device has left the bus; a disabled device keeps it.
        if (!connected_ && !deleted_) {
            deleted_ = true;
            IoDeleteDevice(pdo_);
        }
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: {
        std::vector<std::u16string> ids;
        bool multi = false;
        switch (sl->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            ids = {Wide(vidPid)};
            break;
        case BusQueryHardwareIDs:
            // Most specific ID first, the order in which PnP ranks them: with the revision, then
            // without it.
            ids = {Wide(vidPid + "&REV_" + Hex(rev, 4)), Wide(vidPid)};
            multi = true;
            break;
        case BusQueryCompatibleIDs: {
            // Composite means a single configuration with more than one interface (byte 4 holds
            // the number) and either device class 0 or EF/02/01, the triple for interface
            // associations. USB\COMPOSITE comes last, so a driver matching a more specific ID is
            // preferred.
            const auto& c = model_->configurations();
            const bool composite = (devClass == 0 || (devClass == 0xEF && devSub == 0x02 && devProt == 0x01)) &&
                                   !c.empty() && c[0].size() >= 9 && c[0][4] > 1 && c.size() == 1;
            if (composite) {
                const std::string dc = "USB\\DevClass_" + Hex(devClass, 2);
                ids = {Wide(dc + "&SubClass_" + Hex(devSub, 2) + "&Prot_" + Hex(devProt, 2)),
                       Wide(dc + "&SubClass_" + Hex(devSub, 2)), Wide(dc), u"USB\\COMPOSITE"};
            } else {
                uint8_t cls = devClass, sub = devSub, prot = devProt;
                // Class 0 at device level: the class of the (only) interface.
                if (devClass == 0 && !c.empty()) {
                    const auto& cfg = c[0];
                    // Walks the descriptors behind the 9-byte configuration header by their length
                    // byte: a 9-byte interface descriptor at 9 leads on to 18. The bound keeps
                    // offsets up to i + 8 readable, and a length under 2 ends the walk, since 0
                    // would loop forever. If no interface is found, the class stays 0.
                    for (size_t i = 9; i + 8 < cfg.size() && cfg[i] >= 2; i += cfg[i]) {
                        if (cfg[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                            cls = cfg[i + 5];
                            sub = cfg[i + 6];
                            prot = cfg[i + 7];
                            break;
                        }
                    }
                }
                const std::string cl = "USB\\Class_" + Hex(cls, 2);
                ids = {Wide(cl + "&SubClass_" + Hex(sub, 2) + "&Prot_" + Hex(prot, 2)),
                       Wide(cl + "&SubClass_" + Hex(sub, 2)), Wide(cl)};
            }
            multi = true;
            break;
        }
        case BusQueryInstanceID: {
            std::optional<std::u16string> serial;
            // Byte 16 is the index of the serial number string, where 0 means there is none;
            // 0x0409 asks for US English.
            if (dd.size() > 16 && dd[16] != 0) serial = model_->String(dd[16], 0x0409);
            if (serial && UsableSerial(*serial)) {
                ids = {*serial};
            } else {
                // Without a serial number the hub answers the port number; the PnP manager puts
                // the parent's prefix before it (the ID is not unique).
                ids = {Wide(std::to_string(number_))};
            }
            break;
        }
        default:
            break;
        }
        // An ID type not handled above leaves the list empty, and the IRP keeps the status it came
        // with.
        if (!ids.empty()) {
            PWCHAR p = PoolStrings(ids, multi);
            status = p ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            irp->IoStatus.Information = ULONG_PTR(p);
        }
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        // The sender sets Size and Version; the hub answers version 1 and fills in only the
        // fields that lie within the Size given (an older, shorter record gets its leading part).
        PDEVICE_CAPABILITIES given = sl->Parameters.DeviceCapabilities.Capabilities;
        if (!given || given->Version != 1 || given->Size < offsetof(DEVICE_CAPABILITIES, Address)) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // A full-sized copy lets every field be set without checking it against the sender's Size;
        // only `size` bytes go back. Fields not set here keep the sender's values, and a longer
        // record keeps its tail.
        const size_t size = std::min<size_t>(given->Size, sizeof(DEVICE_CAPABILITIES));
        DEVICE_CAPABILITIES full{};
        std::memcpy(&full, given, size);
        PDEVICE_CAPABILITIES caps = &full;
        const PowerCapabilities& pc = model_->power;
        caps->DeviceD1 = pc.deviceD1;
        caps->DeviceD2 = pc.deviceD2;
        caps->Removable = TRUE;
        caps->SurpriseRemovalOK = FALSE;
        std::optional<std::u16string> serial;
        if (dd.size() > 16 && dd[16] != 0) serial = model_->String(dd[16], 0x0409);
        // Must use the same test as BusQueryInstanceID: TRUE tells the PnP manager that the
        // instance ID is unique by itself and needs no parent prefix.
        caps->UniqueID = serial && UsableSerial(*serial);
        caps->Address = number_;
        caps->UINumber = number_;
        for (int s = 0; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = pc.deviceState[s];
        const bool wake = model_->SupportsRemoteWake();
        if (wake) {
            caps->SystemWake = pc.systemWake;
            caps->DeviceWake = pc.deviceWake;
            caps->WakeFromD0 = TRUE;
            // deviceWake is the deepest state the device can wake from. If it is D2, D1 and D2 are
            // TRUE where supported, and D3 is FALSE.
            caps->WakeFromD1 = pc.deviceD1 && pc.deviceWake >= PowerDeviceD1;
            caps->WakeFromD2 = pc.deviceD2 && pc.deviceWake >= PowerDeviceD2;
            caps->WakeFromD3 = pc.deviceWake >= PowerDeviceD3;
        } else {
            caps->SystemWake = PowerSystemUnspecified;
            caps->DeviceWake = PowerDeviceUnspecified;
        }
        std::memcpy(given, &full, size);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        std::optional<std::u16string> text;
        if (sl->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
            // Byte 15 is the index of the product string. With no string, or for another text
            // type, the status stays as it came.
            if (dd.size() > 15 && dd[15] != 0)
                text = model_->String(dd[15], uint16_t(sl->Parameters.QueryDeviceText.LocaleId & 0xFFFF));
        } else if (sl->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
            char b[32];
            // Port 3 gives "Port_#0003.Hub_#0001".
            std::snprintf(b, sizeof b, "Port_#%04u.Hub_#0001", number_);
            text = Wide(b);
        }
        if (text) {
            PWCHAR p = PoolStrings({*text}, false);
            status = p ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            irp->IoStatus.Information = ULONG_PTR(p);
        }
        break;
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        auto* info = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kTag));
        if (!info) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        info->BusTypeGuid = kBusTypeUsb;
        info->LegacyBusType = PNPBus;
        info->BusNumber = 0;
        irp->IoStatus.Information = ULONG_PTR(info);
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (sl->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
            if (!rel) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            rel->Count = 1;
            rel->Objects[0] = pdo_;
            // The PnP manager drops this reference when it is done with the list, so it must be
            // taken here. DEVICE_RELATIONS has room for one object, so its plain size is enough
            // above.
            ObReferenceObject(pdo_);
            irp->IoStatus.Information = ULONG_PTR(rel);
            status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // No resources and nothing to report: success with what is already in Information.
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace sim::usb
