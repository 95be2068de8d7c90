// One IRP round trip through a two-device stack (an upper device that forwards with a
// completion routine, a lower device that completes), allocated and freed each time, against a
// native two-level call chain that allocates and frees a record of the same size.
#include <cstdlib>

#include "bench/bench_ratio.h"
#include "kernel/io_sim.h"
#include "wdm.h"

namespace {

// Builds two simulated drivers inside one sim::Run, stacks their devices, times RoundTrip on the
// top one, then has Compare set the same call against NativeRoundTrip. An IRP goes from RoundTrip
// through UpperDispatch to LowerDispatch, and completion climbs back through UpperDone to
// OriginatorDone, which halts it so that RoundTrip can free the packet. UpperDispatch finds its
// target through g_lower, so the benchmark must create that device before the first round trip.
PDEVICE_OBJECT g_lower;

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Returning success lets completion climb on to the originator, and a routine that does so has to
// pass a pending mark up itself. LowerDispatch completes at once without marking the IRP, so the
// branch stays untaken here.
NTSTATUS UpperDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS UpperDispatch(PDEVICE_OBJECT, PIRP irp) {
    // The copy must come first: it resets the completion settings of the next location, so a
    // routine set before it would be lost.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, UpperDone, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(g_lower, irp);
}

// Stops completion, so the I/O manager lets go of the IRP and RoundTrip still owns it when
// IoCallDriver returns.
NTSTATUS OriginatorDone(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

void RoundTrip(PDEVICE_OBJECT upper) {
    // Attaching made this StackSize 2, one location for the upper device and one for the lower.
    PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = 0x220003;
    IoSetCompletionRoutine(irp, OriginatorDone, nullptr, TRUE, TRUE, TRUE);
    benchmark::DoNotOptimize(IoCallDriver(upper, irp));
    IoFreeIrp(irp);
}

// The native chain: the same record size, a dispatch and a completion call per level, through
// pointers the compiler cannot see through.
struct NativeRecord {
    int status;
    int location;
    NTSTATUS (*done[2])(NativeRecord*);
};
using NativeStep = NTSTATUS (*)(NativeRecord*);
NTSTATUS NativeUpperDone(NativeRecord* r) { return r->status; }
NTSTATUS NativeOriginatorDone(NativeRecord* r) { return r->status + 1; }
// Plays the part of completion: from location 0 it runs done[0], then done[1], and returns the
// last result, 0 + 1 = 1.
NTSTATUS NativeLower(NativeRecord* r) {
    r->status = 0;
    NTSTATUS s = 0;
    while (r->location < 2) s = r->done[r->location++](r);
    return s;
}
NativeStep volatile g_nativeLower = NativeLower;
NTSTATUS NativeUpper(NativeRecord* r) {
    r->done[0] = NativeUpperDone;
    return g_nativeLower(r);
}
NativeStep volatile g_nativeUpper = NativeUpper;

void NativeRoundTrip() {
    // Takes as many bytes as an IRP with two stack locations, though the record fills just the
    // front of them.
    auto* r = static_cast<NativeRecord*>(std::malloc(IoSizeOfIrp(2)));
    benchmark::DoNotOptimize(r);
    r->location = 0;
    r->done[1] = NativeOriginatorDone;
    benchmark::DoNotOptimize(g_nativeUpper(r));
    std::free(r);
}

void BM_IrpRoundTrip(benchmark::State& state) {
    pn48bench::Ratio ratio;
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
        for (auto _ : state) RoundTrip(upper);
        ratio = pn48bench::Compare([&](int64_t n) { for (int64_t i = 0; i < n; ++i) RoundTrip(upper); },
                                   [](int64_t n) { for (int64_t i = 0; i < n; ++i) NativeRoundTrip(); }, 20000,
                                   pn48bench::Rounds(), pn48bench::Clock::ThreadCpu);
        // Takes the device that was attached to, not the attached one, and must run while both
        // still exist.
        IoDetachDevice(g_lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(g_lower);
    });
    pn48bench::Report(state, ratio);
    pn48bench::CheckRun(state, result);
}
BENCHMARK(BM_IrpRoundTrip)->Apply([](benchmark::internal::Benchmark* b) { pn48bench::Configure(b); });

}  // namespace
