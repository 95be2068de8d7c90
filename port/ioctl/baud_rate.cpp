// Baud rates: the standard-rate bits, the check of a requested rate and the generic
// SET_BAUD_RATE and GET_BAUD_RATE.
#include "port/context/port_context.h"

namespace {

struct StandardRate {
    ULONG Rate;
    ULONG Bit;
};

// Both conversions search this table, so each rate and each bit may appear only once. The entry
// 134 stands for 134.5 baud, since the rate is a whole number.
constexpr StandardRate kStandardRates[] = {
    {75, SERIAL_BAUD_075},       {110, SERIAL_BAUD_110},       {134, SERIAL_BAUD_134_5},
    {150, SERIAL_BAUD_150},      {300, SERIAL_BAUD_300},       {600, SERIAL_BAUD_600},
    {1200, SERIAL_BAUD_1200},    {1800, SERIAL_BAUD_1800},     {2400, SERIAL_BAUD_2400},
    {4800, SERIAL_BAUD_4800},    {7200, SERIAL_BAUD_7200},     {9600, SERIAL_BAUD_9600},
    {14400, SERIAL_BAUD_14400},  {19200, SERIAL_BAUD_19200},   {38400, SERIAL_BAUD_38400},
    {56000, SERIAL_BAUD_56K},    {57600, SERIAL_BAUD_57600},   {115200, SERIAL_BAUD_115200},
    {128000, SERIAL_BAUD_128K},
};

constexpr ULONG kAnyRate = 0xFFFFFFFFUL;

}  // namespace

// A rate outside the table, such as 250000, maps to the user-defined bit instead of failing.
ULONG VESKMODEM_BaudRateToMask(ULONG Rate) {
    for (const StandardRate& r : kStandardRates)
        if (r.Rate == Rate) return r.Bit;
    return SERIAL_BAUD_USER;
}

// Expects a single bit. A mask of several bits matches no entry and gives 0, which the validation
// reads as no upper limit.
ULONG VESKMODEM_MaskToBaudRate(ULONG Mask) {
    if (Mask == SERIAL_BAUD_USER) return kAnyRate;
    for (const StandardRate& r : kStandardRates)
        if (r.Bit == Mask) return r.Rate;
    return 0;
}

NTSTATUS VESKMODEM_ValidateBaudRate(PVESKMODEM_PORT_CONTEXT, ULONG Rate, ULONG SettableBaud) {
    if (Rate == 0) return STATUS_INVALID_PARAMETER;
    const ULONG limit = VESKMODEM_MaskToBaudRate(SettableBaud);
    if (limit != 0 && Rate > limit) return STATUS_INVALID_PARAMETER;
    // The rate's own bit must be settable as well. With SERIAL_BAUD_9600 alone, 19200 fails the
    // limit and 4800 passes it but fails here, leaving only 9600.
    return (SettableBaud & VESKMODEM_BaudRateToMask(Rate)) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS VESKMODEM_CheckBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*, PULONG Rate, ULONG SettableBaud,
                                 ULONG) {
    PVOID buffer = nullptr;
    NTSTATUS status = VESKMODEM_IoctlBuffer(Irp, sizeof(SERIAL_BAUD_RATE), 0, &buffer);
    if (status != STATUS_SUCCESS) return status;
    const ULONG rate = static_cast<PSERIAL_BAUD_RATE>(buffer)->BaudRate;
    status = VESKMODEM_ValidateBaudRate(VESKMODEM_GetPortContext(DeviceObject), rate, SettableBaud);
    // The caller's rate is written only on success and keeps its earlier value otherwise.
    if (NT_SUCCESS(status)) *Rate = rate;
    return status;
}

NTSTATUS VESKMODEM_LocalSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN* CompleteHere) {
    ULONG rate = 0;
    // As a mask kAnyRate has every bit set, so it yields no limit and matches any rate: only 0 is
    // refused.
    NTSTATUS status = VESKMODEM_CheckBaudRate(DeviceObject, Irp, CompleteHere, &rate, kAnyRate, 0);
    // When CompleteHere is FALSE the checked rate is not stored, and the status goes back as it
    // is.
    if (!NT_SUCCESS(status) || !*CompleteHere) return status;
    PVESKMODEM_PORT_CONTEXT port = VESKMODEM_GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->PortLock, &irql);
    port->CurrentBaud = rate;
    KeReleaseSpinLock(&port->PortLock, irql);
    return status;
}

NTSTATUS VESKMODEM_IoctlGetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN*) {
    // Equal sizes let CurrentBaud be returned directly as the whole record, with no temporary
    // copy.
    static_assert(sizeof(SERIAL_BAUD_RATE) == sizeof(ULONG), "the record is the rate");
    return VESKMODEM_IoctlReturnRecord(DeviceObject, Irp, &VESKMODEM_GetPortContext(DeviceObject)->CurrentBaud,
                                       sizeof(SERIAL_BAUD_RATE));
}
