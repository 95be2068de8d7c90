// Setup packets to URBs: every request the translator carries, with the URB fields it sets and
// nothing else, the requests it refuses, and the checks on a stored packet and its data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bus/config/setup_packet.h"

namespace {

// All four bytes differ, so a swap of value and index, or of the two bytes within one, shows up in
// the comparison.
constexpr USHORT kValue = 0xA1B2, kIndex = 0xC3D4;

// A separate list, because the translator's own enum is in an unnamed namespace and cannot be
// reached from here.
enum class Shape { VendorOrClass, GetStatus, Feature, Descriptor, GetConfiguration, GetInterface };

// The URB the translator should leave: zeroed, then the fields its record carries.
URB Expected(Shape shape, USHORT function, UCHAR requestType, UCHAR request, PVOID buffer, ULONG length) {
    URB u;
    // Zeroing the whole union lets the tests compare with memcmp: padding and unset fields match
    // only if the translator leaves them alone too.
    std::memset(&u, 0, sizeof u);
    u.UrbHeader.Function = function;
    switch (shape) {
    case Shape::VendorOrClass: {
        auto& r = u.UrbControlVendorClassRequest;
        u.UrbHeader.Length = sizeof r;
        r.TransferFlags = (requestType & 0x80) ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
        r.TransferBuffer = buffer;
        r.TransferBufferLength = length;
        r.RequestTypeReservedBits = requestType;
        r.Request = request;
        r.Value = kValue;
        r.Index = kIndex;
        break;
    }
    // wValue is absent from this record, so a translator that stored it would fail the comparison.
    case Shape::GetStatus: {
        auto& r = u.UrbControlGetStatusRequest;
        u.UrbHeader.Length = sizeof r;
        r.TransferBuffer = buffer;
        r.TransferBufferLength = length;
        r.Index = kIndex;
        break;
    }
    // The buffer and length passed in are left out on purpose: a feature URB that carried them
    // would not match.
    case Shape::Feature: {
        auto& r = u.UrbControlFeatureRequest;
        u.UrbHeader.Length = sizeof r;
        r.FeatureSelector = kValue;
        r.Index = kIndex;
        break;
    }
    case Shape::Descriptor: {
        auto& r = u.UrbControlDescriptorRequest;
        u.UrbHeader.Length = sizeof r;
        r.TransferBuffer = buffer;
        r.TransferBufferLength = length;
        // kValue 0xA1B2 taken apart by hand: the low byte 0xB2 is the index, the high byte 0xA1
        // the type. Literals keep the test from repeating the translator's arithmetic.
        r.Index = 0xB2;
        r.DescriptorType = 0xA1;
        r.LanguageId = kIndex;
        break;
    }
    // Neither kValue nor kIndex is expected anywhere in this record.
    case Shape::GetConfiguration: {
        auto& r = u.UrbControlGetConfigurationRequest;
        u.UrbHeader.Length = sizeof r;
        r.TransferBuffer = buffer;
        r.TransferBufferLength = length;
        break;
    }
    case Shape::GetInterface: {
        auto& r = u.UrbControlGetInterfaceRequest;
        u.UrbHeader.Length = sizeof r;
        r.TransferBuffer = buffer;
        r.TransferBufferLength = length;
        r.Interface = kIndex;
        break;
    }
    }
    return u;
}

// Builds the full list of accepted requests, translates each one and compares the whole URB with
// Expected. The loop adds 8 rows for each of 4 recipients and 4 more follow, 36 in all.
TEST(SetupPacketToUrb, EveryRowOfTheTableSetsItsRecordOnly) {
    struct Row {
        UCHAR requestType;
        UCHAR request;
        USHORT function;
        Shape shape;
    };
    std::vector<Row> rows;
    // These lists run device, interface, endpoint, other, so that the recipient number is the
    // index. They are spelled out again here, so a wrong entry in the translator's tables is not
    // copied into the expectation.
    const USHORT classFunctions[] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                     URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
    const USHORT vendorFunctions[] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                      URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
    const USHORT statusFunctions[] = {URB_FUNCTION_GET_STATUS_FROM_DEVICE, URB_FUNCTION_GET_STATUS_FROM_INTERFACE,
                                      URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, URB_FUNCTION_GET_STATUS_FROM_OTHER};
    const USHORT clearFunctions[] = {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
                                     URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, URB_FUNCTION_CLEAR_FEATURE_TO_OTHER};
    const USHORT setFunctions[] = {URB_FUNCTION_SET_FEATURE_TO_DEVICE, URB_FUNCTION_SET_FEATURE_TO_INTERFACE,
                                   URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, URB_FUNCTION_SET_FEATURE_TO_OTHER};
    for (UCHAR recipient = 0; recipient < 4; ++recipient) {
        // The direction bit is tried both ways: 0x80 | 0x20 | 1 gives 0xA1, a class request from
        // an interface.
        for (UCHAR in : {UCHAR(0x00), UCHAR(0x80)}) {
            // The request codes 0x5C and 0x11 only have to arrive unchanged, as the translator
            // does not interpret them for class and vendor types.
            rows.push_back({UCHAR(in | 0x20 | recipient), 0x5C, classFunctions[recipient], Shape::VendorOrClass});
            rows.push_back({UCHAR(in | 0x40 | recipient), 0x11, vendorFunctions[recipient], Shape::VendorOrClass});
            rows.push_back({UCHAR(in | recipient), USB_REQUEST_GET_STATUS, statusFunctions[recipient], Shape::GetStatus});
        }
        // Feature requests are listed host-to-device only, with the recipient alone as
        // bmRequestType.
        rows.push_back({recipient, USB_REQUEST_CLEAR_FEATURE, clearFunctions[recipient], Shape::Feature});
        rows.push_back({recipient, USB_REQUEST_SET_FEATURE, setFunctions[recipient], Shape::Feature});
    }
    // The remaining standard requests accept a single recipient, so they stand outside the loop:
    // 0x80 is from the device, 0x81 from an interface.
    rows.push_back({0x80, USB_REQUEST_GET_DESCRIPTOR, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, Shape::Descriptor});
    rows.push_back({0x00, USB_REQUEST_SET_DESCRIPTOR, URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, Shape::Descriptor});
    rows.push_back({0x80, USB_REQUEST_GET_CONFIGURATION, URB_FUNCTION_GET_CONFIGURATION, Shape::GetConfiguration});
    rows.push_back({0x81, USB_REQUEST_GET_INTERFACE, URB_FUNCTION_GET_INTERFACE, Shape::GetInterface});

    UCHAR buffer[5] = {};
    for (const Row& row : rows) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(testing::Message() << "bmRequestType 0x" << std::hex << int(row.requestType) << " bRequest 0x"
                                        << int(row.request));
        USB_DEFAULT_PIPE_SETUP_PACKET setup = {row.requestType, row.request, kValue, kIndex, sizeof buffer};
        URB urb;
        std::memset(&urb, 0, sizeof urb);
        // ASSERT and not EXPECT: after a refusal the URB is still zeroed, and the checks below
        // would only add noise.
        ASSERT_EQ(CDCBUS_SetupPacketToUrb(&urb, &setup, buffer, sizeof buffer), STATUS_SUCCESS);
        const URB expected = Expected(row.shape, row.function, row.requestType, row.request, buffer, sizeof buffer);
        EXPECT_EQ(urb.UrbHeader.Function, row.function);
        // One size is expected for every row, whatever its shape, so this also holds the control
        // records to a common length.
        EXPECT_EQ(urb.UrbHeader.Length, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
        EXPECT_EQ(std::memcmp(&urb, &expected, sizeof urb), 0) << "a field outside the record's set, or one missing";
    }
}

// One request for each reason to refuse: reserved type, recipient out of range, unsupported
// standard request, wrong recipient, wrong direction.
TEST(SetupPacketToUrb, RefusesEveryOtherRequestAndLeavesTheUrb) {
    struct Refusal {
        const char* what;
        UCHAR requestType;
        UCHAR request;
    };
    // The type bytes are chosen to fail one check each. 0xDF is device-to-host, vendor, recipient
    // 31; 0x24 is class, recipient 4; 0xE0 shows that the direction bit does not rescue a reserved
    // type.
    const Refusal refusals[] = {
        {"reserved type", 0x60, 0x01},
        {"reserved type, device-to-host", 0xE0, 0x01},
        {"class to recipient 4", 0x24, 0x01},
        {"vendor to recipient 31", 0xDF, 0x11},
        {"GET_STATUS to recipient 4", 0x84, USB_REQUEST_GET_STATUS},
        {"SET_ADDRESS", 0x00, USB_REQUEST_SET_ADDRESS},
        {"SET_CONFIGURATION", 0x00, USB_REQUEST_SET_CONFIGURATION},
        {"SET_INTERFACE", 0x01, USB_REQUEST_SET_INTERFACE},
        {"SYNCH_FRAME", 0x82, USB_REQUEST_SYNC_FRAME},
        {"an unknown standard request", 0x80, 0x0D},
        {"GET_DESCRIPTOR to an interface", 0x81, USB_REQUEST_GET_DESCRIPTOR},
        {"GET_DESCRIPTOR to an endpoint", 0x82, USB_REQUEST_GET_DESCRIPTOR},
        {"SET_DESCRIPTOR to an interface", 0x01, USB_REQUEST_SET_DESCRIPTOR},
        {"GET_CONFIGURATION host-to-device", 0x00, USB_REQUEST_GET_CONFIGURATION},
        {"GET_CONFIGURATION from an interface", 0x81, USB_REQUEST_GET_CONFIGURATION},
        {"GET_INTERFACE host-to-device", 0x01, USB_REQUEST_GET_INTERFACE},
        {"GET_INTERFACE from the device", 0x80, USB_REQUEST_GET_INTERFACE},
    };
    UCHAR buffer[2] = {};
    for (const Refusal& r : refusals) {
        USB_DEFAULT_PIPE_SETUP_PACKET setup = {r.requestType, r.request, kValue, kIndex, sizeof buffer};
        URB urb, before;
        // A non-zero fill, so that even a stray write of zero, or a clearing of the URB, is
        // noticed.
        std::memset(&urb, 0xE7, sizeof urb);
        before = urb;
        EXPECT_EQ(CDCBUS_SetupPacketToUrb(&urb, &setup, buffer, sizeof buffer), STATUS_INVALID_PARAMETER) << r.what;
        EXPECT_EQ(std::memcmp(&urb, &before, sizeof urb), 0) << r.what;
    }
}

// Runs stored values as raw bytes through the size and direction checks and then, for accepted
// ones, looks at where the URB's buffer points.
TEST(StoredPacketToUrb, NeedsEightBytesExactlyWLengthOfDataAndHostToDevice) {
    struct Case {
        const char* what;
        std::vector<UCHAR> value;
        NTSTATUS status;
    };
    // Bytes 6 and 7 are wLength, low byte first: 0x02, 0x00 asks for 2 data bytes, so the value
    // must be 10 bytes long. The last case passes the size and direction checks and is refused
    // only by the translator, as SET_CONFIGURATION.
    const std::vector<Case> cases = {
        {"vendor with two data bytes", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB}, STATUS_SUCCESS},
        {"no data", {0x41, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}, STATUS_SUCCESS},
        {"a feature request", {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}, STATUS_SUCCESS},
        {"empty", {}, STATUS_INVALID_PARAMETER},
        {"7 bytes", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, STATUS_INVALID_PARAMETER},
        {"data beyond wLength", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0xCC},
         STATUS_INVALID_PARAMETER},
        {"data short of wLength", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xAA, 0xBB},
         STATUS_INVALID_PARAMETER},
        {"device-to-host", {0xC0, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, STATUS_INVALID_PARAMETER},
        {"a request the translator refuses", {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A writable copy, because the call takes a non-const pointer. It must live through the
        // checks below, which compare addresses inside it.
        std::vector<UCHAR> value = c.value;
        URB urb;
        std::memset(&urb, 0, sizeof urb);
        // An empty vector's data() need not be null, so the empty case passes null explicitly.
        PUCHAR packet = value.empty() ? nullptr : value.data();
        ASSERT_EQ(CDCBUS_StoredPacketToUrb(&urb, packet, ULONG(value.size())), c.status);
        if (!NT_SUCCESS(c.status)) continue;
        const ULONG data = ULONG(value.size() - 8);
        // The feature case has no buffer fields to check, so its index is tested instead: bytes 4
        // and 5, 0x81 and 0x00, must arrive as 0x0081.
        if (urb.UrbHeader.Function == URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT) {
            EXPECT_EQ(urb.UrbControlFeatureRequest.Index, 0x81);
            continue;
        }
        const auto& r = urb.UrbControlVendorClassRequest;
        EXPECT_EQ(r.TransferBufferLength, data);
        // Compares addresses, not contents: the URB has to point at byte 8 of the value itself, or
        // be null when there is no data.
        EXPECT_EQ(r.TransferBuffer, data != 0 ? static_cast<PVOID>(value.data() + 8) : nullptr);
        EXPECT_EQ(r.TransferFlags, ULONG(USBD_TRANSFER_DIRECTION_OUT));
        EXPECT_EQ(r.Request, value[1]);
    }
    // Left uninitialized, since both calls below are refused before the URB is read or written.
    URB urb;
    // The six bytes not given are zero, so wLength is 0 and the packet is valid. The last call can
    // then fail only for its missing URB.
    UCHAR packet[8] = {0x40, 0x01};
    // Length 8 would be enough for a packet without data, so the null pointer alone causes the
    // refusal.
    EXPECT_EQ(CDCBUS_StoredPacketToUrb(&urb, nullptr, 8), STATUS_INVALID_PARAMETER) << "no packet";
    EXPECT_EQ(CDCBUS_StoredPacketToUrb(nullptr, packet, 8), STATUS_INVALID_PARAMETER) << "no URB";
}

}  // namespace
