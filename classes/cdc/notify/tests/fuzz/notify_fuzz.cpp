// Fuzzes notification reassembly and dispatch with arbitrary packet sequences and packet
// sizes: nothing may be read or written outside the 128-byte reassembly block, every handler
// gets a length within what arrived, and the engine always ends a packet in a known state.
//
// Input: byte 0 picks the endpoint's MaximumPacketSize (8, 16, 64, 512, or 1 + byte 1 with
// bit 2 set), bit 3 no client; then packets, each a length (one byte, two little-endian bytes
// above 255; modulo MaximumPacketSize + 1) and its bytes, the last one cut by the input's end.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "classes/cdc/notify/notify_client.h"
#include "classes/cdc/notify/notify_engine.h"
#include "kernel/sim.h"
#include "tests/support/fuzz_run.h"

namespace {

const UCHAR* g_begin = nullptr;   // the reassembly block of the running input

void CheckData(USHORT length, const UCHAR* data) {
    if (data < g_begin + VESKCDC_NOTIFICATION_HEADER_SIZE ||
        data + length > g_begin + VESKCDC_REASSEMBLY_BUFFER_SIZE)
        std::abort();
}
void Value(PDEVICE_OBJECT, USHORT, USHORT) {}
void Index(PDEVICE_OBJECT, USHORT) {}
void Data(PDEVICE_OBJECT, USHORT, USHORT length, const UCHAR* data) { CheckData(length, data); }
void ValueEx(PVESKCDC_FUNCTION, USHORT, USHORT) {}
void IndexEx(PVESKCDC_FUNCTION, USHORT) {}
void DataEx(PVESKCDC_FUNCTION, USHORT, USHORT length, const UCHAR* data) { CheckData(length, data); }
void Other(PDEVICE_OBJECT, const UCHAR* n, PBOOLEAN handled) {
    if (n != g_begin || *handled) std::abort();
    CheckData(USHORT(n[6] | n[7] << 8), n + VESKCDC_NOTIFICATION_HEADER_SIZE);
}

const VESKCDC_NOTIFICATION_CLIENT kClient = {
    VESKCDC_NOTIFICATION_CLIENT_SIGNATURE, Value, Index, Value, Index, Value, Data, Data, Data,
    ValueEx, IndexEx, ValueEx, IndexEx, ValueEx, DataEx, DataEx, DataEx, Other,
    VESKCDC_NOTIFICATION_CLIENT_END_SIGNATURE};

void RunOne(const uint8_t* data, size_t size) {
    static const USHORT kSizes[] = {8, 16, 64, 512};
    USHORT packetSize = kSizes[data[0] & 3];
    size_t at = 1;
    if ((data[0] & 4) != 0 && size > 1) packetSize = USHORT(1 + data[at++] * 4);
    auto buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, VESKCDC_REASSEMBLY_BUFFER_SIZE, MAKE_POOL_TAG("VUgz")));
    if (buffer == nullptr) return;
    g_begin = buffer;
    VESKCDC_FUNCTION f = {};
    USBD_PIPE_INFORMATION pipe = {};
    pipe.MaximumPacketSize = packetSize;
    KeInitializeSpinLock(&f.FunctionLock);
    f.InterruptPipe = &pipe;
    f.ReassemblyBuffer = buffer;
    f.NotificationClient = (data[0] & 8) != 0 ? nullptr : &kClient;
    std::vector<UCHAR> packet;
    while (at < size) {
        size_t length = data[at++];
        if (packetSize > 255 && at < size) length |= size_t(data[at++]) << 8;
        length = std::min<size_t>(length % (packetSize + 1u), size - at);
        packet.assign(data + at, data + at + length);   // exactly the packet's bytes, for the sanitizer
        at += length;
        VESKCDC_ProcessNotification(&f, packet.data(), ULONG(packet.size()));
        if (f.ReassemblyState == VESKCDC_REASSEMBLY_COMPLETE || f.ReassemblyState > VESKCDC_REASSEMBLY_SKIPPING)
            std::abort();
        if (f.ReassemblyState == VESKCDC_REASSEMBLY_COLLECTING &&
            f.ExpectedLength > VESKCDC_REASSEMBLY_BUFFER_SIZE)
            std::abort();
    }
    ExFreePool(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    pn48test::RunFuzzCase([&] { RunOne(data, size); });
    return 0;
}
