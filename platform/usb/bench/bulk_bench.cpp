// 64 MiB from a high-speed handset's bulk IN endpoint through the simulated stack, in 1 MiB
// transfers into one buffer, with the request log keeping no payloads; against memcpy of the
// same bytes in the same chunks. The resident-set growth shows that memory does not follow the
// transfer's size.
#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "bench/bench_ratio.h"
#include "usb/handset.h"
#include "usb/urb_build.h"
#include "usb/usb_sim.h"

namespace {

using namespace sim::usb;

constexpr uint64_t kTotal = 64ull << 20;
// 64 MiB in pieces of 1 MiB makes 64 transfers for one pass.
constexpr ULONG kChunk = 1u << 20;

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion, so the IRP stays with Submit,
// which still has to read its status and free it.
NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one URB and blocks until it has ended. The event may live on the stack because the wait
// has no timeout and cannot be alerted, so the function does not return before Done has signalled.
NTSTATUS Submit(PDEVICE_OBJECT pdo, void* urb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, Done, &done, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Selects the handset's configuration with no transfer limit on the diagnostic pipes and
// returns the diagnostic IN pipe.
USBD_PIPE_HANDLE Configure(PDEVICE_OBJECT pdo, const DeviceModel& model) {
    std::vector<uint8_t> config = model.configurations()[0];
    std::vector<std::pair<uint8_t, uint8_t>> interfaces;   // number, endpoints of setting 0
    // Walks the descriptors by their length byte, starting behind the 9 bytes of the configuration
    // descriptor. The bound i + 4 covers the furthest byte read, the endpoint count. Alternate
    // settings other than 0 are passed over.
    for (size_t i = 9; i + 4 < config.size(); i += config[i])
        if (config[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[i + 3] == 0)
            interfaces.push_back({config[i + 2], config[i + 4]});
    unsigned pipes = 0;
    for (auto& [n, e] : interfaces) pipes += e;
    const USHORT size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces.size(), pipes);
    // Words of 64 bits give the URB its alignment, and the division rounds up: a size of 100 takes
    // 13 words, or 104 bytes.
    std::vector<uint64_t> storage((size + 7) / 8, 0);
    auto* urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectConfigurationRequest(urb, size, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data()));
    auto* p = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    std::vector<PUSBD_INTERFACE_INFORMATION> infos;
    // The interface entries lie back to back in the URB and vary in length with their number of
    // pipes, so each start follows from the length of the one before. The saved pointers lead into
    // storage, where the stack fills in the pipes during Submit.
    for (auto& [n, e] : interfaces) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
        info->Length = GET_USBD_INTERFACE_SIZE(e);
        info->InterfaceNumber = n;
        // The port refuses a transfer longer than its pipe's limit, so the limit is lifted for the
        // 1 MiB requests.
        for (unsigned k = 0; k < e; ++k) info->Pipes[k].MaximumTransferSize = 0xFFFFFFFF;
        infos.push_back(info);
        p += info->Length;
    }
    if (!NT_SUCCESS(Submit(pdo, urb))) return nullptr;
    for (PUSBD_INTERFACE_INFORMATION info : infos)
        for (ULONG k = 0; k < info->NumberOfPipes; ++k)
            if (info->Pipes[k].EndpointAddress == Handset::kDiagIn) return info->Pipes[k].PipeHandle;
    return nullptr;
}

// ru_maxrss is the peak of the process, in KiB on Linux, and does not fall when memory is
// released.
long MaxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_BulkHighSpeed64MiB(benchmark::State& state) {
    pn48bench::Ratio ratio;
    long rssGrowth = 0;
    sim::RunResult result = sim::Run({}, [&] {
        HandsetOptions o;
        o.speed = Speed::High;
        auto handset = MakeHandset(o);
        PDEVICE_OBJECT pdo = Plug(handset);
        USBD_PIPE_HANDLE pipe = Configure(pdo, *handset);
        if (pipe == nullptr) {
            state.SkipWithError("no diagnostic IN pipe");
            return;
        }
        handset->SetInSource(Handset::kDiagIn, [](uint16_t mps, std::vector<uint8_t>& packet) {
            // Full packets keep a transfer from ending early: with 512-byte packets, 1 MiB takes
            // 2048 of them.
            packet.assign(mps, 0xA5);
            return true;
        });
        std::vector<uint8_t> buffer(kChunk);
        auto transfer = [&](int64_t times) {
            for (int64_t n = 0; n < times; ++n) {
                for (uint64_t moved = 0; moved < kTotal; moved += kChunk) {
                    // The URB is built anew each time because the stack overwrites its length with
                    // the count of bytes moved. That count is checked too, since a short transfer
                    // can still end with success.
                    _URB_BULK_OR_INTERRUPT_TRANSFER u{};
                    UsbBuildInterruptOrBulkTransferRequest(&u, sizeof u, pipe, buffer.data(), nullptr, kChunk,
                                                           USBD_TRANSFER_DIRECTION_IN, nullptr);
                    if (!NT_SUCCESS(Submit(pdo, &u)) || u.TransferBufferLength != kChunk) {
                        state.SkipWithError("a transfer failed");
                        return;
                    }
                }
            }
        };
        // Read before the warm-up, so that buffers allocated on first use count as growth.
        const long rssBefore = MaxRssKiB();
        transfer(1);   // warm up
        for (auto _ : state) transfer(1);
        // Read before the source buffer for memcpy exists, which would otherwise add its own 1
        // MiB.
        rssGrowth = MaxRssKiB() - rssBefore;

        std::vector<uint8_t> source(kChunk, 0xA5);
        auto native = [&](int64_t times) {
            for (int64_t n = 0; n < times; ++n)
                for (uint64_t moved = 0; moved < kTotal; moved += kChunk) {
                    std::memcpy(buffer.data(), source.data(), kChunk);
                    // Makes the compiler treat the copied bytes as used, so that it cannot drop
                    // the memcpy.
                    benchmark::ClobberMemory();
                }
        };
        ratio = pn48bench::Compare(transfer, native, 1, pn48bench::Rounds(5));
        handset->ClearIn(Handset::kDiagIn);
        Unplug(pdo);
    });
    pn48bench::Report(state, ratio);
    state.counters["rss_growth_mib"] = double(rssGrowth) / 1024.0;
    // Counts the passes of the state loop, leaving out the warm-up and those run by Compare.
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
    pn48bench::CheckRun(state, result);
}
BENCHMARK(BM_BulkHighSpeed64MiB)->Apply([](benchmark::internal::Benchmark* b) {
    pn48bench::Configure(b)->Unit(benchmark::kMillisecond);
});

}  // namespace
