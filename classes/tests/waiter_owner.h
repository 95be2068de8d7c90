// The owner of a notification waiter in the waiter tests: an MCPC request block made by hand,
// holding the owner's reference, whose waiter callback records what it heard.
#pragma once

#include "classes/cdc/cdc_waiters.h"
#include "classes/cdc/mcpc/mcpc_request.h"
#include "classes/cdc/notify/tests/notify_fixture.h"
#include "framework/usb/usb_request.h"

namespace waitertest {

using notifytest::Bytes;

// What the owner heard: the waiter callbacks, then the request's completion.
struct Heard {
    NTSTATUS status = STATUS_PENDING;
    ULONG length = 0;
    int callbacks = 0;
    int completions = 0;
    sim::VTime at = 0;   // of the last callback
};

inline void Record(PVESKCDC_FUNCTION, PVESKCDC_NOTIFICATION_WAITER w) {
    auto heard = static_cast<Heard*>(static_cast<PVESKCDC_MCPC_REQUEST>(w->Context)->CompletionContext);
    heard->status = w->Status;
    heard->length = w->Length;
    ++heard->callbacks;
    heard->at = sim::Now();
}

inline void Completed(PVESKCDC_FUNCTION, PVOID context, NTSTATUS status, BOOLEAN, ULONG) {
    static_cast<Heard*>(context)->status = status;
    ++static_cast<Heard*>(context)->completions;
}

// A waiter inside an owner record of the MCPC kind, holding the owner's one reference.
struct Owner {
    Heard heard;
    PVESKCDC_MCPC_REQUEST request;
    Owner(UCHAR requestType, UCHAR notification, ULONG bufferSize = 0) {
        request = static_cast<PVESKCDC_MCPC_REQUEST>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKCDC_MCPC_REQUEST), VESKUSB_REQUEST_TAG));
        RtlZeroMemory(request, sizeof(*request));
        request->ReferenceCount = 1;
        request->Completion = Completed;
        request->CompletionContext = &heard;
        request->Waiter.RequestType = requestType;
        request->Waiter.Notification = notification;
        request->Waiter.Callback = Record;
        request->Waiter.Context = request;
        if (bufferSize != 0) {
            request->Waiter.Buffer =
                static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bufferSize, MAKE_POOL_TAG("Test")));
            RtlZeroMemory(request->Waiter.Buffer, bufferSize);
            request->Waiter.BufferSize = bufferSize;
        }
    }
    PVESKCDC_NOTIFICATION_WAITER waiter() const { return &request->Waiter; }
    LONG references() const { return request->ReferenceCount; }
    Bytes buffer() const { return Bytes(waiter()->Buffer, waiter()->Buffer + waiter()->BufferSize); }
    // Cancels what is still registered and drops the owner's reference: the request's result.
    NTSTATUS Release() {
        (void)VESKCDC_CancelWaiter(waiter());
        if (waiter()->Buffer != nullptr) ExFreePool(waiter()->Buffer);
        VESKCDC_ReleaseRequest(request, FALSE);
        return heard.status;
    }
};

}  // namespace waitertest
