// What an MCPC request reports, by the order in which its confirmation, its waiter's timeout
// and its URB's end arrive: success only with both, a URB failure over everything, a timeout
// unless the URB succeeds after it (then the cancelled waiter's status).
#include <string>
#include <vector>

#include "classes/cdc/mcpc/mcpc_request.h"
#include "classes/cdc/notify/tests/notify_fixture.h"
#include "framework/usb/usb_request.h"

namespace {

using namespace notifytest;

// The starting values tell "never completed" from any real outcome, and the counter catches a
// request that completes twice.
struct Result {
    NTSTATUS status = STATUS_PENDING;
    ULONG length = 0;
    int completions = 0;
};

void Completed(PVESKCDC_FUNCTION, PVOID context, NTSTATUS status, BOOLEAN, ULONG length) {
    auto r = static_cast<Result*>(context);
    r->status = status;
    r->length = length;
    ++r->completions;
}

// A request as the asynchronous forms leave it once the URB is out: the caller's, the
// waiter's, the timer's and the URB's references.
PVESKCDC_MCPC_REQUEST Sent(PVESKCDC_FUNCTION f, Result* result) {
    auto r = static_cast<PVESKCDC_MCPC_REQUEST>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VESKCDC_MCPC_REQUEST), VESKUSB_REQUEST_TAG));
    RtlZeroMemory(r, sizeof(*r));
    // The caller's reference is among these two. The URB's is added after the registration below,
    // and the request completes only when the last one is released.
    r->ReferenceCount = 2;
    r->Completion = Completed;
    r->CompletionContext = result;
    r->Function = f;
    r->Waiter.RequestType = VESKCDC_MCPC_CONFIRM_REQUEST_TYPE;
    r->Waiter.Notification = VESKCDC_MCPC_CONFIRM_NOTIFICATION;
    // The lambda captures nothing, as a plain function pointer requires, so it gets the request
    // back through the waiter's Context.
    r->Waiter.Callback = [](PVESKCDC_FUNCTION, PVESKCDC_NOTIFICATION_WAITER w) {
        VESKCDC_ReleaseRequest(static_cast<PVESKCDC_MCPC_REQUEST>(w->Context), TRUE);
    };
    r->Waiter.Context = r;
    // Registering starts the timeout, and the callback can run from here on, so all fields it uses
    // are filled in before this.
    EXPECT_EQ(VESKCDC_RegisterWaiter(f, &r->Waiter, VESKCDC_MCPC_WAITER_TIMEOUT), STATUS_SUCCESS);
    (void)InterlockedIncrement(&r->ReferenceCount);
    return r;
}

// Stands in for the end of the control transfer: it calls the completion routine directly with a
// freshly allocated URB, which is not freed here. The outcome travels in the I/O status block.
void UrbEnds(PVESKCDC_MCPC_REQUEST r, NTSTATUS status) {
    auto urb = ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                                     VESKUSB_REQUEST_TAG);
    IO_STATUS_BLOCK io = {};
    io.Status = status;
    VESKCDC_MCPCRequestComplete(r->Function->DeviceObject, urb, r, &io, TRUE);
}

TEST(McpcResult, ByTheOrderOfItsEnds) {
    // Nine bytes in all, the 8-byte notification header and one byte of data, which is the length
    // 9 the successful rows expect.
    const Bytes confirm = sim::usb::CdcNotification(0xC1, 0x31, 1, 0, {7});
    struct Row {
        const char* name;
        std::vector<std::string> steps;   // "confirm", "timeout", "urb ok", "urb stall"
        NTSTATUS status;
        ULONG length;
    };
    // Order decides between the two timeout results: with the URB done first, the timeout's own
    // status stays; with the timeout first, the later URB success leaves STATUS_CANCELLED. Steps
    // after the outcome is settled, such as the timeout in the second row, must change nothing.
    const Row rows[] = {
        {"confirmed, then the URB", {"confirm", "urb ok"}, STATUS_SUCCESS, 9},
        {"the URB, then confirmed", {"urb ok", "confirm", "timeout"}, STATUS_SUCCESS, 9},
        {"the URB, then the timeout", {"urb ok", "timeout", "confirm"}, STATUS_IO_TIMEOUT, 0},
        {"the timeout, then the URB", {"timeout", "urb ok"}, STATUS_CANCELLED, 0},
        {"a URB failure cancels the waiter", {"urb stall", "timeout"}, STATUS_UNSUCCESSFUL, 0},
        {"a URB failure after the timeout", {"timeout", "urb stall"}, STATUS_UNSUCCESSFUL, 0},
        {"a URB failure after the confirmation", {"confirm", "urb stall"}, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new engine per row keeps a late notification or timer of one row out of the next.
        RunEngine(FastDevice(), [&](Engine& e) {
            ASSERT_EQ(VESKCDC_StartNotificationProcessing(e.f), STATUS_SUCCESS);
            Result result;
            PVESKCDC_MCPC_REQUEST r = Sent(e.f, &result);
            for (const std::string& step : row.steps) {
                if (step == "confirm") {
                    e.Send({confirm});
                    // Gives the notification time to arrive and reach the waiter before the next
                    // step, so the order in the table is the real one.
                    VESKUSB_DelayMs(20);
                } else if (step == "timeout") {
                    // Has to stay longer than VESKCDC_MCPC_WAITER_TIMEOUT, or the step would end
                    // before the waiter expires.
                    VESKUSB_DelayMs(1100);
                } else {
                    // Any step name other than the three tested ones lands here as a URB failure,
                    // so a misspelt one goes unnoticed.
                    UrbEnds(r, step == "urb ok" ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
                }
            }
            EXPECT_EQ(result.completions, 0) << "the caller's reference is still out";
            // The last release runs the completion before it returns. That matters because result
            // lives on this stack frame.
            VESKCDC_ReleaseRequest(r, FALSE);
            EXPECT_EQ(result.completions, 1);
            EXPECT_EQ(result.status, row.status);
            EXPECT_EQ(result.length, row.length);
        });
    }
}

}  // namespace
