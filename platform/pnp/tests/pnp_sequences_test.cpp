// The PnP manager against a fake root device and the test function driver: the queries of a
// new devnode, driver load and unload, start, surprise removal, disable and rebalance.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/app_file.h"
#include "pnp_fixture.h"

namespace {

using namespace pnptest;

// Runs each scenario inside a simulated kernel and checks what the PnP manager sends, what the
// test driver logs and what state the devnode reaches. Scenario bodies boot a machine through the
// fixture, then trigger arrivals, departures, disables or rebalances and compare the order of log
// lines. RunMachine returns the outcome of the run, so a bug check is examined after the body has
// ended, and the FakeConfig lives outside the body to outlast the device. Tests that let the
// manager work in the background wait for it before reading the logs.
sim::RunResult RunMachine(const std::function<void()>& body) {
    sim::Options o;
    return sim::Run(o, body);
}

// With an empty binding list no driver is loaded, which leaves just the manager's opening queries
// in the log. The run is repeated with and without a unique ID because that capability decides how
// the instance ID is built.
TEST(NewDevnode, GetsTheSystemsQueriesFromTheManagerThreadAndFreesTheAnswers) {
    for (bool unique : {false, true}) {
        SCOPED_TRACE(unique ? "unique ID" : "no unique ID");
        FakeConfig cfg;
        cfg.uniqueId = unique;
        sim::RunResult r = RunMachine([&] {
            FakeRoot root;
            BootWith(TestMachine({}), root, &cfg);
            std::vector<std::string> irps = ManagerIrps();
            // The order matters: the capabilities are asked for before the instance ID, and their
            // UniqueID bit decides whether that ID is used as it stands.
            std::vector<std::string> expected = {"QUERY_ID(DeviceID)", "QUERY_CAPABILITIES", "QUERY_ID(InstanceID)",
                                                 "QUERY_DEVICE_TEXT(Description)", "QUERY_DEVICE_TEXT(Location)",
                                                 "QUERY_ID(HardwareIDs)", "QUERY_ID(CompatibleIDs)",
                                                 "QUERY_BUS_INFORMATION", "QUERY_RESOURCES",
                                                 "QUERY_RESOURCE_REQUIREMENTS"};
            ASSERT_EQ(irps.size(), expected.size());
            // rfind from position 0 is a prefix test, and the added space makes the request name
            // end there, so a longer name cannot match.
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(irps[i].rfind(expected[i] + " ", 0), 0u) << irps[i];
            for (const auto& seen : cfg.seen) {
                EXPECT_EQ(seen.irql, PASSIVE_LEVEL) << seen.what;
                // PnP IRPs are sent with STATUS_NOT_SUPPORTED already set, so a request that
                // nobody handles comes back with that status.
                EXPECT_EQ(seen.preset, STATUS_NOT_SUPPORTED) << seen.what;
                EXPECT_EQ(seen.thread, "pnp-manager") << seen.what;
            }
            EXPECT_EQ(cfg.capsAsSent.Size, sizeof(DEVICE_CAPABILITIES));
            EXPECT_EQ(cfg.capsAsSent.Version, 1);
            // All bits set means unknown for both Address and UINumber; the sender has to preset
            // them because a driver may leave them alone.
            EXPECT_EQ(cfg.capsAsSent.Address, 0xFFFFFFFFu);
            EXPECT_EQ(cfg.capsAsSent.UINumber, 0xFFFFFFFFu);

            auto tree = sim::pnp::Tree();
            ASSERT_EQ(tree.size(), 1u);
            const auto& dn = tree[0];
            if (unique) {
                EXPECT_EQ(dn.instancePath, "PN48TEST\\FUNC\\7");
            } else {
                EXPECT_EQ(dn.instancePath.rfind("PN48TEST\\FUNC\\", 0), 0u);
                EXPECT_NE(dn.instanceId, "7");
                // Without UniqueID the manager puts a prefix of its own in front, so "7" becomes
                // something ending in "&7".
                EXPECT_EQ(dn.instanceId.substr(dn.instanceId.size() - 2), "&7");
            }
            EXPECT_EQ(dn.hardwareIds, cfg.hardwareIds);
            EXPECT_EQ(dn.compatibleIds, cfg.compatibleIds);
            EXPECT_EQ(dn.description, "Fake device");
            EXPECT_EQ(dn.state, sim::pnp::State::NoDriver);
            EXPECT_EQ(dn.problem, "no matching driver");
            // The fake allocates each answer string with this tag and hands it over; a count of
            // zero shows that the manager freed them all.
            EXPECT_EQ(sim::PoolOutstandingBlocks(kFakeTag), 0u) << "query answers not freed";
            auto hw = sim::reg::GetValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" +
                                             sim::io::FromUtf8(dn.instancePath),
                                         u"HardwareID");
            ASSERT_TRUE(hw.has_value());
            EXPECT_EQ(hw->type, (ULONG)REG_MULTI_SZ);
            ShutdownAndDestroy(root);
        });
        EXPECT_TRUE(r.ok()) << r.report.Format();
    }
}

// Follows one device through its whole life: the driver loads and starts, leaves with the device,
// and loads again when the same device returns.
TEST(FunctionDriver, LoadsAddsStartsAndUnloadsWithItsLastDevice) {
    FakeConfig cfg;
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        sim::machine::Binding binding = Bind("PN48TEST\\FUNC", "pn48tfn");
        binding.comPort = true;
        BootWith(TestMachine({binding}), root, &cfg);
        auto dn = sim::pnp::Tree().at(0);
        EXPECT_EQ(dn.state, sim::pnp::State::Started) << dn.problem;
        // TestMachine sets no first COM port, so the number comes from the default and the first
        // port handed out is COM3.
        EXPECT_EQ(dn.comName, "COM3");
        EXPECT_EQ(dn.service, "pn48tfn");
        // The driver key is the class GUID and a four-digit instance number, 0000 for the first
        // device of the class.
        EXPECT_EQ(dn.driverKey, std::string(kPortsClass) + "\\0000");
        EXPECT_EQ(dn.description, "Test function");
        ASSERT_EQ(dn.deviceNames.size(), 2u);   // the fake PDO's generated name, then the FDO's
        EXPECT_EQ(dn.deviceNames[1], "\\Device\\pn48tfn0");

        auto lines = DriverLines("tfn");
        EXPECT_TRUE(Contains(lines, "tfn: entry \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\pn48tfn"));
        int add = IndexOf(lines, "tfn0: add");
        int start = IndexOf(lines, "pnp START_DEVICE");
        int state = IndexOf(lines, "pnp QUERY_PNP_DEVICE_STATE");
        // IndexOf gives -1 for a missing line, so the first condition is needed; the later
        // comparisons then also prove that their lines exist.
        EXPECT_TRUE(add >= 0 && start > add && state > start);
        // IRQL 0 is PASSIVE_LEVEL and 0xC00000BB is STATUS_NOT_SUPPORTED, the status preset in the
        // IRP.
        EXPECT_TRUE(Contains(lines, "pnp START_DEVICE irql 0 status 0xC00000BB"));
        auto irps = ManagerIrps();
        int s = IndexOf(irps, "START_DEVICE");
        // Capabilities were already queried while the devnode was new, so the search starts at the
        // START_DEVICE entry to find the second query.
        EXPECT_GT(IndexOf(irps, "QUERY_CAPABILITIES", s), s);
        EXPECT_GT(IndexOf(irps, "QUERY_DEVICE_RELATIONS(Bus)", s), s);

        auto matching = sim::reg::GetValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" +
                                               sim::io::FromUtf8(dn.driverKey),
                                           u"MatchingDeviceId");
        EXPECT_TRUE(matching.has_value());

        sim::pnp::ReportDeparture(root.pdo);
        sim::pnp::WaitIdle();
        lines = DriverLines("tfn");
        int surprise = IndexOf(lines, "pnp SURPRISE_REMOVAL");
        int remove = IndexOf(lines, "pnp REMOVE_DEVICE");
        // With no handle open, the removal follows the surprise removal directly, and the image
        // unloads after its last device is gone.
        EXPECT_TRUE(surprise >= 0 && remove > surprise);
        EXPECT_GT(IndexOf(lines, "tfn: unload"), remove);
        EXPECT_TRUE(sim::pnp::Tree().empty());
        auto events = sim::pnp::Events();
        EXPECT_TRUE(Contains(events, "unloaded pn48tfn"));

        // Plugged again: the same instance keeps its driver key and COM name, the image loads anew.
        sim::pnp::ReportArrival(root.pdo);
        sim::pnp::WaitIdle();
        auto again = sim::pnp::Tree().at(0);
        EXPECT_EQ(again.instancePath, dn.instancePath);
        EXPECT_EQ(again.state, sim::pnp::State::Started) << again.problem;
        EXPECT_EQ(again.driverKey, dn.driverKey);
        EXPECT_EQ(again.comName, "COM3");
        auto adds = DriverLines("tfn");
        // The trace holds both loads. The driver numbers its device 0 both times, which shows that
        // its counter began afresh with the new image.
        EXPECT_EQ(std::count(adds.begin(), adds.end(), "tfn0: add"), 2) << "the image kept its globals";
        ShutdownAndDestroy(root);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

// Covers three ways a binding can fail to give a working device, each of which must leave a
// readable reason on the devnode.
TEST(FunctionDriver, ProblemsAreReportedOnTheDevnode) {
    struct Case {
        const char* label;
        std::string service;
        std::vector<sim::machine::RegValue> values;
        sim::pnp::State state;
        std::string problem;
    };
    // pn48none is an installed service whose image is not found, and pn48gone is not among the
    // services of TestMachine. The third case loads the real test driver and tells it through a
    // driver value to fail its start.
    const Case cases[] = {
        {"image missing", "pn48none", {}, sim::pnp::State::NoDriver,
         "no driver image: \\SystemRoot\\System32\\drivers\\pn48none.sys"},
        {"service missing", "pn48gone", {}, sim::pnp::State::NoDriver, "service pn48gone is not installed"},
        {"start fails", "pn48tfn", {Dword("FailStart", 1)}, sim::pnp::State::Failed, "start failed (0xC0000001)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeConfig cfg;
        sim::RunResult r = RunMachine([&] {
            FakeRoot root;
            BootWith(TestMachine({Bind("PN48TEST\\FUNC", c.service, c.values)}), root, &cfg);
            auto dn = sim::pnp::Tree().at(0);
            EXPECT_EQ(dn.state, c.state);
            EXPECT_EQ(dn.problem, c.problem);
            // A driver that was loaded must be taken down again after the failed start: it sees a
            // removal and then its unload. In the other two cases no driver was loaded.
            if (c.state == sim::pnp::State::Failed) {
                auto lines = DriverLines("tfn");
                EXPECT_GT(IndexOf(lines, "pnp REMOVE_DEVICE"), IndexOf(lines, "pnp START_DEVICE"));
                EXPECT_TRUE(Contains(lines, "tfn: unload"));
            }
            ShutdownAndDestroy(root);
        });
        EXPECT_TRUE(r.ok()) << r.report.Format();
    }
}

TEST(FunctionDriver, AnImageOfTheOtherWidthIsNotLoaded) {
    // Pointer size gives the width of the test program itself, so the forged image is always of
    // the width that this build must refuse.
    const int bits = sizeof(void*) * 8;
    const int other = bits == 64 ? 32 : 64;
    // The process ID keeps test programs running at the same time from sharing the file.
    const std::string file = testing::TempDir() + "pn48wide" + std::to_string(getpid()) + ".sys";
    {
        std::vector<char> header(64, 0);
        // The literal is split because E is a hex digit: "\x7fELF" would read it as part of the
        // escape. The remaining header bytes stay zero, so the image is recognised by its magic
        // and class alone.
        std::memcpy(header.data(), "\x7f" "ELF", 4);
        header[4] = other == 64 ? 2 : 1;   // the ELF class
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(header.data(), 1, header.size(), f);
        std::fclose(f);
    }
    FakeConfig cfg;
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        sim::machine::Machine m = TestMachine({Bind("PN48TEST\\FUNC", "pn48wide")});
        sim::machine::Service s;
        s.name = "pn48wide";
        s.imagePath = "\\SystemRoot\\System32\\drivers\\pn48wide.sys";
        m.services.push_back(s);
        // The service's image path maps to the forged file, while the error text below names the
        // service's path.
        m.images[sim::machine::UpperAscii(s.imagePath)] = file;
        BootWith(m, root, &cfg);
        auto dn = sim::pnp::Tree().at(0);
        EXPECT_EQ(dn.state, sim::pnp::State::NoDriver);
        EXPECT_EQ(dn.problem, "driver image " + s.imagePath + " is a " + std::to_string(other) +
                                  "-bit image; this machine loads " + std::to_string(bits) + "-bit images");
        ShutdownAndDestroy(root);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
    // Deleted after the run, since the machine reads the file during boot.
    std::remove(file.c_str());
}

// The test driver is told to keep a pool block when its device is removed. Departure of the only
// device unloads the image, and the block still outstanding then must stop the run with a bug
// check.
TEST(FunctionDriver, PoolLeftAtUnloadBugChecks) {
    FakeConfig cfg;
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        BootWith(TestMachine({Bind("PN48TEST\\FUNC", "pn48tfn", {Dword("LeakAtRemove", 1)})}), root, &cfg);
        sim::pnp::ReportDeparture(root.pdo);
        sim::pnp::WaitIdle();
        ShutdownAndDestroy(root);
    });
    // The checks on the report below make sense only if the run ended this way, so the test stops
    // here otherwise.
    ASSERT_TRUE(r.bugChecked);
    EXPECT_EQ(r.report.rule, "pool-leaked-at-unload");
    // The report lists leaks by pool tag and count, here one block tagged TfnA.
    EXPECT_NE(r.report.detail.find("'TfnA' x1"), std::string::npos) << r.report.detail;
}

// After a surprise removal the final REMOVE_DEVICE has to wait for open handles, so the devnode
// stays in the tree until the application closes its handle.
TEST(SurpriseRemoval, RemovalWaitsUntilTheLastHandleIsClosed) {
    FakeConfig cfg;
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        BootWith(TestMachine({Bind("PN48TEST\\FUNC", "pn48tfn")}), root, &cfg);
        sim::app::Handle h = sim::app::kInvalidHandle;
        sim::Thread app = sim::CreateThread(
            "app", [&] { ASSERT_EQ(sim::app::CreateFile("\\Device\\pn48tfn0", &h), STATUS_SUCCESS); }, true);
        // Joining the thread makes sure that h is filled in before the device departs.
        sim::JoinThread(app);
        sim::pnp::ReportDeparture(root.pdo);
        sim::pnp::WaitIdle();
        // The next checks expect something not to happen, so the pause gives a removal sent too
        // early the time to show up in the log.
        Sleep(100);
        auto lines = DriverLines("tfn");
        EXPECT_TRUE(Contains(lines, "pnp SURPRISE_REMOVAL"));
        EXPECT_FALSE(Contains(lines, "pnp REMOVE_DEVICE"));
        EXPECT_EQ(sim::pnp::Tree().at(0).state, sim::pnp::State::SurpriseRemoved);
        app = sim::CreateThread("app", [&] { EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS); }, true);
        sim::JoinThread(app);
        // The close happens on the application's thread; the pause leaves time for the removal it
        // sets off.
        Sleep(100);
        EXPECT_TRUE(Contains(DriverLines("tfn"), "pnp REMOVE_DEVICE"));
        EXPECT_TRUE(sim::pnp::Tree().empty());
        ShutdownAndDestroy(root);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

// A device object deleted while a handle is open stays its driver's: CLEANUP and CLOSE still
// reach the driver, and the image unloads only after them.
TEST(FunctionDriver, DeletedDeviceKeepsItsImageUntilTheLastHandleCloses) {
    FakeConfig cfg;
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        BootWith(TestMachine({Bind("PN48TEST\\FUNC", "pn48tfn")}), root, &cfg);
        const std::string path = sim::pnp::Tree().at(0).instancePath;
        sim::app::Handle h = sim::app::kInvalidHandle;
        sim::Thread app = sim::CreateThread(
            "app", [&] { ASSERT_EQ(sim::app::CreateFile("\\Device\\pn48tfn0", &h), STATUS_SUCCESS); }, true);
        sim::JoinThread(app);
        // Unlike the surprise removal above, a disable sends REMOVE_DEVICE while the handle is
        // still open. The driver deletes its device object, but its code must stay loaded for the
        // CLEANUP and CLOSE still to come.
        EXPECT_EQ(sim::pnp::Disable(path), STATUS_SUCCESS);
        EXPECT_TRUE(Contains(DriverLines("tfn"), "pnp REMOVE_DEVICE"));
        EXPECT_FALSE(Contains(DriverLines("tfn"), "tfn: unload"));
        app = sim::CreateThread("app", [&] { EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS); }, true);
        sim::JoinThread(app);
        // The unload comes after the close, so the manager has to settle before the log is read.
        sim::pnp::WaitIdle();
        auto lines = DriverLines("tfn");
        const int cleanup = IndexOf(lines, "tfn0: file CLEANUP");
        const int close = IndexOf(lines, "tfn0: file CLOSE");
        // The full order is REMOVE_DEVICE, CLEANUP, CLOSE and then unload; each comparison fixes
        // one link of that chain.
        EXPECT_GT(cleanup, IndexOf(lines, "pnp REMOVE_DEVICE"));
        EXPECT_GT(close, cleanup);
        EXPECT_GT(IndexOf(lines, "tfn: unload"), close);
        EXPECT_TRUE(Contains(sim::pnp::Events(), "unloaded pn48tfn"));
        ShutdownAndDestroy(root);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format();
}

// Runs both operations with and without a driver that refuses the query. A refusal must cancel the
// operation, return STATUS_DEVICE_BUSY and leave the device started.
TEST(Operations, DisableAndRebalanceHonourVetoes) {
    struct Case {
        const char* label;
        std::vector<sim::machine::RegValue> values;
        bool rebalance;
        NTSTATUS status;
        std::vector<std::string> sequence;   // what the driver sees, in order
        sim::pnp::State after;
    };
    const Case cases[] = {
        {"disable", {}, false, STATUS_SUCCESS, {"QUERY_REMOVE_DEVICE", "REMOVE_DEVICE"}, sim::pnp::State::Disabled},
        {"disable vetoed", {Dword("VetoQueryRemove", 1)}, false, STATUS_DEVICE_BUSY,
         {"QUERY_REMOVE_DEVICE", "CANCEL_REMOVE_DEVICE"}, sim::pnp::State::Started},
        {"rebalance", {}, true, STATUS_SUCCESS,
         {"QUERY_STOP_DEVICE", "STOP_DEVICE", "FILTER_RESOURCE_REQUIREMENTS", "START_DEVICE"},
         sim::pnp::State::Started},
        {"rebalance vetoed", {Dword("VetoQueryStop", 1)}, true, STATUS_DEVICE_BUSY,
         {"QUERY_STOP_DEVICE", "CANCEL_STOP_DEVICE"}, sim::pnp::State::Started},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeConfig cfg;
        sim::RunResult r = RunMachine([&] {
            FakeRoot root;
            BootWith(TestMachine({Bind("PN48TEST\\FUNC", "pn48tfn", c.values)}), root, &cfg);
            std::string path = sim::pnp::Tree().at(0).instancePath;
            // The log already holds the IRPs of the first start. Their count is used to cut them
            // off, so the START_DEVICE of a rebalance cannot be confused with the one at boot.
            size_t before = DriverLines("tfn").size();
            NTSTATUS st = c.rebalance ? sim::pnp::Rebalance(path) : sim::pnp::Disable(path);
            EXPECT_EQ(st, c.status);
            auto lines = DriverLines("tfn");
            lines.erase(lines.begin(), lines.begin() + before);
            int at = 0;
            for (const std::string& step : c.sequence) {
                // The "pnp " in front keeps REMOVE_DEVICE from matching inside
                // QUERY_REMOVE_DEVICE.
                int found = IndexOf(lines, "pnp " + step, at);
                EXPECT_GE(found, at) << step;
                // Each search starts after the previous match, so the steps must appear in order,
                // though other lines may lie between them. If QUERY_STOP_DEVICE is found at 0,
                // STOP_DEVICE is looked for from 1.
                at = found + 1;
            }
            EXPECT_EQ(sim::pnp::Find(path)->state, c.after);
            // A disabled device has lost its driver, so enabling it has to load the image and
            // start the device again.
            if (c.after == sim::pnp::State::Disabled) {
                EXPECT_TRUE(Contains(lines, "tfn: unload"));
                EXPECT_EQ(sim::pnp::Enable(path), STATUS_SUCCESS);
                EXPECT_EQ(sim::pnp::Find(path)->state, sim::pnp::State::Started);
            }
            ShutdownAndDestroy(root);
        });
        EXPECT_TRUE(r.ok()) << r.report.Format();
    }
}

}  // namespace
