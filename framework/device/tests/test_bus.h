// The small bus driver under the framework tests' devices: PDOs, each with a devnode when the
// fixture gives one, every IRP to them answered by the fixture's dispatch routine.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kernel/devnode_keys.h"
#include "kernel/io_sim.h"

namespace testbus {

inline NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

struct Bus {
    const char16_t* name;        // of the bus driver object
    PDRIVER_DISPATCH dispatch;   // every major function of the bus
    PDRIVER_OBJECT driver = nullptr;
    std::vector<PDEVICE_OBJECT> pdos;

    // A new PDO, the bus driver made on first use; with `devnode` attached when one is given.
    PDEVICE_OBJECT CreatePdo(std::optional<sim::devnode::Devnode> devnode = std::nullopt) {
        if (driver == nullptr) {
            EXPECT_EQ(sim::io::CreateDriverObject(name, nullptr, &driver), STATUS_SUCCESS);
            for (auto& f : driver->MajorFunction) f = dispatch;
        }
        PDEVICE_OBJECT pdo = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);
        if (pdo == nullptr) return nullptr;
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        if (devnode) sim::devnode::Attach(pdo, std::move(*devnode));
        pdos.push_back(pdo);
        return pdo;
    }

    // Deletes the PDOs and the bus driver.
    void Remove() {
        for (PDEVICE_OBJECT pdo : pdos) IoDeleteDevice(pdo);
        pdos.clear();
        if (driver != nullptr) sim::io::DeleteDriverObject(driver, false);
        driver = nullptr;
    }
};

// Unloads a test driver (every device removed and deleted) and removes the bus below it.
inline void UnloadAll(PDRIVER_OBJECT testDriver, Bus& bus) {
    if (testDriver != nullptr) sim::io::DeleteDriverObject(testDriver, true);
    bus.Remove();
}

}  // namespace testbus
