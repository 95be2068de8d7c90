// The port's write path through the application API: pn48tpw's dispatch record (TestProtocol 3)
// on a CDC modem whose bulk-OUT endpoint keeps what it receives; chunks, zero-length packets and
// resets are read from the stack's request log, timeouts run on the virtual clock.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/fw_generic_machine.h"

#include "kernel/app_file.h"
#include "kernel/io_sim.h"
#include "kernel/sim.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "port/context/port_context.h"
#include "tests/support/seeds.h"
#include "usb/cdc_device.h"
#include "usb/usb_sim.h"
#include "tests/e2e/port_app.h"

namespace {

using porte2e::Narrow;
using porte2e::OnApp;
using porte2e::Racing;

using sim::machine::RegValue;
using fwe2e::Dword;
using sim::app::Handle;
using Bytes = std::vector<uint8_t>;
using Lengths = std::vector<ULONG>;

constexpr uint8_t kOut = 0x02;

// The default CDC modem, which can arm a fault on its bulk-OUT endpoint once it has taken a
// number of bytes (the fault then meets the next chunk).
class Modem : public sim::usb::DeviceModel {
public:
    explicit Modem(const sim::usb::CdcDevice& d) : DeviceModel(d.speed) {
        auto base = sim::usb::MakeCdcDevice(d);
        SetDeviceDescriptor(base->deviceDescriptor());
        for (const auto& c : base->configurations()) AddConfiguration(c);
        SetLanguages(base->languages());
    }
    void ArmAfter(size_t bytes, sim::usb::Fault fault) {
        armAt_ = bytes;
        fault_ = fault;
    }
    // Called once when the host clears the bulk-OUT endpoint's halt.
    void OnEndpointClear(std::function<void()> fn) { onClear_ = std::move(fn); }
    sim::usb::ControlReply HandleControl(const sim::usb::SetupPacket& setup, const std::vector<uint8_t>& out) override {
        if (onClear_ && setup.bRequest == 1 && setup.Recipient() == 2 && setup.wIndex == kOut) std::exchange(onClear_, {})();
        return DeviceModel::HandleControl(setup, out);
    }
    void OnOutPacket(uint8_t endpoint, const uint8_t* data, size_t length) override {
        DeviceModel::OnOutPacket(endpoint, data, length);
        if (armAt_ != 0 && endpoint == kOut && OutData(kOut).size() >= armAt_) {
            armAt_ = 0;
            sim::usb::InjectFault(sim::usb::PdoOf(*this), fault_);
        }
    }

private:
    size_t armAt_ = 0;
    sim::usb::Fault fault_;
    std::function<void()> onClear_;
};

struct Port {
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::shared_ptr<Modem> model;
    Handle h = 0;
    PVESKMODEM_PORT_CONTEXT context() const { return VESKMODEM_GetPortContext(fdo); }
    void SetTotalTimeout(ULONG multiplier, ULONG constant) const {
        KIRQL irql;
        KeAcquireSpinLock(&context()->PortLock, &irql);
        context()->Timeouts.WriteTotalTimeoutMultiplier = multiplier;
        context()->Timeouts.WriteTotalTimeoutConstant = constant;
        KeReleaseSpinLock(&context()->PortLock, irql);
    }
};

// Boots pn48tpw on a machine of the OS code, plugs the modem, opens the port and runs body;
// closes and unplugs at the end unless body did, and checks that nothing is left.
void WithOpenPort(std::vector<RegValue> values, ULONG osCode, const std::function<void(Port&)>& body,
                  sim::Options options = {}) {
    values.push_back(Dword("TestProtocol", 3));
    values.push_back(Dword("DisableCommPortRegistration", 1));
    sim::RunResult result = sim::Run(options, [&] {
        std::string error;
        sim::machine::Machine m =
            fwe2e::TestDriverMachine("port write", "pn48tpw", "USB\\VID_1F5A&PID_7CDC", std::move(values), osCode);
        ASSERT_TRUE(sim::machine::Boot(m, PN48_TEST_DRIVER_DIR, &error)) << error;
        Port port;
        port.model = std::make_shared<Modem>(sim::usb::CdcDevice{});
        port.pdo = sim::usb::Plug(port.model);
        sim::pnp::WaitIdle();
        port.fdo = sim::io::TopOfStack(port.pdo);
        ASSERT_NE(port.context(), nullptr);
        const std::string path = Narrow(VESKUSB_GetExtension(port.fdo)->DeviceName);
        OnApp([&] { ASSERT_EQ(sim::app::CreateFile(path, &port.h), STATUS_SUCCESS); });
        sim::usb::KeepRequestPayloads();
        sim::usb::ClearRequestLog(port.pdo);
        body(port);
        if (port.h != 0) OnApp([&] { (void)sim::app::CloseHandle(port.h); });
        if (sim::usb::IsConnected(port.pdo)) sim::usb::Unplug(port.pdo);
        sim::pnp::WaitIdle();
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// Lengths of the bulk-OUT transfers the device saw, in order.
Lengths OutTransfers(const Port& port) {
    Lengths out;
    for (const auto& r : sim::usb::RequestLog(port.pdo))
        if (!r.control && r.endpoint == kOut) out.push_back(r.length);
    return out;
}

struct Written {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG bytes = 0;
    sim::VTime took = 0;   // virtual time from the call to its end
};

Written Write(const Port& port, const Bytes& data) {
    Written w;
    OnApp([&] {
        const sim::VTime start = sim::Now();
        w.status = sim::app::WriteFile(port.h, data.data(), static_cast<ULONG>(data.size()), &w.bytes);
        w.took = sim::Now() - start;
    });
    return w;
}

// The chunking of the generic path: the pipe's 4096-byte transfers on one IRP, and the
// heuristics' treatment of a write that ends on a packet boundary (64-byte packets).
TEST(PortWrite, ChunksAndZeroLengthPackets) {
    struct Row {
        const char* what;
        size_t length;
        ULONG heuristics;
        ULONG osCode;
        Lengths transfers;
    };
    const std::vector<Row> rows = {
        {"zero-length write: nothing sent", 0, 0, 6, {}},
        {"10,000 bytes: three chunks", 10000, 0, 6, {4096, 4096, 1808}},
        {"64 bytes, heuristics 0", 64, 0, 6, {64}},
        {"64 bytes, heuristics 1: the last byte alone", 64, 1, 6, {63, 1}},
        {"64 bytes, heuristics 2 on OS code 6: a zero-length packet", 64, 2, 6, {64, 0}},
        {"64 bytes, heuristics 2 on OS code 12", 64, 2, 12, {64, 0}},
        {"64 bytes, heuristics 2 on OS code 1: not there", 64, 2, 1, {64}},
        {"64 bytes, heuristics 3 on OS code 1: bit 0 instead", 64, 3, 1, {63, 1}},
        {"63 bytes, heuristics 3: not on a boundary", 63, 3, 6, {63}},
        {"8192 bytes, heuristics 1: only the last chunk split", 8192, 1, 6, {4096, 4095, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithOpenPort({Dword("EnableWriteHeuristics", row.heuristics)}, row.osCode, [&](Port& port) {
            const Bytes data = Pattern(row.length);
            const Written w = Write(port, data);
            EXPECT_EQ(w.status, STATUS_SUCCESS);
            EXPECT_EQ(w.bytes, row.length);
            EXPECT_EQ(OutTransfers(port), row.transfers);
            EXPECT_EQ(port.model->OutData(kOut), data);
            EXPECT_EQ(port.context()->PerfStats.TransmittedCount, row.length);
            EXPECT_EQ(port.context()->TotalCharsQueued, 0u);
        });
    }
}

// A flush queued behind two pending writes completes only after both.
TEST(PortWrite, FlushCompletesAfterTheWritesAheadOfIt) {
    WithOpenPort({}, 6, [](Port& port) {
        sim::usb::InjectFault(port.pdo, {sim::usb::FaultKind::LateCompletion, kOut, -1, 2, 0, 50 * sim::kMs});
        const Bytes a = Pattern(100), b = Pattern(5000);
        OnApp([&] {
            sim::app::Overlapped first, second;
            ASSERT_EQ(sim::app::WriteFile(port.h, a.data(), 100, nullptr, &first), STATUS_PENDING);
            ASSERT_EQ(sim::app::WriteFile(port.h, b.data(), 5000, nullptr, &second), STATUS_PENDING);
            EXPECT_EQ(port.context()->TotalCharsQueued, 5100u);
            EXPECT_EQ(sim::app::FlushFileBuffers(port.h), STATUS_SUCCESS);
            EXPECT_TRUE(first.Done());
            EXPECT_TRUE(second.Done());
            EXPECT_EQ(first.Status(), STATUS_SUCCESS);
            EXPECT_EQ(second.Information(), 5000u);
            // An idle queue: the flush is done at once.
            EXPECT_EQ(sim::app::FlushFileBuffers(port.h), STATUS_SUCCESS);
        });
        EXPECT_EQ(port.context()->TotalCharsQueued, 0u);
    });
}

// The write total timeout on the virtual clock, with the CTS extension of "EnableCR10011".
TEST(PortWrite, TotalTimeouts) {
    struct Row {
        const char* what;
        std::vector<RegValue> values;
        size_t length;
        ULONG multiplier, constant;
        size_t armAfter;   // the device NAKs for ever after this many bytes (0: from the start)
        NTSTATUS status;
        ULONG bytes;
        sim::VTime took;
    };
    const std::vector<Row> rows = {
        {"multiplier 10, constant 100, 50 bytes: 600 ms", {}, 50, 10, 100, 0, STATUS_TIMEOUT, 0, 600 * sim::kMs},
        {"after the first chunk: the bytes sent", {}, 10000, 0, 100, 4096, STATUS_TIMEOUT, 4096, 100 * sim::kMs},
        {"a zero-length packet never taken", {Dword("EnableWriteHeuristics", 2)}, 64, 0, 100, 64, STATUS_TIMEOUT, 64,
         100 * sim::kMs},
        {"CR10011 3 with CTS off: three periods", {Dword("EnableCR10011", 0x80000003)}, 50, 0, 100, 0,
         STATUS_TIMEOUT, 0, 300 * sim::kMs},
        {"CR10011 3 with CTS on: the first", {Dword("EnableCR10011", 0x80000003), Dword("ModemStatus", 0x10)}, 50, 0,
         100, 0, STATUS_TIMEOUT, 0, 100 * sim::kMs},
        {"CR10011 with no retry count: one period", {Dword("EnableCR10011", 0x80000000)}, 50, 0, 100, 0,
         STATUS_TIMEOUT, 0, 100 * sim::kMs},
        {"a write done in time keeps its status", {}, 50, 10, 100, 1000, STATUS_SUCCESS, 50, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithOpenPort(row.values, 6, [&](Port& port) {
            port.SetTotalTimeout(row.multiplier, row.constant);
            const sim::usb::Fault nak{sim::usb::FaultKind::NakForever, kOut, -1, -1};
            if (row.armAfter == 0)
                sim::usb::InjectFault(port.pdo, nak);
            else
                port.model->ArmAfter(row.armAfter, nak);
            const Written w = Write(port, Pattern(row.length));
            EXPECT_EQ(w.status, row.status);
            EXPECT_EQ(w.bytes, row.bytes);
            if (row.took >= 0) {
                EXPECT_GE(w.took, row.took);
                EXPECT_LT(w.took, row.took + 3 * sim::kClockTick);
            }
            sim::usb::ClearFaults(port.pdo);
            // The port goes on writing.
            EXPECT_EQ(Write(port, Pattern(10)).status, STATUS_SUCCESS);
        });
    }
}

// Chunk failures: a stall or halt resets the pipe before the write ends with its failure and
// the bytes sent; other failures end it at once.
TEST(PortWrite, ChunkFailures) {
    using sim::usb::FaultKind;
    struct Row {
        const char* what;
        FaultKind kind;
        size_t armAfter;
        bool halted;   // the endpoint is halted once the write has ended
    };
    const std::vector<Row> rows = {
        {"a stalled first chunk", FaultKind::Stall, 0, false},
        {"a stalled second chunk", FaultKind::Stall, 4096, false},
        {"a transaction error", FaultKind::XactError, 4096, false},
        {"the device gone", FaultKind::DeviceGone, 4096, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WithOpenPort({}, 6, [&](Port& port) {
            const sim::usb::Fault fault{row.kind, kOut, -1, 1};
            if (row.armAfter == 0)
                sim::usb::InjectFault(port.pdo, fault);
            else
                port.model->ArmAfter(row.armAfter, fault);
            const Written w = Write(port, Pattern(10000));
            EXPECT_FALSE(NT_SUCCESS(w.status)) << std::hex << w.status;
            EXPECT_EQ(w.bytes, row.armAfter);
            EXPECT_EQ(port.model->endpointHalted(kOut), row.halted);
            EXPECT_EQ(port.context()->TxResetsInFlight, 0);
            EXPECT_EQ(Write(port, Pattern(10)).status, STATUS_SUCCESS) << "the pipe works again";
        });
    }
}

// CancelIo of a write the device never takes, and an unplug with one write below and one queued.
TEST(PortWrite, CancelAndUnplug) {
    WithOpenPort({}, 6, [](Port& port) {
        sim::usb::InjectFault(port.pdo, {sim::usb::FaultKind::NakForever, kOut, -1, -1});
        const Bytes data = Pattern(100);
        OnApp([&] {
            sim::app::Overlapped o;
            ASSERT_EQ(sim::app::WriteFile(port.h, data.data(), 100, nullptr, &o), STATUS_PENDING);
            EXPECT_EQ(sim::app::CancelIo(port.h), STATUS_SUCCESS);
            ASSERT_TRUE(o.Wait(10 * sim::kMs));
            EXPECT_EQ(o.Status(), STATUS_CANCELLED);
            EXPECT_EQ(o.Information(), 0u);
        });
        OnApp([&] {
            sim::app::Overlapped below, queued;
            ASSERT_EQ(sim::app::WriteFile(port.h, data.data(), 100, nullptr, &below), STATUS_PENDING);
            ASSERT_EQ(sim::app::WriteFile(port.h, data.data(), 100, nullptr, &queued), STATUS_PENDING);
            sim::usb::Unplug(port.pdo);
            ASSERT_TRUE(below.Wait(10 * sim::kMs));
            ASSERT_TRUE(queued.Wait(10 * sim::kMs));
            EXPECT_FALSE(NT_SUCCESS(below.Status()));
            EXPECT_FALSE(NT_SUCCESS(queued.Status())) << std::hex << queued.Status();
            EXPECT_EQ(queued.Information(), 0u);
        });
        sim::pnp::WaitIdle();
        // A write on the gone port is refused.
        OnApp([&] {
            ULONG bytes = 1;
            EXPECT_FALSE(NT_SUCCESS(sim::app::WriteFile(port.h, data.data(), 100, &bytes)));
            EXPECT_EQ(bytes, 0u);
        });
    });
}

}  // namespace

namespace {

// The total timer expires around the moment the only chunk completes: the write ends once,
// with the bytes or as timed out, and the port goes on writing.
TEST(PortWriteRace, TimeoutAgainstTheLastChunk) {
    std::map<NTSTATUS, int> seen;
    pn48test::ForEachSeed(30, [&](uint64_t seed) {
        WithOpenPort({}, 6, [&](Port& port) {
            port.SetTotalTimeout(0, 100);
            const sim::VTime delay = 100 * sim::kMs + sim::VTime(seed % 15) * sim::kMs;
            sim::usb::InjectFault(port.pdo, {sim::usb::FaultKind::LateCompletion, kOut, -1, 1, 0, delay});
            const Written w = Write(port, Pattern(50));
            ++seen[w.status];
            if (w.status == STATUS_SUCCESS) EXPECT_EQ(w.bytes, 50u);
            else EXPECT_EQ(w.status, STATUS_TIMEOUT);
            port.SetTotalTimeout(0, 0);
            EXPECT_EQ(Write(port, Pattern(10)).status, STATUS_SUCCESS);
        }, Racing(seed));
    });
    if (pn48test::OwnSeedRange()) {
        EXPECT_GT(seen[STATUS_SUCCESS], 0);
        EXPECT_GT(seen[STATUS_TIMEOUT], 0);
    }
}

// CancelIo at a seeded moment of a write whose second chunk stalls: while the first chunk is
// below or after the pipe reset. The write ends once, cancelled or with the stall, and the pipe works afterwards.
TEST(PortWriteRace, CancelAgainstAChunkAndItsReset) {
    std::map<std::string, int> seen;
    pn48test::ForEachSeed(30, [&](uint64_t seed) {
        WithOpenPort({}, 6, [&](Port& port) {
            port.model->ArmAfter(4096, {sim::usb::FaultKind::Stall, kOut, -1, 1});
            const Bytes data = Pattern(10000);
            OnApp([&] {
                sim::app::Overlapped o;
                ASSERT_EQ(sim::app::WriteFile(port.h, data.data(), 10000, nullptr, &o), STATUS_PENDING);
                // Odd seeds wait a clock tick of virtual time, past the stall and its reset.
                LARGE_INTEGER wait;
                wait.QuadPart = -LONGLONG(seed % 2) * 10 * sim::kMs;
                if (wait.QuadPart != 0) (void)KeDelayExecutionThread(KernelMode, FALSE, &wait);
                KeStallExecutionProcessor(ULONG(seed % 7));
                (void)sim::app::CancelIo(port.h);
                ASSERT_TRUE(o.Wait(100 * sim::kMs));
                const NTSTATUS s = o.Status();
                EXPECT_TRUE(s == STATUS_CANCELLED || !NT_SUCCESS(s) || s == STATUS_SUCCESS) << std::hex << s;
                seen[s == STATUS_CANCELLED ? "cancelled" : NT_SUCCESS(s) ? "done" : "stalled"]++;
            });
            EXPECT_EQ(port.context()->TxResetsInFlight, 0);
            EXPECT_FALSE(port.model->endpointHalted(kOut));
            EXPECT_EQ(Write(port, Pattern(10)).status, STATUS_SUCCESS);
        }, Racing(seed));
    });
    if (pn48test::OwnSeedRange()) {
        EXPECT_GT(seen["cancelled"], 0);
        EXPECT_GT(seen["stalled"], 0);
    }
}

// The port image's bulk-OUT reset, found through the image that holds the port's DPC routine.
using ResetTxPipeFn = NTSTATUS (*)(PVESKUSB_DEVICE_EXTENSION, BOOLEAN, BOOLEAN*);
ResetTxPipeFn ResetTxPipeOf(const Port& port) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(port.context()->Dpcs[0].DeferredRoutine), &info) == 0) return nullptr;
    void* image = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (image == nullptr) return nullptr;
    auto fn = reinterpret_cast<ResetTxPipeFn>(
        dlsym(image, "_Z21VESKMODEM_ResetTxPipeP25_VESKUSB_DEVICE_EXTENSIONhPh"));
    dlclose(image);
    return fn;
}

// A reset that is not for a write (the start hook's kind) and the reset of a write whose first
// chunk stalls: the other one first refuses the write's, or the write's refuses the other one
// (asked while the device sees the write's reset). Either way the write ends with the stall and
// nothing sent, and no reset purpose is left behind.
TEST(PortWrite, WriteResetAndAnotherReset) {
    for (bool otherFirst : {true, false}) {
        SCOPED_TRACE(otherFirst ? "the other reset first" : "the other reset during the write's");
        WithOpenPort({}, 6, [&](Port& port) {
            ResetTxPipeFn reset = ResetTxPipeOf(port);
            ASSERT_NE(reset, nullptr);
            PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(port.fdo);
            sim::usb::InjectFault(port.pdo, {sim::usb::FaultKind::Stall, kOut, -1, 1});
            BOOLEAN accepted = FALSE;
            NTSTATUS other = STATUS_PENDING;
            if (otherFirst)
                other = reset(extension, TRUE, &accepted);
            else
                port.model->OnEndpointClear([&] { other = reset(extension, TRUE, &accepted); });
            const Written w = Write(port, Pattern(10000));
            EXPECT_FALSE(NT_SUCCESS(w.status));
            EXPECT_EQ(w.bytes, 0u);
            EXPECT_EQ(accepted, otherFirst ? TRUE : FALSE);
            if (!otherFirst) {
                EXPECT_EQ(other, STATUS_UNSUCCESSFUL);
            }
            OnApp([] {   // the other reset's completion comes from the bus a frame later
                LARGE_INTEGER wait;
                wait.QuadPart = -10 * sim::kMs;
                (void)KeDelayExecutionThread(KernelMode, FALSE, &wait);
            });
            EXPECT_EQ(port.context()->TxResetsInFlight, 0);
            EXPECT_FALSE(port.context()->TxResetNotForWrite);
            EXPECT_EQ(Write(port, Pattern(10)).status, STATUS_SUCCESS);
        });
    }
}

}  // namespace
