// Enumeration: plugging N handsets (each with its own serial number) into a booted machine
// whose binding installs a driver key for every one of them, until the PnP manager is idle.
// The figure is how the cost grows: plugging 1000 against plugging 100.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "kernel/io_text.h"
#include "pnp/machine_boot.h"
#include "pnp/pnp_sim.h"
#include "usb/handset.h"
#include "usb/usb_sim.h"

namespace {

sim::machine::Machine EnumerationMachine() {
    sim::machine::Machine m;
    m.name = "enumeration";
    sim::machine::Service s;
    s.name = "pn48none";
    s.imagePath = "\\SystemRoot\\System32\\drivers\\pn48none.sys";   // not installed: the devices stay driverless
    m.services.push_back(s);
    sim::machine::Binding b;
    b.ids = {"USB\\VID_1F5A&PID_62B3"};
    b.service = s.name;
    b.className = "Ports";
    b.classGuid = "{4D36E978-E325-11CE-BFC1-08002BE10318}";
    b.description = "Handset";
    m.bindings.push_back(b);
    return m;
}

// Seconds of real time to plug `count` devices and see each enumerated with its own driver key.
// The root hub has kRootHubPorts ports: the devices come a hub's worth at a time, and each batch
// is unplugged before the next, so the registry grows by every device while the tree does not.
double PlugAll(benchmark::State& state, int count) {
    double seconds = 0;
    sim::RunResult result = sim::Run({}, [&] {
        std::string error;
        if (!sim::machine::Boot(EnumerationMachine(), "", &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::set<std::string> driverKeys;
        const auto start = std::chrono::steady_clock::now();
        for (int first = 0; first < count; first += int(sim::usb::kRootHubPorts)) {
            const int batch = std::min(count - first, int(sim::usb::kRootHubPorts));
            std::vector<PDEVICE_OBJECT> pdos;
            for (int i = first; i < first + batch; ++i) {
                sim::usb::HandsetOptions o;
                o.serialNumber = u"SN" + std::u16string(1, char16_t(u'A' + i % 26)) + sim::io::FromUtf8(std::to_string(i));
                pdos.push_back(sim::usb::Plug(sim::usb::MakeHandset(o)));
            }
            sim::pnp::WaitIdle();
            for (const sim::pnp::DevnodeView& node : sim::pnp::Tree()) driverKeys.insert(node.driverKey);
            for (PDEVICE_OBJECT pdo : pdos) sim::usb::Unplug(pdo);
            sim::pnp::WaitIdle();
        }
        seconds = pn48bench::Seconds(std::chrono::steady_clock::now() - start);
        driverKeys.erase("");
        if (driverKeys.size() != size_t(count)) state.SkipWithError("not every device was enumerated with its own driver key");
        sim::machine::Shutdown();
    });
    pn48bench::CheckRun(state, result);
    return seconds;
}

void BM_Enumerate(benchmark::State& state) {
    for (auto _ : state) {
        const double seconds = PlugAll(state, int(state.range(0)));
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Enumerate)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Enumerate1000Over100(benchmark::State& state) {
    double best100 = 0, best1000 = 0;
    for (auto _ : state) {
        const double t100 = PlugAll(state, 100);
        const double t1000 = PlugAll(state, 1000);
        if (best100 == 0 || t100 < best100) best100 = t100;
        if (best1000 == 0 || t1000 < best1000) best1000 = t1000;
        state.SetIterationTime(t100 + t1000);
    }
    if (best100 > 0) state.counters["ratio"] = best1000 / best100;
    state.counters["ms_100"] = best100 * 1e3;
    state.counters["ms_1000"] = best1000 * 1e3;
}
BENCHMARK(BM_Enumerate1000Over100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
