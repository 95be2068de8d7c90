// DPC routines whose event path the port does not have yet: nothing queues them, and one
// that runs anyway stops the machine rather than drop the work it stands for.
#include "port/context/port_dpcs.h"

namespace {

[[noreturn]] void Unserved(PKDPC Dpc, PVOID DeferredContext) {
    KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0, reinterpret_cast<ULONG_PTR>(Dpc),
                 reinterpret_cast<ULONG_PTR>(DeferredContext), 0);
}

}  // namespace

void VESKMODEM_WaitCompleteDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID) { Unserved(Dpc, Context); }
