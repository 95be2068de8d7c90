// The power-event ring: record codes and the wrap.
#include "framework/dispatch/tests/spine_fixture.h"

#include "framework/power/power_history.h"

using namespace spine;

namespace {

// Type and state are plain ULONGs, not the WDK enums, so that a row can also carry values no enum
// names, such as type 2 or system state 40.
struct IrpCodeCase {
    UCHAR minor;
    ULONG type;   // 0 system, 1 device, others invalid
    ULONG state;
    ULONG code;
};

TEST(PowerHistory, IrpCodes) {
    // The valid rows give the first and last state of each range. A set maps a system state to
    // state + 2 and a device state to state + 14; a query maps them to state + 8 and state + 18.
    // So a set to device state 4 (D3) gives 18. WAIT_WAKE and POWER_SEQUENCE give 0 and 1, the
    // latter even with state 9. Other minors, types or states give 24.
    const IrpCodeCase cases[] = {
        {IRP_MN_WAIT_WAKE, SystemPowerState, 4, 0},       {IRP_MN_POWER_SEQUENCE, DevicePowerState, 9, 1}, {IRP_MN_QUERY_POWER, SystemPowerState, 40, 24},
        {IRP_MN_SET_POWER, SystemPowerState, 1, 3},       {IRP_MN_SET_POWER, SystemPowerState, 6, 8},
        {IRP_MN_SET_POWER, DevicePowerState, 1, 15},      {IRP_MN_SET_POWER, DevicePowerState, 4, 18},
        {IRP_MN_QUERY_POWER, SystemPowerState, 1, 9},     {IRP_MN_QUERY_POWER, SystemPowerState, 6, 14},
        {IRP_MN_QUERY_POWER, DevicePowerState, 1, 19},    {IRP_MN_QUERY_POWER, DevicePowerState, 4, 22},
        {IRP_MN_SET_POWER, SystemPowerState, 0, 24},      {IRP_MN_SET_POWER, SystemPowerState, 7, 24},
        {IRP_MN_QUERY_POWER, DevicePowerState, 5, 24},    {IRP_MN_SET_POWER, 2, 1, 24},
        {0x04, SystemPowerState, 1, 24},
    };
    for (const IrpCodeCase& c : cases) {
        IO_STACK_LOCATION stack{};
        stack.MinorFunction = c.minor;
        // Copied as raw bytes, because the fields are enums and some rows hold numbers outside
        // them.
        std::memcpy(&stack.Parameters.Power.Type, &c.type, sizeof(c.type));
        std::memcpy(&stack.Parameters.Power.State, &c.state, sizeof(c.state));
        EXPECT_EQ(VESKUSB_PowerIrpCode(&stack), c.code) << int(c.minor) << " " << c.type << " " << c.state;
    }
}

TEST(PowerHistory, RequestCodes) {
    const UCHAR minors[] = {IRP_MN_SET_POWER, IRP_MN_QUERY_POWER, IRP_MN_WAIT_WAKE, IRP_MN_POWER_SEQUENCE};
    // Rows follow minors and columns follow states. A set gives state - 1 and a query state + 3,
    // so a query for D3 (4) gives 7. WAIT_WAKE gives 8 even for states 0 and 5, while a bad state
    // in a set or query falls to 9, the code for everything else.
    const ULONG expected[4][6] = {// D0..D3, then 0 and 5
                                  {0, 1, 2, 3, 9, 9},
                                  {4, 5, 6, 7, 9, 9},
                                  {8, 8, 8, 8, 8, 8},
                                  {9, 9, 9, 9, 9, 9}};
    const ULONG states[] = {1, 2, 3, 4, 0, 5};
    for (int m = 0; m < 4; ++m)
        for (int s = 0; s < 6; ++s)
            EXPECT_EQ(VESKUSB_PowerRequestCode(minors[m], states[s]), expected[m][s]) << m << " " << s;
}

TEST(PowerHistory, RecordsCopyTheIrpAndTheRingWraps) {
    auto result = RunMachine(12, [] {
        VESKUSB_POWER_HISTORY h;
        VESKUSB_InitPowerHistory(&h);
        EXPECT_EQ(h.Block, nullptr);
        VESKUSB_LogPowerIrp(&h, nullptr, 0, 1, 2);   // nothing to write into: ignored
        ASSERT_EQ(VESKUSB_AllocatePowerHistory(&h), STATUS_SUCCESS);
        // A single pool block backs the records and both kinds of copies, so one free releases
        // them together.
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_POWER_HISTORY_TAG), 1u);

        PIRP irp = IoAllocateIrp(2, FALSE);
        // A new IRP has no current stack location. Without this step the next call would return a
        // pointer past the end of the stack array.
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_POWER;
        stack->MinorFunction = IRP_MN_SET_POWER;
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State.DeviceState = PowerDeviceD3;

        VESKUSB_LogPowerIrp(&h, irp, 0, 7, 0x42);
        const VESKUSB_POWER_EVENT* first = VESKUSB_PowerHistoryRecord(&h, 0);
        EXPECT_EQ(first->Type, ULONG(VESKUSB_POWER_EVENT_IRP));
        EXPECT_EQ(first->Code, 18u);
        EXPECT_EQ(first->Extra, 7u);
        EXPECT_EQ(first->EventId, 0x42u);
        EXPECT_EQ(first->Object, irp);
        EXPECT_EQ(std::memcmp(VESKUSB_PowerHistoryIrpCopy(&h, 0), irp, sizeof(IRP)), 0);
        EXPECT_EQ(std::memcmp(VESKUSB_PowerHistoryStackCopy(&h, 0), stack, sizeof(IO_STACK_LOCATION)), 0);

        // The device pointer is made up, so logging may store it but must not read through it.
        VESKUSB_LogPowerRequest(&h, reinterpret_cast<PDEVICE_OBJECT>(0x1000), 55, 0, IRP_MN_WAIT_WAKE, 3, 8, 9);
        const VESKUSB_POWER_EVENT* request = VESKUSB_PowerHistoryRecord(&h, 1);
        EXPECT_EQ(request->Type, ULONG(VESKUSB_POWER_EVENT_REQUEST));
        EXPECT_EQ(request->Code, 8u);
        EXPECT_EQ(request->Value, 55u);
        IRP zeroIrp{};
        // This entry was logged without an IRP and must not show the one copied into entry 0.
        EXPECT_EQ(std::memcmp(VESKUSB_PowerHistoryIrpCopy(&h, 1), &zeroIrp, sizeof(IRP)), 0);

        VESKUSB_LogPowerState(&h, VESKUSB_POWER_EVENT_STATE4, 3, irp, 1, 2);
        EXPECT_EQ(VESKUSB_PowerHistoryRecord(&h, 2)->Type, ULONG(VESKUSB_POWER_EVENT_STATE4));
        EXPECT_EQ(std::memcmp(VESKUSB_PowerHistoryIrpCopy(&h, 2), irp, sizeof(IRP)), 0);

        // A record without an IRP keeps the copies the entry held.
        for (ULONG i = 3; i < VESKUSB_POWER_HISTORY_ENTRIES; ++i) VESKUSB_LogPowerState(&h, 3, i, nullptr, i, 0);
        // Three records above and one for each index from 3 to the end fill the ring exactly,
        // which brings the index back to 0.
        EXPECT_EQ(h.NextIndex, 0u);
        VESKUSB_LogPowerIrp(&h, nullptr, 0, 0, 0x99);   // the 257th record
        EXPECT_EQ(h.NextIndex, 1u);
        // The pointer taken for record 0 leads into the ring itself, so it now shows the record
        // that replaced it.
        EXPECT_EQ(first->Code, ULONG(VESKUSB_POWER_CODE_NO_IRP));
        EXPECT_EQ(first->EventId, 0x99u);
        EXPECT_EQ(std::memcmp(VESKUSB_PowerHistoryIrpCopy(&h, 0), irp, sizeof(IRP)), 0);
        EXPECT_EQ(VESKUSB_PowerHistoryRecord(&h, 1)->Code, 8u);

        ULONG stamp = 0;
        EXPECT_EQ(VESKUSB_GetTimeOfDayMs(&stamp), stamp);
        // 24 * 60 * 60 * 1000 ms make a day, so the stamp has to stay below 86400000.
        EXPECT_LT(stamp, 86400000u);

        IoFreeIrp(irp);
        VESKUSB_FreePowerHistory(&h);
        EXPECT_EQ(h.Block, nullptr);
        EXPECT_EQ(sim::PoolOutstandingBlocks(VESKUSB_POWER_HISTORY_TAG), 0u);
    });
    EXPECT_RUN_OK(result);
}

}  // namespace
