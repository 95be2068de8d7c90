// Settings and serial-registration record behind pn48cm and pn48wh.
#include <cstdio>
#include <map>
#include <mutex>

#include "kernel/io_sim.h"
#include "kernel/sim.h"
#include "outside/outside_sim.h"

namespace sim::outside {
namespace {

// One process-wide record, guarded by a mutex, holds the settings the outside libraries answer
// from and the history of serial calls. AddSerial hands out a handle and stores a registration,
// ReestablishSerial looks the handle up, and RemoveSerial erases it; all three append to the call
// list even when they fail. A reset hook, installed by the first Configure or AddSerial, puts
// everything back to its defaults.
struct State {
    std::mutex lock;
    Settings settings;
    std::vector<SerialCall> calls;
    std::map<ULONG_PTR, SerialRegistration> registered;
    ULONG_PTR nextHandle = 1;
};

State& St() {
    static State state;
    return state;
}

// The caller holds the lock. Handles start again at 1, so numbers repeat after a reset.
void ResetLocked(State& s) {
    s.settings = Settings{};
    s.calls.clear();
    s.registered.clear();
    s.nextHandle = 1;
}

void EnsureResetHook() {
    static std::once_flag once;
    std::call_once(once, [] {
        sim::AddResetHook([] {
            std::lock_guard<std::mutex> g(St().lock);
            ResetLocked(St());
        });
    });
}

}  // namespace

// Replaces the settings as a whole; recorded calls and open registrations stay.
void Configure(const Settings& settings) {
    EnsureResetHook();
    std::lock_guard<std::mutex> g(St().lock);
    St().settings = settings;
}

const Settings& Current() { return St().settings; }

bool Fails(const char* operation) {
    std::lock_guard<std::mutex> g(St().lock);
    return St().settings.failing.count(operation) != 0;
}

std::vector<SerialCall> SerialCalls() {
    std::lock_guard<std::mutex> g(St().lock);
    return St().calls;
}

size_t OpenSerialRegistrations() {
    std::lock_guard<std::mutex> g(St().lock);
    return St().registered.size();
}

// The map is ordered by key, which gives the result its order by handle.
std::vector<SerialRegistration> SerialRegistrations() {
    std::lock_guard<std::mutex> g(St().lock);
    std::vector<SerialRegistration> out;
    for (const auto& [handle, registration] : St().registered) out.push_back(registration);
    return out;
}

// An unregistered handle 3 passed to Remove gives "VESKCM_RemoveSerialDevice(3) unknown handle".
std::string FormatSerialCall(const SerialCall& call) {
    char line[160];
    switch (call.kind) {
        case SerialCall::Add:
            std::snprintf(line, sizeof line, "VESKCM_AddSerialDevice -> %llu", (unsigned long long)call.handle);
            break;
        case SerialCall::Remove:
            std::snprintf(line, sizeof line, "VESKCM_RemoveSerialDevice(%llu)%s", (unsigned long long)call.handle,
                          call.knownHandle ? "" : " unknown handle");
            break;
        case SerialCall::Reestablish:
            std::snprintf(line, sizeof line, "VESKCM_ReestablishSerialConnection(%llu) -> 0x%08X%s",
                          (unsigned long long)call.handle, (unsigned)call.status,
                          call.knownHandle ? "" : " unknown handle");
            break;
    }
    return line;
}

ULONG_PTR AddSerial(PDEVICE_OBJECT port, PDEVICE_OBJECT pdo) {
    EnsureResetHook();
    // Fails takes the same non-recursive mutex, so it has to be asked before the lock is taken
    // below.
    bool fail = Fails("VESKCM_AddSerialDevice") || port == nullptr;
    std::u16string portName = port != nullptr ? sim::io::DeviceName(port) : std::u16string();
    std::lock_guard<std::mutex> g(St().lock);
    State& s = St();
    SerialCall call{SerialCall::Add};
    call.port = port;
    call.pdo = pdo;
    if (fail) {
        // The handle stays 0, which tells the caller of the failure; real handles start at 1.
        call.status = STATUS_UNSUCCESSFUL;
    } else {
        call.handle = s.nextHandle++;
        s.registered[call.handle] = SerialRegistration{call.handle, port, pdo, portName};
    }
    s.calls.push_back(call);
    return call.handle;
}

void RemoveSerial(ULONG_PTR handle) {
    std::lock_guard<std::mutex> g(St().lock);
    State& s = St();
    SerialCall call{SerialCall::Remove};
    call.handle = handle;
    // erase returns 1 for a registered handle and 0 for one already removed or never given out, so
    // a second removal is recorded as unknown.
    call.knownHandle = s.registered.erase(handle) != 0;
    if (!call.knownHandle) call.status = STATUS_INVALID_HANDLE;
    s.calls.push_back(call);
}

NTSTATUS ReestablishSerial(ULONG_PTR handle) {
    bool fail = Fails("VESKCM_ReestablishSerialConnection");
    std::lock_guard<std::mutex> g(St().lock);
    State& s = St();
    SerialCall call{SerialCall::Reestablish};
    call.handle = handle;
    call.knownHandle = s.registered.count(handle) != 0;
    // An unknown handle wins over a configured failure: the result is STATUS_INVALID_HANDLE even
    // when the operation is set to fail.
    if (!call.knownHandle) {
        call.status = STATUS_INVALID_HANDLE;
    } else if (fail) {
        call.status = STATUS_UNSUCCESSFUL;
    }
    s.calls.push_back(call);
    return call.status;
}

}  // namespace sim::outside
