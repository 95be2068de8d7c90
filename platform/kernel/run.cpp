// sim::Run: boots a machine, runs its threads to the end, and runs the end-of-run checks.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kernel/machine.h"

namespace sim {

namespace {

constexpr size_t kTraceTail = 40;

std::vector<std::function<void()>> gChecks;       // registered outside a run
// Run at the end of every run, once gM is NULL again; they stay registered for later runs.
std::vector<std::function<void()>> gResetHooks;
// Keeps the count of the last finished run, so that DbgBreakCount still answers after its machine
// is gone.
uint64_t gLastBreakCount = 0;

std::vector<std::string> CallStack() {
    void* frames[32];
    int n = backtrace(frames, 32);
    std::vector<std::string> out;
    for (int i = 3; i < n; ++i) {   // from the caller of BugCheck
        Dl_info info{};
        std::string line;
        if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
            const char* image = std::strrchr(info.dli_fname, '/');
            line = image != nullptr ? image + 1 : info.dli_fname;
            if (info.dli_sname != nullptr) {
                int status = 0;
                // The demangler allocates the name with malloc, hence the free below. For a plain
                // C symbol it fails and returns NULL, and the raw name is used.
                char* name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
                line += std::string(" ") + (status == 0 && name != nullptr ? name : info.dli_sname);
                std::free(name);
            }
            char offset[32];
            // The offset is taken from the image base, not from the symbol, so it does not change
            // when the image is loaded at another address.
            std::snprintf(offset, sizeof offset, " +0x%lx",
                          (unsigned long)((char*)frames[i] - (char*)info.dli_fbase));
            line += offset;
        } else {
            line = "?";   // outside every image: no address, so that reports repeat
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace

std::string BugCheckReport::Format() const {
    char head[96];
    std::snprintf(head, sizeof head, "*** STOP 0x%08X", (unsigned)code);
    std::string s = std::string(head) + " (" + rule + "): " + detail + "\nseed " + std::to_string(seed) + "\n";
    if (!traceTail.empty()) {
        s += "trace tail:\n";
        for (const auto& line : traceTail) s += "  " + line + "\n";
    }
    if (!stack.empty()) {
        s += "stack:\n";
        for (const auto& line : stack) s += "  " + line + "\n";
    }
    return s;
}

RunResult Run(const Options& options, std::function<void()> body) {
    if (gM != nullptr) throw std::logic_error("sim::Run: a machine is already running");
    auto machine = std::make_unique<Machine>();
    Machine* m = machine.get();
    m->opt = options;
    // Zero means one processor. The upper limit of 64 matches the candidate arrays in Interleave
    // and RunElsewhere, which would overflow with more.
    unsigned cpus = options.processors == 0 ? 1 : (options.processors > 64 ? 64 : options.processors);
    m->rng.Seed(options.seed);
    m->interleave = cpus > 1 || options.preempt;
    for (unsigned i = 0; i < cpus; ++i) {
        m->cpus.push_back(std::make_unique<Processor>());
        m->cpus.back()->index = i;
    }
    ++gEpoch;
    // gM has to be set before SetNow, which stores the time in the machine, and before
    // CreateThread puts the first thread on its ready list.
    gM = m;
    SetNow(0);
    PoolBeginRun(options.seed);

    CreateThread("main", std::move(body));

    // Processor 0 runs the first thread; from here on the baton passes between threads.
    Processor* p0 = m->cpus[0].get();
    {
        // The first thread is placed by hand rather than through TakeReady, so no random number is
        // spent on a choice of one.
        SimThread* first = m->ready.back();
        m->ready.pop_back();
        first->state = ThreadState::Running;
        first->cpu = p0;
        p0->ctx = first;
        p0->thread = first;
        p0->traced = first;
        TraceEvent(TraceCode::Run, first->id, 0);
        first->baton.Give();
    }
    // Blocks until the simulated threads signal the end of the run. Joining them next ensures that
    // none still uses the machine when its results are read.
    m->finished.Take();
    for (auto& t : m->threads) t->os.join();

    if (!m->bugChecked) {
        // The checks run only after a run without a bug check. BugCheck has already stored its
        // report when it throws Unwind, so that catch is empty. The first check to throw ends the
        // rest, PoolLeakCheck included.
        try {
            for (auto& check : gChecks) check();
            for (size_t i = 0; i < m->runChecks.size(); ++i) m->runChecks[i]();
            PoolLeakCheck();
        } catch (const Unwind&) {
        } catch (const std::exception& e) {
            RecordBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "unhandled-exception", std::string("end-of-run check: ") + e.what());
        }
    }

    RunResult result;
    result.bugChecked = m->bugChecked;
    result.report = m->report;
    result.leaks = m->leaks;
    KeepLastTrace(m);
    gLastBreakCount = m->breakCount;
    // Cleared before the reset hooks, so that they see Running() as false. The last SetNow
    // therefore resets just the tick count.
    gM = nullptr;
    ++gEpoch;
    for (auto& reset : gResetHooks) reset();
    PoolEndRun();
    SetNow(0);
    return result;
}

bool Running() { return gM != nullptr; }
VTime Now() { return gM != nullptr ? gM->now : 0; }
uint64_t Seed() { return gM != nullptr ? gM->opt.seed : 0; }
// Draws from the same generator as the scheduler, so an extra call changes the thread order that
// follows for a given seed.
uint32_t Random(uint32_t bound) { return gM != nullptr ? gM->rng.Below(bound) : 0; }


// Needs a running machine. The first bug check fills the report and later ones do not overwrite
// it. It returns normally but sets `stopping`, which makes sleeping threads unwind when they are
// next woken.
void RecordBugCheck(ULONG code, const std::string& rule, const std::string& detail) {
    Machine* m = gM;
    if (!m->bugChecked) {
        m->bugChecked = true;
        TraceF("bug check 0x%08X %s", (unsigned)code, rule.c_str());
        m->report.code = code;
        m->report.rule = rule;
        m->report.detail = detail;
        m->report.seed = m->opt.seed;
        m->report.traceTail = TraceTail(kTraceTail);
        m->report.stack = CallStack();
    }
    m->stopping = true;
}

// Does not return: inside a run it unwinds the calling thread, outside one it throws the formatted
// report as a runtime_error.
[[noreturn]] void BugCheck(ULONG code, const std::string& rule, const std::string& detail) {
    if (gM == nullptr) {
        BugCheckReport r;
        r.code = code;
        r.rule = rule;
        r.detail = detail;
        throw std::runtime_error(r.Format());
    }
    RecordBugCheck(code, rule, detail);
    throw Unwind{};
}

void AddEndOfRunCheck(std::function<void()> check) {
    // A check added during a run dies with that machine, while one added outside applies to every
    // later run.
    if (gM != nullptr) {
        gM->runChecks.push_back(std::move(check));
    } else {
        gChecks.push_back(std::move(check));
    }
}

void AddResetHook(std::function<void()> reset) { gResetHooks.push_back(std::move(reset)); }

// Adds to the list returned in RunResult; a leak by itself is no bug check.
void ReportLeak(const std::string& what) {
    if (gM != nullptr) {
        gM->leaks.push_back(what);
    } else {
        std::fprintf(stderr, "sim: leak outside a run: %s\n", what.c_str());
    }
}

uint64_t DbgBreakCount() { return gM != nullptr ? gM->breakCount : gLastBreakCount; }

}  // namespace sim
