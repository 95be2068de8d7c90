// The control URBs to the communication interface: class and vendor types, refused types, a
// device gone, a buffer allocated for a NULL one, and the device-object forms.
#include "classes/cdc/cdc_control_urb.h"
#include "classes/cdc/notify/tests/notify_fixture.h"
#include "framework/usb/usb_request.h"

namespace {

using namespace notifytest;

// The communication interface is interface 1, after a vendor-specific interface 0.
sim::usb::CdcDevice SecondInterfaceDevice() {
    sim::usb::CdcDevice d;
    d.before = {sim::usb::InterfaceDescriptor(0, 0, 0, 0xFF, 0, 0)};
    // A number other than 0 gives the Index check below its force: 1 cannot come from a field left
    // zeroed, nor from taking the first interface of the configuration.
    d.commInterface = 1;
    d.dataInterface = 2;
    // The subordinate list has to follow the shifted numbering: with interface 0 taken, the data
    // interface is 2.
    d.unionList = std::vector<uint8_t>{2};
    return d;
}

// The type bits of the request type, mask 0x60, choose the URB function: 0x21 and 0xA1 give 0x20,
// class; 0x41 and 0xC1 give 0x40, vendor. Standard (0x00) and reserved (0x60) are refused.
TEST(CdcControlUrb, BuildsForTheCommunicationInterface) {
    UCHAR data[3] = {1, 2, 3};
    struct Row {
        const char* name;
        UCHAR requestType;
        PVOID buffer;
        // Only the low byte of the flags reaches the URB: the second row passes 0x100 with the
        // direction and short-transfer bits and expects just those two back.
        ULONG length, flags;
        NTSTATUS status;
        USHORT function;
        ULONG transferFlags;
    };
    const Row rows[] = {
        {"class", 0x21, data, 3, 0, STATUS_SUCCESS, URB_FUNCTION_CLASS_INTERFACE, 0},
        {"class IN, flags cut to their low byte", 0xA1, data, 3, 0x100 | USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
         STATUS_SUCCESS, URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK},
        {"vendor", 0x41, nullptr, 0, 0, STATUS_SUCCESS, URB_FUNCTION_VENDOR_INTERFACE, 0},
        {"vendor IN", 0xC1, data, 3, USBD_TRANSFER_DIRECTION_IN, STATUS_SUCCESS, URB_FUNCTION_VENDOR_INTERFACE,
         USBD_TRANSFER_DIRECTION_IN},
        {"standard", 0x01, data, 3, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"reserved type", 0x61, data, 3, 0, STATUS_INVALID_PARAMETER, 0, 0},
    };
    RunEngine(SecondInterfaceDevice(), [&](Engine& e) {
        // The count before the loop is the reference for the check after it, so a block left
        // behind by any row shows, the refused ones included.
        const uint64_t blocks = sim::PoolOutstandingBlocks(VESKUSB_REQUEST_TAG);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // No row expects STATUS_PENDING, so a builder that returned without writing the status
            // would fail the comparison.
            NTSTATUS status = STATUS_PENDING;
            PURB urb = VESKCDC_BuildControlUrb(e.f, &status, row.requestType, 0x22, 0x0301, row.buffer, row.length,
                                               row.flags);
            EXPECT_EQ(status, row.status);
            // A refused type yields no URB, so there is nothing to inspect or free.
            if (!NT_SUCCESS(row.status)) {
                EXPECT_EQ(urb, nullptr);
                continue;
            }
            ASSERT_NE(urb, nullptr);
            const auto& r = urb->UrbControlVendorClassRequest;
            EXPECT_EQ(r.Hdr.Length, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
            EXPECT_EQ(r.Hdr.Function, row.function);
            EXPECT_EQ(r.TransferFlags, row.transferFlags);
            // The caller's pointer goes into the URB as it is. That is why freeing the URB alone
            // balances the count, and why the vendor row with NULL and length 0 must show NULL: no
            // length, no allocated buffer.
            EXPECT_EQ(r.TransferBuffer, row.buffer);
            EXPECT_EQ(r.TransferBufferLength, row.length);
            EXPECT_EQ(r.Request, 0x22);
            EXPECT_EQ(r.Value, 0x0301);
            // The index is not among the arguments; the builder takes it from the function's
            // communication interface.
            EXPECT_EQ(r.Index, 1);
            ExFreePool(urb);
        }
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_REQUEST_TAG), blocks);
    });
}

TEST(CdcControlUrb, AllocatedBufferDeviceGoneAndTheDeviceObjectForms) {
    RunEngine(SecondInterfaceDevice(), [](Engine& e) {
        const uint64_t blocks = sim::PoolOutstandingBlocks(VESKUSB_REQUEST_TAG);
        NTSTATUS status = STATUS_PENDING;
        // A NULL buffer with a length: a zeroed one of the builder's, the caller's to free.
        PURB urb = VESKCDC_BuildVendorRequestUrb(e.f, &status, 0x62, 1, nullptr, 5);
        ASSERT_NE(urb, nullptr);
        auto& r = urb->UrbControlVendorClassRequest;
        EXPECT_EQ(r.Hdr.Function, URB_FUNCTION_VENDOR_INTERFACE);
        // This form has no flags parameter, and the URB carries none.
        EXPECT_EQ(r.TransferFlags, 0u);
        ASSERT_NE(r.TransferBuffer, nullptr);
        EXPECT_EQ(Bytes(static_cast<PUCHAR>(r.TransferBuffer), static_cast<PUCHAR>(r.TransferBuffer) + 5), Bytes(5, 0));
        // Two blocks: the URB and the buffer allocated for it.
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_REQUEST_TAG), blocks + 2);
        // The buffer goes first, because its address is read out of the URB that the next line
        // frees.
        ExFreePool(r.TransferBuffer);
        ExFreePool(urb);

        // The device-object form gets no function and reaches it through the device extension's
        // FunctionContext, which the last case below takes away.
        urb = VESKCDC_BuildClassRequestUrb(e.m.device, &status, 0x20, 0, nullptr, 7);
        ASSERT_NE(urb, nullptr);
        EXPECT_EQ(urb->UrbControlVendorClassRequest.Hdr.Function, URB_FUNCTION_CLASS_INTERFACE);
        EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferFlags, 0u);
        EXPECT_EQ(urb->UrbControlVendorClassRequest.Index, 1);
        ExFreePool(urb->UrbControlVendorClassRequest.TransferBuffer);
        ExFreePool(urb);

        UCHAR one = 0;
        sim::FailAllocationNumber(2);   // the buffer after the URB
        // The URB already exists when its buffer fails, so the builder has to release it; the
        // block count at the end of the test would show it otherwise.
        EXPECT_EQ(VESKCDC_BuildVendorRequestUrb(e.f, &status, 0x62, 1, nullptr, 5), nullptr);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        // The arguments of the next call are valid and bring their own buffer, so the cancelled
        // status can come only from this flag.
        e.m.extension->DeviceGone = TRUE;
        EXPECT_EQ(VESKCDC_PortBuildControlUrb(e.m.device, &status, 0x21, 0x22, 0, &one, 1, 0), nullptr);
        EXPECT_EQ(status, STATUS_CANCELLED);
        e.m.extension->DeviceGone = FALSE;
        // Saved and put back below, since the machine's teardown still has to find the object.
        PVOID function = e.m.extension->FunctionContext;
        e.m.extension->FunctionContext = nullptr;
        EXPECT_EQ(VESKCDC_BuildClassRequestUrb(e.m.device, &status, 0x22, 0, &one, 1), nullptr);
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "no function object";
        e.m.extension->FunctionContext = function;
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_REQUEST_TAG), blocks);
    });
}

}  // namespace
