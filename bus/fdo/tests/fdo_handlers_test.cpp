// The bus FDO's own handlers on a device without a lower device: what they complete and how.
#include <gtest/gtest.h>

#include "bus/fdo/fdo_handlers.h"
#include "framework/device/tests/device_fixture.h"

using namespace devtest;

namespace {

TEST(BusFdoHandlers, CompletedHereWithInvalidParameter) {
    auto result = RunMachine(12, [&] {
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(sim::io::CreateDriverObject(u"\\Driver\\busfdo", nullptr, &driver), STATUS_SUCCESS);
        driver->MajorFunction[IRP_MJ_CREATE] = CDCBUS_CompleteInvalidParameter;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CDCBUS_FdoDeviceControl;
        driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CDCBUS_FdoForward;
        PDEVICE_OBJECT fdo = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, sizeof(VESKUSB_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo),
                  STATUS_SUCCESS);
        // The zeroed extension has a null LowerDeviceObject, which sends both forwarding handlers
        // down their failure path instead of into IoCallDriver.
        RtlZeroMemory(fdo->DeviceExtension, sizeof(VESKUSB_DEVICE_EXTENSION));
        // The three codes reach the same status by different routes: create is completed at once,
        // internal control after the lower-device check, and device control after the table
        // handler returns with completeHere still TRUE.
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL}) {
            PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
            // A marker value: the completing code sets only Status, so a handler that began to
            // clear Information would fail the check below.
            irp->IoStatus.Information = 0x1234;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = major;
            next->Parameters.DeviceIoControl.IoControlCode = 0x220448;
            // The device control completes through its table's default, marked pending.
            EXPECT_EQ(sim::io::SendIrpSync(fdo, irp), STATUS_INVALID_PARAMETER) << int(major);
            EXPECT_EQ(irp->IoStatus.Information, 0x1234u) << "Information as it came";
            // The completing handlers do not free the IRP, so it still belongs to the test and can
            // be read until here.
            IoFreeIrp(irp);
        }
        IoDeleteDevice(fdo);
        sim::io::DeleteDriverObject(driver, false);
    });
    EXPECT_RUN_OK(result);
}

}  // namespace
