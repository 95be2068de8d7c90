// The application file API: opens by path, exclusive devices, create/cleanup/close order,
// file and device object lifetime, overlapped requests and CancelIo.
#include <string>
#include <vector>

#include "io_fixture.h"

namespace {

using namespace iotest;
using namespace sim::app;

// Drives the application file calls against a fake serial port and checks which requests reach it,
// in what order, and what is left afterwards. Each test boots a machine, builds a Port inside it
// and makes its calls through InApp, because the file calls demand an application thread. The
// handler stored in Handlers() for the device sees each request, and the log, last file object and
// pended read it keeps are what the tests compare. A test that builds a Port also removes its
// symbolic link before the run ends, since the end-of-run checks count leftover links as leaks.
const char* MajorName(UCHAR major) {
    switch (major) {
    case IRP_MJ_CREATE: return "create";
    case IRP_MJ_CLEANUP: return "cleanup";
    case IRP_MJ_CLOSE: return "close";
    case IRP_MJ_READ: return "read";
    case IRP_MJ_WRITE: return "write";
    case IRP_MJ_DEVICE_CONTROL: return "ioctl";
    case IRP_MJ_FLUSH_BUFFERS: return "flush";
    default: return "other";
    }
}

// A port-like device: records each request, pends reads until told, completes the rest.
struct Port {
    // Must stay ahead of device: members are initialized in declaration order, and MakeDevice
    // needs the driver.
    PDRIVER_OBJECT driver = MakeDriver();
    PDEVICE_OBJECT device = MakeDevice(driver, u"\\Device\\pn48mdm000");
    std::vector<std::string> log;
    std::u16string lastFileName;
    // Borrowed from the request without taking a reference, so read it only while the handle is
    // open.
    PFILE_OBJECT lastFile = nullptr;
    // Holds the latest pended read only; a second read would overwrite it. Whoever takes it must
    // complete it.
    PIRP pendingRead = nullptr;

    Port() {
        device->Flags |= DO_BUFFERED_IO;
        Name link(u"\\DosDevices\\COM3"), name(u"\\Device\\pn48mdm000");
        IoCreateUnprotectedSymbolicLink(link.get(), name.get());
        // The handler captures this, so the Port must stay in place and outlive every request sent
        // to its device.
        Handlers()[device] = [this](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            log.push_back(MajorName(stack->MajorFunction));
            lastFile = stack->FileObject;
            // Copied as text at create time, so a test can compare it without touching the file
            // object.
            if (stack->MajorFunction == IRP_MJ_CREATE) lastFileName = sim::io::FromCounted(&stack->FileObject->FileName);
            if (stack->MajorFunction == IRP_MJ_READ) {
                // A driver that returns STATUS_PENDING must first mark the IRP pending, and may
                // complete it only later.
                IoMarkIrpPending(irp);
                pendingRead = irp;
                return STATUS_PENDING;
            }
            return Complete(irp, STATUS_SUCCESS);
        };
    }
    // Called by hand rather than from a destructor because one test removes the link in the middle
    // of a run, while a handle is still open.
    void RemoveLink() {
        Name link(u"\\DosDevices\\COM3");
        IoDeleteSymbolicLink(link.get());
    }
};

TEST(AppFile, OpenPathsAndFileName) {
    struct PathCase {
        const char* path;
        NTSTATUS status;
        std::u16string fileName;
    };
    // Whatever follows the device name becomes the file name, with its leading backslash.
    // "\\.\COM3\Tsp" goes through the link to \Device\pn48mdm000 and leaves "\Tsp"; a bare device
    // path leaves an empty name. COM4 has no link, so the lookup itself fails.
    const PathCase cases[] = {
        {"\\\\.\\COM3", STATUS_SUCCESS, u""},
        {"\\\\.\\COM3\\Tsp", STATUS_SUCCESS, u"\\Tsp"},
        {"\\Device\\pn48mdm000", STATUS_SUCCESS, u""},
        {"\\Device\\pn48mdm000\\Tsp", STATUS_SUCCESS, u"\\Tsp"},
        {"\\DosDevices\\COM3", STATUS_SUCCESS, u""},
        {"\\\\.\\COM4", STATUS_OBJECT_NAME_NOT_FOUND, u""},
    };
    ExpectOk(RunMachine([&] {
        Port port;
        InApp([&] {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.path);
                // Starts at an arbitrary value so the failure case shows that CreateFile itself
                // stores kInvalidHandle.
                Handle h = 77;
                EXPECT_EQ(CreateFile(c.path, &h), c.status);
                if (c.status != STATUS_SUCCESS) {
                    EXPECT_EQ(h, kInvalidHandle);
                    continue;
                }
                EXPECT_EQ(port.lastFileName, c.fileName);
                EXPECT_EQ(port.lastFile->DeviceObject, port.device);
                EXPECT_EQ(CloseHandle(h), STATUS_SUCCESS);
            }
        });
        port.RemoveLink();
    }));
}

TEST(AppFile, CreateCleanupCloseOrderAndExclusiveOpen) {
    ExpectOk(RunMachine([] {
        Port port;
        port.device->Flags |= DO_EXCLUSIVE;
        InApp([&] {
            Handle first = kInvalidHandle, second = kInvalidHandle;
            ASSERT_EQ(CreateFile("\\\\.\\COM3", &first), STATUS_SUCCESS);
            EXPECT_EQ(port.device->ReferenceCount, 1);
            // Refused before the driver is asked: the expected log below has no second create
            // between "create" and "write".
            EXPECT_EQ(CreateFile("\\\\.\\COM3", &second), STATUS_ACCESS_DENIED);
            EXPECT_EQ(second, kInvalidHandle);
            ULONG n = 0;
            EXPECT_EQ(WriteFile(first, "AT\r", 3, &n), STATUS_SUCCESS);
            EXPECT_EQ(FlushFileBuffers(first), STATUS_SUCCESS);
            EXPECT_EQ(CloseHandle(first), STATUS_SUCCESS);
            EXPECT_EQ(CloseHandle(first), STATUS_INVALID_HANDLE);
            EXPECT_EQ(port.device->ReferenceCount, 0);
            // The device can be opened again only because closing the first handle brought the
            // count back to 0.
            ASSERT_EQ(CreateFile("\\\\.\\COM3", &second), STATUS_SUCCESS);
            CloseHandle(second);
        });
        const std::vector<std::string> expected = {"create", "write", "flush", "cleanup", "close", "create", "cleanup", "close"};
        EXPECT_EQ(port.log, expected);
        port.RemoveLink();
    }));
}

TEST(AppFile, DeviceStillInitializingCannotBeOpened) {
    ExpectOk(RunMachine([] {
        Port port;
        port.device->Flags |= DO_DEVICE_INITIALIZING;
        InApp([&] {
            Handle h = kInvalidHandle;
            // The handler is not called for this attempt, so the log at the end holds a single
            // create.
            EXPECT_EQ(CreateFile("\\\\.\\COM3", &h), STATUS_NO_SUCH_DEVICE);
            port.device->Flags &= ~DO_DEVICE_INITIALIZING;
            ASSERT_EQ(CreateFile("\\\\.\\COM3", &h), STATUS_SUCCESS);
            CloseHandle(h);
        });
        EXPECT_EQ(port.log, std::vector<std::string>({"create", "cleanup", "close"}));
        port.RemoveLink();
    }));
}

TEST(AppFile, FailedCreateLeavesNoFileObject) {
    ExpectOk(RunMachine([] {
        Port port;
        port.device->Flags |= DO_EXCLUSIVE;
        // Replaces the Port's own handler, so the driver itself now refuses the create and nothing
        // is logged.
        Handlers()[port.device] = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_DEVICE_BUSY); };
        InApp([&] {
            Handle h = kInvalidHandle;
            EXPECT_EQ(CreateFile("\\\\.\\COM3", &h), STATUS_DEVICE_BUSY);
            // The open had to be counted before the driver was asked; if the failure did not undo
            // that, an exclusive device would stay busy for good.
            EXPECT_EQ(port.device->ReferenceCount, 0);
            // One reference is the device alone; a leftover file object would add to it.
            EXPECT_EQ(sim::io::ObjectReferences(port.device), 1);
        });
        port.RemoveLink();
    }));
}

TEST(AppFile, CloseWaitsForOutstandingRequestsAndDeviceOutlivesDelete) {
    ExpectOk(RunMachine([] {
        Port port;
        PDEVICE_OBJECT device = port.device;
        InApp([&] {
            Handle h = kInvalidHandle;
            ASSERT_EQ(CreateFile("\\\\.\\COM3", &h), STATUS_SUCCESS);
            char buffer[8] = {};
            Overlapped ov;
            // The pended read keeps the file object in use, which is what holds back the close
            // request further down.
            EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, nullptr, &ov), STATUS_PENDING);
            EXPECT_FALSE(ov.Done());
            EXPECT_EQ(CloseHandle(h), STATUS_SUCCESS);
            // Cleanup came, close waits for the read.
            EXPECT_EQ(port.log.back(), "cleanup");
            // The device goes away while the file object still refers to it.
            port.RemoveLink();
            // Deleting only marks the device here, because the file object still refers to it. It
            // is freed once the close has gone through.
            IoDeleteDevice(device);
            EXPECT_TRUE(sim::io::IsDeletePending(device));
            PIRP read = port.pendingRead;
            // The device uses buffered I/O, so the data goes into the system buffer. Completing
            // with a count of 4 is what brings those four bytes to the caller's buffer.
            std::memcpy(read->AssociatedIrp.SystemBuffer, "OK\r\n", 4);
            Complete(read, STATUS_SUCCESS, 4);
            EXPECT_TRUE(ov.Wait());
            EXPECT_EQ(ov.Status(), STATUS_SUCCESS);
            EXPECT_EQ(ov.Information(), 4u);
            EXPECT_EQ(std::string(buffer, 4), "OK\r\n");
            LARGE_INTEGER settle;
            // A negative time is relative: -10 * 10000 units is 10 ms from now. The pause lets the
            // held-back close reach the driver before the log is compared.
            settle.QuadPart = -10 * sim::kMs;
            KeDelayExecutionThread(UserMode, FALSE, &settle);
        });
        const std::vector<std::string> expected = {"create", "read", "cleanup", "close"};
        EXPECT_EQ(port.log, expected);
        EXPECT_EQ(sim::io::ObjectReferences(device), -1);   // freed after the close
    }));
}

TEST(AppFile, OverlappedResultAndCancelIo) {
    ExpectOk(RunMachine([] {
        Port port;
        Handlers()[port.device] = [&](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            if (stack->MajorFunction != IRP_MJ_READ) return Complete(irp, STATUS_SUCCESS);
            IoMarkIrpPending(irp);
            // The cancel routine is entered with the cancel spin lock held and must release it at
            // the saved IRQL before completing the IRP. It captures nothing, so it can convert to
            // a plain function pointer.
            IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
                IoReleaseCancelSpinLock(irp->CancelIrql);
                Complete(irp, STATUS_CANCELLED);
            });
            return STATUS_PENDING;
        };
        InApp([&] {
            Handle h = kInvalidHandle;
            ASSERT_EQ(CreateFile("\\\\.\\COM3", &h), STATUS_SUCCESS);
            char a[4], b[4];
            Overlapped first, second;
            EXPECT_EQ(ReadFile(h, a, 4, nullptr, &first), STATUS_PENDING);
            EXPECT_EQ(ReadFile(h, b, 4, nullptr, &second), STATUS_PENDING);
            // Starts at 99 so the later check for 0 shows that the byte count was really written.
            ULONG n = 99;
            EXPECT_EQ(GetOverlappedResult(h, &first, &n, false), STATUS_PENDING);
            // Nothing completes the read, so the timed wait runs out after 5 ms and leaves the
            // request outstanding.
            EXPECT_FALSE(first.Wait(5 * sim::kMs));
            // One call cancels both reads, since it works on the handle and not on a single
            // Overlapped.
            EXPECT_EQ(CancelIo(h), STATUS_SUCCESS);
            EXPECT_EQ(GetOverlappedResult(h, &first, &n, true), STATUS_CANCELLED);
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(GetOverlappedResult(h, &second, &n, true), STATUS_CANCELLED);
            // Checked before the handle is closed, so it is the cancel and not the close that
            // finished the requests.
            EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
            CloseHandle(h);
        });
        port.RemoveLink();
    }));
}

TEST(AppFile, RequiresAnApplicationThread) {
    // The body runs as a kernel thread, and InApp is left out on purpose so that CreateFile is
    // called from it.
    ExpectBugCheck(RunMachine([] {
                       Handle h;
                       CreateFile("\\\\.\\COM3", &h);
                   }),
                   "app-call-from-kernel-thread");
}

TEST(AppFile, HandleLeftOpenIsReported) {
    sim::RunResult result = RunMachine([] {
        Port port;
        InApp([] {
            Handle h;
            CreateFile("\\Device\\pn48mdm000", &h);
        });
        // With the link gone, the open handle is the only finding, so the count of exactly one
        // holds.
        port.RemoveLink();
    });
    // A leak is listed after the run and is not a bug check, so the two are tested apart.
    EXPECT_FALSE(result.bugChecked);
    ASSERT_EQ(result.leaks.size(), 1u);
    EXPECT_NE(result.leaks[0].find("handle left open"), std::string::npos) << result.leaks[0];
}

}  // namespace
