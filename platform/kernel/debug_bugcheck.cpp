// DbgPrint, DbgBreakPoint and KeBugCheckEx.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel/machine.h"

namespace sim {
namespace {

// DbgPrint lines of the current run (or, after it, of the last run): kept apart from the
// trace, which a long run may not keep whole.
std::vector<DbgPrintLine> gDbgPrint;
ULONG gDbgPrintEpoch = 0;

std::vector<DbgPrintLine>& DbgPrintOfThisRun() {
    if (gDbgPrintEpoch != gEpoch) {
        gDbgPrint.clear();
        gDbgPrintEpoch = gEpoch;
    }
    return gDbgPrint;
}

}  // namespace

const std::vector<DbgPrintLine>& DbgPrintLog() {
    static const std::vector<DbgPrintLine> none;
    // Between runs the epoch has moved on by one: the lines are the last run's.
    return gDbgPrintEpoch == gEpoch || (gM == nullptr && gDbgPrintEpoch + 1 == gEpoch) ? gDbgPrint : none;
}

}  // namespace sim

extern "C" {

ULONG DbgPrint(PCSTR Format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, Format);
    std::vsnprintf(buf, sizeof buf, Format, ap);
    va_end(ap);
    size_t n = std::strlen(buf);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
    sim::TraceF("DbgPrint: %s", buf);
    if (sim::gM != nullptr) {
        std::string thread = sim::CurrentThread() != nullptr ? sim::CurrentThreadName() : "-";
        sim::DbgPrintOfThisRun().push_back({sim::Now(), std::move(thread), buf});
    }
    static const bool echo = std::getenv("PN48_DBGPRINT") != nullptr;
    if (echo) std::fprintf(stderr, "%s\n", buf);
    return STATUS_SUCCESS;
}

void DbgBreakPoint(void) {
    sim::Machine* m = sim::gM;
    if (m == nullptr) return;
    ++m->breakCount;
    sim::TraceF("DbgBreakPoint");
    if (m->opt.breakIsFatal) sim::BugCheck(KMODE_EXCEPTION_NOT_HANDLED, "breakpoint", "DbgBreakPoint with no debugger attached");
}

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    char detail[160];
    std::snprintf(detail, sizeof detail, "parameters 0x%lx 0x%lx 0x%lx 0x%lx", (unsigned long)P1, (unsigned long)P2,
                  (unsigned long)P3, (unsigned long)P4);
    sim::BugCheck(BugCheckCode, "KeBugCheckEx", detail);
}

}  // extern "C"
