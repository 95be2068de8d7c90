// The subclass constructors and the common initialiser: required functional descriptors,
// Header and Union, strictness, the object's size and fields, and the ECM MAC address.
#include <optional>
#include <string>

#include "classes/tests/cdc_fixture.h"
#include "classes/cdc/cdc_notify_io.h"

namespace {

using namespace cdctest;
using sim::usb::Bytes;
using sim::usb::CdcAcm;
using sim::usb::CdcEthernet;
using sim::usb::CdcFunctional;
using sim::usb::CdcHeader;
using sim::usb::Shortened;

constexpr uint8_t kComm = 0, kData = 1;
// Twelve upper-case hex digits, two for each byte of MacAddress: 0A 1B 2C 3D 4E 5F.
const std::u16string kMac = u"0A1B2C3D4E5F";

// The (type, subtype) of a functional descriptor, or nothing.
using Kind = std::optional<std::pair<uint8_t, uint8_t>>;
// The common descriptor type covers only the length and type bytes, so the subtype is read as the
// third byte. NULL gives no value and so compares equal to kNone.
Kind KindOf(const USB_COMMON_DESCRIPTOR* d) {
    if (d == nullptr) return std::nullopt;
    return std::make_pair(d->bDescriptorType, reinterpret_cast<const uint8_t*>(d)[2]);
}
const Kind kNone = std::nullopt;
const Kind kAcm = std::make_pair(uint8_t(0x24), uint8_t(0x02));

// One row holds the descriptors a device offers and what Create must make of them. With binds
// false, Create has to fail even when all of them are present; with strict true, a faulty Union
// fails it as well.
struct Subclass {
    const char* name;
    uint8_t subClass;
    Bytes required;                  // the descriptor the subclass needs
    // Without a value the Short case is skipped for this row.
    std::optional<Bytes> shortened;  // the same, too short for the fields read from it
    std::vector<Bytes> others;       // present in every variant
    bool binds, strict;
    Kind functional;                 // FunctionalDescriptor
    uint8_t acm;                     // AcmCapabilities
    // 0 in the rows that never bind, where it is not compared.
    SIZE_T size;
};

const SIZE_T kExtended = VESKCDC_FUNCTION_EXTENDED_SIZE, kCommon = VESKCDC_FUNCTION_COMMON_SIZE;

std::vector<Subclass> Subclasses() {
    // The numbers after the string index come back as EthernetStatistics, MaxSegmentSize,
    // NumberMCFilters and NumberPowerFilters. Cutting the 13-byte descriptor to 12 loses the last
    // of them.
    const Bytes ethernet = CdcEthernet(4, 0x0000001F, 1514, 16, 2);
    const Bytes whcm = CdcFunctional(0x11, {0x00, 0x01});
    // The 0x88 rows show which descriptors that subclass accepts: subtype 0x11 under type 0x44 or
    // 0x24, or 0x12 under 0x44, but not an ACM descriptor alone. FunctionalDescriptor is then the
    // ACM descriptor if there is one, the 0x24 one, or NULL when only type 0x44 is present.
    return {
        {"ACM", 0x02, CdcAcm(0x06), Shortened(CdcAcm(0x06), 3), {}, true, true, kAcm, 0x06, kExtended},
        {"ECM", 0x06, ethernet, Shortened(ethernet, 12), {}, true, true, kNone, 0, kExtended},
        {"WHCM", 0x08, whcm, std::nullopt, {}, true, true, std::make_pair(uint8_t(0x24), uint8_t(0x11)), 0, kExtended},
        {"device management", 0x09, CdcFunctional(0x14, {0x00, 0x01, 0x40, 0x00}), std::nullopt, {}, true, false, kNone,
         0, kCommon},
        {"OBEX", 0x0B, CdcFunctional(0x15, {0x00, 0x01}), std::nullopt, {}, true, true, kNone, 0, kCommon},
        {"ECM variant", 0x86, ethernet, Shortened(ethernet, 12), {}, true, true, kNone, 0, kExtended},
        {"MCPC with ACM", 0x88, CdcFunctional(0x11, {0x01, 0x01, 0x03}, 0x44), std::nullopt, {CdcAcm(0x02)}, true,
         false, kAcm, 0x02, kExtended},
        {"MCPC, class-specific type", 0x88, CdcFunctional(0x11, {0x01}), std::nullopt, {}, true, false,
         std::make_pair(uint8_t(0x24), uint8_t(0x11)), 0, kExtended},
        {"MCPC, subtype 0x12 only", 0x88, CdcFunctional(0x12, {0x01}, 0x44), std::nullopt, {}, true, false, kNone, 0,
         kExtended},
        {"MCPC, ACM descriptor alone", 0x88, CdcAcm(0x02), std::nullopt, {}, false, false, kNone, 0, 0},
        {"MDLM (no constructor)", 0x0A, CdcFunctional(0x12, {0x00, 0x01}), std::nullopt, {}, false, false, kNone, 0, 0},
    };
}

struct UnionCase {
    const char* name;
    // No value means no Union descriptor at all, while an empty list means a Union that names no
    // subordinate.
    std::optional<std::vector<uint8_t>> list;
    bool fine;
};
// The device has interfaces 0 and 1, so 5 does not exist. Each faulty case fails a strict Create
// and leaves a lenient one with no subordinates.
const UnionCase kUnions[] = {
    {"fine", std::vector<uint8_t>{kData}, true},
    {"missing", std::nullopt, false},
    {"naming a missing interface", std::vector<uint8_t>{5}, false},
    {"naming itself", std::vector<uint8_t>{kComm}, false},
    {"naming one twice", std::vector<uint8_t>{kData, kData}, false},
};

enum class Required { Present, Missing, Short };

struct Created {
    // Starts as a failure code that no test expects, so a result that was never filled in cannot
    // pass.
    NTSTATUS status = -1;
    PVESKCDC_FUNCTION function = nullptr;
};

// Create on the communication interface, checking that a failure leaves no pool behind.
Created CreateOn(Machine& m, ULONG number = kComm) {
    // Taken right before Create, so that blocks the machine already holds cancel out of the
    // comparison.
    const uint64_t before = sim::PoolOutstandingBlocks(0);
    PVOID context = nullptr;
    Created c;
    c.status = VESKCDC_Create(m.device, SettingOf(m, number), &context);
    c.function = static_cast<PVESKCDC_FUNCTION>(context);
    if (!NT_SUCCESS(c.status)) {
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(sim::PoolOutstandingBlocks(0), before) << "a failed Create leaves nothing";
    }
    // On success the caller owns the function object and must give it to VESKCDC_DestroyEx.
    return c;
}

// Runs each subclass with its required descriptor present, missing or short, and each of these
// with every Union case, on a new device each time.
TEST(CdcConstructors, RequiredDescriptorUnionAndStrictness) {
    for (const Subclass& sc : Subclasses()) {
        for (Required required : {Required::Present, Required::Missing, Required::Short}) {
            if (required == Required::Short && !sc.shortened) continue;
            for (const UnionCase& u : kUnions) {
                SCOPED_TRACE(std::string(sc.name) + ", required " +
                             (required == Required::Present ? "present" : required == Required::Missing ? "missing" : "short") +
                             ", Union " + u.name);
                CdcDevice d;
                d.subClass = sc.subClass;
                // These stay in when the required descriptor is left out. For the MCPC row with
                // ACM, the Missing case therefore leaves the ACM descriptor alone, which must not
                // bind.
                d.functional = sc.others;
                if (required == Required::Present) d.functional.push_back(sc.required);
                if (required == Required::Short) d.functional.push_back(*sc.shortened);
                d.unionList = u.list;
                d.mac = kMac;
                // Only a Union fault can be forgiven, never the required descriptor. With a Union
                // naming itself, device management still binds with no subordinates, while ACM
                // gets STATUS_UNSUCCESSFUL.
                const bool binds = sc.binds && required == Required::Present && (u.fine || !sc.strict);
                RunOnCdc(d, [&](Machine& m) {
                    Created c = CreateOn(m);
                    // A failed ASSERT returns from this lambda only, so the remaining combinations
                    // still run.
                    ASSERT_EQ(c.status, binds ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
                    if (!binds) return;
                    PVESKCDC_FUNCTION f = c.function;
                    EXPECT_EQ(BlockSize(f), sc.size);
                    EXPECT_EQ(f->DeviceObject, m.device);
                    EXPECT_EQ(f->CommInterface, InterfaceOf(m, kComm));
                    // A lenient Create that met a faulty Union must leave the count 0 and the
                    // first slot NULL, not a partial list.
                    EXPECT_EQ(f->SubordinateCount, u.fine ? 1u : 0u);
                    EXPECT_EQ(f->SubordinateInterfaces[0], u.fine ? InterfaceOf(m, kData) : nullptr);
                    EXPECT_EQ(KindOf(f->FunctionalDescriptor), sc.functional);
                    EXPECT_EQ(f->AcmCapabilities, sc.acm);
                    EXPECT_EQ(f->MCPCCapable, sc.subClass == 0x88 ? TRUE : FALSE);
                    EXPECT_EQ(f->CallerValue, 0u);
                    // The fields below are read only from an object of the extended size; a
                    // common-size block is smaller, and they are not checked there.
                    if (sc.size == kExtended) {
                        const bool ecm = sc.subClass == 0x06 || sc.subClass == 0x86;
                        EXPECT_EQ(f->NoInitialPipeReset, ecm ? TRUE : FALSE);
                        // Tells the two Ethernet subclasses apart: 0x86 gives 2, 0x06 gives 0 like
                        // the subclasses without Ethernet.
                        EXPECT_EQ(f->EcmVariant, sc.subClass == 0x86 ? 2u : 0u);
                        // Subclasses without an Ethernet descriptor must show zeros here and in
                        // the next fields.
                        EXPECT_EQ(f->EthernetStatistics, ecm ? 0x1Fu : 0u);
                        EXPECT_EQ(f->MaxSegmentSize, ecm ? 1514 : 0);
                        EXPECT_EQ(f->NumberMCFilters, ecm ? 16 : 0);
                        EXPECT_EQ(f->NumberPowerFilters, ecm ? 2 : 0);
                        EXPECT_EQ(KindOf(f->EcmDescriptor),
                                  ecm ? Kind(std::make_pair(uint8_t(0x24), uint8_t(0x0F))) : kNone);
                    }
                    // The function's interfaces are selected and the request is kept.
                    EXPECT_NE(m.extension->UsbConfigurationHandle, nullptr);
                    PVESKUSB_CONFIGURATION c1 = VESKUSB_FindConfiguration(m.device, 1);
                    EXPECT_EQ(m.extension->ConfigurationTree->SelectedConfiguration, c1);
                    EXPECT_NE(c1->SelectRequest, nullptr);
                    // An ASSERT, because the next line dereferences the setting.
                    ASSERT_NE(InterfaceOf(m, kComm)->CurrentSetting, nullptr);
                    EXPECT_NE(InterfaceOf(m, kComm)->CurrentSetting->InterfaceInformation, nullptr);
                    EXPECT_EQ(VESKCDC_DestroyEx(m.device, f), STATUS_SUCCESS);
                });
            }
        }
    }
}

// Each case changes the Header or the Union and keeps the rest of the device valid, so the
// expected status can be put down to that one descriptor.
TEST(CdcConstructors, HeaderAndUnionEdges) {
    struct Case {
        const char* name;
        uint8_t subClass;
        std::optional<Bytes> header;
        std::optional<std::vector<uint8_t>> unionList;
        std::vector<Bytes> after;   // further interfaces 2..
        NTSTATUS status;
        ULONG count;
    };
    // Interfaces 2 to 8; with interface 1 they give a Union eight existing subordinates to name.
    std::vector<Bytes> seven;
    for (uint8_t n = 2; n <= 8; ++n) seven.push_back(sim::usb::InterfaceDescriptor(n, 0, 0, 0xFF, 0, 0));
    // 0x0100 is the lowest version accepted, and a bad or missing Header fails the lenient
    // subclass 0x09 too. A Union is 4 bytes plus one per subordinate, so length 14 names ten. Only
    // the first eight are taken, and 40 and 41 do no harm although no such interfaces exist. The
    // last case shows that the check for duplicates reaches the eighth entry.
    const std::vector<Case> cases = {
        {"bcdCDC 0x0110", 0x02, CdcHeader(0x0110), std::vector<uint8_t>{1}, {}, STATUS_SUCCESS, 1},
        {"bcdCDC 0x0100", 0x02, CdcHeader(0x0100), std::vector<uint8_t>{1}, {}, STATUS_SUCCESS, 1},
        {"bcdCDC 0x00FF", 0x02, CdcHeader(0x00FF), std::vector<uint8_t>{1}, {}, STATUS_UNSUCCESSFUL, 0},
        {"bcdCDC 0x00FF, not strict", 0x09, CdcHeader(0x00FF), std::vector<uint8_t>{1}, {}, STATUS_UNSUCCESSFUL, 0},
        {"no Header", 0x09, std::nullopt, std::vector<uint8_t>{1}, {}, STATUS_UNSUCCESSFUL, 0},
        {"a 4-byte Header", 0x09, Shortened(CdcHeader(0x0110), 4), std::vector<uint8_t>{1}, {},
         STATUS_UNSUCCESSFUL, 0},
        {"a 3-byte Header", 0x02, Shortened(CdcHeader(0x0110), 3), std::vector<uint8_t>{1}, {},
         STATUS_UNSUCCESSFUL, 0},
        {"a Union of length 5", 0x02, CdcHeader(), std::vector<uint8_t>{1}, {}, STATUS_SUCCESS, 1},
        {"a Union of length 4, strict", 0x02, CdcHeader(), std::vector<uint8_t>{}, {}, STATUS_UNSUCCESSFUL, 0},
        {"a Union of length 4, not strict", 0x09, CdcHeader(), std::vector<uint8_t>{}, {}, STATUS_SUCCESS, 0},
        {"a Union of length 14: the first eight", 0x02, CdcHeader(),
         std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 40, 41}, seven, STATUS_SUCCESS, 8},
        {"the eighth repeats the first", 0x02, CdcHeader(), std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 1}, seven,
         STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdcDevice d;
        d.subClass = c.subClass;
        d.header = c.header;
        // The descriptor that the subclass requires, so that its absence cannot be the cause of a
        // failure.
        d.functional = {c.subClass == 0x02 ? CdcAcm(0x06) : CdcFunctional(0x14, {0x00, 0x01, 0x40, 0x00})};
        d.unionList = c.unionList;
        d.after = c.after;
        RunOnCdc(d, [&](Machine& m) {
            Created created = CreateOn(m);
            ASSERT_EQ(created.status, c.status);
            if (!NT_SUCCESS(c.status)) return;
            EXPECT_EQ(created.function->SubordinateCount, c.count);
            // Subordinates keep the order of the Union's list. Every case that succeeds has a list
            // at least count long, so the dereference holds.
            for (ULONG i = 0; i < c.count; ++i)
                EXPECT_EQ(created.function->SubordinateInterfaces[i], InterfaceOf(m, (*c.unionList)[i]));
            (void)VESKCDC_DestroyEx(m.device, created.function);
        });
    }
}

// The common initialiser on a caller's object (as the diagnostic class uses it), either way.
TEST(CdcConstructors, InitFunctionStrictOrNot) {
    // Create has no constructor for subclass 0x0A, so the initialiser is called directly on an
    // object of the common size.
    for (const UnionCase& u : kUnions) {
        for (BOOLEAN strict : {TRUE, FALSE}) {
            SCOPED_TRACE(std::string(u.name) + (strict ? ", strict" : ", not strict"));
            CdcDevice d;
            d.subClass = 0x0A;
            d.functional = {};
            d.unionList = u.list;
            RunOnCdc(d, [&](Machine& m) {
                auto f = static_cast<PVESKCDC_FUNCTION>(
                    ExAllocatePoolWithTag(NonPagedPool, VESKCDC_FUNCTION_COMMON_SIZE, VESKCDC_TAG_FUNCTION));
                ASSERT_NE(f, nullptr);
                // The initialiser gets a zeroed object, and the checks below count on slots it
                // does not fill being NULL.
                RtlZeroMemory(f, VESKCDC_FUNCTION_COMMON_SIZE);
                NTSTATUS status = VESKCDC_InitFunction(m.device, SettingOf(m, kComm), f, strict);
                EXPECT_EQ(status, u.fine || !strict ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
                if (NT_SUCCESS(status)) {
                    EXPECT_EQ(f->SubordinateCount, u.fine ? 1u : 0u);
                }
                // Checked after a failure as well. In the case naming one twice the first entry is
                // valid on its own, yet slot 0 must be NULL: a fault anywhere in the list discards
                // all of it.
                EXPECT_EQ(f->SubordinateInterfaces[0], u.fine ? InterfaceOf(m, kData) : nullptr);
                // A failed initialiser does not free the caller's object, so it is destroyed here
                // on both paths.
                EXPECT_EQ(VESKCDC_DestroyEx(m.device, f), STATUS_SUCCESS);
            });
        }
    }
}

// Only a string of exactly twelve upper-case hex digits binds; anything else must make Create fail
// rather than leave a partial address.
TEST(CdcConstructors, MacAddress) {
    struct Case {
        const char* name;
        // The index written in the Ethernet descriptor; the device keeps its string at 4, so 0 and
        // 9 both miss it.
        uint8_t index;
        std::optional<std::u16string> text;
        // Replaces string 4 byte for byte, for lengths that no whole number of characters can
        // give.
        std::optional<Bytes> raw;
        bool binds;
    };
    // Twelve UTF-16 characters and the 2-byte header make 26 bytes, so 25 cuts the last character
    // in half.
    const Bytes twentyFive = Shortened(sim::usb::StringDescriptor(kMac), 25);
    Bytes twentySeven = sim::usb::StringDescriptor(kMac + u"0");
    // Thirteen characters make 28 bytes, cut here to 27: one byte more than the only length
    // accepted.
    twentySeven = Shortened(twentySeven, 27);
    const std::vector<Case> cases = {
        {"0A1B2C3D4E5F", 4, kMac, std::nullopt, true},
        {"lower case", 4, u"0a1b2c3d4e5f", std::nullopt, false},
        {"a letter past F", 4, u"0A1B2C3D4E5G", std::nullopt, false},
        {"11 characters", 4, u"0A1B2C3D4E5", std::nullopt, false},
        {"13 characters", 4, u"0A1B2C3D4E5F0", std::nullopt, false},
        {"bLength 25", 4, std::nullopt, twentyFive, false},
        {"bLength 27", 4, std::nullopt, twentySeven, false},
        {"iMACAddress 0", 0, kMac, std::nullopt, false},
        {"no such string", 9, kMac, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdcDevice d;
        d.subClass = 0x06;
        d.functional = {CdcEthernet(c.index)};
        d.macIndex = 4;
        d.mac = c.text;
        auto model = sim::usb::MakeCdcDevice(d);
        // Set before the run starts, so that Create already reads the altered string; 0x0409 is
        // the language ID for US English.
        if (c.raw) model->SetRawString(4, 0x0409, *c.raw);
        RunOnModel(model, [&](Machine& m) {
            Created created = CreateOn(m);
            ASSERT_EQ(created.status, c.binds ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
            if (!c.binds) return;
            // Each pair of digits gives one byte, first pair first: "0A" becomes 0x0A in
            // MacAddress[0].
            const UCHAR want[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
            EXPECT_EQ(Bytes(created.function->MacAddress, created.function->MacAddress + 6), Bytes(want, want + 6));
            (void)VESKCDC_DestroyEx(m.device, created.function);
        });
    }
}

}  // namespace
