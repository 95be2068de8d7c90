// SELECT_CONFIGURATION and SELECT_INTERFACE: the stack reads the interfaces and endpoints from
// the configuration descriptor the client selects with, opens a pipe per endpoint and fills
// the client's interface information with handles and pipe details.
#include "usb/usb_port.h"

namespace sim::usb {

// Handles the two URBs that choose a configuration or an alternate setting, turning the client's
// descriptor into open pipes. SelectConfiguration checks the URB, closes what was open, sends
// SET_CONFIGURATION and runs OpenInterface entry by entry; SelectInterface runs it for one
// interface of config_. Handles are plain object addresses, and livePipes_ holds the valid pipe
// addresses, so FindPipe can reject a stale handle without dereferencing it. Closing has a fixed
// order: CloseInterface gathers the transfers, Reclaim retires them, the pipes are freed, then the
// IRPs are completed.
UsbPipe* Port::FindPipe(USBD_PIPE_HANDLE handle) {
    auto* p = static_cast<UsbPipe*>(handle);
    return livePipes_.count(p) ? p : nullptr;
}

// Frees nothing: it unregisters the pipes and appends their transfers to cancelled. Those
// transfers still point at the pipes, so the caller must run Reclaim before destroying the
// interface.
void Port::CloseInterface(UsbInterface& ifc, std::vector<UsbTransfer*>& cancelled) {
    for (auto& p : ifc.pipes) {
        for (auto& t : transfers_)
            if (t->pipe == p.get()) cancelled.push_back(t.get());
        livePipes_.erase(p.get());
    }
}

// Every failure returns before info, config or livePipes_ is changed, so a refused setting leaves
// the interface's current pipes open.
bool Port::OpenInterface(UsbConfiguration& config, const std::vector<uint8_t>& d, uint8_t number, uint8_t alternate,
                         PUSBD_INTERFACE_INFORMATION info, USBD_STATUS* usbd) {
    size_t at = 0;
    bool found = false;
    // Starts after the configuration descriptor, whose own length is d[0]. A length below 2 ends
    // the walk, since 0 would never advance, and so does a descriptor that runs past the end of
    // the data.
    for (size_t i = d.size() >= 9 ? d[0] : d.size(); i + 1 < d.size() && d[i] >= 2 && i + d[i] <= d.size(); i += d[i]) {
        if (d[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[i] >= 9 && d[i + 2] == number && d[i + 3] == alternate) {
            at = i;
            found = true;
            break;
        }
    }
    if (!found) {
        *usbd = USBD_STATUS_INTERFACE_NOT_FOUND;
        return false;
    }
    std::vector<size_t> endpoints;
    // The setting's endpoints lie before the next interface descriptor; other descriptors in
    // between are stepped over. The interface descriptor's endpoint count, d[at + 4], caps how
    // many are taken.
    for (size_t i = at + d[at]; i + 1 < d.size() && d[i] >= 2 && i + d[i] <= d.size(); i += d[i]) {
        if (d[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (d[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && d[i] >= 7 && endpoints.size() < d[at + 4]) endpoints.push_back(i);
    }
    if (info->Length < GET_USBD_INTERFACE_SIZE(endpoints.size())) {
        *usbd = USBD_STATUS_BUFFER_TOO_SMALL;
        return false;
    }
    // A bulk or interrupt endpoint that can carry no byte could never finish a transfer.
    for (size_t e : endpoints) {
        const uint8_t type = d[e + 3] & USB_ENDPOINT_TYPE_MASK;
        const bool bulkOrInterrupt = type == UsbdPipeTypeBulk || type == UsbdPipeTypeInterrupt;
        // The low 11 bits of the little-endian word are the packet size, the bits above hold other
        // fields: bytes 00 14 make 0x1400, which masks to 0x400, or 1024 bytes.
        if (bulkOrInterrupt && ((d[e + 4] | d[e + 5] << 8) & 0x7FF) == 0) {
            *usbd = USBD_STATUS_INVALID_PARAMETER;
            return false;
        }
    }
    auto ifc = std::make_unique<UsbInterface>();
    ifc->number = number;
    ifc->alternate = alternate;
    info->Class = d[at + 5];
    info->SubClass = d[at + 6];
    info->Protocol = d[at + 7];
    info->Reserved = 0;
    // The handle stays valid after ifc is moved into the map, because moving a unique_ptr does not
    // move the object it owns.
    info->InterfaceHandle = ifc.get();
    info->NumberOfPipes = ULONG(endpoints.size());
    for (size_t k = 0; k < endpoints.size(); ++k) {
        const uint8_t* e = &d[endpoints[k]];
        auto pipe = std::make_unique<UsbPipe>();
        pipe->address = e[2];
        pipe->type = USBD_PIPE_TYPE(e[3] & USB_ENDPOINT_TYPE_MASK);
        pipe->maxPacket = uint16_t((e[4] | e[5] << 8) & 0x7FF);
        pipe->interval = e[6];
        pipe->owner = ifc.get();
        USBD_PIPE_INFORMATION& pi = info->Pipes[k];
        if (pi.MaximumTransferSize != 0) pipe->maxTransfer = pi.MaximumTransferSize;
        pi.MaximumPacketSize = pipe->maxPacket;
        pi.EndpointAddress = pipe->address;
        pi.Interval = pipe->interval;
        pi.PipeType = pipe->type;
        pi.PipeHandle = pipe.get();
        livePipes_.insert(pipe.get());
        ifc->pipes.push_back(std::move(pipe));
    }
    auto old = config.interfaces.find(number);
    if (old != config.interfaces.end()) {
        std::vector<UsbTransfer*> cancelled;
        CloseInterface(*old->second, cancelled);
        // Must run while the old pipes still exist; the erase below frees them.
        std::vector<PIRP> irps = Reclaim(cancelled, USBD_STATUS_CANCELED);
        config.interfaces.erase(old);
        config.interfaces[number] = std::move(ifc);
        // Completion routines may submit to the new pipes at once, so the map already holds the
        // new interface.
        for (PIRP irp : irps) IoCompleteRequest(irp, IO_NO_INCREMENT);
        return true;
    }
    config.interfaces[number] = std::move(ifc);
    return true;
}

NTSTATUS Port::SelectConfiguration(PIRP irp, PURB urb) {
    auto& r = urb->UrbSelectConfiguration;
    // Whatever was open goes first.
    std::vector<UsbTransfer*> cancelled;
    auto closeAll = [&] {
        if (!config_) return;
        for (auto& [n, ifc] : config_->interfaces) CloseInterface(*ifc, cancelled);
    };
    std::vector<PIRP> irps;
    auto retireCancelled = [&] {
        irps = Reclaim(cancelled, USBD_STATUS_CANCELED);
        cancelled.clear();
    };

    // A null descriptor unconfigures the device: SET_CONFIGURATION goes out with value 0 and the
    // client gets a null handle. The reply is not looked at, so the request succeeds either way.
    if (!r.ConfigurationDescriptor) {
        closeAll();
        retireCancelled();
        config_.reset();
        DeviceRequest({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0});
        r.ConfigurationHandle = nullptr;
        for (PIRP p : irps) IoCompleteRequest(p, IO_NO_INCREMENT);
        return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }

    const auto* cd = r.ConfigurationDescriptor;
    if (cd->bLength < 9 || cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || cd->wTotalLength < 9)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, STATUS_INVALID_PARAMETER);
    // A copy, because SelectInterface searches the descriptor again after this URB is done, when
    // the client's buffer may be gone.
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(cd), reinterpret_cast<const uint8_t*>(cd) + cd->wTotalLength);

    // One interface information entry per interface of the configuration, each of its own Length.
    std::vector<PUSBD_INTERFACE_INFORMATION> entries;
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (unsigned i = 0; i < cd->bNumInterfaces; ++i) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(urb) + offset);
        // The first test comes before info->Length is read, so the entry's fixed part is known to
        // lie inside the URB. The lower bound on Length also makes offset advance.
        if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urb->UrbHeader.Length ||
            info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || offset + info->Length > urb->UrbHeader.Length)
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        entries.push_back(info);
        offset += info->Length;
    }

    // The URB has passed its checks by here, so a malformed request leaves the old configuration
    // open. From now on the old handles are dead, even if the device refuses the new
    // configuration.
    closeAll();
    retireCancelled();
    config_.reset();
    for (PIRP p : irps) IoCompleteRequest(p, IO_NO_INCREMENT);
    irps.clear();

    ControlReply reply = DeviceRequest({0x00, USB_REQUEST_SET_CONFIGURATION, cd->bConfigurationValue, 0, 0});
    if (reply.outcome != ControlReply::Outcome::Ack)
        return Finish(irp, urb, USBD_STATUS_SET_CONFIG_FAILED, STATUS_UNSUCCESSFUL);

    auto config = std::make_unique<UsbConfiguration>();
    config->descriptor = bytes;
    for (PUSBD_INTERFACE_INFORMATION info : entries) {
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        // SET_CONFIGURATION already puts each interface in setting 0, so only other settings need
        // a request.
        if (info->AlternateSetting != 0) {
            ControlReply alt = DeviceRequest({0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting,
                                              info->InterfaceNumber, 0});
            if (alt.outcome != ControlReply::Outcome::Ack) usbd = USBD_STATUS_STALL_PID;
        }
        if (usbd == USBD_STATUS_SUCCESS &&
            OpenInterface(*config, bytes, info->InterfaceNumber, info->AlternateSetting, info, &usbd))
            continue;
        // config is destroyed on return, so the pipes opened for earlier entries must leave
        // livePipes_ first; otherwise FindPipe would accept addresses of freed pipes.
        for (auto& [n, ifc] : config->interfaces)
            for (auto& p : ifc->pipes) livePipes_.erase(p.get());
        r.ConfigurationHandle = nullptr;
        return Finish(irp, urb, usbd, NtStatusFromUsbd(usbd));
    }
    config_ = std::move(config);
    r.ConfigurationHandle = config_.get();
    return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

NTSTATUS Port::SelectInterface(PIRP irp, PURB urb) {
    auto& r = urb->UrbSelectInterface;
    PUSBD_INTERFACE_INFORMATION info = &r.Interface;
    if (!config_ || r.ConfigurationHandle != config_.get())
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    if (offsetof(struct _URB_SELECT_INTERFACE, Interface) + info->Length > urb->UrbHeader.Length ||
        info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    ControlReply reply =
        DeviceRequest({0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0});
    if (reply.outcome != ControlReply::Outcome::Ack) return Finish(irp, urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    if (!OpenInterface(*config_, config_->descriptor, info->InterfaceNumber, info->AlternateSetting, info, &usbd))
        return Finish(irp, urb, usbd, NtStatusFromUsbd(usbd));
    return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

}  // namespace sim::usb
