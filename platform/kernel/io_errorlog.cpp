// The error log: entries kept with their device and rendered with the driver's message table.
#include <algorithm>

#include "kernel/io_state.h"

using namespace sim::io::detail;

// Error log entries pass through two stages. Allocation hands out a zeroed block and keeps
// ownership of it in pendingErrors, keyed by the block's address. Writing takes the block out of
// that map, decodes the packet, dump data and strings into a lasting record, and adds the driver's
// message text. The text is looked up at the time of writing, so a message table registered later
// does not change earlier entries.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    ObjectRecord* owner = Find(IoObject);
    if (owner == nullptr || owner->kind == ObjectKind::File) return nullptr;
    // The lower limit lets the writer read the whole fixed packet and keeps its size subtraction
    // from wrapping below zero.
    if (EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    PendingErrorEntry pending;
    pending.memory.reset(new unsigned char[EntrySize]());
    pending.size = EntrySize;
    pending.ioObject = IoObject;
    // Read before pending is moved into the map, because the address is both the key and the
    // return value.
    PVOID entry = pending.memory.get();
    S().pendingErrors.emplace(entry, std::move(pending));
    return entry;
}

void IoWriteErrorLogEntry(PVOID ElEntry) {
    State& s = S();
    auto it = s.pendingErrors.find(ElEntry);
    if (it == s.pendingErrors.end())
        Violation(DRIVER_VERIFIER_DETECTED_VIOLATION, "error-log-entry-unknown",
                  "IoWriteErrorLogEntry of a block that IoAllocateErrorLogEntry did not return");
    // Moving the record out keeps the block alive for the reads below and frees it when this call
    // ends. A second write of the same pointer no longer finds it.
    PendingErrorEntry pending = std::move(it->second);
    s.pendingErrors.erase(it);
    const auto* packet = static_cast<const IO_ERROR_LOG_PACKET*>(ElEntry);
    const auto* bytes = static_cast<const unsigned char*>(ElEntry);

    sim::io::ErrorLogEntry entry;
    // The object may have gone since the allocation, so it is looked up again before the stored
    // pointer is used.
    ObjectRecord* owner = Find(pending.ioObject);
    if (owner != nullptr && owner->kind == ObjectKind::Device) {
        entry.device = static_cast<PDEVICE_OBJECT>(pending.ioObject);
        entry.driver = entry.device->DriverObject;
        entry.deviceName = owner->name;
    } else if (owner != nullptr && owner->kind == ObjectKind::Driver) {
        entry.driver = static_cast<PDRIVER_OBJECT>(pending.ioObject);
    }
    entry.majorFunction = packet->MajorFunctionCode;
    entry.retryCount = packet->RetryCount;
    entry.errorCode = packet->ErrorCode;
    entry.uniqueErrorValue = packet->UniqueErrorValue;
    entry.finalStatus = packet->FinalStatus;
    entry.sequenceNumber = packet->SequenceNumber;
    entry.ioControlCode = packet->IoControlCode;
    const size_t dumpOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);
    // A DumpDataSize larger than the block is cut down: with 8 bytes after dumpOffset and a claim
    // of 20, 8 are copied.
    const size_t dumpSize = std::min<size_t>(packet->DumpDataSize, pending.size - dumpOffset);
    entry.dumpData.assign(bytes + dumpOffset, bytes + dumpOffset + dumpSize);
    // Insertion strings: NUL-terminated, one after the other, from StringOffset.
    size_t at = packet->StringOffset;
    // The block's end overrides NumberOfStrings: if the last 6 bytes hold 'A', 'B' and NUL, the
    // result is one string, "AB", even when the packet claims three.
    for (USHORT i = 0; i < packet->NumberOfStrings && at + sizeof(WCHAR) <= pending.size; ++i) {
        std::u16string text;
        while (at + sizeof(WCHAR) <= pending.size) {
            WCHAR c;
            std::memcpy(&c, bytes + at, sizeof c);
            at += sizeof c;
            if (c == 0) break;
            text.push_back(c);
        }
        entry.strings.push_back(std::move(text));
    }
    if (entry.driver != nullptr) {
        if (ObjectRecord* driver = Find(entry.driver)) {
            auto text = driver->messages.find(static_cast<ULONG>(entry.errorCode));
            if (text != driver->messages.end()) entry.text = text->second;
        }
    }
    entry.time = sim::Now();
    s.errorLog.push_back(std::move(entry));
}

namespace sim::io {

void RegisterMessageTable(PDRIVER_OBJECT driverObject, std::map<ULONG, std::string> messages) {
    ObjectRecord* r = Find(driverObject);
    if (r != nullptr && r->kind == ObjectKind::Driver) r->messages = std::move(messages);
}

std::optional<std::string> MessageText(PDRIVER_OBJECT driverObject, ULONG id) {
    ObjectRecord* r = Find(driverObject);
    if (r == nullptr || r->kind != ObjectKind::Driver) return std::nullopt;
    auto text = r->messages.find(id);
    if (text == r->messages.end()) return std::nullopt;
    return text->second;
}

// A null device selects the whole log; entries come out in the order they were written.
std::vector<ErrorLogEntry> ErrorLog(PDEVICE_OBJECT device) {
    std::vector<ErrorLogEntry> out;
    for (auto& entry : S().errorLog)
        if (device == nullptr || entry.device == device) out.push_back(entry);
    return out;
}

}  // namespace sim::io
