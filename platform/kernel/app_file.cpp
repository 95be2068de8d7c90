// The application-side file API: handles, file objects and the IRPs of each call.
#include "kernel/app_file.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "kernel/io_state.h"

namespace sim::app {
namespace {

using namespace sim::io::detail;

constexpr ULONG kFileOpen = 1;   // create disposition: open an existing object

// One sent request that has not finished. The serial tells this IRP from a later one allocated at
// the same address, and the thread lets CancelIo pick out the caller's own requests.
struct Outstanding {
    PIRP irp;
    uint64_t serial;
    PKTHREAD thread;
};

// The path and the opening thread's name are kept for the end-of-run report and for OpenHandles.
struct HandleRecord {
    PFILE_OBJECT file;
    std::string path;
    std::string thread;
};

// Handle values run 4, 8, 12 and so on and are not reused, so a closed handle is no longer found.
// A file has an entry in outstanding only while it has unfinished counted requests.
struct AppState {
    Handle nextHandle = 4;
    std::map<Handle, HandleRecord> handles;
    std::unordered_map<PFILE_OBJECT, std::vector<Outstanding>> outstanding;
    PKTHREAD closer = nullptr;   // the thread dropping a handle's reference in CloseHandle
};

void EndOfRun(AppState& s) {
    for (auto& [handle, rec] : s.handles)
        sim::ReportLeak("handle left open at end of run: " + rec.path + " (opened by " + rec.thread + ")");
}

RunState<AppState> g_app(EndOfRun);
AppState& A() { return g_app.Get(); }

// Misuse of the API by the calling code ends in a bug check instead of an error status. The calls
// may block on an event, which needs a thread at PASSIVE_LEVEL.
void RequireApplicationThread(const char* call) {
    if (!sim::IsApplicationThread())
        sim::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "app-call-from-kernel-thread",
                      std::string(call) + " called on a thread that is not an application thread");
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "app-call-above-passive", std::string(call) + " called above PASSIVE_LEVEL");
}

// Gives null for an unknown or closed handle and for kInvalidHandle. The pointer comes without a
// reference of its own.
PFILE_OBJECT FileOf(Handle handle) {
    auto& handles = A().handles;
    auto it = handles.find(handle);
    return it == handles.end() ? nullptr : it->second.file;
}

// Filled in by NewRequest. The IRP has as many stack locations as target needs, so it must be sent
// to that same device.
struct Request {
    PIRP irp = nullptr;
    PIO_STACK_LOCATION stack = nullptr;
    PDEVICE_OBJECT target = nullptr;
};

// An IRP for the file's stack, with the next location aimed at the file.
NTSTATUS NewRequest(PFILE_OBJECT file, UCHAR major, Request* request) {
    // Starts at the top of the device stack, so that filters attached above the opened device see
    // the request too.
    PDEVICE_OBJECT target = sim::io::TopOfStack(file->DeviceObject);
    PIRP irp = AllocateManagerIrp(target->StackSize, IrpOrigin::Manager);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    // IoCallDriver advances the IRP to its next location, so the parameters for the first driver
    // belong there and not in the current one.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file;
    request->irp = irp;
    request->stack = stack;
    request->target = target;
    TrackedIrp(irp)->finish->what = "application request by " + sim::CurrentThreadName();
    return STATUS_SUCCESS;
}

// Sends the request. Requests on an open handle keep the file object referenced until they end
// and are listed for CancelIo; create, cleanup and close are not.
NTSTATUS Send(PFILE_OBJECT file, Request& request, bool counted, KEVENT* event, IO_STATUS_BLOCK* iosb) {
    PIRP irp = request.irp;
    // Event, status block and completion callback are all set up before IoCallDriver, because the
    // driver may finish the request inside that call.
    KeInitializeEvent(event, NotificationEvent, FALSE);
    iosb->Status = STATUS_PENDING;
    iosb->Information = 0;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    if (counted) {
        ObfReferenceObject(file);
        A().outstanding[file].push_back({irp, TrackedIrp(irp)->serial, KeGetCurrentThread()});
        // Comparing the pointer alone is enough here: an entry leaves the list when its IRP ends,
        // so two entries cannot share an address.
        TrackedIrp(irp)->finish->done = [file](PIRP done) {
            auto& list = A().outstanding[file];
            list.erase(std::remove_if(list.begin(), list.end(), [done](const Outstanding& o) { return o.irp == done; }),
                       list.end());
            // The entry goes before the dereference, which may be the last one and start the
            // close. Otherwise the map could keep a key to a freed file object.
            if (list.empty()) A().outstanding.erase(file);
            ObfDereferenceObject(file);
        };
    }
    // The callers ignore this value and take the final status from iosb once the event is set.
    return IoCallDriver(request.target, irp);
}

// The event and the status block live on this stack frame, and the IRP points to both. The wait
// therefore has no timeout: returning early would let the completion write into a dead frame.
NTSTATUS SendAndWait(PFILE_OBJECT file, Request& request, bool counted, ULONG_PTR* information) {
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    Send(file, request, counted, &event, &iosb);
    KeWaitForSingleObject(&event, UserRequest, UserMode, FALSE, nullptr);
    if (information != nullptr) *information = iosb.Information;
    return iosb.Status;
}

// Runs when no references remain. The close IRP still names the file object, so the object is
// freed only after that request has ended. The decrement pairs with the increment in CreateFile;
// until then an exclusive device counts as open.
void SendClose(PFILE_OBJECT file) {
    Request request;
    if (NT_SUCCESS(NewRequest(file, IRP_MJ_CLOSE, &request))) SendAndWait(file, request, false, nullptr);
    PDEVICE_OBJECT device = file->DeviceObject;
    InterlockedDecrement(&device->ReferenceCount);
    if (ObjectRecord* rec = Find(file)) FreeObject(rec);
}

// The work item is part of the allocation, so the whole record must stay alive until the worker
// runs.
struct DeferredClose {
    WORK_QUEUE_ITEM item;
    PFILE_OBJECT file;
};

void RunDeferredClose(PVOID parameter) {
    auto* deferred = static_cast<DeferredClose*>(parameter);
    PFILE_OBJECT file = deferred->file;
    // The worker routine owns the record and may free it, since the queue no longer uses an item
    // once its routine has started. The file pointer is copied out first.
    delete deferred;
    SendClose(file);
}

// The file's last reference is gone: close it now when CloseHandle dropped it, or from a
// system worker when the last request finished (possibly at DISPATCH_LEVEL).
void LastReference(PFILE_OBJECT file) {
    if (A().closer == KeGetCurrentThread() && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        // Cleared before the close is sent: if the last reference to another file is dropped on
        // this thread while the close runs, that file then takes the worker path.
        A().closer = nullptr;
        SendClose(file);
        return;
    }
    auto* deferred = new DeferredClose{};
    deferred->file = file;
    ExInitializeWorkItem(&deferred->item, RunDeferredClose, deferred);
    ExQueueWorkItem(&deferred->item, DelayedWorkQueue);
}

using ULONG_OUT = ULONG*;

// Callers may pass null when they do not want the count.
void SetCount(ULONG_OUT out, ULONG_PTR value) {
    if (out != nullptr) *out = static_cast<ULONG>(value);
}

// Runs a prepared request synchronously or overlapped.
NTSTATUS Run(PFILE_OBJECT file, Request& request, Overlapped* overlapped, ULONG_OUT bytes);

}  // namespace

// Overlapped names this struct as a friend, so it stands outside the unnamed namespace; inside, it
// would be a different type without access to the private members.
struct Requests {
    static NTSTATUS Start(PFILE_OBJECT file, Request& request, Overlapped* overlapped, ULONG_OUT bytes) {
        if (overlapped == nullptr) {
            ULONG_PTR information = 0;
            // A waiting call is counted too, so the file object survives if another thread closes
            // the handle meanwhile.
            const NTSTATUS status = SendAndWait(file, request, true, &information);
            SetCount(bytes, information);
            return status;
        }
        overlapped->issued_ = true;
        Send(file, request, true, &overlapped->event_, &overlapped->iosb_);
        // A request that finished inside IoCallDriver has already set the event, and its final
        // status and count are returned at once. Otherwise the caller's count stays at the 0
        // stored earlier.
        if (!overlapped->Done()) return STATUS_PENDING;
        SetCount(bytes, overlapped->iosb_.Information);
        return overlapped->iosb_.Status;
    }
    // The event is a notification event and stays set, so Done and Wait can be called repeatedly
    // after the end. An Overlapped that was never sent is not done.
    static bool Done(Overlapped& o) { return o.issued_ && KeReadStateEvent(&o.event_) != 0; }
    static bool Wait(Overlapped& o, VTime timeout) {
        if (!o.issued_) return false;
        if (timeout < 0) {
            KeWaitForSingleObject(&o.event_, UserRequest, UserMode, FALSE, nullptr);
            return true;
        }
        LARGE_INTEGER relative;
        // A negative value means an interval from now and a positive one an absolute time, so a
        // timeout of 50 is passed as -50. Zero only polls.
        relative.QuadPart = -timeout;
        return KeWaitForSingleObject(&o.event_, UserRequest, UserMode, FALSE, &relative) == STATUS_SUCCESS;
    }
};

namespace {

NTSTATUS Run(PFILE_OBJECT file, Request& request, Overlapped* overlapped, ULONG_OUT bytes) {
    return Requests::Start(file, request, overlapped, bytes);
}

std::u16string KernelPath(std::string_view path) {
    std::u16string wide = sim::io::FromUtf8(path);
    if (wide.rfind(u"\\\\.\\", 0) == 0 || wide.rfind(u"\\\\?\\", 0) == 0) return u"\\??\\" + wide.substr(4);
    return wide;
}

// Read and write follow the target device's buffering flags.
ULONG TransferMethod(PDEVICE_OBJECT target) {
    // Buffered is tested first and wins if both flags are set.
    if (target->Flags & DO_BUFFERED_IO) return METHOD_BUFFERED;
    if (target->Flags & DO_DIRECT_IO) return METHOD_OUT_DIRECT;
    return METHOD_NEITHER;
}

// Common path of ReadFile and WriteFile. Any failure before Run returns directly, without marking
// the Overlapped as issued.
NTSTATUS Transfer(Handle handle, UCHAR major, void* buffer, ULONG length, ULONG_OUT bytes, Overlapped* overlapped) {
    RequireApplicationThread(major == IRP_MJ_READ ? "ReadFile" : "WriteFile");
    SetCount(bytes, 0);
    PFILE_OBJECT file = FileOf(handle);
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    Request request;
    NTSTATUS status = NewRequest(file, major, &request);
    if (!NT_SUCCESS(status)) return status;
    const bool reading = major == IRP_MJ_READ;
    if (reading)
        request.stack->Parameters.Read.Length = length;
    else
        request.stack->Parameters.Write.Length = length;
    IrpFinish& finish = *TrackedIrp(request.irp)->finish;
    // A read passes the caller's buffer as output with no input, a write the reverse. The flags
    // come from the top device, the one that receives the IRP.
    status = PrepareBuffers(request.irp, request.stack, TransferMethod(request.target),
                            reading ? io::detail::Transfer::Read : io::detail::Transfer::Write, reading ? nullptr : buffer,
                            reading ? 0 : length, reading ? buffer : nullptr, reading ? length : 0, UserMode, finish);
    if (!NT_SUCCESS(status)) {
        // The IRP has not been sent, so no completion will release it. No file reference has been
        // taken yet either, so there is none to undo.
        DiscardManagerIrp(request.irp);
        return status;
    }
    return Run(file, request, overlapped, bytes);
}

}  // namespace

bool Overlapped::Done() { return Requests::Done(*this); }
bool Overlapped::Wait(VTime timeout) { return Requests::Wait(*this, timeout); }

NTSTATUS CreateFile(std::string_view path, Handle* handle, const OpenOptions& options) {
    RequireApplicationThread("CreateFile");
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    *handle = kInvalidHandle;
    sim::io::ResolvedName resolved;
    NTSTATUS status = sim::io::ResolveName(KernelPath(path), &resolved);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT device = resolved.device;
    // Drivers clear this flag when their device is ready; until then it cannot be opened.
    if (device->Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount != 0) return STATUS_ACCESS_DENIED;

    PFILE_OBJECT file = CreateFileObject(device, resolved.remainder);
    // Counted before the create is sent, so a second open of an exclusive device is refused even
    // while the first one is still waiting in the driver.
    InterlockedIncrement(&device->ReferenceCount);
    Request request;
    status = NewRequest(file, IRP_MJ_CREATE, &request);
    if (NT_SUCCESS(status)) {
        // The disposition fills the top 8 bits and the options the low 24: options of 0x40 give
        // 0x01000040.
        request.stack->Parameters.Create.Options = (kFileOpen << 24) | (options.createOptions & 0x00FFFFFF);
        request.stack->Parameters.Create.ShareAccess = options.shareAccess;
        status = SendAndWait(file, request, false, nullptr);
    }
    if (!NT_SUCCESS(status)) {
        InterlockedDecrement(&device->ReferenceCount);
        ObfDereferenceObject(file);
        return status;
    }
    // Installed only after a successful create. The dereference on the failure path above
    // therefore sends no IRP_MJ_CLOSE for a file that was never opened.
    Find(file)->onLastReference = LastReference;
    AppState& s = A();
    const Handle h = s.nextHandle;
    s.nextHandle += 4;
    s.handles[h] = HandleRecord{file, std::string(path), sim::CurrentThreadName()};
    *handle = h;
    return status;
}

NTSTATUS CloseHandle(Handle handle) {
    RequireApplicationThread("CloseHandle");
    AppState& s = A();
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) return STATUS_INVALID_HANDLE;
    PFILE_OBJECT file = it->second.file;
    // The handle disappears before the cleanup is sent, so other calls with it fail with
    // STATUS_INVALID_HANDLE while the cleanup waits.
    s.handles.erase(it);
    Request request;
    if (NT_SUCCESS(NewRequest(file, IRP_MJ_CLEANUP, &request))) SendAndWait(file, request, false, nullptr);
    // Marks this thread so that LastReference sends the close before CloseHandle returns. If
    // unfinished requests still hold references, the close follows when the last of them ends,
    // after this call has returned.
    A().closer = KeGetCurrentThread();
    ObfDereferenceObject(file);
    // Needed when the reference was not the last one: a stale mark would make a later completion
    // on this thread send the close in place.
    A().closer = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS ReadFile(Handle handle, void* buffer, ULONG length, ULONG* bytesRead, Overlapped* overlapped) {
    return Transfer(handle, IRP_MJ_READ, buffer, length, bytesRead, overlapped);
}

NTSTATUS WriteFile(Handle handle, const void* buffer, ULONG length, ULONG* bytesWritten, Overlapped* overlapped) {
    return Transfer(handle, IRP_MJ_WRITE, const_cast<void*>(buffer), length, bytesWritten, overlapped);
}

NTSTATUS DeviceIoControl(Handle handle, ULONG ioControlCode, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG* bytesReturned, Overlapped* overlapped) {
    RequireApplicationThread("DeviceIoControl");
    SetCount(bytesReturned, 0);
    PFILE_OBJECT file = FileOf(handle);
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    Request request;
    NTSTATUS status = NewRequest(file, IRP_MJ_DEVICE_CONTROL, &request);
    if (!NT_SUCCESS(status)) return status;
    auto& params = request.stack->Parameters.DeviceIoControl;
    params.IoControlCode = ioControlCode;
    params.InputBufferLength = inputLength;
    params.OutputBufferLength = outputLength;
    // The low two bits of the control code choose the buffering, not the device flags as for reads
    // and writes: a code ending in binary 11 means METHOD_NEITHER.
    status = PrepareBuffers(request.irp, request.stack, METHOD_FROM_CTL_CODE(ioControlCode),
                            io::detail::Transfer::DeviceControl, const_cast<void*>(input), inputLength, output,
                            outputLength, UserMode, *TrackedIrp(request.irp)->finish);
    if (!NT_SUCCESS(status)) {
        DiscardManagerIrp(request.irp);
        return status;
    }
    return Run(file, request, overlapped, bytesReturned);
}

NTSTATUS FlushFileBuffers(Handle handle) {
    RequireApplicationThread("FlushFileBuffers");
    PFILE_OBJECT file = FileOf(handle);
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    Request request;
    NTSTATUS status = NewRequest(file, IRP_MJ_FLUSH_BUFFERS, &request);
    if (!NT_SUCCESS(status)) return status;
    // A flush carries no data and has no overlapped form, so this waits for the driver's final
    // status.
    return Run(file, request, nullptr, nullptr);
}

NTSTATUS GetOverlappedResult(Handle, Overlapped* overlapped, ULONG* bytes, bool wait) {
    RequireApplicationThread("GetOverlappedResult");
    SetCount(bytes, 0);
    if (overlapped == nullptr) return STATUS_INVALID_PARAMETER;
    // Waiting on an Overlapped that was never issued returns STATUS_PENDING at once instead of
    // blocking for ever.
    if (wait ? !overlapped->Wait() : !overlapped->Done()) return STATUS_PENDING;
    SetCount(bytes, overlapped->Information());
    return overlapped->Status();
}

NTSTATUS CancelIo(Handle handle) {
    RequireApplicationThread("CancelIo");
    PFILE_OBJECT file = FileOf(handle);
    if (file == nullptr) return STATUS_INVALID_HANDLE;
    PKTHREAD self = KeGetCurrentThread();
    // Works on a copy, because a cancelled request may finish at once and its callback then
    // changes the list, or removes it, during the loop.
    std::vector<Outstanding> mine;
    auto found = A().outstanding.find(file);
    if (found != A().outstanding.end())
        for (auto& o : found->second)
            if (o.thread == self) mine.push_back(o);
    for (auto& o : mine) {
        // Cancelling one request may finish others, and a request may finish on another
        // processor meanwhile: only those still running when the cancel begins are cancelled.
        (void)CancelIrpIfRunning(o.irp, [&] {
            // Looks the file up afresh, as its entry may be gone. The serial guards against a new
            // request that reuses the address of one that ended.
            auto now = A().outstanding.find(file);
            return now != A().outstanding.end() &&
                   std::any_of(now->second.begin(), now->second.end(),
                               [&](const Outstanding& x) { return x.irp == o.irp && x.serial == o.serial; });
        });
    }
    return STATUS_SUCCESS;
}

// Returns a snapshot in ascending handle order. The file pointers carry no reference, so they are
// good only while the handles stay open.
std::vector<OpenHandle> OpenHandles() {
    std::vector<OpenHandle> out;
    for (auto& [handle, rec] : A().handles) out.push_back({handle, rec.path, rec.thread, rec.file});
    return out;
}

}  // namespace sim::app
