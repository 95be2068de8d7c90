// The simulator's side of the outside libraries pn48cm and pn48wh: the machine settings they
// answer from and the record of serial-device registrations. Lives in the kernel library so that
// both outside images and the machine share one copy.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wdm.h"

namespace sim::outside {

// The OS codes the outside libraries report: 1 for the first systems the set supports up to 13
// for the newest.
constexpr ULONG kLowestOsCode = 1;
constexpr ULONG kHighestOsCode = 13;

struct Settings {
    ULONG osCode = 12;
    std::optional<bool> system98Gold;   // unset: true exactly for OS code 1
    std::set<std::string> failing;      // exported names that fail, e.g. "VESKWH_FindPoCallDriver"
};

// The settings stay until the end of the run that follows (or the next Configure).
void Configure(const Settings& settings);
const Settings& Current();
bool Fails(const char* operation);

struct SerialCall {
    enum Kind { Add, Remove, Reestablish } kind;
    PDEVICE_OBJECT port = nullptr;   // Add only
    PDEVICE_OBJECT pdo = nullptr;    // Add only
    ULONG_PTR handle = 0;            // returned (Add) or passed (Remove, Reestablish)
    NTSTATUS status = STATUS_SUCCESS;
    bool knownHandle = true;         // Remove and Reestablish: the handle was registered
};

// A registration not removed yet, with the port's device name when it was made.
struct SerialRegistration {
    ULONG_PTR handle = 0;
    PDEVICE_OBJECT port = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string portName;
};

std::vector<SerialCall> SerialCalls();
size_t OpenSerialRegistrations();
std::vector<SerialRegistration> SerialRegistrations();   // by handle
std::string FormatSerialCall(const SerialCall& call);

// Called by pn48cm.
ULONG_PTR AddSerial(PDEVICE_OBJECT port, PDEVICE_OBJECT pdo);
void RemoveSerial(ULONG_PTR handle);
NTSTATUS ReestablishSerial(ULONG_PTR handle);

}  // namespace sim::outside
