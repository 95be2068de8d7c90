// The application side: a simulated process's file API over the I/O manager, for tests and the
// runner. Every call runs on an application thread (sim::CreateThread(name, fn, true)) at
// PASSIVE_LEVEL and builds its IRPs the way the system's I/O manager does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/sim.h"

namespace sim::app {

using Handle = uint64_t;
inline constexpr Handle kInvalidHandle = 0;

inline constexpr ACCESS_MASK kGenericRead = 0x80000000UL;
inline constexpr ACCESS_MASK kGenericWrite = 0x40000000UL;

struct OpenOptions {
    ACCESS_MASK desiredAccess = kGenericRead | kGenericWrite;
    USHORT shareAccess = 0;
    ULONG createOptions = 0;   // low 24 bits of Parameters.Create.Options (disposition: open)
};

// Opens "\\.\COM3" (through \??), "\??\..." or "\DosDevices\..." names, "\Device\X" and
// "\Device\X\Tsp" (FileName "\Tsp"), and device-interface links ("\\?\USB#...#{guid}").
// An exclusive device that is already open gives STATUS_ACCESS_DENIED.
NTSTATUS CreateFile(std::string_view path, Handle* handle, const OpenOptions& options = {});
// IRP_MJ_CLEANUP now; IRP_MJ_CLOSE once the last request on the file has finished.
NTSTATUS CloseHandle(Handle handle);

// State of one overlapped request. It must outlive the request.
class Overlapped {
public:
    Overlapped() = default;
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
    bool Done();                       // the request has finished
    bool Wait(VTime timeout = -1);     // waits (virtual time; -1 for ever); true when finished
    NTSTATUS Status() const { return iosb_.Status; }
    ULONG_PTR Information() const { return iosb_.Information; }

private:
    friend struct Requests;
    KEVENT event_{};
    IO_STATUS_BLOCK iosb_{};
    bool issued_ = false;
};

// Without an Overlapped the call waits and returns the final status (and byte count); with one
// it returns STATUS_PENDING while the request runs, or the final status when it already ended.
NTSTATUS ReadFile(Handle handle, void* buffer, ULONG length, ULONG* bytesRead, Overlapped* overlapped = nullptr);
NTSTATUS WriteFile(Handle handle, const void* buffer, ULONG length, ULONG* bytesWritten,
                   Overlapped* overlapped = nullptr);
NTSTATUS DeviceIoControl(Handle handle, ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG* bytesReturned, Overlapped* overlapped = nullptr);
NTSTATUS FlushFileBuffers(Handle handle);
// STATUS_PENDING when the request still runs and wait is false.
NTSTATUS GetOverlappedResult(Handle handle, Overlapped* overlapped, ULONG* bytes, bool wait);
// Cancels the requests this thread issued on the handle.
NTSTATUS CancelIo(Handle handle);

struct OpenHandle {
    Handle handle;
    std::string path;
    std::string thread;
    PFILE_OBJECT file;
};
std::vector<OpenHandle> OpenHandles();

}  // namespace sim::app
