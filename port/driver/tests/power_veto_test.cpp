// The port's vetoes: a device power change and a query-remove, decided from the open state,
// "EnableSuspendHibernateHeuristics", the OS code and "UsePortForMBN".
#include <gtest/gtest.h>

#include "port/context/port_context.h"
#include "port/driver/port_driver.h"

namespace {

// A port without a driver stack: just the structures the vetoes read, linked by pointers into the
// same object. A copy would still point at the source's members, so each case builds its own in
// place.
struct FakePort {
    DEVICE_OBJECT device{};
    VESKUSB_DEVICE_EXTENSION extension{};
    VESKUSB_DRIVER_CONTEXT driver{};
    VESKMODEM_PORT_CONTEXT port{};

    FakePort(ULONG osCode, LONG busy, ULONG hibernate, ULONG mbn) {
        device.DeviceExtension = &extension;
        extension.DriverContext = &driver;
        extension.DriverDeviceContext = &port;
        // BusyCount stands for the open state: 0 is closed and 1 is one open.
        extension.BusyCount = busy;
        driver.OsVersionCode = osCode;
        port.EnableSuspendHibernateHeuristics = hibernate;
        port.UsePortForMBN = mbn;
    }
};

TEST(PortVetoes, QueryPowerChange) {
    struct Row {
        const char* what;
        LONG busy;
        ULONG hibernate;
        ULONG deviceState;
        NTSTATUS expected;
    };
    // The hibernate column is the heuristics word: bit 1 refuses every low state, bit 0 permits
    // one while open. The value 3 sets both and shows that the refusal wins; the first row shows
    // that D0 passes even with bit 1 set and the port open.
    const Row rows[] = {
        {"D0 always", 1, 2, PowerDeviceD0, STATUS_SUCCESS},
        {"bit 1 vetoes a closed port", 0, 2, PowerDeviceD3, STATUS_DEVICE_BUSY},
        {"bit 1 vetoes D1", 0, 3, PowerDeviceD1, STATUS_DEVICE_BUSY},
        {"closed port", 0, 0, PowerDeviceD2, STATUS_SUCCESS},
        {"open port with bit 0", 1, 1, PowerDeviceD3, STATUS_SUCCESS},
        {"open port without bit 0", 1, 0, PowerDeviceD3, STATUS_DEVICE_BUSY},
    };
    for (const Row& row : rows) {
        FakePort f(6, row.busy, row.hibernate, 0);
        EXPECT_EQ(VESKMODEM_QueryPowerChange(&f.device, PowerSystemSleeping3, row.deviceState), row.expected) << row.what;
    }
    // Without a port context a low state is an invalid parameter, not a silent consent.
    FakePort f(6, 0, 0, 0);
    f.extension.DriverDeviceContext = nullptr;
    EXPECT_EQ(VESKMODEM_QueryPowerChange(&f.device, PowerSystemSleeping3, PowerDeviceD3), STATUS_INVALID_PARAMETER);
}

TEST(PortVetoes, QueryRemove) {
    struct Row {
        const char* what;
        ULONG osCode;
        LONG busy;
        ULONG mbn;
        NTSTATUS expected;
    };
    // The last two rows differ only in the OS code, 12 against 11, and so pin the boundary of
    // mobile-broadband mode.
    const Row rows[] = {
        {"closed", 6, 0, 0, STATUS_SUCCESS},
        {"open", 6, 1, 0, STATUS_DEVICE_BUSY},
        {"open, mobile-broadband mode", 12, 1, 1, STATUS_SUCCESS},
        {"open, UsePortForMBN below OS code 12", 11, 1, 1, STATUS_DEVICE_BUSY},
    };
    for (const Row& row : rows) {
        FakePort f(row.osCode, row.busy, 1, row.mbn);
        EXPECT_EQ(VESKMODEM_QueryRemove(&f.device), row.expected) << row.what;
    }
    // The port is closed here, so only the missing context can explain the error.
    FakePort f(6, 0, 0, 0);
    f.extension.DriverDeviceContext = nullptr;
    EXPECT_EQ(VESKMODEM_QueryRemove(&f.device), STATUS_INVALID_PARAMETER);
}

}  // namespace
