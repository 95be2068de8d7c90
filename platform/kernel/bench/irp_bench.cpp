// Baseline: one IRP round trip through a two-device stack (an upper device that forwards with
// a completion routine, a lower device that completes), allocated and freed each time.
#include <benchmark/benchmark.h>

#include <string>

#include "kernel/io_sim.h"
#include "kernel/sim.h"

namespace {

PDEVICE_OBJECT g_lower;

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS UpperDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS UpperDispatch(PDEVICE_OBJECT, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, UpperDone, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(g_lower, irp);
}

NTSTATUS OriginatorDone(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

void BM_IrpRoundTripTwoDeviceStack(benchmark::State& state) {
    sim::RunResult result = sim::Run(sim::Options{}, [&] {
        PDRIVER_OBJECT lowerDriver = nullptr, upperDriver = nullptr;
        sim::io::CreateDriverObject(u"\\Driver\\lower", [](PDRIVER_OBJECT d, PUNICODE_STRING) {
            for (auto& fn : d->MajorFunction) fn = LowerDispatch;
            return STATUS_SUCCESS;
        }, &lowerDriver);
        sim::io::CreateDriverObject(u"\\Driver\\upper", [](PDRIVER_OBJECT d, PUNICODE_STRING) {
            for (auto& fn : d->MajorFunction) fn = UpperDispatch;
            return STATUS_SUCCESS;
        }, &upperDriver);
        PDEVICE_OBJECT upper = nullptr;
        IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_lower);
        IoCreateDevice(upperDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper);
        g_lower->Flags &= ~DO_DEVICE_INITIALIZING;
        upper->Flags &= ~DO_DEVICE_INITIALIZING;
        IoAttachDeviceToDeviceStack(upper, g_lower);
        for (auto _ : state) {
            PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = 0x220003;
            IoSetCompletionRoutine(irp, OriginatorDone, nullptr, TRUE, TRUE, TRUE);
            benchmark::DoNotOptimize(IoCallDriver(upper, irp));
            IoFreeIrp(irp);
        }
        IoDetachDevice(g_lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(g_lower);
    });
    if (!result.ok()) {
        static std::string why;
        why = result.bugChecked ? result.report.Format() : result.leaks.front();
        state.SkipWithError(why.c_str());
    }
}
BENCHMARK(BM_IrpRoundTripTwoDeviceStack)->UseRealTime();

}  // namespace
