// Bus FDOs that share one driver key: the instance registry groups them, and when exactly one
// remains after another leaves, its bus relations are asked for again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/bus_machine.h"

#include "bus/instances/instance_registry.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "pnp/pnp_sim.h"
#include "usb/usb_sim.h"

namespace {

// Bus-relations queries the PnP manager sent to the devnode from the log position on.
size_t RelationQueries(const std::string& path, size_t from) {
    // The log is taken once into a local copy, so the loop walks a fixed list. `from` is a log
    // size noted earlier: with 40 records then and 43 now, records 40 to 42 are looked at.
    std::vector<sim::pnp::IrpRecord> log = sim::pnp::IrpLog();
    size_t n = 0;
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].instancePath == path && log[i].minor == IRP_MN_QUERY_DEVICE_RELATIONS && log[i].detail == BusRelations)
            ++n;
    return n;
}

TEST(BusInstances, OneDriverKeyOneNodeAndTheLastSurvivorIsAskedAgain) {
    std::vector<std::string> driverKeys;
    // These results start at values that fail the expectations below, as do the counters after
    // them (99 queries where 0 is expected, one block left over where the baseline is 0). An
    // ASSERT inside the lambda returns only from the lambda, so a run cut short still fails.
    bool oneNode = false, firstAloneAtFirst = false, anyAloneOfThree = true, survivorsAlone = true, lastAlone = false;
    size_t queriesAfterFirstLeft = 99, queriesAfterSecondLeft = 0;
    uint64_t nodePoolBefore = 0, poolWithThree = 0, poolAfter = 1;

    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        std::string error;
        // Loaded before the plugs, so the three Enum keys already name their driver key when the
        // devices arrive.
        ASSERT_TRUE(sim::reg::LoadRegText(buse2e::kSharedDriverKeyFixture, sim::reg::DefaultRoots(), &error)) << error;
        ASSERT_TRUE(sim::machine::Boot(buse2e::BusMachine({}), PN48_BUS_IMAGE_DIR, &error)) << error;
        const ULONG tag = CDCBUS_POOL_TAG;
        // The baseline is read after boot and before a device is plugged, so blocks held without
        // an instance do not count against the node.
        nodePoolBefore = sim::PoolOutstandingBlocks(tag);

        std::vector<PDEVICE_OBJECT> pdos;
        std::vector<PCDCBUS_BUS_CONTEXT> contexts;
        std::vector<std::string> paths;
        for (const char16_t* serial : {u"A0001", u"B0002", u"C0003"}) {
            pdos.push_back(sim::usb::Plug(buse2e::HandsetWithSerial(serial)));
            // The stack must have settled before the path and the context are read from it.
            sim::pnp::WaitIdle();
            paths.push_back(sim::pnp::DevnodePathOf(pdos.back()));
            contexts.push_back(buse2e::BusContextOf(pdos.back()));
            ASSERT_NE(contexts.back(), nullptr) << paths.back() << " has no bus FDO";
            driverKeys.push_back(sim::pnp::Find(paths.back())->driverKey);
            // Asked in the first round only, while the node has a single member; later rounds add
            // the others.
            if (contexts.size() == 1) firstAloneAtFirst = CDCBUS_IsAloneInInstanceNode(contexts[0]);
        }
        poolWithThree = sim::PoolOutstandingBlocks(tag);
        // The null check matters: three contexts without a node would also compare equal.
        oneNode = contexts[0]->InstanceNode != nullptr && contexts[0]->InstanceNode == contexts[1]->InstanceNode &&
                  contexts[1]->InstanceNode == contexts[2]->InstanceNode;
        anyAloneOfThree = CDCBUS_IsAloneInInstanceNode(contexts[0]) || CDCBUS_IsAloneInInstanceNode(contexts[1]) ||
                          CDCBUS_IsAloneInInstanceNode(contexts[2]);

        // Starting a device brings queries of its own, so the position is noted after the three
        // starts and before the unplug.
        size_t mark = sim::pnp::IrpLog().size();
        sim::usb::Unplug(pdos[0]);
        sim::pnp::WaitIdle();
        queriesAfterFirstLeft = RelationQueries(paths[1], mark) + RelationQueries(paths[2], mark);
        // From here on contexts[0] is not touched, since its device has left; the same holds for
        // contexts[1] after the next unplug.
        survivorsAlone = CDCBUS_IsAloneInInstanceNode(contexts[1]) || CDCBUS_IsAloneInInstanceNode(contexts[2]);

        mark = sim::pnp::IrpLog().size();
        sim::usb::Unplug(pdos[1]);
        sim::pnp::WaitIdle();
        queriesAfterSecondLeft = RelationQueries(paths[2], mark);
        lastAlone = CDCBUS_IsAloneInInstanceNode(contexts[2]);

        sim::usb::Unplug(pdos[2]);
        sim::pnp::WaitIdle();
        // Read before the shutdown, so the count shows what the removals themselves released.
        poolAfter = sim::PoolOutstandingBlocks(tag);
        sim::machine::Shutdown();
    });
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);

    // Guards the two indexes below. A key is stored only after its context was found, so three
    // keys also mean three bus FDOs.
    ASSERT_EQ(driverKeys.size(), 3u);
    // std::string compares case exactly, so this shows that the shared node does not come from
    // identical spellings.
    EXPECT_NE(driverKeys[0], driverKeys[1]) << "the fixture spells the second key in lower case";
    EXPECT_TRUE(oneNode) << "names differing in case share a node";
    EXPECT_TRUE(firstAloneAtFirst);
    EXPECT_FALSE(anyAloneOfThree);
    EXPECT_EQ(queriesAfterFirstLeft, 0u) << "two remain: nothing is invalidated";
    EXPECT_FALSE(survivorsAlone);
    // A lower bound, because the number of queries that follow one invalidation is not part of the
    // rule.
    EXPECT_GE(queriesAfterSecondLeft, 1u) << "the survivor is asked for its children again";
    EXPECT_TRUE(lastAlone);
    EXPECT_GT(poolWithThree, nodePoolBefore);
    EXPECT_EQ(poolAfter, nodePoolBefore) << "the last instance frees the node and its name";
}

}  // namespace
