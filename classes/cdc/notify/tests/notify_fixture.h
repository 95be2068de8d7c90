// The notification engine's tests: a recording client, a bare function object for the
// reassembly and dispatch tables, and a CDC device of the simulated stack with the class
// driver bound for the engine itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "classes/cdc/cdc_class_driver.h"
#include "classes/cdc/notify/notify_client.h"
#include "classes/cdc/notify/notify_engine.h"
#include "framework/binding/tests/binding_machine.h"
#include "framework/dispatch/wrappers.h"
#include "framework/params/param.h"
#include "usb/cdc_device.h"

namespace notifytest {

using namespace bindtest;
using sim::usb::Bytes;
using Strings = std::vector<std::string>;

// What the handlers saw, in order: "Name index value" or "Name index length: data bytes".
inline Strings& Calls() {
    static Strings calls;
    return calls;
}

inline std::string Hex(const UCHAR* data, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", data[i]);
        s += b;
    }
    return s;
}

inline void Note(const char* name, const std::string& args) { Calls().push_back(std::string(name) + " " + args); }

// Owner is the device object (plain handlers) or the function object (Ex handlers).
template <const char* Name, class Owner>
void Value(Owner, USHORT index, USHORT value) {
    Note(Name, std::to_string(index) + " " + std::to_string(value));
}
template <const char* Name, class Owner>
void Index(Owner, USHORT index) {
    Note(Name, std::to_string(index));
}
template <const char* Name, class Owner>
void Data(Owner, USHORT index, USHORT length, const UCHAR* data) {
    Note(Name, std::to_string(index) + " " + std::to_string(length) + ": " + Hex(data, length));
}
inline void Other(PDEVICE_OBJECT, const UCHAR* n, PBOOLEAN handled) {
    Note("Other", std::to_string(*handled) + ": " + Hex(n, 8 + size_t(n[6] | n[7] << 8)));
    *handled = TRUE;
}

inline constexpr char kNet[] = "NetworkConnection", kResp[] = "ResponseAvailable", kAux[] = "AuxJackHookState",
                      kRing[] = "RingDetect", kSerial[] = "SerialState", kCall[] = "CallStateChange",
                      kLine[] = "LineStateChange", kSpeed[] = "ConnectionSpeedChange";
inline constexpr char kNetEx[] = "NetworkConnectionEx", kRespEx[] = "ResponseAvailableEx",
                      kAuxEx[] = "AuxJackHookStateEx", kRingEx[] = "RingDetectEx", kSerialEx[] = "SerialStateEx",
                      kCallEx[] = "CallStateChangeEx", kLineEx[] = "LineStateChangeEx",
                      kSpeedEx[] = "ConnectionSpeedChangeEx";

using D = PDEVICE_OBJECT;
using F = PVESKCDC_FUNCTION;
// Plain handlers only.
inline const VESKCDC_NOTIFICATION_CLIENT kPlainClient = {
    VESKCDC_NOTIFICATION_CLIENT_SIGNATURE, Value<kNet, D>, Index<kResp, D>, Value<kAux, D>, Index<kRing, D>,
    Value<kSerial, D>, Data<kCall, D>, Data<kLine, D>, Data<kSpeed, D>, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
    Other, VESKCDC_NOTIFICATION_CLIENT_END_SIGNATURE};
// Every handler.
inline const VESKCDC_NOTIFICATION_CLIENT kFullClient = {
    VESKCDC_NOTIFICATION_CLIENT_SIGNATURE, Value<kNet, D>, Index<kResp, D>, Value<kAux, D>, Index<kRing, D>,
    Value<kSerial, D>, Data<kCall, D>, Data<kLine, D>, Data<kSpeed, D>, Value<kNetEx, F>, Index<kRespEx, F>,
    Value<kAuxEx, F>, Index<kRingEx, F>, Value<kSerialEx, F>, Data<kCallEx, F>, Data<kLineEx, F>, Data<kSpeedEx, F>,
    Other,
    VESKCDC_NOTIFICATION_CLIENT_END_SIGNATURE};

// A function object with only what reassembly and dispatch read, inside a run.
struct BareFunction {
    VESKCDC_FUNCTION f = {};
    USBD_PIPE_INFORMATION pipe = {};
    UCHAR reassembly[VESKCDC_REASSEMBLY_BUFFER_SIZE] = {};
    explicit BareFunction(USHORT packetSize, PCVESKCDC_NOTIFICATION_CLIENT client = &kPlainClient) {
        KeInitializeSpinLock(&f.FunctionLock);
        pipe.MaximumPacketSize = packetSize;
        f.InterruptPipe = &pipe;
        f.ReassemblyBuffer = reassembly;
        f.NotificationClient = client;
    }
    void Feed(const std::vector<Bytes>& packets) {
        for (const Bytes& p : packets) VESKCDC_ProcessNotification(&f, p.data(), ULONG(p.size()));
    }
};

// Runs body in a fresh machine; Calls() starts empty.
inline void InRun(const std::function<void()>& body, sim::Options options = {}) {
    Calls().clear();
    sim::RunResult r = sim::Run(options, body);
    EXPECT_TRUE(r.ok()) << r.report.Format() << (r.leaks.empty() ? "" : r.leaks.front());
}

inline const VESKUSB_BINDING kCdcOnly[] = {{&VESKCDC_CdcClassDriver, nullptr, nullptr, nullptr, nullptr, {}}, {}};
inline VESKUSB_DRIVER_DESCRIPTOR CdcDescriptor() {
    VESKUSB_DRIVER_DESCRIPTOR d = {};
    d.Bindings = kCdcOnly;
    return d;
}

// Two processors with seeded preemption at every kernel call.
inline sim::Options TwoProcessors(uint64_t seed) {
    sim::Options o;
    o.seed = seed;
    o.processors = 2;
    o.preempt = true;
    return o;
}

// A CDC device whose notification endpoint has a period of one frame.
inline sim::usb::CdcDevice FastDevice(uint16_t packetSize = 16) {
    sim::usb::CdcDevice d;
    d.notifyPacket = packetSize;
    d.notifyInterval = 1;
    return d;
}

struct Engine {
    Machine& m;
    PVESKCDC_FUNCTION f;
    PDEVICE_OBJECT pdo() const { return m.extension->LowerDeviceObject; }
    std::shared_ptr<sim::usb::DeviceModel> model() const { return sim::usb::ModelOf(pdo()); }
    void Send(const std::vector<Bytes>& packets) const { sim::usb::QueueNotificationPackets(*model(), packets); }
    // What the device saw on the notification endpoint: "reset" for a pipe reset, "in N" for
    // a transfer of N bytes, with "xact", "stall" or "cancelled" for those ends.
    Strings Log() const {
        Strings out;
        for (const auto& r : sim::usb::RequestLog(pdo())) {
            if (r.control && r.setup.bRequest == USB_REQUEST_CLEAR_FEATURE && r.setup.wIndex == sim::usb::kCdcNotifyEndpoint) {
                out.push_back("reset");
            } else if (!r.control && r.endpoint == sim::usb::kCdcNotifyEndpoint) {
                std::string s = "in " + std::to_string(r.length);
                if (r.status == USBD_STATUS_XACT_ERROR) s += " xact";
                if (r.status == USBD_STATUS_STALL_PID) s += " stall";
                if (r.status == USBD_STATUS_CANCELED) s += " cancelled";
                out.push_back(s);
            }
        }
        return out;
    }
    bool Idle() const { return KeReadStateEvent(&f->IrpIdleEvent) != 0; }
    size_t Pending() const { return sim::usb::StateOf(pdo()).pendingTransfers; }
    void Fault(sim::usb::FaultKind kind, int count) const {
        sim::usb::Fault fault;
        fault.kind = kind;
        fault.endpoint = sim::usb::kCdcNotifyEndpoint;
        fault.count = count;
        sim::usb::InjectFault(pdo(), fault);
    }
};

// Binds the class driver on the device (framework parameters at their defaults, the client
// registered) and runs body; the function object is destroyed after it and no pool is left.
inline void RunEngine(const sim::usb::CdcDevice& device, const std::function<void(Engine&)>& body,
                      sim::Options options = {}, ULONG osCode = 6) {
    static const VESKUSB_DRIVER_DESCRIPTOR descriptor = CdcDescriptor();
    Calls().clear();
    sim::RunResult result = sim::Run(options, [&] {
        PDEVICE_OBJECT pdo = sim::usb::Plug(sim::usb::MakeCdcDevice(device));
        auto m = std::make_unique<Machine>();
        ASSERT_EQ(AttachMachine(pdo, osCode, m.get()), STATUS_SUCCESS);
        for (ULONG i = 0; i < VESKUSB_PARAMETER_ROW_COUNT; ++i)
            m->parameters[i].Value = m->parameters[i].Default = VESKUSB_FrameworkParameterTable[i].Default;
        m->extension->DriverDescriptor = &descriptor;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        m->extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m->device, m->extension, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(VESKUSB_StartBoundFunction(m->device), STATUS_SUCCESS);
        Engine e{*m, static_cast<PVESKCDC_FUNCTION>(m->extension->FunctionContext)};
        (void)VESKCDC_SetNotificationClient(m->device, &kPlainClient);
        body(e);
        EXPECT_EQ(VESKUSB_StopBoundFunction(m->device), STATUS_SUCCESS);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKCDC_TAG_IRP), 0u);
        DestroyMachine(*m);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKCDC_TAG_FUNCTION), 0u);
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks.front());
}

}  // namespace notifytest
