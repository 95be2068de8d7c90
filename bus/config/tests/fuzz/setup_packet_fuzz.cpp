// A stored start command as outside input: any bytes of any length, as the registry holds them.
// A URB comes out only for a host-to-device packet of one of the translator's rows whose data is
// exactly wLength bytes; its buffer lies inside the value and covers exactly that data, its
// Length is its record's size, and a refused packet leaves the URB as it was. The input is
// copied to a block of its own size, so a read past the value is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bus/config/setup_packet.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// Whether the translator may carry the packet at all.
bool InTable(const USB_DEFAULT_PIPE_SETUP_PACKET& s) {
    const unsigned type = s.bmRequestType & 0x60, recipient = s.bmRequestType & 0x1F;
    const bool in = (s.bmRequestType & 0x80) != 0;
    if (recipient > 3 || type == 0x60) return false;
    if (type != 0) return true;
    switch (s.bRequest) {
    case USB_REQUEST_GET_STATUS:
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE: return true;
    case USB_REQUEST_GET_DESCRIPTOR:
    case USB_REQUEST_SET_DESCRIPTOR: return recipient == 0;
    case USB_REQUEST_GET_CONFIGURATION: return recipient == 0 && in;
    case USB_REQUEST_GET_INTERFACE: return recipient == 1 && in;
    default: return false;
    }
}

bool Feature(USHORT function) {
    return (function >= URB_FUNCTION_SET_FEATURE_TO_DEVICE && function <= URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT) ||
           function == URB_FUNCTION_CLEAR_FEATURE_TO_OTHER || function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x20000) return 0;
    std::unique_ptr<UCHAR[]> value(size != 0 ? new UCHAR[size] : nullptr);
    if (size != 0) std::memcpy(value.get(), data, size);

    URB urb, untouched;
    std::memset(&urb, 0, sizeof urb);
    untouched = urb;
    const NTSTATUS status = CDCBUS_StoredPacketToUrb(&urb, value.get(), static_cast<ULONG>(size));
    if (!NT_SUCCESS(status)) {
        Require(status == STATUS_INVALID_PARAMETER);
        Require(std::memcmp(&urb, &untouched, sizeof urb) == 0);
        return 0;
    }

    Require(size >= sizeof(USB_DEFAULT_PIPE_SETUP_PACKET));
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    std::memcpy(&setup, data, sizeof setup);
    const size_t dataLength = size - sizeof setup;
    Require(dataLength == setup.wLength);
    Require((setup.bmRequestType & 0x80) == 0);
    Require(InTable(setup));
    Require(urb.UrbHeader.Length == sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));

    if (Feature(urb.UrbHeader.Function)) {
        Require(urb.UrbControlFeatureRequest.FeatureSelector == setup.wValue);
        return 0;
    }
    // Every other record keeps its buffer and length at the same place.
    const auto& r = urb.UrbControlDescriptorRequest;
    Require(r.TransferBufferLength == dataLength);
    if (dataLength == 0) {
        Require(r.TransferBuffer == nullptr);
    } else {
        Require(static_cast<PUCHAR>(r.TransferBuffer) == value.get() + sizeof setup);
    }
    return 0;
}
