// The receive path through pn48mdm on a CDC modem: data the device model sends on its bulk-IN
// pipe, read through the application API with the serial timeouts on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"

#include "kernel/app_file.h"
#include "kernel/io_sim.h"
#include "kernel/sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "port/context/port_context.h"
#include "serial.h"
#include "tests/support/seeds.h"
#include "usb/cdc_device.h"
#include "usb/usb_sim.h"
#include "tests/e2e/port_app.h"

namespace {

using porte2e::Narrow;
using porte2e::OnApp;
using porte2e::Racing;

using Bytes = std::vector<uint8_t>;
using sim::app::Handle;
using sim::machine::RegValue;
using fwe2e::Dword;

// Bit 7 of an endpoint address marks the IN direction, so 0x82 is endpoint 2 towards the host.
constexpr uint8_t kBulkIn = 0x82;
// As the read interval with both totals 0, this value makes a read return at once with whatever
// the ring holds.
constexpr ULONG kMax = 0xFFFFFFFFUL;
// Virtual time counts in 100 ns units, as kernel intervals do: 10,000 of them are 1 ms.
constexpr sim::VTime kMs = 10000;
// Timers expire on the clock tick after their due time: two ticks of 15.625 ms.
constexpr sim::VTime kTimerSlack = 312500;

// What a test body works with. WithModem fills it before the body runs and uses pdo and h again
// for the cleanup, so a body that closes the handle itself must set h to 0.
struct Modem {
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::shared_ptr<sim::usb::DeviceModel> model;
    Handle h = 0;
    PVESKMODEM_PORT_CONTEXT port() const { return VESKMODEM_GetPortContext(fdo); }

    // The device sends `data` at `at` from now.
    void SendAt(sim::VTime at, Bytes data) const {
        // The event holds its own reference and its own copy of the data, so it does not depend on
        // this Modem or the caller's buffer still being there when it fires.
        auto m = model;
        (void)sim::ScheduleEvent(sim::Now() + at, [m, data] { m->QueueIn(kBulkIn, data); });
    }
    // Issues the request through OnApp and returns its status; the returned byte count is dropped,
    // so callers check the output buffer instead.
    NTSTATUS Ioctl(ULONG code, const void* in, ULONG inLength, void* out = nullptr, ULONG outLength = 0) const {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        ULONG bytes = 0;
        OnApp([&] { status = sim::app::DeviceIoControl(h, code, in, inLength, out, outLength, &bytes); });
        return status;
    }
    // The two zeros are the write multiplier and constant, so these tests set no total timeout for
    // writes.
    NTSTATUS SetTimeouts(ULONG interval, ULONG multiplier, ULONG constant) const {
        SERIAL_TIMEOUTS t = {interval, multiplier, constant, 0, 0};
        return Ioctl(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof(t));
    }
    NTSTATUS Purge(ULONG mask) const { return Ioctl(IOCTL_SERIAL_PURGE, &mask, sizeof(mask)); }
};

void Sleep(sim::VTime time) {
    LARGE_INTEGER interval;
    // A negative interval is relative to now; a positive one would be taken as an absolute system
    // time.
    interval.QuadPart = -time;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

struct ReadResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Bytes data;
    sim::VTime took = 0;
};

// Blocking read through the application API. The buffer starts as 0xEE and is cut to the reported
// count, so a count larger than what was really copied shows up as 0xEE bytes in the comparison.
ReadResult Read(const Modem& m, ULONG length) {
    ReadResult r;
    r.data.assign(length, 0xEE);
    OnApp([&] {
        // The clock is taken inside the application call, so getting there does not count towards
        // the time the read took.
        const sim::VTime start = sim::Now();
        ULONG bytes = 0;
        r.status = sim::app::ReadFile(m.h, r.data.data(), length, &bytes);
        r.data.resize(bytes);
        r.took = sim::Now() - start;
    });
    return r;
}

// Boots pn48mdm for a CDC modem, plugs the device, opens the port and runs body; closes and
// unplugs after it.
void WithModem(std::vector<RegValue> values, const std::function<void(Modem&)>& body,
               sim::usb::CdcDevice device = {}, sim::Options options = {}) {
    values.push_back(Dword("DisableCommPortRegistration", 1));
    sim::RunResult result = sim::Run(options, [&] {
        std::string error;
        sim::machine::Machine machine =
            fwe2e::TestDriverMachine("port receive", "pn48mdm", "USB\\VID_1F5A&PID_7CDC", std::move(values), 6);
        // The image table is keyed by the upper-cased path, so the key has to go through
        // UpperAscii.
        machine.images[sim::machine::UpperAscii("\\SystemRoot\\System32\\drivers\\pn48mdm.sys")] =
            "drivers/pn48mdm/pn48mdm.sys";
        ASSERT_TRUE(sim::machine::Boot(machine, PN48_IMAGE_DIR, &error)) << error;
        Modem m;
        m.model = sim::usb::MakeCdcDevice(device);
        m.pdo = sim::usb::Plug(m.model);
        // Plug-in work must have settled before the top of the stack is taken as the port's device
        // object and its context is looked up.
        sim::pnp::WaitIdle();
        m.fdo = sim::io::TopOfStack(m.pdo);
        ASSERT_NE(m.port(), nullptr);
        const std::string path = Narrow(VESKUSB_GetExtension(m.fdo)->DeviceName);
        NTSTATUS open = STATUS_UNSUCCESSFUL;
        OnApp([&] { open = sim::app::CreateFile(path, &m.h); });
        ASSERT_EQ(open, STATUS_SUCCESS);
        // A failed ASSERT in the body returns from the body only, so the close, unplug and leak
        // checks below still run.
        body(m);
        if (m.h != 0) OnApp([&] { (void)sim::app::CloseHandle(m.h); });
        // The unplug race has already removed the device by now, hence the check.
        if (sim::usb::IsConnected(m.pdo)) sim::usb::Unplug(m.pdo);
        sim::pnp::WaitIdle();
        // A request that was never completed, such as a read lost in a race, is counted here even
        // if the body did not notice it.
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

// Reproducible test data from a linear congruential generator; the same seed gives the same bytes.
// Bits 16 to 23 are used because the low bits of such a generator repeat after short periods. Seed
// 1 steps to 0x41C67EA6, so the first byte is 0xC6.
Bytes Pattern(size_t n, uint32_t seed = 1) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

TEST(PortReceive, ReadTimeoutsOnTheVirtualClock) {
    struct Arrival {
        // A negative time means the data is already in the ring when the read starts; otherwise it
        // counts from just before the read.
        sim::VTime at;
        Bytes data;
    };
    struct Row {
        const char* what;
        ULONG interval, multiplier, constant;
        ULONG length;
        std::vector<Arrival> arrivals;
        NTSTATUS status;
        Bytes data;
        // The accepted range for the read's duration, before timer slack. A maxTook of 0 marks the
        // row whose read must stay pending until it is cancelled.
        sim::VTime minTook, maxTook;
    };
    // The total is multiplier times length plus constant: 0/10/50 with 8 bytes gives 10 * 8 + 50 =
    // 130 ms. The interval restarts with each arrival, so with 20 ms and a last byte at 25 ms the
    // read ends at 45 ms. In the last row 0xFFFFFFFF * 2^20 ms is about 4.5 * 10^19 units of 100
    // ns, more than 64 bits hold.
    const std::vector<Row> rows = {
        {"MAXULONG/0/0 with an empty ring: at once, no bytes", kMax, 0, 0, 8, {}, STATUS_SUCCESS, {}, 0, 2 * kMs},
        {"MAXULONG/0/0 returns what is there", kMax, 0, 0, 8, {{-1, {1, 2, 3}}}, STATUS_SUCCESS, {1, 2, 3}, 0, 2 * kMs},
        {"MAXULONG/MAXULONG/100: one byte as soon as one arrives", kMax, kMax, 100, 8, {{30 * kMs, {7, 8}}},
         STATUS_SUCCESS, {7}, 30 * kMs, 35 * kMs},
        {"MAXULONG/MAXULONG/100 with nothing: timeout after 100 ms", kMax, kMax, 100, 8, {}, STATUS_TIMEOUT, {},
         100 * kMs, 101 * kMs},
        {"total 0/10/50: 8 bytes wanted, 3 arrive, timeout at 130 ms", 0, 10, 50, 8, {{20 * kMs, {1, 2, 3}}},
         STATUS_TIMEOUT, {1, 2, 3}, 130 * kMs, 131 * kMs},
        {"total 0/10/50: the full length in time", 0, 10, 50, 4, {{20 * kMs, {1, 2}}, {60 * kMs, {3, 4, 5}}},
         STATUS_SUCCESS, {1, 2, 3, 4}, 60 * kMs, 65 * kMs},
        {"interval 20 ms: the gap after the last byte ends the read", 20, 0, 0, 8,
         {{10 * kMs, {1}}, {25 * kMs, {2}}}, STATUS_TIMEOUT, {1, 2}, 45 * kMs, 50 * kMs},
        {"interval 20 ms waits for the first byte without a limit", 20, 0, 0, 2, {{500 * kMs, {1, 2}}},
         STATUS_SUCCESS, {1, 2}, 500 * kMs, 505 * kMs},
        {"interval 30000: ticks each second past the cut-over", 30000, 0, 0, 4, {{1000 * kMs, {9}}},
         STATUS_TIMEOUT, {9}, 31000 * kMs, 32100 * kMs},
        {"interval and total: the total ends first", 100, 0, 50, 4, {{10 * kMs, {5}}}, STATUS_TIMEOUT, {5},
         50 * kMs, 51 * kMs},
        {"0/0/0: no timeout, waits for the full length", 0, 0, 0, 3, {{10 * kMs, {1}}, {3000 * kMs, {2, 3}}},
         STATUS_SUCCESS, {1, 2, 3}, 3000 * kMs, 3005 * kMs},
        {"a due time past 64 bits saturates instead of timing out at once", 0, kMax, 0, 1u << 20, {},
         STATUS_CANCELLED, {}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithModem({Dword("SuppressDataMasking", 1)}, [&](Modem& m) {
            ASSERT_EQ(m.SetTimeouts(row.interval, row.multiplier, row.constant), STATUS_SUCCESS);
            for (const Arrival& a : row.arrivals)
                if (a.at < 0) m.model->QueueIn(kBulkIn, a.data);
            Sleep(5 * kMs);   // the reader takes what is there
            // Scheduled only after the sleep, so that the times count from the start of the read.
            // Scheduled before it, the early arrivals could be in the ring already.
            for (const Arrival& a : row.arrivals)
                if (a.at >= 0) m.SendAt(a.at, a.data);
            if (row.maxTook == 0) {
                // Pends past any test horizon: cancelled after a virtual hour's worth of seconds.
                sim::app::Overlapped o;
                // The buffer and the overlapped record belong to the pending read, so the block
                // may not be left before the wait after the cancel has returned.
                Bytes buffer(row.length);
                OnApp([&] {
                    ULONG bytes = 0;
                    EXPECT_EQ(sim::app::ReadFile(m.h, buffer.data(), row.length, &bytes, &o), STATUS_PENDING);
                    // The wait lasts 600,000 ms, ten virtual minutes, and has to run out with the
                    // read still pending.
                    EXPECT_FALSE(o.Wait(600 * 1000 * kMs)) << "an overflowed due time times out at once";
                    (void)sim::app::CancelIo(m.h);
                    EXPECT_TRUE(o.Wait());
                });
                EXPECT_EQ(o.Status(), STATUS_CANCELLED);
                // Leaves the body for this row only; WithModem still cleans up, and the timed
                // checks below do not apply to a cancelled read.
                return;
            }
            ReadResult r = Read(m, row.length);
            EXPECT_EQ(r.status, row.status);
            EXPECT_EQ(r.data, row.data);
            // The lower bound gets no slack, since a timer may expire late but not early. The 130
            // ms row passes from 130 ms up to 131 + 31.25 = 162.25 ms.
            EXPECT_GE(r.took, row.minTook);
            EXPECT_LE(r.took, row.maxTook + kTimerSlack);
        });
    }
}

// The serial byte processing on the way into the ring, each case's read with MAXULONG/0/0.
TEST(PortReceive, BytesIntoTheRing) {
    struct Row {
        const char* what;
        std::vector<RegValue> values;
        // Changes the port context directly for cases that no registry value in the row sets up;
        // null when there is nothing to change.
        std::function<void(PVESKMODEM_PORT_CONTEXT)> settings;
        Bytes sent;
        Bytes read;
    };
    // The mask clears bit 7: 0xC1 & 0x7F = 0x41, while 0x42 passes unchanged. The other rows
    // switch it off so that 0xC1 and 0xFF can come through whole. The escape row reads back one
    // byte more than was sent.
    const std::vector<Row> rows = {
        {"default 7-bit data mask: 0xC1 is stored as 0x41", {}, nullptr, {0xC1, 0x42}, {0x41, 0x42}},
        {"no masking with SuppressDataMasking", {Dword("SuppressDataMasking", 1)}, nullptr, {0xC1}, {0xC1}},
        {"NULL stripping: 41 00 42 gives 41 42", {Dword("SuppressDataMasking", 1)},
         [](PVESKMODEM_PORT_CONTEXT p) { p->HandFlow.FlowReplace |= SERIAL_NULL_STRIPPING; }, {0x41, 0x00, 0x42},
         {0x41, 0x42}},
        {"escape character FF: FF gives FF 00", {Dword("SuppressDataMasking", 1)},
         [](PVESKMODEM_PORT_CONTEXT p) { p->EscapeChar = 0xFF; }, {0x31, 0xFF, 0x32}, {0x31, 0xFF, 0x00, 0x32}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithModem(row.values, [&](Modem& m) {
            ASSERT_EQ(m.SetTimeouts(kMax, 0, 0), STATUS_SUCCESS);
            // Has to come before the data is queued, because bytes are processed on their way into
            // the ring and not when they are read. An empty function tests false and must not be
            // called.
            if (row.settings) row.settings(m.port());
            m.model->QueueIn(kBulkIn, row.sent);
            Sleep(5 * kMs);
            // Asks for more than any row sends, so surplus bytes would appear in the result.
            ReadResult r = Read(m, 16);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.data, row.read);
            EXPECT_EQ(m.port()->CommErrors, 0u);
        });
    }
}

// Far more data than the ring holds, read slowly: every byte arrives in order, nothing
// overflows, and the reader stops on a full ring and restarts as reads make room.
TEST(PortReceive, FlowControlAcrossWraps) {
    WithModem({Dword("SuppressDataMasking", 1), Dword("ReceiveQueueSize", 4096)}, [](Modem& m) {
        PVESKMODEM_PORT_CONTEXT port = m.port();
        ASSERT_EQ(port->RingSize, 4096u);
        // 4096 / 4 * 3 + 4096 / 16 = 3072 + 256 = 3328 bytes; a true 80 % would be 3276.
        EXPECT_EQ(port->Rx80FullLevel, 4096u / 4 * 3 + 4096u / 16) << "81.25 %, not 80 %";
        ASSERT_EQ(m.SetTimeouts(kMax, 0, 0), STATUS_SUCCESS);
        // Nearly ten times the ring size, so the write and read positions have to wrap repeatedly.
        const Bytes sent = Pattern(40000);
        m.model->QueueIn(kBulkIn, sent);
        Bytes got;
        bool sawStopped = false;
        // 40,000 bytes at 700 a round need 58 full reads; the limit of 400 rounds keeps a reader
        // that never restarts from looping for ever.
        for (int round = 0; round < 400 && got.size() < sent.size(); ++round) {
            Sleep(20 * kMs);
            // ReadingStarted still set with ReaderActive clear means paused for lack of room.
            // After a close both are clear, as the close race below checks.
            if (port->ReadingStarted && !port->ReaderActive) sawStopped = true;
            ReadResult r = Read(m, 700);
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            got.insert(got.end(), r.data.begin(), r.data.end());
        }
        EXPECT_TRUE(sawStopped) << "the reader stops on a full ring";
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "every byte in order";
        EXPECT_EQ(port->CommErrors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
        EXPECT_EQ(port->PerfStats.BufferOverrunErrorCount, 0u);
    });
}

// A ring smaller than four IN packets grows to four at the first open, with its limits.
TEST(PortReceive, SmallRingGrowsToFourPackets) {
    sim::usb::CdcDevice device;
    // High-speed bulk packets are 512 bytes, so the configured ring of 512 holds just one and has
    // to grow to 2048.
    device.speed = sim::usb::Speed::High;
    WithModem({Dword("SuppressDataMasking", 1), Dword("ReceiveQueueSize", 512)}, [](Modem& m) {
        PVESKMODEM_PORT_CONTEXT port = m.port();
        EXPECT_EQ(port->RingSize, 4u * 512u);
        EXPECT_EQ(port->HandFlow.XonLimit, static_cast<LONG>(4 * 512 / 2));
        // The limits must follow the grown ring, not the configured size: 1536 + 128 = 1664 here,
        // and 1024 for XonLimit.
        EXPECT_EQ(port->Rx80FullLevel, 2048u / 4 * 3 + 2048u / 16);
        ASSERT_EQ(m.SetTimeouts(0, 0, 0), STATUS_SUCCESS);
        const Bytes sent = Pattern(10000, 7);
        m.model->QueueIn(kBulkIn, sent);
        Bytes got;
        while (got.size() < sent.size()) {
            // With timeouts 0/0/0 a read waits for its full length, so asking for more than is
            // still to come would never end.
            ReadResult r = Read(m, static_cast<ULONG>(std::min<size_t>(1000, sent.size() - got.size())));
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            got.insert(got.end(), r.data.begin(), r.data.end());
        }
        EXPECT_TRUE(got == sent);
        EXPECT_EQ(port->CommErrors, 0u);
    }, device);
}

TEST(PortReceive, PurgeAndTimeoutRequests) {
    struct Row {
        const char* what;
        // Value for EnablePurgeHeuristics; 2 makes RXCLEAR succeed without touching the ring.
        ULONG heuristics;
        bool emptied;
    };
    const std::vector<Row> rows = {
        {"RXCLEAR empties the ring", 0, true},
        {"RXCLEAR with EnablePurgeHeuristics 2 leaves it", 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithModem({Dword("SuppressDataMasking", 1), Dword("EnablePurgeHeuristics", row.heuristics)}, [&](Modem& m) {
            ASSERT_EQ(m.SetTimeouts(kMax, 0, 0), STATUS_SUCCESS);
            m.model->QueueIn(kBulkIn, {1, 2, 3});
            Sleep(5 * kMs);
            EXPECT_EQ(m.Purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
            // The outer parentheses are needed: the preprocessor does not treat braces as grouping
            // and would split the macro's arguments at the commas in the list.
            EXPECT_EQ(Read(m, 8).data, (row.emptied ? Bytes{} : Bytes{1, 2, 3}));
            m.model->QueueIn(kBulkIn, {4});
            Sleep(5 * kMs);
            EXPECT_EQ(Read(m, 8).data, Bytes{4}) << "the reader goes on";
        });
    }
    WithModem({}, [](Modem& m) {
        // A mask needs at least one purge flag and no unknown ones. The four flags are 1, 2, 4 and
        // 8, so 16 is the first bit outside them.
        EXPECT_EQ(m.Purge(0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(m.Purge(16), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(m.Ioctl(IOCTL_SERIAL_PURGE, nullptr, 0), STATUS_BUFFER_TOO_SMALL);
        // The constant is what gets this refused: the same interval and multiplier with a constant
        // of 100 are accepted in the timeout test.
        EXPECT_EQ(m.SetTimeouts(kMax, kMax, kMax), STATUS_INVALID_PARAMETER);
        // Three different values, so that fields swapped between the set and the get request would
        // be noticed.
        ASSERT_EQ(m.SetTimeouts(5, 6, 7), STATUS_SUCCESS);
        SERIAL_TIMEOUTS t = {};
        EXPECT_EQ(m.Ioctl(IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof(t)), STATUS_SUCCESS);
        EXPECT_EQ(t.ReadIntervalTimeout, 5u);
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 6u);
        EXPECT_EQ(t.ReadTotalTimeoutConstant, 7u);
        // RXABORT cancels a pending read.
        sim::app::Overlapped o;
        Bytes buffer(4);
        // No timeout and no data: only the purge can end this read. Its record and buffer are
        // declared outside the call because the read is still pending when the call returns.
        ASSERT_EQ(m.SetTimeouts(0, 0, 0), STATUS_SUCCESS);
        OnApp([&] {
            ULONG bytes = 0;
            EXPECT_EQ(sim::app::ReadFile(m.h, buffer.data(), 4, &bytes, &o), STATUS_PENDING);
        });
        EXPECT_EQ(m.Purge(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
        OnApp([&] { EXPECT_TRUE(o.Wait()); });
        EXPECT_EQ(o.Status(), STATUS_CANCELLED);
    });
}

// Errors on the IN pipe: a stall or transaction error resets the pipe and data flows again; a
// device that stops answering fails the pending read at its next interval tick with
// "EnableCR3027", and leaves it to its timeout without.
TEST(PortReceive, InPipeErrors) {
    for (sim::usb::FaultKind kind : {sim::usb::FaultKind::Stall, sim::usb::FaultKind::XactError}) {
        SCOPED_TRACE(kind == sim::usb::FaultKind::Stall ? "stall" : "transaction error");
        WithModem({Dword("SuppressDataMasking", 1)}, [&](Modem& m) {
            ASSERT_EQ(m.SetTimeouts(0, 0, 0), STATUS_SUCCESS);
            sim::usb::Fault fault;
            fault.kind = kind;
            fault.endpoint = kBulkIn;
            // Injected before any data is queued, so the fault is in place when the first bytes
            // are due.
            sim::usb::InjectFault(m.pdo, fault);
            m.model->QueueIn(kBulkIn, {1, 2, 3});
            m.SendAt(20 * kMs, {4, 5});
            // Five bytes with no timeout: the read can succeed only if the second batch, sent 20
            // ms later, also gets through after the fault.
            ReadResult r = Read(m, 5);
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.data.size(), 5u);
            EXPECT_EQ(r.data.back(), 5);
        });
    }
    struct Row {
        const char* what;
        ULONG cr3027;
        NTSTATUS status;
    };
    for (const Row& row : std::vector<Row>{{"with EnableCR3027", 1, STATUS_DELETE_PENDING},
                                           {"without", 0, STATUS_TIMEOUT}}) {
        SCOPED_TRACE(row.what);
        WithModem({Dword("SuppressDataMasking", 1), Dword("EnableCR3027", row.cr3027)}, [&](Modem& m) {
            // The 10 ms interval supplies the tick at which the failure can be noticed. As no byte
            // arrives, it does not time the read out itself; that is left to the 500 ms total.
            ASSERT_EQ(m.SetTimeouts(10, 0, 500), STATUS_SUCCESS);
            sim::usb::Fault fault;
            fault.kind = sim::usb::FaultKind::DeviceGone;
            fault.endpoint = kBulkIn;
            sim::usb::InjectFault(m.pdo, fault);
            m.model->QueueIn(kBulkIn, {1});
            ReadResult r = Read(m, 4);
            EXPECT_EQ(r.status, row.status);
            // Holds in both rows: the reader has stopped even when the read itself just ran into
            // its timeout.
            EXPECT_FALSE(m.port()->ReaderActive);
        });
    }
}

// A pending read with a total timeout, its last bytes arriving and its cancel, in every order
// the seeds give: it completes once, with the winner's status and the bytes copied, and what
// it did not take stays in the ring for the next read.
TEST(PortReceiveRace, CancelTimeoutAndArrivingData) {
    std::map<std::string, int> seen;
    pn48test::ForEachSeed(60, [&](uint64_t seed) {
        WithModem({Dword("SuppressDataMasking", 1)}, [&](Modem& m) {
            ASSERT_EQ(m.SetTimeouts(0, 0, 20), STATUS_SUCCESS);
            const Bytes sent = {1, 2, 3, 4};
            m.SendAt(2 * kMs, {1, 2});
            // The last two bytes come after 14 to 37 ms and the cancel after 12 to 39 ms, around
            // the 20 ms timeout. Seed 0 gives data at 14 and cancel at 12; seed 1 gives 15 and 17.
            m.SendAt((14 + static_cast<sim::VTime>(seed % 24)) * kMs, {3, 4});
            sim::app::Overlapped o;
            Bytes buffer(4, 0xEE);
            OnApp([&] {
                ULONG bytes = 0;
                EXPECT_EQ(sim::app::ReadFile(m.h, buffer.data(), 4, &bytes, &o), STATUS_PENDING);
                // A stall, not a sleep: sleeps wake on clock ticks.
                for (uint64_t i = 0; i < 12 + (seed * 5) % 28; ++i) KeStallExecutionProcessor(1000);
                (void)sim::app::CancelIo(m.h);
                EXPECT_TRUE(o.Wait(100 * kMs));
            });
            const ULONG got = static_cast<ULONG>(o.Information());
            switch (o.Status()) {
            case STATUS_SUCCESS: EXPECT_EQ(got, 4u); break;
            // Bytes 1 and 2 arrive at 2 ms, well before the timeout can expire, so a timed-out
            // read has at least these.
            case STATUS_TIMEOUT: EXPECT_GE(got, 2u); break;
            case STATUS_CANCELLED: EXPECT_EQ(got, 0u); break;
            default: ADD_FAILURE() << "status " << std::hex << o.Status();
            }
            EXPECT_EQ(m.port()->CurrentReadIrp, nullptr);
            // A cancelled read reports 0 bytes, which does not tell how much it had already
            // copied, so only the other outcomes can be joined with the rest of the ring.
            if (o.Status() != STATUS_CANCELLED) {
                // A timeout comes at 20 ms or later, so another 20 ms reaches past the latest
                // arrival at 37 ms.
                Sleep(20 * kMs);
                ASSERT_EQ(m.SetTimeouts(kMax, 0, 0), STATUS_SUCCESS);
                Bytes all(buffer.begin(), buffer.begin() + got);
                const Bytes rest = Read(m, 8).data;
                all.insert(all.end(), rest.begin(), rest.end());
                // The read's bytes followed by the ring's must be exactly what was sent: none
                // lost, doubled or out of order.
                EXPECT_EQ(all, sent);
            }
            ++seen[o.Status() == STATUS_SUCCESS ? "success" : o.Status() == STATUS_TIMEOUT ? "timeout" : "cancelled"];
        }, {}, Racing(seed));
    });
    // Only with the test's own seeds can all three outcomes be demanded; another selection need
    // not reach each of them.
    if (pn48test::OwnSeedRange()) {
        std::string all;
        for (const auto& [what, count] : seen) all += what + " " + std::to_string(count) + "; ";
        EXPECT_EQ(seen.size(), 3u) << "winners reached: " << all;
    }
}

// The last close stops the reader while its transfers complete and restart on the other
// processor; a purge empties the ring while a transfer lands in it.
TEST(PortReceiveRace, CloseAndPurgeAgainstTheReader) {
    pn48test::ForEachSeed(30, [&](uint64_t seed) {
        WithModem({Dword("SuppressDataMasking", 1)}, [&](Modem& m) {
            ASSERT_EQ(m.SetTimeouts(kMax, 0, 0), STATUS_SUCCESS);
            for (int i = 0; i < 6; ++i)
                m.SendAt((1 + static_cast<sim::VTime>(i)) * kMs, Pattern(100 + seed % 50, static_cast<uint32_t>(i)));
            // The two sleeps use seed % 4 and seed % 3, so their combination repeats only after 12
            // seeds, and purge and close meet the six arrivals at different points.
            Sleep(static_cast<sim::VTime>(seed % 4) * kMs);
            EXPECT_EQ(m.Purge(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
            Sleep(static_cast<sim::VTime>(seed % 3) * kMs);
            PVESKMODEM_RECEIVE_RING ring = m.port()->ReceiveRing;
            // The write position has to wrap to the base instead of resting at the end of the
            // buffer, so the offset stays strictly below the size.
            EXPECT_LT(static_cast<ULONG>(ring->Write - ring->Base), m.port()->RingSize);
            OnApp([&] { EXPECT_EQ(sim::app::CloseHandle(m.h), STATUS_SUCCESS); });
            // Tells WithModem that the handle is gone, so it is not closed a second time.
            m.h = 0;
            EXPECT_FALSE(m.port()->ReaderActive);
            EXPECT_FALSE(m.port()->ReadingStarted);
        }, {}, Racing(seed));
    });
}

// An unplug with a read pending on the other processor ends the read; nothing hangs.
TEST(PortReceiveRace, UnplugWithAReadPending) {
    pn48test::ForEachSeed(20, [&](uint64_t seed) {
        WithModem({Dword("SuppressDataMasking", 1)}, [&](Modem& m) {
            // Without a total timeout the read waits indefinitely for a first byte. One byte can
            // start the interval but never fill the four wanted, so success is not among the
            // accepted results.
            ASSERT_EQ(m.SetTimeouts(20, 0, 0), STATUS_SUCCESS);
            m.SendAt(static_cast<sim::VTime>(seed % 5) * kMs, {1});
            sim::app::Overlapped o;
            Bytes buffer(4);
            OnApp([&] {
                ULONG bytes = 0;
                EXPECT_EQ(sim::app::ReadFile(m.h, buffer.data(), 4, &bytes, &o), STATUS_PENDING);
            });
            // Stalls 0 to 6 ms while the byte comes at 0 to 4 ms, so the unplug falls before or
            // after it depending on the seed.
            for (uint64_t i = 0; i < seed % 7; ++i) KeStallExecutionProcessor(1000);
            sim::usb::Unplug(m.pdo);
            OnApp([&] { EXPECT_TRUE(o.Wait(5000 * kMs)); });
            // A timeout is allowed too: once the byte has arrived, the 20 ms interval may run out
            // before the removal reaches the read.
            EXPECT_TRUE(o.Status() == STATUS_CANCELLED || o.Status() == STATUS_DELETE_PENDING ||
                        o.Status() == STATUS_TIMEOUT)
                << std::hex << o.Status();
        }, {}, Racing(seed));
    });
}

}  // namespace
