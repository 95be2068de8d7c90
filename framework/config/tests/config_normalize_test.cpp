// The configuration-descriptor normaliser over a table of descriptor byte strings.
#include "framework/config/config_descriptors.h"
#include "framework/config/tests/config_machine.h"

namespace {

using namespace cfgtest;

// Feeds raw descriptor strings to VESKUSB_NormalizeConfigurationDescriptor and compares the pool
// copy it returns with the bytes expected, or expects a refusal and a null output. The table fixes
// the rewriting rules: OS-dependent dummy endpoints and interrupt intervals, and filler interfaces
// for missing numbers. The later tests turn to the append routine, whose buffer grows as
// descriptors are added, and to allocation failures at successive points. The bodies run inside
// RunPool, so a copy left unfreed fails the test; the test owns and frees what a successful call
// hands back.
struct Case {
    const char* name;
    Bytes raw;
    std::optional<Bytes> expected;   // nullopt: STATUS_INVALID_PARAMETER
    ULONG osCode = 6;
    bool fill = false;
    // Raises short interrupt intervals on OS codes 4 and 5 in the rows below; 0 sets no minimum.
    ULONG minInterval = 0;
    std::optional<ULONG> received;   // bytes available; default the whole string
};

const Bytes kCs = {5, 0x24, 0x00, 0x10, 0x01};                    // class-specific header
const Bytes kDummy = {7, 5, 0x8F, 2, 0x10, 0, 0};                  // OS code 1 dummy endpoint
// Just the number n varies; alternate 0 and zero endpoints are fixed, so a filler adds 9 bytes to
// the result.
Bytes Filler(uint8_t n) { return {9, 4, n, 0, 0, 0x46, 0x41, 0x4B, 0}; }
Bytes Iface1(uint8_t number, uint8_t alternate) { return Iface(number, alternate, 1); }

std::vector<Case> Cases() {
    Bytes header10 = {10, 2, 19, 0, 1, 1, 0, 0x80, 50, 0xEE};   // 10-byte header, extra byte dropped
    // The interface starts at offset 10, making up the wTotalLength of 19; the expected copy has a
    // 9-byte header and 18 bytes.
    header10.insert(header10.end(), {9, 4, 0, 0, 0, 0xFF, 0, 0, 0});
    Bytes big;   // OS code 1 dummies push a 65529-byte descriptor past 16 bits
    {
        std::vector<Bytes> parts;
        // 7280 interfaces of 9 bytes plus the header give 65529. One 7-byte dummy makes it 65536,
        // one more than wTotalLength can hold. Splitting i into i % 200 and i / 200 keeps each
        // number and alternate pair distinct.
        for (int i = 0; i < 7280; ++i) parts.push_back(Iface((uint8_t)(i % 200), (uint8_t)(i / 200), 0));
        big = Config(200, parts);
    }
    // Values after the expected bytes are OS code, fill flag, minimum interval and bytes received.
    // On OS code 1 the minimum of 8 is passed but has no effect: 1 becomes 2 and 3 stays. Fillers
    // are added for numbers absent from the whole descriptor, which is why the order 0, 2, 1 gets
    // none, and bNumInterfaces grows with them.
    return {
        {"header only", Config(0, {}), Config(0, {})},
        {"header bLength 8", {8, 2, 9, 0, 0, 1, 0, 0x80, 50}, std::nullopt},
        {"header type 3", {9, 3, 9, 0, 0, 1, 0, 0x80, 50}, std::nullopt},
        {"wTotalLength 8", Config(0, {}, 1, 0x80, 8), std::nullopt},
        {"wTotalLength beyond the bytes received", Config(1, {Iface(0, 0, 0)}), std::nullopt, 6, false, 0, 17},
        {"fewer than 9 bytes", Config(0, {}), std::nullopt, 6, false, 0, 8},
        {"header longer than 9", header10, Config(1, {Iface(0, 0, 0)})},
        {"header bLength past wTotalLength", {12, 2, 10, 0, 0, 1, 0, 0x80, 50, 0, 0, 0}, std::nullopt},
        {"descriptor bLength 0", Config(1, {Iface(0, 0, 0), {0, 0x24}}), std::nullopt},
        {"descriptor bLength 1", Config(1, {Iface(0, 0, 0), {1, 0x24}}), std::nullopt},
        {"overrun by one byte", Config(1, {Iface(0, 0, 0), {4, 0x24, 0}}), std::nullopt},
        {"exact end", Config(1, {Iface(0, 0, 0), {3, 0x24, 0}}), Config(1, {Iface(0, 0, 0), {3, 0x24, 0}})},
        {"short interface descriptor", Config(1, {{8, 4, 0, 0, 0, 0xFF, 0, 0}}), std::nullopt},
        {"short endpoint descriptor", Config(1, {Iface(0, 0, 1), {6, 5, 0x81, 3, 8, 0}}), std::nullopt},
        {"long descriptors kept whole", Config(1, {{10, 4, 0, 0, 1, 0xFF, 0, 0, 0, 0xAA}, {8, 5, 0x81, 2, 64, 0, 0, 0xBB}}),
         Config(1, {{10, 4, 0, 0, 1, 0xFF, 0, 0, 0, 0xAA}, {8, 5, 0x81, 2, 64, 0, 0, 0xBB}})},
        {"OS code 1: dummy endpoint after the class-specific descriptors",
         Config(2, {Iface(0, 0, 0, 2, 2, 1), kCs, Iface(1, 0, 1), Ep(0x81, 2)}),
         Config(2, {Iface(0, 0, 1, 2, 2, 1), kCs, kDummy, Iface(1, 0, 1), Ep(0x81, 2)}), 1},
        {"OS code 1: dummy endpoint at the end", Config(2, {Iface(0, 0, 1), Ep(0x81, 2), Iface(1, 0, 0)}),
         Config(2, {Iface(0, 0, 1), Ep(0x81, 2), Iface(1, 0, 1), kDummy}), 1},
        {"OS code 2: no dummy endpoint", Config(1, {Iface(0, 0, 0)}), Config(1, {Iface(0, 0, 0)}), 2},
        {"OS code 1: interrupt interval 1 becomes 2, 3 stays",
         Config(1, {Iface(0, 0, 3), Ep(0x81, 3, 1), Ep(0x82, 3, 3), Ep(0x83, 2, 1)}),
         Config(1, {Iface(0, 0, 3), Ep(0x81, 3, 2), Ep(0x82, 3, 3), Ep(0x83, 2, 1)}), 1, false, 8},
        {"OS code 5: minimum interval 8", Config(1, {Iface(0, 0, 3), Ep(0x81, 3, 4), Ep(0x82, 3, 16), Ep(0x83, 2, 0)}),
         Config(1, {Iface(0, 0, 3), Ep(0x81, 3, 8), Ep(0x82, 3, 16), Ep(0x83, 2, 0)}), 5, false, 8},
        {"OS code 4: minimum interval 8", Config(1, {Iface(0, 0, 1), Ep(0x81, 3, 4)}),
         Config(1, {Iface(0, 0, 1), Ep(0x81, 3, 8)}), 4, false, 8},
        {"OS code 6: intervals stay", Config(1, {Iface(0, 0, 2), Ep(0x81, 3, 4), Ep(0x82, 3, 16)}),
         Config(1, {Iface(0, 0, 2), Ep(0x81, 3, 4), Ep(0x82, 3, 16)}), 6, false, 8},
        {"OS code 5: no minimum", Config(1, {Iface(0, 0, 1), Ep(0x81, 3, 1)}), Config(1, {Iface(0, 0, 1), Ep(0x81, 3, 1)}),
         5},
        {"filler for interfaces 0, 2", Config(2, {Iface1(0, 0), Ep(0x81, 2), Iface1(2, 0), Ep(0x82, 2)}),
         Config(3, {Iface1(0, 0), Ep(0x81, 2), Filler(1), Iface1(2, 0), Ep(0x82, 2)}), 6, true},
        {"no filler for interfaces 0, 2, 1",
         Config(3, {Iface(0, 0, 0), Iface(2, 0, 0), Iface(1, 0, 0)}),
         Config(3, {Iface(0, 0, 0), Iface(2, 0, 0), Iface(1, 0, 0)}), 6, true},
        {"fillers for interfaces 0, 3", Config(2, {Iface(0, 0, 0), Iface(3, 0, 0)}),
         Config(4, {Iface(0, 0, 0), Filler(1), Filler(2), Iface(3, 0, 0)}), 6, true},
        {"filler 0 before interface 1 and its alternate", Config(1, {Iface(1, 0, 0), Iface(1, 1, 0)}),
         Config(2, {Filler(0), Iface(1, 0, 0), Iface(1, 1, 0)}), 6, true},
        {"no fillers without the flag", Config(2, {Iface(0, 0, 0), Iface(3, 0, 0)}),
         Config(2, {Iface(0, 0, 0), Iface(3, 0, 0)}), 6, false},
        {"OS code 1 with fillers: the filler stays without endpoints", Config(1, {Iface(1, 0, 0)}),
         Config(2, {Filler(0), Iface(1, 0, 1), kDummy}), 1, true},
        {"copy past 16 bits", big, std::nullopt, 1},
    };
}

TEST(ConfigNormalize, TableOfDescriptors) {
    RunPool([] {
        for (const Case& c : Cases()) {
            SCOPED_TRACE(c.name);
            VESKUSB_DRIVER_CONTEXT context = {};
            context.OsVersionCode = c.osCode;
            VESKUSB_DEVICE_EXTENSION extension = {};
            extension.DriverContext = &context;
            extension.MinIntPipeInterval = c.minInterval;
            // A non-null start value shows that a refusal itself stores null in out.
            PUSB_CONFIGURATION_DESCRIPTOR out = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(1);
            ULONG received = c.received ? *c.received : (ULONG)c.raw.size();
            NTSTATUS status =
                VESKUSB_NormalizeConfigurationDescriptor(&out, &extension, c.raw.data(), received, c.fill ? TRUE : FALSE);
            if (!c.expected) {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_EQ(out, nullptr);
                continue;
            }
            // ASSERT leaves the lambda, so on an unexpected failure out is not read or freed.
            ASSERT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(Of(out), *c.expected);
            ExFreePool(out);
        }
    });
}

TEST(ConfigNormalize, CopyGrowsPastTheRawLengthInSteps) {
    RunPool([] {
        // Ten fillers (90 bytes) on a 27-byte descriptor: the copy grows more than once.
        Bytes raw = Config(2, {Iface(0, 0, 0), Iface(11, 0, 0)});
        std::vector<Bytes> parts = {Iface(0, 0, 0)};
        for (uint8_t n = 1; n <= 10; ++n) parts.push_back(Filler(n));
        parts.push_back(Iface(11, 0, 0));
        // DriverContext stays null here, so normalising must also succeed without an OS code to
        // read.
        VESKUSB_DEVICE_EXTENSION extension = {};
        PUSB_CONFIGURATION_DESCRIPTOR out = nullptr;
        ASSERT_EQ(VESKUSB_NormalizeConfigurationDescriptor(&out, &extension, raw.data(), (ULONG)raw.size(), TRUE),
                  STATUS_SUCCESS);
        // Numbers 0 to 11 give 12 interfaces and 9 + 12 * 9 = 117 bytes.
        EXPECT_EQ(Of(out), Config(12, parts));
        ExFreePool(out);
    });
}

TEST(ConfigNormalize, AppendRoundsCapacityToSixtyFour) {
    RunPool([] {
        // All zero is a valid empty copy; the first append allocates its buffer.
        VESKUSB_DESCRIPTOR_COPY copy = {};
        Bytes ep = Ep(0x81, 2);
        ASSERT_EQ(VESKUSB_AppendDescriptor(&copy, reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(ep.data())),
                  STATUS_SUCCESS);
        EXPECT_EQ(copy.Capacity, 64u);
        EXPECT_EQ(copy.Used, 7u);
        EXPECT_EQ(VESKUSB_AppendDescriptor(&copy, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(copy.Used, 7u);
        // Nine appends fill 63 of the 64 bytes; the tenth needs 70, so the capacity moves to 128
        // and the earlier bytes must be carried over.
        for (int i = 0; i < 9; ++i)
            ASSERT_EQ(VESKUSB_AppendDescriptor(&copy, reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(ep.data())),
                      STATUS_SUCCESS);
        EXPECT_EQ(copy.Used, 70u);
        EXPECT_EQ(copy.Capacity, 128u);
        EXPECT_EQ(Bytes(copy.Buffer + 63, copy.Buffer + 70), ep);

        // Pool exhausted: the copy is left as it was.
        sim::FailAllocationNumber(1);
        // Without this the next 7 bytes would fit into the 128 already there, no allocation would
        // happen and the injected failure would not be met.
        copy.Capacity = copy.Used;
        EXPECT_EQ(VESKUSB_AppendDescriptor(&copy, reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(ep.data())),
                  STATUS_INSUFFICIENT_RESOURCES);
        sim::ClearAllocationFailures();
        EXPECT_EQ(copy.Used, 70u);
        ExFreePool(copy.Buffer);
    });
}

TEST(ConfigNormalize, EveryAllocationFailureLeavesNothing) {
    RunPool([] {
        Bytes raw = Config(2, {Iface(0, 0, 0), Iface(11, 0, 0)});
        VESKUSB_DRIVER_CONTEXT context = {};
        // With fillers 1 to 10 and a dummy endpoint for interfaces 0 and 11, the result is 131
        // bytes, enough to make the copy grow repeatedly and give several allocations to fail.
        context.OsVersionCode = 1;
        VESKUSB_DEVICE_EXTENSION extension = {};
        extension.DriverContext = &context;
        // Each round fails allocation n of a fresh call. The first success means the call made
        // fewer than n allocations, so all its failure points have been tried.
        for (uint64_t n = 1; n < 10; ++n) {
            sim::FailAllocationNumber(n);
            PUSB_CONFIGURATION_DESCRIPTOR out = nullptr;
            NTSTATUS status = VESKUSB_NormalizeConfigurationDescriptor(&out, &extension, raw.data(), (ULONG)raw.size(), TRUE);
            sim::ClearAllocationFailures();
            if (NT_SUCCESS(status)) {
                ExFreePool(out);
                break;
            }
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(out, nullptr);
            // Checked in each failing round, so a leak is tied to its n rather than found at the
            // end of the run.
            EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_TAG_TREE) + sim::PoolOutstandingBlocks(VESKUSB_TAG_COPY), 0u);
        }
    });
}

}  // namespace
