// Dispatch of a complete notification by its key to the client record, the MCPC state and
// the waiter selected for it.
#include "classes/cdc/notify/notify_engine.h"

#include "classes/cdc/cdc_waiters.h"
#include "classes/cdc/notify/notify_client.h"

namespace {

// Little-endian, as USB sends its words, and read bytewise so that Bytes needs no alignment: 0x03
// 0x01 gives 0x0103.
USHORT WordAt(const UCHAR* Bytes) { return (USHORT)(Bytes[0] | (Bytes[1] << 8)); }

// A value handler: the Ex form if set, else the plain one.
void ValueEvent(PVESKCDC_FUNCTION F, PVESKCDC_VALUE_HANDLER_EX Ex, PVESKCDC_VALUE_HANDLER Plain, USHORT Index,
                USHORT Value) {
    // The two forms exclude each other: a client that sets both gets only the Ex call, unlike in
    // DataEvent.
    if (Ex != nullptr)
        Ex(F, Index, Value);
    else if (Plain != nullptr)
        Plain(F->DeviceObject, Index, Value);
}

void IndexEvent(PVESKCDC_FUNCTION F, PVESKCDC_INDEX_HANDLER_EX Ex, PVESKCDC_INDEX_HANDLER Plain, USHORT Index) {
    if (Ex != nullptr)
        Ex(F, Index);
    else if (Plain != nullptr)
        Plain(F->DeviceObject, Index);
}

// A data handler: the Ex form, then the plain one, each if set.
void DataEvent(PVESKCDC_FUNCTION F, PVESKCDC_DATA_HANDLER_EX Ex, PVESKCDC_DATA_HANDLER Plain, USHORT Index,
               USHORT Length, const UCHAR* Data) {
    // Both forms run when both are set, so such a client sees the same data twice, the Ex handler
    // first.
    if (Ex != nullptr) Ex(F, Index, Length, Data);
    if (Plain != nullptr) Plain(F->DeviceObject, Index, Length, Data);
}

// The lock covers only the fetch of the pointer. Handlers run after its release, because one that
// exchanged the client would otherwise spin on a lock its own processor holds.
PCVESKCDC_NOTIFICATION_CLIENT ClientOf(PVESKCDC_FUNCTION Function) {
    KIRQL irql;
    KeAcquireSpinLock(&Function->FunctionLock, &irql);
    PCVESKCDC_NOTIFICATION_CLIENT client = Function->NotificationClient;
    KeReleaseSpinLock(&Function->FunctionLock, irql);
    return client;
}

}  // namespace

void VESKCDC_OnMCPCStateNotification(PVESKCDC_FUNCTION Function, USHORT Value) {
    Function->StateNotificationSeen = TRUE;
    // Only the low byte is kept: a wValue of 0x0102 is stored as 0x02. A stored 0 is told from no
    // notification by StateNotificationSeen.
    Function->StateNotificationValue = (UCHAR)Value;
}

void VESKCDC_DispatchNotification(PVESKCDC_FUNCTION Function, const UCHAR* Notification, ULONG Length) {
    // The key drops the direction and recipient bits. A header starting 0xA1 0x20 gives (0x20 <<
    // 8) | 0x20 = 0x2020, SERIAL_STATE; one starting 0xC1 0x30 gives 0x4030, the MCPC state.
    const USHORT key = VESKCDC_NotificationKey(Notification);
    const USHORT value = WordAt(Notification + 2);
    const USHORT index = WordAt(Notification + 4);
    // Reassembly has already rewritten this field to the number of data bytes that arrived, so
    // handlers are not promised bytes the device announced but did not send.
    const USHORT dataLength = WordAt(Notification + 6);
    const UCHAR* data = Notification + VESKCDC_NOTIFICATION_HEADER_SIZE;
    // Without its two state bytes a SERIAL_STATE is nothing at all.
    if (key == VESKCDC_KEY_SERIAL_STATE && dataLength < 2) return;

    PCVESKCDC_NOTIFICATION_CLIENT c = ClientOf(Function);
    // The MCPC keys are sorted out before the client is tested for null, so the MCPC state is
    // recorded even when no client is registered.
    switch (key) {
    case VESKCDC_KEY_MCPC_STATE:
        VESKCDC_OnMCPCStateNotification(Function, value);
        break;
    case VESKCDC_KEY_MCPC_CONFIRM:
    // These two do not reach the client, not even through OtherNotification; they matter only to
    // the waiter completed below.
    case VESKCDC_KEY_MCPC_RESERVED:
        break;
    default:
        if (c == nullptr) break;
        switch (key) {
        case VESKCDC_KEY_NETWORK_CONNECTION:
            ValueEvent(Function, c->NetworkConnectionEx, c->NetworkConnection, index, value);
            break;
        case VESKCDC_KEY_RESPONSE_AVAILABLE:
            IndexEvent(Function, c->ResponseAvailableEx, c->ResponseAvailable, index);
            break;
        case VESKCDC_KEY_AUX_JACK_HOOK_STATE:
            ValueEvent(Function, c->AuxJackHookStateEx, c->AuxJackHookState, index, value);
            break;
        case VESKCDC_KEY_RING_DETECT:
            IndexEvent(Function, c->RingDetectEx, c->RingDetect, index);
            break;
        case VESKCDC_KEY_SERIAL_STATE:
            // The state is taken from the two data bytes, not from wValue. The length test at the
            // top guarantees that both are there.
            ValueEvent(Function, c->SerialStateEx, c->SerialState, index, WordAt(data));
            break;
        case VESKCDC_KEY_CALL_STATE_CHANGE:
            DataEvent(Function, c->CallStateChangeEx, c->CallStateChange, index, dataLength, data);
            break;
        case VESKCDC_KEY_LINE_STATE_CHANGE:
            DataEvent(Function, c->LineStateChangeEx, c->LineStateChange, index, dataLength, data);
            break;
        case VESKCDC_KEY_CONNECTION_SPEED_CHANGE:
            DataEvent(Function, c->ConnectionSpeedChangeEx, c->ConnectionSpeedChange, index, dataLength, data);
            break;
        default:
            if (c->OtherNotification != nullptr) {
                BOOLEAN handled = FALSE;
                // The handler gets the whole notification because its key is not one of those
                // decoded above. Whatever it writes to handled, the waiter is still completed.
                c->OtherNotification(Function->DeviceObject, Notification, &handled);
            }
            break;
        }
        break;
    }
    // Reached with or without a client or handler, and after the handlers have run. Only the
    // SERIAL_STATE return above bypasses it.
    VESKCDC_CompleteSelectedWaiter(Function, Notification, Length);
}
