// The port's IRP front end through the application API: pn48tpw's dispatch record (TestProtocol
// 3) on a CDC modem, with traced open and close operations of the USB function and serial slots
// that queue on the mask queue.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"

#include "kernel/app_file.h"
#include "kernel/io_sim.h"
#include "kernel/sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "pnp/power_sim.h"
#include "port/context/port_context.h"
#include "port/dispatch/dispatch.h"
#include "tests/support/seeds.h"
#include "usb/cdc_device.h"
#include "usb/usb_sim.h"
#include "tests/e2e/port_app.h"

namespace {

using porte2e::Narrow;
using porte2e::OnApp;
using porte2e::Racing;

using Strings = std::vector<std::string>;
using sim::machine::RegValue;
using fwe2e::Dword;
using sim::app::Handle;

constexpr ULONG kFunction37 = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 37, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kFunction0 = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
// IOCTL_SERIAL_GET_BAUD_RATE is function 20 with METHOD_BUFFERED and FILE_ANY_ACCESS. This code
// and the next keep the function number but change the method or the access bits, so the routing
// test can show that the function number alone does not select a slot.
constexpr ULONG kBaudNeither = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 20, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kBaudReadAccess = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 20, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG kOtherPrivate = 0x00222008UL;

// Filters the whole trace log on each call. The prefix "DbgPrint: tpw: " is 15 characters, so
// "DbgPrint: tpw: open" yields "open"; a change to the prefix needs a change to the 15 below.
Strings Lines() {
    Strings out;
    for (const std::string& line : sim::TraceLog()) {
        auto at = line.find("DbgPrint: tpw: ");
        if (at != std::string::npos) out.push_back(line.substr(at + 15));
    }
    return out;
}

// The lines written since the mark, and a new mark.
Strings Take(size_t& mark) {
    Strings all = Lines();
    // The clamp keeps the start iterator inside the vector if the log is shorter than the mark, in
    // which case the result is empty.
    Strings out(all.begin() + std::min(mark, all.size()), all.end());
    mark = all.size();
    return out;
}

// Borrowed pointers to the device pair; nothing here owns or references them. Once the device is
// deleted, fdo is good only for comparing addresses, as Live does, and context() and extension()
// must not be called.
struct Port {
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::string path;   // the device name
    PVESKMODEM_PORT_CONTEXT context() const { return VESKMODEM_GetPortContext(fdo); }
    PVESKUSB_DEVICE_EXTENSION extension() const { return VESKUSB_GetExtension(fdo); }
};

// Boots pn48tpw with the dispatch record for a CDC modem, plugs it and runs body on the started
// port; unplugs at the end when body did not.
void WithPort(std::vector<RegValue> values, const std::function<void(Port&)>& body, sim::Options options = {}) {
    // The vector is this function's own copy, so a table row or a sweep can pass the same values
    // again for another machine without the two fixed settings piling up.
    values.push_back(Dword("TestProtocol", 3));
    values.push_back(Dword("DisableCommPortRegistration", 1));
    // Everything up to Shutdown runs inside the simulation. A failed ASSERT in the lambda returns
    // only from the lambda, so the result is still checked below.
    sim::RunResult result = sim::Run(options, [&] {
        std::string error;
        sim::machine::Machine m =
            fwe2e::TestDriverMachine("port dispatch", "pn48tpw", "USB\\VID_1F5A&PID_7CDC", std::move(values), 6);
        ASSERT_TRUE(sim::machine::Boot(m, PN48_TEST_DRIVER_DIR, &error)) << error;
        Port port;
        port.pdo = sim::usb::Plug(sim::usb::MakeCdcDevice(sim::usb::CdcDevice{}));
        // The device stack must be built before TopOfStack is asked for the FDO; read earlier, the
        // top could still be the PDO itself.
        sim::pnp::WaitIdle();
        port.fdo = sim::io::TopOfStack(port.pdo);
        ASSERT_NE(port.context(), nullptr);
        port.path = Narrow(port.extension()->DeviceName);
        body(port);
        // Some bodies unplug the device themselves, and those must not unplug it a second time
        // here.
        if (sim::usb::IsConnected(port.pdo)) sim::usb::Unplug(port.pdo);
        sim::pnp::WaitIdle();
        // Holds for every test that uses this helper: a body has to close its handles and let its
        // requests end, or a request left pending shows up here.
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        sim::machine::Shutdown();
    });
    // Only the first leak is printed, and the empty check keeps the index valid when the run
    // failed for another reason.
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

// The three counters are compared together, so a single expectation such as {1, 1, 1} states the
// whole open state. They come from two places: BusyCount from the device extension, the other two
// from the port context.
struct Counts {
    LONG busy, fileOpens, opens;
    bool operator==(const Counts&) const = default;
};
// Lets gtest print the counters by name when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Counts& c) {
    return o << "busy " << c.busy << ", file opens " << c.fileOpens << ", USB opens " << c.opens;
}
Counts CountsOf(const Port& p) { return {p.extension()->BusyCount, p.context()->FileOpenCount, p.context()->OpenCount}; }

// Starts from a failure status, so a create that never ran cannot pass for a success. The handle
// is valid only when the result is STATUS_SUCCESS, and the caller then closes it.
NTSTATUS Open(const std::string& path, Handle* h, ULONG options = 0) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    OnApp([&] {
        sim::app::OpenOptions o;
        o.createOptions = options;
        status = sim::app::CreateFile(path, h, o);
    });
    return status;
}

void Close(Handle h) {
    OnApp([&] { EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS); });
}

struct Reply {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG bytes = 0;
    std::vector<unsigned char> out;
};

// Sends a request without an overlapped structure, so it suits codes that complete by themselves;
// a wait that stays pending goes through Issue instead. The buffer is filled with 0xEE first, so
// that untouched bytes do not look like a zeroed answer.
Reply Ioctl(Handle h, ULONG code, ULONG outLength) {
    Reply r;
    r.out.assign(outLength, 0xEE);
    OnApp([&] { r.status = sim::app::DeviceIoControl(h, code, nullptr, 0, r.out.data(), outLength, &r.bytes); });
    return r;
}

TEST(PortDispatch, OpenCloseAndReopenInBothOrders) {
    struct Row {
        const char* what;
        std::vector<RegValue> values;
        Strings open;
    };
    // The setting swaps only the last two steps of the open. The receive buffers come first in
    // both rows, and the close below has one order for both: the reader stops before the class is
    // closed.
    const std::vector<Row> rows = {
        {"default: the class open before reading", {}, {"alloc-rx", "open", "start-reading"}},
        {"WantClearFeaturePriorToClassOpen: reading first",
         {Dword("WantClearFeaturePriorToClassOpen", 1)},
         {"alloc-rx", "start-reading", "open"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithPort(row.values, [&](Port& port) {
            // Taken after the boot, so the lines written while the device started do not count
            // towards the first open.
            size_t mark = Lines().size();
            // The second round repeats the same expectations on the same device, which fails if
            // the first close left a count, a buffer or a reader state behind.
            for (int round = 0; round < 2; ++round) {
                Handle h = 0;
                ASSERT_EQ(Open(port.path, &h), STATUS_SUCCESS);
                EXPECT_EQ(Take(mark), row.open);
                EXPECT_EQ(CountsOf(port), (Counts{1, 1, 1}));
                Handle second = 0;
                // The port is exclusive. The refused open must be turned away before it traces a
                // step or changes a counter, since its undo could otherwise take down the first
                // open.
                EXPECT_EQ(Open(port.path, &second), STATUS_ACCESS_DENIED);
                EXPECT_EQ(CountsOf(port), (Counts{1, 1, 1})) << "the first open is untouched";
                EXPECT_TRUE(Take(mark).empty());
                Close(h);
                EXPECT_EQ(Take(mark), (Strings{"stop-reading", "close"}));
                EXPECT_EQ(CountsOf(port), (Counts{0, 0, 0}));
            }
        });
    }
}

// A failed class open stops the reader again, closes nothing it did not open, and leaves every
// count as it was.
TEST(PortDispatch, FailedOpensUndoTheirSteps) {
    struct Row {
        const char* what;
        std::vector<RegValue> values;
        ULONG options;
        NTSTATUS status;
        Strings lines;
    };
    // The application sees STATUS_NO_SUCH_DEVICE although the function's open is set to return
    // 0xC0000001, so the port replaces the status. In the first row stop-reading appears although
    // reading never started: the undo does not depend on how far the open got. The directory open
    // is refused before any step, hence no lines.
    const std::vector<Row> rows = {
        {"Open fails", {Dword("OpenStatus", 0xC0000001)}, 0, STATUS_NO_SUCH_DEVICE,
         {"alloc-rx", "open", "stop-reading"}},
        {"Open fails after reading started",
         {Dword("OpenStatus", 0xC0000001), Dword("WantClearFeaturePriorToClassOpen", 1)}, 0, STATUS_NO_SUCH_DEVICE,
         {"alloc-rx", "start-reading", "open", "stop-reading"}},
        {"a directory open", {}, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithPort(row.values, [&](Port& port) {
            size_t mark = Lines().size();
            Handle h = 0;
            EXPECT_EQ(Open(port.path, &h, row.options), row.status);
            EXPECT_EQ(Take(mark), row.lines);
            EXPECT_EQ(CountsOf(port), (Counts{0, 0, 0}));
            // This counter covers creates still under way, so a failure path that returns early
            // without lowering it would be caught here even with the other counts at zero.
            EXPECT_EQ(port.extension()->CreatesInProgress, 0);
        });
    }
}

// Sends an internal device control straight to the FDO, with no file handle, so the port need not
// be open.
NTSTATUS InternalIoctl(PDEVICE_OBJECT fdo, ULONG code) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, fdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The event and the status block live on this stack frame, so the function may not return
    // while the request is pending; its completion would write into a dead frame.
    if (IoCallDriver(fdo, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

ULONG TelephonyMode(const Port& port) {
    // The mode shares a field with the configured heuristics, so only its own bit, 8, is kept: a
    // field of 12 gives 8 and a field of 4 gives 0.
    return port.context()->EnableSelectiveSuspendHeuristics & 8u;
}

// Telephony mode: a "\Tsp" open (exactly that name) when bit 2 permits it, and the internal
// codes; every close clears it.
TEST(PortDispatch, TelephonyMode) {
    struct Row {
        const char* what;
        ULONG heuristics;
        const char* suffix;
        ULONG mode;
    };
    // All four opens succeed; only the mode differs. The name is compared with case, so "\tsp"
    // opens the port as an ordinary file, and the right name without bit 2 does the same.
    const std::vector<Row> rows = {
        {"\\Tsp with bit 2", 4, "\\Tsp", 8},
        {"\\tsp in lower case", 4, "\\tsp", 0},
        {"\\Tsp without bit 2", 0, "\\Tsp", 0},
        {"no file name", 4, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithPort({Dword("EnableSelectiveSuspendHeuristics", row.heuristics)}, [&](Port& port) {
            Handle h = 0;
            ASSERT_EQ(Open(port.path + row.suffix, &h), STATUS_SUCCESS);
            EXPECT_EQ(TelephonyMode(port), row.mode);
            Close(h);
            EXPECT_EQ(TelephonyMode(port), 0u) << "cleared by close";
        });
    }
    // The internal codes are tried on a port nobody has opened. The values 4 and 0 stand for bit 2
    // set and clear, the same condition that governs the "\Tsp" open.
    for (ULONG heuristics : {4u, 0u}) {
        SCOPED_TRACE(heuristics);
        WithPort({Dword("EnableSelectiveSuspendHeuristics", heuristics)}, [&](Port& port) {
            const NTSTATUS on = InternalIoctl(port.fdo, VESKMODEM_IOCTL_TELEPHONY_ON);
            if (heuristics != 0) {
                EXPECT_EQ(on, STATUS_SUCCESS);
                EXPECT_EQ(TelephonyMode(port), 8u);
            } else {
                EXPECT_NE(on, STATUS_SUCCESS) << "passed to the framework's handler";
                EXPECT_EQ(TelephonyMode(port), 0u);
            }
            // Switching off succeeds in both runs, including the one where switching on was
            // refused and there is no mode to clear.
            EXPECT_EQ(InternalIoctl(port.fdo, VESKMODEM_IOCTL_TELEPHONY_OFF), STATUS_SUCCESS);
            EXPECT_EQ(TelephonyMode(port), 0u);
        });
    }
}

TEST(PortDispatch, DeviceControlRouting) {
    struct Row {
        const char* what;
        ULONG code;
        ULONG outLength;
        NTSTATUS status;
        ULONG bytes;
    };
    // These answers must be the same with the private codes on or off. The two successful rows
    // cover both ways a slot can finish: completing the IRP with its own byte count of 4, or
    // leaving the completion to the dispatcher with 0 bytes.
    const std::vector<Row> common = {
        {"empty slot", IOCTL_SERIAL_SET_BAUD_RATE, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"slot completing the IRP itself", IOCTL_SERIAL_GET_BAUD_RATE, 4, STATUS_SUCCESS, 4},
        {"slot completed by the dispatcher", IOCTL_SERIAL_PURGE, 0, STATUS_SUCCESS, 0},
        {"function 0", kFunction0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"function 37", kFunction37, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"METHOD_NEITHER", kBaudNeither, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"access bits", kBaudReadAccess, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    // With the flag off the private codes get buffers that would be large enough, so the refusal
    // comes from the flag and not from the length.
    const std::vector<Row> withoutFlag = {
        {"reference text without the flag", VESKMODEM_IOCTL_DATA_PORT_REFERENCE, 44, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"data-port wait without the flag", VESKMODEM_IOCTL_DATA_PORT_WAIT, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    // The text is 38 characters of braced GUID plus 5 for ":DATA", 43 in all, and the terminating
    // zero makes 44. A buffer of 43 is therefore refused whole, with 0 bytes returned. The wait is
    // tried only with a short buffer, because a long enough one would stay pending.
    const std::vector<Row> withFlag = {
        {"reference text, 43 bytes", VESKMODEM_IOCTL_DATA_PORT_REFERENCE, 43, STATUS_BUFFER_TOO_SMALL, 0},
        {"reference text, 44 bytes", VESKMODEM_IOCTL_DATA_PORT_REFERENCE, 44, STATUS_SUCCESS, 44},
        {"data-port wait, 3 bytes", VESKMODEM_IOCTL_DATA_PORT_WAIT, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"an unknown private code", kOtherPrivate, 4, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    for (ULONG flag : {0u, 1u}) {
        WithPort({Dword("EnableCR1146", flag)}, [&](Port& port) {
            Handle h = 0;
            ASSERT_EQ(Open(port.path, &h), STATUS_SUCCESS);
            std::vector<Row> rows = common;
            const auto& extra = flag != 0 ? withFlag : withoutFlag;
            rows.insert(rows.end(), extra.begin(), extra.end());
            for (const Row& row : rows) {
                SCOPED_TRACE(row.what);
                Reply r = Ioctl(h, row.code, row.outLength);
                EXPECT_EQ(r.status, row.status);
                EXPECT_EQ(r.bytes, row.bytes);
                if (row.code == VESKMODEM_IOCTL_DATA_PORT_REFERENCE && r.status == STATUS_SUCCESS) {
                    // Building the string from a plain pointer relies on the terminating zero
                    // being among the 44 bytes returned.
                    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.out.data())),
                              "{3C1E9B70-5A42-4D86-9F13-6B2E0C7A4D59}:DATA");
                }
            }
            // The handle outlives the device here: a code that worked a moment ago now fails with
            // STATUS_DELETE_PENDING, and closing the handle must still succeed.
            sim::usb::Unplug(port.pdo);
            sim::pnp::WaitIdle();
            EXPECT_EQ(Ioctl(h, IOCTL_SERIAL_GET_BAUD_RATE, 4).status, STATUS_DELETE_PENDING);
            Close(h);
        });
    }
}

// In the error-abort state every request but GET_COMMSTATUS is cancelled until the errors are
// cleared; the state set here is what the receive path sets on an error.
TEST(PortDispatch, ErrorAbortCancelsEverythingButGetCommStatus) {
    WithPort({}, [](Port& port) {
        Handle h = 0;
        ASSERT_EQ(Open(port.path, &h), STATUS_SUCCESS);
        // The abort state needs both parts, the handshake flag and a nonzero error mask. Clearing
        // CommErrors alone ends it further down, with the flag still set.
        port.context()->HandFlow.ControlHandShake |= SERIAL_ERROR_ABORT;
        port.context()->CommErrors = SERIAL_ERROR_FRAMING;
        EXPECT_EQ(Ioctl(h, IOCTL_SERIAL_GET_BAUD_RATE, 4).status, STATUS_CANCELLED);
        // Function 37 normally gives STATUS_INVALID_DEVICE_REQUEST, so STATUS_CANCELLED shows that
        // the abort check comes before the code is looked up.
        EXPECT_EQ(Ioctl(h, kFunction37, 0).status, STATUS_CANCELLED);
        EXPECT_EQ(Ioctl(h, IOCTL_SERIAL_GET_COMMSTATUS, sizeof(SERIAL_STATUS)).status, STATUS_INVALID_DEVICE_REQUEST)
            << "passed on to its (empty) slot";
        port.context()->CommErrors = 0;
        EXPECT_EQ(Ioctl(h, IOCTL_SERIAL_GET_BAUD_RATE, 4).status, STATUS_SUCCESS);
        Close(h);
    });
}

// Storage for one asynchronous request. It must stay in place until the request has ended, because
// the status and the output value are written into it. The 0xEEEEEEEE start value makes a written
// 1 recognisable.
struct Pending {
    sim::app::Overlapped overlapped;
    ULONG out = 0xEEEEEEEE;
    NTSTATUS issued = STATUS_UNSUCCESSFUL;
};

// Runs on the calling thread instead of going through OnApp, so the request belongs to that thread
// and a later CancelIo from the same thread finds it.
void Issue(Handle h, ULONG code, Pending& p) {
    p.issued = sim::app::DeviceIoControl(h, code, nullptr, 0, &p.out, sizeof(p.out), nullptr, &p.overlapped);
}

// Two waits: the second ends the first as cancelled; the device's removal ends the second with
// the value 1. At cleanup a pending wait ends as cancelled.
TEST(PortDispatch, DataPortWait) {
    WithPort({Dword("EnableCR1146", 1)}, [](Port& port) {
        OnApp([&] {
            Handle h = 0;
            ASSERT_EQ(sim::app::CreateFile(port.path, &h), STATUS_SUCCESS);
            Pending first, second;
            Issue(h, VESKMODEM_IOCTL_DATA_PORT_WAIT, first);
            EXPECT_EQ(first.issued, STATUS_PENDING);
            Issue(h, VESKMODEM_IOCTL_DATA_PORT_WAIT, second);
            EXPECT_EQ(second.issued, STATUS_PENDING);
            // A zero timeout: the first wait must already be over when the call that issued the
            // second returns.
            ASSERT_TRUE(first.overlapped.Wait(0));
            EXPECT_EQ(first.overlapped.Status(), STATUS_CANCELLED);
            EXPECT_FALSE(second.overlapped.Done());
            // Unplugged with the handle still open, so the removal and not the cleanup is what
            // ends the second wait.
            sim::usb::Unplug(port.pdo);
            ASSERT_TRUE(second.overlapped.Wait(10 * sim::kMs));
            EXPECT_EQ(second.overlapped.Status(), STATUS_SUCCESS);
            EXPECT_EQ(second.overlapped.Information(), sizeof(ULONG));
            EXPECT_EQ(second.out, 1u);
            EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
        });
    });
    WithPort({Dword("EnableCR1146", 1)}, [](Port& port) {
        OnApp([&] {
            Handle h = 0;
            ASSERT_EQ(sim::app::CreateFile(port.path, &h), STATUS_SUCCESS);
            Pending wait;
            Issue(h, VESKMODEM_IOCTL_DATA_PORT_WAIT, wait);
            EXPECT_EQ(wait.issued, STATUS_PENDING);
            EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
            // Checked without waiting, because the cleanup inside CloseHandle has to finish the
            // request before the close returns.
            ASSERT_TRUE(wait.overlapped.Done());
            EXPECT_EQ(wait.overlapped.Status(), STATUS_CANCELLED);
            EXPECT_FALSE(port.context()->DataPortWaitPending);
        });
    });
}

// The mask queue: FIFO starts, the old current IRP completed by the get-next routine, queued
// and current IRPs cancelled exactly once by the purge, by CancelIo and at cleanup.
TEST(PortDispatch, SerialQueues) {
    WithPort({}, [](Port& port) {
        OnApp([&] {
            Handle h = 0;
            ASSERT_EQ(sim::app::CreateFile(port.path, &h), STATUS_SUCCESS);
            size_t mark = Lines().size();
            // The first wait becomes the current IRP and the other two stay in the queue behind
            // it.
            Pending w[3];
            for (Pending& p : w) {
                Issue(h, IOCTL_SERIAL_WAIT_ON_MASK, p);
                EXPECT_EQ(p.issued, STATUS_PENDING);
            }
            EXPECT_EQ(port.context()->CurrentMaskIrp != nullptr, true);
            // Each mask change completes the current wait and starts the next one. Two rounds
            // finish w[0] and w[1] and leave w[2] current, which the purge below needs.
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(sim::app::DeviceIoControl(h, IOCTL_SERIAL_SET_WAIT_MASK, nullptr, 0, nullptr, 0, nullptr),
                          STATUS_SUCCESS);
                // The completion may come after the mask call has returned, so a short wait is
                // allowed.
                ASSERT_TRUE(w[i].overlapped.Wait(sim::kMs));
                EXPECT_EQ(w[i].overlapped.Status(), STATUS_SUCCESS);
                EXPECT_FALSE(w[i + 1].overlapped.Done()) << "one at a time, in order";
            }
            Pending more[2];
            for (Pending& p : more) Issue(h, IOCTL_SERIAL_WAIT_ON_MASK, p);
            // At this point w[2] is current with more[0] and more[1] queued, so one purge covers
            // both kinds. The call is synchronous and all three must be done when it returns.
            EXPECT_EQ(sim::app::DeviceIoControl(h, IOCTL_SERIAL_PURGE, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
            for (Pending* p : {&w[2], &more[0], &more[1]}) {
                ASSERT_TRUE(p->overlapped.Done());
                EXPECT_EQ(p->overlapped.Status(), STATUS_CANCELLED);
            }
            EXPECT_EQ(Take(mark), Strings{"cancel-current"}) << "only the current IRP has the port's own routine";
            EXPECT_EQ(port.context()->CurrentMaskIrp, nullptr);

            Pending a, b, c;
            // Again one current and one queued request, this time ended by CancelIo; the handle
            // stays open and usable, as the next two waits show.
            Issue(h, IOCTL_SERIAL_WAIT_ON_MASK, a);
            Issue(h, IOCTL_SERIAL_WAIT_ON_MASK, b);
            EXPECT_EQ(sim::app::CancelIo(h), STATUS_SUCCESS);
            ASSERT_TRUE(a.overlapped.Done() && b.overlapped.Done());
            EXPECT_EQ(a.overlapped.Status(), STATUS_CANCELLED);
            EXPECT_EQ(b.overlapped.Status(), STATUS_CANCELLED);
            // The structure can be used again because its earlier request has ended. Here a
            // becomes current and c is queued, so the close meets both states too.
            Issue(h, IOCTL_SERIAL_WAIT_ON_MASK, a);
            Issue(h, IOCTL_SERIAL_WAIT_ON_MASK, c);
            EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
            ASSERT_TRUE(a.overlapped.Done() && c.overlapped.Done()) << "cleanup kills every IRP";
            EXPECT_EQ(c.overlapped.Status(), STATUS_CANCELLED);
            EXPECT_TRUE(IsListEmpty(&port.context()->MaskQueue));
        });
    });
}

// An open port refuses query-remove; a power-down that its heuristics allow closes the USB
// function and the return to D0 opens it again, once each, with the handle still open.
TEST(PortDispatch, OpenPortThroughRemovalQueryAndPowerCycle) {
    struct Row {
        const char* what;
        ULONG hibernate;
        bool suspends;
    };
    const std::vector<Row> rows = {
        {"allowed while open", 0, true},
        {"never suspended", 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithPort({Dword("EnableSuspendHibernateHeuristics", row.hibernate)}, [&](Port& port) {
            Handle h = 0;
            ASSERT_EQ(Open(port.path, &h), STATUS_SUCCESS);
            // Starts as success, so the expectation of STATUS_DEVICE_BUSY fails if the disable
            // never ran.
            NTSTATUS disable = STATUS_SUCCESS;
            OnApp([&] { disable = sim::pnp::Disable(sim::pnp::DevnodePathOf(port.pdo)); });
            EXPECT_EQ(disable, STATUS_DEVICE_BUSY);
            // Taken after the refused disable, so the lines below belong to the power change
            // alone.
            size_t mark = Lines().size();
            const NTSTATUS suspend = sim::power::Suspend(PowerSystemSleeping3);
            if (row.suspends) {
                EXPECT_EQ(suspend, STATUS_SUCCESS);
                EXPECT_NE(sim::power::DeviceState(port.fdo), PowerDeviceD0);
                // Power-down closes the function as a normal close does and then also detaches.
                // The way back attaches and selects the pipes before repeating the three steps of
                // an ordinary open.
                EXPECT_EQ(Take(mark), (Strings{"stop-reading", "close", "detach"}));
                EXPECT_EQ(sim::power::Resume(), STATUS_SUCCESS);
                sim::pnp::WaitIdle();
                EXPECT_EQ(Take(mark), (Strings{"attach", "select-pipes", "alloc-rx", "open", "start-reading"}));
            } else {
                // When the heuristics forbid it, the whole system suspend fails and the port stays
                // in D0 without having started to stop anything.
                EXPECT_NE(suspend, STATUS_SUCCESS);
                EXPECT_EQ(sim::power::DeviceState(port.fdo), PowerDeviceD0);
                EXPECT_TRUE(Take(mark).empty());
            }
            // The counts belong to the handle and not to the USB function, so they read the same
            // after a full power cycle as after a refused one. The close then works as usual.
            EXPECT_EQ(CountsOf(port), (Counts{1, 1, 1}));
            Close(h);
            EXPECT_EQ(Take(mark), (Strings{"stop-reading", "close"}));
        });
    }
}

// Compares addresses and never reads through the pointer, so it may be asked about a device that
// has been deleted.
bool Live(PDEVICE_OBJECT device) {
    for (PDEVICE_OBJECT d : sim::io::Devices())
        if (d == device) return true;
    return false;
}

// A request that outlives the cleanup holds the file: the removal after the unplug finds the
// port open and defers the deletion; the close that follows the request completes once and the
// device then goes from the work item.
void LastCloseOfADeferredDevice(sim::Options options) {
    WithPort({}, [](Port& port) {
        size_t mark = Lines().size();
        bool deferred = false;
        OnApp([&] {
            Handle h = 0;
            ASSERT_EQ(sim::app::CreateFile(port.path, &h), STATUS_SUCCESS);
            Pending parked;
            // The slot for this code parks the request and finishes it later by itself, which the
            // "park" and "unpark" lines show. Neither the cleanup nor the unplug cancels it.
            Issue(h, IOCTL_SERIAL_GET_LINE_CONTROL, parked);
            EXPECT_EQ(parked.issued, STATUS_PENDING);
            sim::usb::Unplug(port.pdo);
            EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
            // The removal comes once the handle is gone; the request still holds the file.
            LARGE_INTEGER wait;
            // A negative value is a relative delay. It has to be long enough for the removal to
            // run and short enough that the parked request is still outstanding, or the deferred
            // state would be missed.
            wait.QuadPart = -150 * sim::kMs;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
            // Live must be tested first: the extension belongs to the device and may be read only
            // while the device exists.
            deferred = Live(port.fdo) && port.extension()->DeletePending;
            // The parked structure is local to this lambda, so the request must end before the
            // lambda returns.
            ASSERT_TRUE(parked.overlapped.Wait(500 * sim::kMs));
        });
        sim::pnp::WaitIdle();
        LARGE_INTEGER settle;
        // Leaves time for the delete work item, which runs after the last close, before the device
        // list is checked.
        settle.QuadPart = -20 * sim::kMs;
        KeDelayExecutionThread(KernelMode, FALSE, &settle);
        EXPECT_TRUE(deferred) << "the removal found the port open";
        // The first stop-reading and detach come from the removal while the request holds the
        // file. Only after "unpark" does the real close run, and it stops the reader again before
        // closing the class.
        EXPECT_EQ(Take(mark), (Strings{"alloc-rx", "open", "start-reading", "park", "stop-reading", "detach", "unpark",
                                       "stop-reading", "close"}));
        EXPECT_FALSE(Live(port.fdo)) << "deleted after the last close";
    }, options);
}

TEST(PortDispatch, LastCloseDeletesADeferredDevice) { LastCloseOfADeferredDevice({}); }

// ---- races on two processors, over seeds ----

// Two application threads: `first` runs until it signals `ready`, then both go on together,
// each after a seeded stall.
struct Pair {
    // A notification event stays signalled, so the second thread passes even if it starts waiting
    // after Go was called.
    KEVENT ready;
    Pair() { KeInitializeEvent(&ready, NotificationEvent, FALSE); }
    // The first function must call Go, or the second thread waits for ever. Both threads are
    // joined before returning, so the functions may use the caller's locals by reference.
    void Run(uint64_t seed, const std::function<void(Pair&)>& first, const std::function<void()>& second) {
        sim::Thread a = sim::CreateThread("app-a", [&] { first(*this); }, true);
        sim::Thread b = sim::CreateThread("app-b", [&] {
            KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, nullptr);
            // The two stalls use different moduli, 0 to 4 here and 0 to 2 in Go, so the seed
            // changes which side starts ahead. Seed 4 delays this thread by 4 and the other by 1.
            KeStallExecutionProcessor(ULONG(seed % 5));
            second();
        }, true);
        sim::JoinThread(a);
        sim::JoinThread(b);
    }
    void Go(uint64_t seed) {
        KeSetEvent(&ready, IO_NO_INCREMENT, FALSE);
        KeStallExecutionProcessor(ULONG(seed % 3));
    }
};

// A seeded number of preemption points, so that one side of a race lands anywhere along the
// other side's path.
void Spread(uint64_t seed, ULONG range) {
    // Runs 0 to range - 1 single steps: seed 50 with range 48 gives 2. The range must not be zero.
    for (ULONG i = 0; i < ULONG(seed % range); ++i) KeStallExecutionProcessor(1);
}

// Names the place where a cancelled wait was caught. No matching line means it never left the
// queue, since the port traces only cancels of a current or starting IRP.
std::string MaskOutcome(const Strings& lines) {
    for (const std::string& l : lines)
        if (l == "cancel-current" || l == "start-cancelled") return l;
    return "cancelled while queued";
}

// Guards against a sweep that passes without ever hitting the race. It counts distinct outcomes,
// not how often each came up, and is skipped when the seeds are not the tests' own range.
void ExpectReached(const std::map<std::string, int>& seen, size_t outcomes) {
    if (!pn48test::OwnSeedRange()) return;
    std::string all;
    for (const auto& [what, count] : seen) all += what + " " + std::to_string(count) + "; ";
    EXPECT_GE(seen.size(), outcomes) << "outcomes reached: " << all;
}

// Each seed on its own machine with two processors, with the port open.
void SweepOpenPort(std::vector<RegValue> values, const std::function<void(Port&, Handle, uint64_t)>& race) {
    // The race function receives an open handle and must close it itself, on this thread or as
    // part of the race.
    pn48test::ForEachSeed(40, [&](uint64_t seed) {
        WithPort(values, [&](Port& port) {
            Handle h = 0;
            ASSERT_EQ(Open(port.path, &h), STATUS_SUCCESS);
            race(port, h, seed);
        }, Racing(seed));
    });
}

// A queued wait is cancelled while the completion of the one before it starts it: it ends as
// cancelled exactly once, in the queue, at its start or as the current IRP.
TEST(PortDispatchRace, CancelAgainstTheStartOfAQueuedIrp) {
    std::map<std::string, int> seen;
    SweepOpenPort({}, [&](Port& port, Handle h, uint64_t seed) {
        size_t mark = Lines().size();
        Pending first, second;
        // Holds back the mask change until the second wait has been issued. Otherwise the first
        // could complete with nothing behind it, and there would be no start to race with.
        KEVENT queued;
        KeInitializeEvent(&queued, NotificationEvent, FALSE);
        Pair pair;
        pair.Run(seed, [&](Pair& p) {
            Issue(h, IOCTL_SERIAL_WAIT_ON_MASK, first);
            p.Go(seed);
            KeWaitForSingleObject(&queued, Executive, KernelMode, FALSE, nullptr);
            KeStallExecutionProcessor(ULONG(seed % 7));
            (void)sim::app::DeviceIoControl(h, IOCTL_SERIAL_SET_WAIT_MASK, nullptr, 0, nullptr, 0, nullptr);
        }, [&] {
            Issue(h, IOCTL_SERIAL_WAIT_ON_MASK, second);
            KeSetEvent(&queued, IO_NO_INCREMENT, FALSE);
            // CancelIo affects only requests of the calling thread, so it reaches the second wait
            // and leaves the first alone. That is why the first must always end with success.
            Spread(seed, 48);
            (void)sim::app::CancelIo(h);
            ASSERT_TRUE(second.overlapped.Wait(10 * sim::kMs));
        });
        ASSERT_TRUE(first.overlapped.Wait(10 * sim::kMs));
        EXPECT_EQ(first.overlapped.Status(), STATUS_SUCCESS);
        EXPECT_EQ(second.overlapped.Status(), STATUS_CANCELLED);
        EXPECT_EQ(port.context()->CurrentMaskIrp, nullptr);
        ++seen[MaskOutcome(Take(mark))];
        Close(h);
    });
    // Two of the three possible places are enough; which of them a seed hits depends on the
    // interleaving.
    ExpectReached(seen, 2);
}

// The current wait's cancel against its completion from the DPC: one of them completes it.
TEST(PortDispatchRace, CancelOfTheCurrentIrpAgainstTheCompletingDpc) {
    std::map<std::string, int> seen;
    SweepOpenPort({}, [&](Port& port, Handle h, uint64_t seed) {
        Pending wait;
        Pair pair;
        pair.Run(seed, [&](Pair& p) {
            // The cancel comes from the thread that issued the wait and the mask change from the
            // other. If the cancel wins, the mask change finds no current wait, so its result is
            // ignored.
            Issue(h, IOCTL_SERIAL_WAIT_ON_MASK, wait);
            p.Go(seed);
            Spread(seed, 48);
            (void)sim::app::CancelIo(h);
        }, [&] {
            (void)sim::app::DeviceIoControl(h, IOCTL_SERIAL_SET_WAIT_MASK, nullptr, 0, nullptr, 0, nullptr);
        });
        ASSERT_TRUE(wait.overlapped.Wait(10 * sim::kMs));
        const NTSTATUS status = wait.overlapped.Status();
        // Either side may win, but the current pointer must be empty afterwards; a leftover
        // pointer would refer to a completed IRP.
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << status;
        EXPECT_EQ(port.context()->CurrentMaskIrp, nullptr);
        ++seen[status == STATUS_SUCCESS ? "completed" : "cancelled"];
        Close(h);
    });
    ExpectReached(seen, 2);
}

// A second data-port wait against the cancel of the first: the first ends as cancelled once,
// the second waits and the removal ends it with the value 1.
TEST(PortDispatchRace, SecondDataPortWaitAgainstTheFirstOnesCancel) {
    SweepOpenPort({Dword("EnableCR1146", 1)}, [&](Port& port, Handle h, uint64_t seed) {
        Pending first, second;
        Pair pair;
        pair.Run(seed, [&](Pair& p) {
            Issue(h, VESKMODEM_IOCTL_DATA_PORT_WAIT, first);
            p.Go(seed);
            Spread(seed, 48);
            (void)sim::app::CancelIo(h);
        }, [&] { Issue(h, VESKMODEM_IOCTL_DATA_PORT_WAIT, second); });
        ASSERT_TRUE(first.overlapped.Wait(10 * sim::kMs));
        // Both sides end the first wait with the same status, so the winner cannot be told apart
        // and no outcomes are counted. The second wait was issued by the other thread, so this
        // CancelIo must not touch it.
        EXPECT_EQ(first.overlapped.Status(), STATUS_CANCELLED);
        EXPECT_FALSE(second.overlapped.Done());
        EXPECT_EQ(port.context()->DataPortWaitPending, TRUE);
        sim::usb::Unplug(port.pdo);
        OnApp([&] { ASSERT_TRUE(second.overlapped.Wait(10 * sim::kMs)); });
        EXPECT_EQ(second.overlapped.Status(), STATUS_SUCCESS);
        EXPECT_EQ(second.out, 1u);
        Close(h);
    });
}

// The close of the port against the unplug, with a data-port wait pending: the cleanup
// cancels it or the surprise removal ends it with the value 1, exactly once.
TEST(PortDispatchRace, CloseAgainstAPendingDataPortWait) {
    std::map<std::string, int> seen;
    SweepOpenPort({Dword("EnableCR1146", 1)}, [&](Port& port, Handle h, uint64_t seed) {
        Pending wait;
        Pair pair;
        pair.Run(seed, [&](Pair& p) {
            Issue(h, VESKMODEM_IOCTL_DATA_PORT_WAIT, wait);
            p.Go(seed);
            // Halving the seed keeps the two delays from moving in step: seed 21 gives 10 steps
            // here and 21 before the unplug, seed 32 gives none here and none there.
            Spread(seed / 2, 16);
            EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS);
        }, [&] {
            Spread(seed, 32);
            sim::usb::Unplug(port.pdo);
        });
        OnApp([&] { ASSERT_TRUE(wait.overlapped.Wait(10 * sim::kMs)); });
        const NTSTATUS status = wait.overlapped.Status();
        // The handle was closed inside the race, so no Close follows. The output value is checked
        // only when the removal won, because a cancelled wait carries no result.
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(wait.out, 1u);
            ++seen["removal"];
        } else {
            EXPECT_EQ(status, STATUS_CANCELLED);
            ++seen["cleanup"];
        }
    });
    ExpectReached(seen, 2);
}

// The delete work item against the close's dispatcher, which still holds its I/O reference
// when the close has queued it: the device goes once, after the dispatcher is out.
TEST(PortDispatchRace, DeleteWorkItemAgainstTheClosingDispatcher) {
    // Reuses the single-run scenario with its full trace, so every interleaving has to give the
    // same order of steps and exactly one deletion.
    pn48test::ForEachSeed(20, [](uint64_t seed) { LastCloseOfADeferredDevice(Racing(seed)); });
}

}  // namespace
