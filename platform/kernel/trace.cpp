// Recording and formatting of the trace.
#include "kernel/trace.h"

#include <cstdarg>
#include <cstdio>

#include "kernel/machine.h"

namespace sim {

namespace {

// The last run's trace, kept for TraceLog after the run.
struct LastTrace {
    TraceRing ring;
    // Copied, since the entries hold thread ids and the threads themselves go away with the
    // machine.
    std::vector<std::string> names;
    std::vector<std::string> lines;   // formatted on demand
    bool formatted = false;
};
LastTrace gLast;
// Rebuilt by each TraceLog call during a run, so a reference from an earlier call shows the new
// contents.
std::vector<std::string> gLiveLines;   // TraceLog during a run

std::vector<std::string> ThreadNames(const Machine& m) {
    std::vector<std::string> names;
    names.reserve(m.threads.size());
    for (const auto& t : m.threads) names.push_back(t->name);
    return names;
}

const char* NameOf(uint64_t id, const std::vector<std::string>& names) {
    // Id 1 is the first name; 0 or an id past the end gives "?".
    return id >= 1 && id <= names.size() ? names[id - 1].c_str() : "?";
}

// Stamps a new entry with the time and the thread running now.
TraceEntry& Stamp(Machine* m, TraceCode code) {
    TraceEntry& e = m->trace.Next();
    const SimThread* me = tCur;
    e.time = m->now;
    e.thread = me == nullptr ? 0 : (uint32_t)me->id;
    e.idle = me != nullptr && me->hosting;
    e.cpu = (me != nullptr && me->cpu != nullptr) ? (uint16_t)me->cpu->index : 0;
    e.code = code;
    return e;
}

void Publish(Machine* m, const TraceEntry& e) {
    // Collects the thread names afresh for each line, a cost paid only when a sink is set.
    if (m->opt.traceSink) m->opt.traceSink(FormatTraceEntry(e, ThreadNames(*m)));
}

}  // namespace

TraceEntry& TraceRing::Next() {
    // Until the ring is full it just grows and head_ stays put. After that head_ marks the oldest
    // entry, which is overwritten: with room for 4, the fifth entry takes slot 0 and head_ moves
    // to 1.
    if (entries_.size() < kCapacity) return entries_.emplace_back();
    TraceEntry& e = entries_[head_];
    head_ = (head_ + 1) % kCapacity;
    // Only the text is reset here. Stamp and its callers overwrite the other fields, so a new
    // caller must set a and b too.
    e.text.clear();
    return e;
}

std::string FormatTraceEntry(const TraceEntry& e, const std::vector<std::string>& names) {
    char buf[512];
    const char* who = e.thread == 0 ? "-" : (e.idle ? "(idle)" : NameOf(e.thread, names));
    // The fraction is padded to four digits: with 10000 units to the millisecond, 20050 prints as
    // 2.0050, where unpadded it would read 2.50.
    int n = std::snprintf(buf, sizeof buf, "%lld.%04lld c%u %s: ", (long long)(e.time / kMs), (long long)(e.time % kMs),
                          (unsigned)e.cpu, who);
    // A prefix that fails or does not fit is dropped, which keeps the write position inside the
    // buffer.
    if (n < 0 || n >= (int)sizeof buf) n = 0;
    char* at = buf + n;
    const size_t room = sizeof buf - (size_t)n;
    switch (e.code) {
        case TraceCode::Text: std::snprintf(at, room, "%s", e.text.c_str()); break;
        case TraceCode::Run: std::snprintf(at, room, "run %s on cpu%u", NameOf(e.a, names), (unsigned)e.b); break;
        case TraceCode::Preempt: std::snprintf(at, room, "preempt %s", NameOf(e.a, names)); break;
        case TraceCode::Create: std::snprintf(at, room, "create %s", NameOf(e.a, names)); break;
        case TraceCode::End: std::snprintf(at, room, "end %s", NameOf(e.a, names)); break;
        case TraceCode::DeviceEvent: std::snprintf(at, room, "device event %llu", (unsigned long long)e.a); break;
        case TraceCode::Dpc: std::snprintf(at, room, "dpc"); break;
        case TraceCode::TimerExpired: std::snprintf(at, room, "timer expired%s", e.a != 0 ? ", dpc queued" : ""); break;
        case TraceCode::WorkItem: std::snprintf(at, room, "work item"); break;
        case TraceCode::Shutdown: std::snprintf(at, room, "shutdown"); break;
    }
    return buf;
}

void TraceEvent(TraceCode code, uint64_t a, uint64_t b) {
    Machine* m = gM;
    if (m == nullptr) return;
    // Stores numbers and leaves the formatting until the trace is read, unless a sink wants the
    // line now.
    TraceEntry& e = Stamp(m, code);
    e.a = a;
    e.b = b;
    if (m->opt.traceSink) Publish(m, e);
}

void TraceF(const char* fmt, ...) {
    Machine* m = gM;
    if (m == nullptr) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length the full text would have had: for 600 characters it says 600
    // while the buffer holds 511, so the length is cut to match.
    if (n >= (int)sizeof buf) n = (int)sizeof buf - 1;
    TraceEntry& e = Stamp(m, TraceCode::Text);
    e.a = e.b = 0;
    e.text.assign(buf, (size_t)n);
    if (m->opt.traceSink) Publish(m, e);
}

// Passed as an argument and not as the format, so a percent sign in the line is printed as it is.
void Trace(const std::string& line) { TraceF("%s", line.c_str()); }

std::vector<std::string> TraceTail(size_t count) {
    std::vector<std::string> out;
    Machine* m = gM;
    if (m == nullptr) return out;
    const std::vector<std::string> names = ThreadNames(*m);
    m->trace.ForEachLast(count, [&](const TraceEntry& e) { out.push_back(FormatTraceEntry(e, names)); });
    return out;
}

void KeepLastTrace(Machine* m) {
    gLast.ring = std::move(m->trace);
    // Must run while the machine still has its threads, as their names are read here.
    gLast.names = ThreadNames(*m);
    gLast.lines.clear();
    gLast.formatted = false;
    gLiveLines.clear();
}

const std::vector<std::string>& TraceLog() {
    // During a run the trace still changes, so the lines are formatted anew on each call.
    if (gM != nullptr) {
        gLiveLines = TraceTail(TraceRing::kCapacity);
        return gLiveLines;
    }
    // After the run the entries are fixed, so the first call formats them and later calls return
    // the same lines until KeepLastTrace stores another run.
    if (!gLast.formatted) {
        gLast.lines.clear();
        gLast.ring.ForEachLast(TraceRing::kCapacity,
                               [&](const TraceEntry& e) { gLast.lines.push_back(FormatTraceEntry(e, gLast.names)); });
        gLast.formatted = true;
    }
    return gLast.lines;
}

}  // namespace sim
