// pn48bus's requests to the unconfigured handset at start, driven by the PnP manager's start on
// the virtual clock: the scenario's readiness poll before the descriptor reads, its start
// command before SET_CONFIGURATION, neither failing the start by its answer, both again at
// every start, and an unplug that ends a poll without limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/bus_machine.h"
#include "tests/support/seeds.h"

#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "pnp/pnp_sim.h"
#include "usb/usb_sim.h"

namespace {

using sim::usb::Handset;
using sim::usb::HandsetOptions;
using sim::usb::ReadinessScript;
using sim::usb::RequestRecord;
using sim::VTime;
using Bytes = std::vector<uint8_t>;

constexpr VTime kDefaultDelay = 1024 * sim::kMs;
constexpr uint32_t kNeverReady = 0xFFFFFFFF;

// The scenario values of "Scenarios\Scenario_1" of the handset's driver key.
struct ScenarioValues {
    std::vector<std::pair<std::string, uint32_t>> dwords;
    std::optional<Bytes> startCommand;
};

// The handset's instance already installed with a driver key of its own that selects scenario 1.
std::string DriverKeyFixture(const ScenarioValues& v) {
    const std::string key =
        "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0000";
    std::string text = "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1F5A&PID_62B3\\354812040123456]\n"
                       "\"Driver\"=\"{36FC9E60-C465-11CF-8056-444553540000}\\\\0000\"\n\n[" +
                       key + "]\n\"TestMode\"=dword:00000001\n\n[" + key + "\\Scenarios]\n\"Scenario\"=dword:00000001\n\n[" +
                       key + "\\Scenarios\\Scenario_1]\n";
    char line[96];
    for (const auto& [name, value] : v.dwords) {
        std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name.c_str(), value);
        text += line;
    }
    if (v.startCommand) {
        text += "\"DeviceStartCommand\"=hex:";
        for (size_t i = 0; i < v.startCommand->size(); ++i) {
            std::snprintf(line, sizeof line, "%s%02x", i == 0 ? "" : ",", (*v.startCommand)[i]);
            text += line;
        }
        text += "\n";
    }
    return text;
}

bool IsPoll(const RequestRecord& r) { return r.control && r.setup.bmRequestType == 0xC0 && r.setup.bRequest == 0x11; }
bool IsSetConfiguration(const RequestRecord& r) {
    return r.control && r.setup.bmRequestType == 0x00 && r.setup.bRequest == USB_REQUEST_SET_CONFIGURATION &&
           r.setup.wValue != 0;
}
bool IsDescriptorRead(const RequestRecord& r) {
    return r.control && r.setup.bmRequestType == 0x80 && r.setup.bRequest == USB_REQUEST_GET_DESCRIPTOR;
}
bool IsVendorToDevice(const RequestRecord& r) { return r.control && r.setup.bmRequestType == 0x40; }

// The log as the steps of a start: "poll", "descriptors", "command", "configuration", each run
// of one step named once; other requests are left out.
std::vector<std::string> Steps(const std::vector<RequestRecord>& log, size_t from = 0) {
    std::vector<std::string> steps;
    for (size_t i = from; i < log.size(); ++i) {
        const RequestRecord& r = log[i];
        const char* step = IsPoll(r)               ? "poll"
                           : IsDescriptorRead(r)   ? "descriptors"
                           : IsVendorToDevice(r)   ? "command"
                           : IsSetConfiguration(r) ? "configuration"
                                                   : nullptr;
        if (step != nullptr && (steps.empty() || steps.back() != step)) steps.push_back(step);
    }
    return steps;
}

struct Outcome {
    NTSTATUS start = -1;
    sim::pnp::State state = sim::pnp::State::Enumerated;
    std::vector<RequestRecord> log;
    std::vector<Handset::ReceivedRequest> commands;  // start commands it accepted
};

using PdoStep = std::function<void(PDEVICE_OBJECT pdo)>;

// Plugs the handset into a machine with pn48bus and the scenario, runs `before` ahead of the PnP
// manager's start (faults go in there) and `after` once it is done, and unplugs it.
Outcome StartHandset(const ScenarioValues& values, const HandsetOptions& options, const PdoStep& before = {},
                     const PdoStep& after = {}) {
    Outcome out;
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        ASSERT_TRUE(sim::reg::LoadRegText(DriverKeyFixture(values), sim::reg::DefaultRoots(), &error)) << error;
        ASSERT_TRUE(sim::machine::Boot(buse2e::BusMachine({}), PN48_BUS_IMAGE_DIR, &error)) << error;
        sim::usb::KeepRequestPayloads();
        auto handset = std::make_shared<Handset>(options);
        PDEVICE_OBJECT pdo = sim::usb::Plug(handset);
        if (before) before(pdo);
        sim::pnp::WaitIdle();
        if (after) after(pdo);
        const std::string path = sim::pnp::DevnodePathOf(pdo);
        if (auto node = sim::pnp::Find(path)) out.state = node->state;
        for (const auto& r : sim::pnp::IrpLog())
            if (r.instancePath == path && r.minor == IRP_MN_START_DEVICE) out.start = r.status;
        out.log = sim::usb::RequestLog(pdo);
        out.commands = handset->startCommands();
        sim::usb::Unplug(pdo);
        sim::pnp::WaitIdle();
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
    return out;
}

HandsetOptions WithReadiness(uint32_t notReady, Bytes ready = {0, 0, 1}, Bytes notReadyAnswer = {0, 0, 0}) {
    HandsetOptions o;
    o.readiness = ReadinessScript{notReady, std::move(notReadyAnswer), std::move(ready)};
    return o;
}

TEST(BusConfigHooks, ReadinessPollGoesFirstAndItsEndDoesNotFailTheStart) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, uint32_t>> values;
        HandsetOptions handset;
        std::optional<sim::usb::Fault> fault;
        size_t requests;            // poll requests on the bus
        VTime pause;                // after each answer that says not yet
        bool pauseAfterLast;        // the last answer said not yet
        NTSTATUS start = STATUS_SUCCESS;
        uint16_t wValue = 2, wIndex = 0;
    };
    sim::usb::Fault nak;
    nak.kind = sim::usb::FaultKind::NakForever;
    nak.endpoint = 0;
    nak.request = 0x11;
    nak.count = -1;
    const std::vector<Case> cases = {
        {"defaults, never ready", {{"EnableCR6293", 1}}, WithReadiness(kNeverReady), {}, 3, kDefaultDelay, true},
        {"garbage answers count as not ready", {{"EnableCR6293", 1}},
         WithReadiness(kNeverReady, {}, {0xFF, 0xFF, 0x07}), {}, 3, kDefaultDelay, true},
        {"ready at the second answer", {{"EnableCR6293", 1}}, WithReadiness(1), {}, 2, kDefaultDelay, false},
        {"ready with byte 2 = 2", {{"EnableCR6293", 1}}, WithReadiness(0, {0, 0, 2}), {}, 1, 0, false},
        {"a 2-byte answer ends the poll", {{"EnableCR6293", 1}}, WithReadiness(0, {0, 1}), {}, 1, 0, false},
        {"a stall ends the poll", {{"EnableCR6293", 1}}, HandsetOptions{}, {}, 1, 0, false},
        // A URB that runs out the default timeout leaves the device refusing every later one.
        {"a timed-out request ends the poll, and the device", {{"EnableCR6293", 1}}, WithReadiness(0), nak, 1, 0, false,
         STATUS_UNSUCCESSFUL},
        {"RetryCount 0 polls until ready", {{"EnableCR6293", 1}, {"CR6293_AC_RetryCount", 0}}, WithReadiness(10), {},
         11, kDefaultDelay, false},
        {"the scenario's request values, low 16 bits",
         {{"EnableCR6293", 7}, {"CR6293_AC_wValue", 0x12345}, {"CR6293_AC_wIndex", 0xA0003},
          {"CR6293_AC_RetryDelayInMs", 5}, {"CR6293_AC_RetryCount", 2}},
         WithReadiness(kNeverReady), {}, 2, 5 * sim::kMs, true, STATUS_SUCCESS, 0x2345, 0x0003},
        {"EnableCR6293 0", {{"EnableCR6293", 0}}, WithReadiness(0), {}, 0, 0, false},
        {"no EnableCR6293", {{"CR6293_AC_RetryCount", 5}}, WithReadiness(0), {}, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome out = StartHandset({c.values, std::nullopt}, c.handset, [&](PDEVICE_OBJECT pdo) {
            if (c.fault) sim::usb::InjectFault(pdo, *c.fault);
        });
        EXPECT_EQ(out.start, c.start);
        EXPECT_EQ(out.state, NT_SUCCESS(c.start) ? sim::pnp::State::Started : sim::pnp::State::Failed);
        std::vector<size_t> polls;
        for (size_t i = 0; i < out.log.size(); ++i)
            if (IsPoll(out.log[i])) polls.push_back(i);
        ASSERT_EQ(polls.size(), c.requests);
        if (c.requests == 0) continue;
        if (!NT_SUCCESS(c.start)) {
            EXPECT_EQ(Steps(out.log), std::vector<std::string>{"poll"});
            continue;
        }
        EXPECT_EQ(Steps(out.log), (std::vector<std::string>{"poll", "descriptors", "configuration"}));
        for (size_t i : polls) {
            EXPECT_EQ(out.log[i].setup.wValue, c.wValue);
            EXPECT_EQ(out.log[i].setup.wIndex, c.wIndex);
            EXPECT_EQ(out.log[i].setup.wLength, 3u);
        }
        // A pause lasts its milliseconds, up to the next clock tick.
        auto pausedFor = [&](size_t poll, VTime pause) {
            const VTime gap = out.log[poll + 1].submitted - out.log[poll].completed;
            return pause == 0 ? gap == 0 : gap >= pause && gap < pause + sim::kClockTick;
        };
        for (size_t i = 0; i + 1 < polls.size(); ++i) EXPECT_TRUE(pausedFor(polls[i], c.pause)) << "after poll " << i;
        // What follows the last poll (its stall recovery, or the descriptor reads) comes after
        // the pause when that answer said not yet, else at once.
        ASSERT_LT(polls.back() + 1, out.log.size());
        EXPECT_TRUE(pausedFor(polls.back(), c.pauseAfterLast ? c.pause : 0)) << "after the last poll";
    }
}

TEST(BusConfigHooks, StartCommandGoesOutBeforeSetConfigurationWhenWellFormed) {
    struct Case {
        const char* what;
        Bytes value;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"two data bytes", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB}, true},
        {"no data", {0x40, 0x01, 0x34, 0x12, 0x78, 0x56, 0x00, 0x00}, true},
        {"three data bytes for wLength 2", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB, 0xCC}, false},
        {"device-to-host", {0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB}, false},
        {"7 bytes", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
        {"wLength 0xFFFF", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xAA, 0xBB}, false},
        {"a request the device stalls", {0x40, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5A}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandsetOptions o;
        o.startCommand = 0x01;
        Outcome out = StartHandset({{}, c.value}, o);
        EXPECT_EQ(out.start, STATUS_SUCCESS);
        EXPECT_EQ(out.state, sim::pnp::State::Started);
        size_t onBus = 0;
        for (const RequestRecord& r : out.log) {
            if (!IsVendorToDevice(r)) continue;
            ++onBus;
            EXPECT_EQ(r.setup.bRequest, c.value[1]);
            EXPECT_EQ(r.setup.wValue, uint16_t(c.value[2] | c.value[3] << 8));
            EXPECT_EQ(r.setup.wIndex, uint16_t(c.value[4] | c.value[5] << 8));
            EXPECT_EQ(r.setup.wLength, c.value.size() - 8);
            if (r.status == USBD_STATUS_SUCCESS) {
                EXPECT_EQ(r.data, Bytes(c.value.begin() + 8, c.value.end()));
            }
        }
        EXPECT_EQ(onBus, c.sent ? 1u : 0u);
        const std::vector<std::string> steps =
            c.sent ? std::vector<std::string>{"descriptors", "command", "configuration"}
                   : std::vector<std::string>{"descriptors", "configuration"};
        EXPECT_EQ(Steps(out.log), steps);
        const bool accepted = c.sent && c.value[1] == 0x01;
        ASSERT_EQ(out.commands.size(), accepted ? 1u : 0u);
        if (accepted) {
            EXPECT_EQ(out.commands[0].data, Bytes(c.value.begin() + 8, c.value.end()));
        }
    }
}

TEST(BusConfigHooks, EveryStartPollsAndSendsTheCommandAgain) {
    NTSTATUS rebalance = -1;
    size_t mark = 0;
    HandsetOptions o = WithReadiness(1);
    o.startCommand = 0x01;
    ScenarioValues values{{{"EnableCR6293", 1}, {"CR6293_AC_RetryDelayInMs", 10}},
                          Bytes{0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x77}};
    Outcome out = StartHandset(values, o, {}, [&](PDEVICE_OBJECT pdo) {
        mark = sim::usb::RequestLog(pdo).size();
        const std::string path = sim::pnp::DevnodePathOf(pdo);
        sim::JoinThread(sim::CreateThread("app", [&] { rebalance = sim::pnp::Rebalance(path); }, true));
    });
    EXPECT_EQ(rebalance, STATUS_SUCCESS);
    EXPECT_EQ(out.state, sim::pnp::State::Started);
    EXPECT_EQ(Steps({out.log.begin(), out.log.begin() + std::min(mark, out.log.size())}),
              (std::vector<std::string>{"poll", "descriptors", "command", "configuration"}));
    // The tree is kept from the first start: no descriptor reads the second time.
    EXPECT_EQ(Steps(out.log, mark), (std::vector<std::string>{"poll", "command", "configuration"}));
    EXPECT_EQ(out.commands.size(), 2u);
}

// A poll without limit on a device that never gets ready, with pauses or back to back: the
// unplug, wherever it falls (before the start, during a pause, on a request in flight), ends it
// with the request under way or the next one, the start fails and the removal goes through.
TEST(BusConfigHooks, UnplugEndsAPollWithoutLimit) {
    constexpr VTime kRemovalWork = 100 * sim::kMs;
    std::set<std::string> seen;
    pn48test::ForEachSeed(16, [&](uint64_t seed) {
        const VTime delay = seed % 2 == 0 ? 100 * sim::kMs : 0;
        NTSTATUS start = -1;
        bool started = false, gone = false, inFlight = false;
        uint32_t polls = 0;
        VTime unplugged = 0, settled = 0;
        sim::Options options;
        options.seed = seed;
        options.preempt = true;
        sim::RunResult result = sim::Run(options, [&] {
            std::string error;
            ScenarioValues values{{{"EnableCR6293", 1}, {"CR6293_AC_RetryCount", 0},
                                   {"CR6293_AC_RetryDelayInMs", uint32_t(delay / sim::kMs)}},
                                  std::nullopt};
            ASSERT_TRUE(sim::reg::LoadRegText(DriverKeyFixture(values), sim::reg::DefaultRoots(), &error)) << error;
            ASSERT_TRUE(sim::machine::Boot(buse2e::BusMachine({}), PN48_BUS_IMAGE_DIR, &error)) << error;
            auto handset = std::make_shared<Handset>(WithReadiness(kNeverReady));
            PDEVICE_OBJECT pdo = sim::usb::Plug(handset);
            // The device leaves as hardware does, at any 100 us step of the first 2 ms (one seed
            // in four: as the start begins) or of the first 700 ms.
            const VTime at = VTime(sim::Random(seed % 4 == 1 ? 20 : 7000)) * (sim::kMs / 10);
            (void)sim::ScheduleEvent(sim::Now() + at, [&, pdo] {
                unplugged = sim::Now();
                inFlight = sim::usb::StateOf(pdo).pendingTransfers != 0;
                sim::usb::Unplug(pdo);
            });
            sim::pnp::WaitIdle();
            settled = sim::Now();
            polls = handset->readinessRequests();
            std::string path;
            for (const auto& r : sim::pnp::IrpLog())
                if (r.minor == IRP_MN_START_DEVICE && r.instancePath.find("VID_1F5A&PID_62B3") != std::string::npos) {
                    started = true;
                    start = r.status;
                    path = r.instancePath;
                }
            auto node = sim::pnp::Find(path);
            gone = !node || node->state == sim::pnp::State::Removed;
            sim::machine::Shutdown();
        });
        EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
        seen.insert(!started || polls == 0 ? "before the poll" : inFlight ? "on a request" : "between requests");
        if (started) {
            EXPECT_FALSE(NT_SUCCESS(start)) << std::hex << start;
            EXPECT_TRUE(gone) << "the devnode stays after the unplug";
        }
        // No answer after the unplug: one per pause, or per frame back to back, before it.
        EXPECT_LE(polls, uint32_t(unplugged / (delay != 0 ? delay : sim::kMs)) + 1);
        // The start ends with the request after the pause under way; the removal's work follows.
        EXPECT_LE(settled - unplugged, delay + sim::kClockTick + kRemovalWork);
    });
    if (!pn48test::OwnSeedRange()) return;
    EXPECT_EQ(seen.size(), 3u) << "the seeds reach an unplug before the poll, on a request and between requests";
}

}  // namespace
