// Bus relations against the test bus driver: children built from the reported PDOs, the diff
// against the previous answer, references released once, duplicate IDs, and orphans.
#include "kernel/app_file.h"
#include "pnp_fixture.h"

namespace {

using namespace pnptest;

// Boots a simulated machine whose bus driver reports child devices according to a registry mask,
// then checks how the PnP manager builds and tears down the tree. Each test plugs in the bus
// through a fake root, changes the mask or removes the bus, waits for the manager to go idle, and
// compares positions in the driver trace and the manager's records. The final check on the run
// result also catches leaks and bug checks, so every reference must be balanced by the time the
// root is destroyed.
const char* kBusClass = "{36FC9E60-C465-11CF-8056-444553540000}";

// Binds one driver to the bus and another to its children, so their trace lines and unloads can be
// told apart. The given values configure the bus driver.
sim::machine::Machine BusMachine(std::vector<sim::machine::RegValue> busValues) {
    sim::machine::Binding bus = Bind("PN48TEST\\BUS", "pn48tbus", std::move(busValues));
    bus.classGuid = kBusClass;
    bus.className = "USB";
    return TestMachine({bus, Bind("PN48TEST\\CHILD", "pn48tfn")});
}

FakeConfig BusConfig() {
    FakeConfig cfg;
    cfg.deviceId = "PN48TEST\\BUS";
    cfg.hardwareIds = {"PN48TEST\\BUS"};
    cfg.compatibleIds = {};
    // A unique ID is used without a parent prefix, which keeps the instance path at the fixed
    // PN48TEST\BUS\7 that the tests look up.
    cfg.uniqueId = true;
    return cfg;
}

// Reads the driver key from the live devnode, so it may be called only while the bus is in the
// tree.
std::u16string BusDriverKey() {
    auto bus = sim::pnp::Find("PN48TEST\\BUS\\7");
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + sim::io::FromUtf8(bus->driverKey);
}

std::vector<sim::pnp::DevnodeView> Children() {
    std::vector<sim::pnp::DevnodeView> out;
    // The bus itself sits one level higher, so depth 2 picks out just the devices it reported.
    for (auto& d : sim::pnp::Tree())
        if (d.depth == 2) out.push_back(d);
    return out;
}

sim::RunResult RunMachine(const std::function<void()>& body) { return sim::Run(sim::Options{}, body); }

TEST(BusRelations, ChildrenAreEnumeratedOnceAndEachReferenceIsReleasedOnce) {
    FakeConfig cfg = BusConfig();
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        // Each mask bit is one child: 3 sets bits 0 and 1 and gives two children, while the later
        // value 1 leaves child 0 alone.
        BootWith(BusMachine({Dword("ChildMask", 3)}), root, &cfg);
        auto kids = Children();
        ASSERT_EQ(kids.size(), 2u);
        for (auto& k : kids) {
            EXPECT_EQ(k.state, sim::pnp::State::Started) << k.problem;
            EXPECT_EQ(k.parentPath, "PN48TEST\\BUS\\7");
            EXPECT_EQ(k.service, "pn48tfn");
        }
        // Both children have the same driver and parent, so the instance ID is what tells them
        // apart.
        EXPECT_NE(kids[0].instanceId, kids[1].instanceId);
        // The driver invalidated its relations from inside the first query: asked again, later.
        auto irps = ManagerIrps();
        int first = IndexOf(irps, "QUERY_DEVICE_RELATIONS(Bus) PN48TEST\\BUS\\7");
        // Searching from first + 1 demands a second query after the first, not the same line found
        // twice.
        EXPECT_GE(IndexOf(irps, "QUERY_DEVICE_RELATIONS(Bus) PN48TEST\\BUS\\7", first + 1), first + 1);

        // A bus relations answer carries a new reference on each reported PDO. For a child already
        // known, the manager must drop it, so an unchanged answer has to leave the count where it
        // was.
        LONG before = sim::io::ObjectReferences(kids[0].pdo);
        IoInvalidateDeviceRelations(root.pdo, BusRelations);
        sim::pnp::WaitIdle();
        EXPECT_EQ(sim::io::ObjectReferences(kids[0].pdo), before);
        EXPECT_EQ(Children().size(), 2u);

        // Child 1 goes: surprise removal and removal, and its bus driver deletes it.
        sim::reg::SetDword(BusDriverKey(), u"ChildMask", 1);
        IoInvalidateDeviceRelations(root.pdo, BusRelations);
        sim::pnp::WaitIdle();
        ASSERT_EQ(Children().size(), 1u);
        auto lines = DriverLines("tbus: child1");
        int surprise = IndexOf(lines, "pnp SURPRISE_REMOVAL");
        // Checked on its own, because a missing line would otherwise let the order check below
        // pass for any removal.
        EXPECT_GE(surprise, 0);
        EXPECT_GT(IndexOf(lines, "pnp REMOVE_DEVICE"), surprise);
        EXPECT_TRUE(Contains(lines, "child1 deleted"));
        ShutdownAndDestroy(root);
    });
    EXPECT_TRUE(r.ok()) << r.report.Format() << (r.leaks.empty() ? "" : r.leaks[0]);
}

TEST(BusRelations, DuplicateInstanceIdsAmongSiblingsBugCheck) {
    FakeConfig cfg = BusConfig();
    sim::RunResult r = RunMachine([&] {
        FakeRoot root;
        // Two children are needed for a clash, so the mask stays 3 while the driver gives both the
        // same ID.
        BootWith(BusMachine({Dword("ChildMask", 3), Dword("DuplicateIds", 1)}), root, &cfg);
        ShutdownAndDestroy(root);
    });
    // The bug check ends the simulated run, so the outcome is read from the result out here.
    // Without one, the report has nothing to compare.
    ASSERT_TRUE(r.bugChecked);
    EXPECT_EQ(r.report.code, 0xCAu);
    EXPECT_EQ(r.report.rule, "duplicate-device-id");
}

TEST(BusRelations, RemovalOrderChildrenFirstOrParentFirstWithOrphans) {
    for (bool parentFirst : {false, true}) {
        SCOPED_TRACE(parentFirst ? "parent first" : "children first");
        FakeConfig cfg = BusConfig();
        sim::RunResult r = RunMachine([&] {
            FakeRoot root;
            BootWith(BusMachine({Dword("ChildMask", 1)}), root, &cfg);
            // Set after boot and before the departure, so it affects only the removal under test.
            if (parentFirst) sim::pnp::SetRemovalOrder(sim::pnp::RemovalOrder::ParentFirst);
            sim::pnp::ReportDeparture(root.pdo);
            sim::pnp::WaitIdle();
            auto lines = DriverLines("tbus");
            int childSurprise = IndexOf(lines, "child0 pnp SURPRISE_REMOVAL");
            int busSurprise = IndexOf(lines, "fdo pnp SURPRISE_REMOVAL");
            int childRemove = IndexOf(lines, "child0 pnp REMOVE_DEVICE");
            int busRemove = IndexOf(lines, "fdo pnp REMOVE_DEVICE");
            // Holds for both orders: the setting moves only the final removal, and surprise
            // removal reaches the child before the bus each time.
            EXPECT_TRUE(childSurprise >= 0 && busSurprise > childSurprise);
            ASSERT_GE(childRemove, 0);
            ASSERT_GE(busRemove, 0);
            if (parentFirst) {
                EXPECT_GT(childRemove, busRemove);
                // With the parent gone first, the bus driver can no longer delete the child along
                // with itself. It marks the child as orphaned and deletes it when the child's own
                // removal arrives.
                EXPECT_TRUE(Contains(lines, "child0 orphaned"));
                EXPECT_TRUE(Contains(lines, "child0 deleted (orphan)"));
            } else {
                EXPECT_LT(childRemove, busRemove);
                EXPECT_FALSE(Contains(lines, "orphan"));
            }
            EXPECT_TRUE(sim::pnp::Tree().empty());
            ShutdownAndDestroy(root);
        });
        EXPECT_TRUE(r.ok()) << r.report.Format() << (r.leaks.empty() ? "" : r.leaks[0]);
    }
}

// A child surprise-removed while an application holds it open outlives its parent's removal,
// however the parent goes: its own removal comes once the handle is closed (after CLEANUP and
// CLOSE reached its driver), last of all, and each image unloads with its last device object.
TEST(BusRelations, OrphanHeldOpenIsRemovedAfterItsParentWhenTheHandleCloses) {
    for (bool unplugged : {false, true}) {
        SCOPED_TRACE(unplugged ? "parent unplugged" : "parent disabled");
        FakeConfig cfg = BusConfig();
        sim::RunResult r = RunMachine([&] {
            FakeRoot root;
            BootWith(BusMachine({Dword("ChildMask", 1)}), root, &cfg);
            sim::app::Handle h = sim::app::kInvalidHandle;
            sim::Thread app = sim::CreateThread(
                "app", [&] { ASSERT_EQ(sim::app::CreateFile("\\Device\\pn48tfn0", &h), STATUS_SUCCESS); }, true);
            sim::JoinThread(app);
            // The child vanishes from the bus while the application still has its device open, so
            // it is surprise-removed but its removal has to wait.
            sim::reg::SetDword(BusDriverKey(), u"ChildMask", 0);
            IoInvalidateDeviceRelations(root.pdo, BusRelations);
            sim::pnp::WaitIdle();
            // The parent leaves either by being unplugged or by being disabled, and the held child
            // must survive both.
            if (unplugged) {
                sim::pnp::ReportDeparture(root.pdo);
                sim::pnp::WaitIdle();
            } else {
                EXPECT_EQ(sim::pnp::Disable("PN48TEST\\BUS\\7"), STATUS_SUCCESS);
            }
            // Gives a removal that comes too early time to show up in the trace before the checks
            // that it is absent.
            Sleep(100);
            // The short prefix takes in the lines of both drivers, so positions in this one list
            // can be compared across them.
            auto lines = DriverLines("t");
            EXPECT_GE(IndexOf(lines, "tbus: fdo pnp REMOVE_DEVICE"), 0);
            EXPECT_TRUE(Contains(lines, "tbus: child0 orphaned"));
            EXPECT_FALSE(Contains(lines, "tfn0: pnp REMOVE_DEVICE"));
            EXPECT_FALSE(Contains(sim::pnp::Events(), "unloaded pn48tfn"));
            // The bus device is already removed, but the orphan's PDO still belongs to this
            // driver, so its image has to stay loaded.
            EXPECT_FALSE(Contains(sim::pnp::Events(), "unloaded pn48tbus"));

            app = sim::CreateThread("app", [&] { EXPECT_EQ(sim::app::CloseHandle(h), STATUS_SUCCESS); }, true);
            sim::JoinThread(app);
            // Closing the handle only makes the removal possible; this leaves time for the removal
            // and the unloads that follow.
            Sleep(100);
            lines = DriverLines("t");
            const int busRemove = IndexOf(lines, "tbus: fdo pnp REMOVE_DEVICE");
            const int close = IndexOf(lines, "tfn0: file CLOSE");
            const int childRemove = IndexOf(lines, "tfn0: pnp REMOVE_DEVICE");
            const int deleted = IndexOf(lines, "tbus: child0 deleted (orphan)");
            // Together these checks fix one chain: bus removal, then cleanup and close, then the
            // child's removal, and only then the orphan's deletion and the unload of the child's
            // driver.
            EXPECT_GT(IndexOf(lines, "tfn0: file CLEANUP"), busRemove);
            EXPECT_GT(close, busRemove);
            EXPECT_GT(childRemove, close);
            EXPECT_GT(deleted, childRemove);
            EXPECT_GT(IndexOf(lines, "tfn: unload"), childRemove);
            EXPECT_TRUE(Contains(sim::pnp::Events(), "unloaded pn48tbus"));
            ShutdownAndDestroy(root);
        });
        EXPECT_TRUE(r.ok()) << r.report.Format() << (r.leaks.empty() ? "" : r.leaks[0]);
    }
}

}  // namespace
