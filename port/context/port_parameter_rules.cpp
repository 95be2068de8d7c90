// The rules the port parameters follow at creation.
#include "port/context/port_context.h"

#include "framework/driver/outside_os_code.h"

namespace {

// Turns milliseconds into 100 ns units: 5 ms is 50000.
constexpr LONGLONG kHundredNsPerMs = 10000;

ULONG Get(const VESKUSB_PARAMETER_VALUE* Parameters, ULONG Row) { return VESKUSB_GetParameter(Parameters, Row); }

// The rule's result is the parameter's value from here on.
ULONG Set(PVESKUSB_PARAMETER_VALUE Parameters, ULONG Row, ULONG Value) {
    // Without an array nothing is stored, yet the caller still gets the ruled value for the
    // context field.
    if (Parameters != nullptr) Parameters[Row].Value = Value;
    return Value;
}

// Row 36 as row 35 makes it count.
ULONG BulkStreamObjects(const VESKUSB_PARAMETER_VALUE* Parameters) {
    // Clamps the count without writing it back. Ring sizing and nRxBulkStreamObjects both use this
    // result, so the two cannot disagree.
    ULONG objects = Get(Parameters, VESKMODEM_PARAM_RX_BULK_STREAM_OBJECTS);
    if (objects < VESKMODEM_MIN_BULK_STREAM_OBJECTS) return VESKMODEM_MIN_BULK_STREAM_OBJECTS;
    if (objects > VESKMODEM_MAX_BULK_STREAM_OBJECTS) return VESKMODEM_MAX_BULK_STREAM_OBJECTS;
    return objects;
}

}  // namespace

// Leaves the parameters unchanged, and writes *RingSize only on success, so a caller must not use
// it after a failure.
NTSTATUS VESKMODEM_RingSizeFromParameters(const VESKUSB_PARAMETER_VALUE* Parameters, ULONG OsCode,
                                          PULONG RingSize) {
    ULONG size = Get(Parameters, VESKMODEM_PARAM_RECEIVE_QUEUE_SIZE);
    // A configured size below the minimum is not raised to it but replaced by the OS family's
    // default, just like an absent row.
    if (!VESKUSB_IsParameterPresent(Parameters, VESKMODEM_PARAM_RECEIVE_QUEUE_SIZE) ||
        size < VESKMODEM_MIN_RECEIVE_QUEUE_SIZE) {
        size = VESKUSB_OsCodeInMask(OsCode, VESKMODEM_OS_MASK_NT_FAMILY) ? VESKMODEM_NT_RECEIVE_QUEUE_SIZE
                                                                          : VESKMODEM_OTHER_RECEIVE_QUEUE_SIZE;
    }
    // The product needs 64 bits: 0x40000000 bytes times 4 objects would wrap to 0 in a ULONG, but
    // here exceeds the limit and is refused.
    ULONGLONG total = size;
    if (Get(Parameters, VESKMODEM_PARAM_ENABLE_RX_BULK_STREAM) != 0) total *= BulkStreamObjects(Parameters);
    if (total > 0xFFFFFFFFULL) return STATUS_INSUFFICIENT_RESOURCES;
    *RingSize = static_cast<ULONG>(total);
    return STATUS_SUCCESS;
}

// Copies the parameters into the context. Values changed through Set also go back into the array,
// so later readers of either see the same number. Port->Extension may be null, which skips the
// rules that need it.
void VESKMODEM_ApplyPortParameters(PVESKMODEM_PORT_CONTEXT Port, ULONG OsCode) {
    PVESKUSB_PARAMETER_VALUE p = Port->Parameters;
    PVESKUSB_DEVICE_EXTENSION extension = Port->Extension;

    ULONG baud = Get(p, VESKMODEM_PARAM_INITIAL_BAUD_RATE);
    // Only the lower bound is enforced; a high rate passes unchanged.
    if (baud < VESKMODEM_MIN_INITIAL_BAUD_RATE)
        baud = Set(p, VESKMODEM_PARAM_INITIAL_BAUD_RATE, VESKMODEM_MIN_INITIAL_BAUD_RATE);
    Port->CurrentBaud = baud;
    Port->AllowSuspendWhileOpen = Get(p, VESKMODEM_PARAM_ALLOW_SUSPEND_WHILE_OPEN);
    Port->DisableCommPortRegistration = Get(p, VESKMODEM_PARAM_DISABLE_COMM_PORT_REGISTRATION);
    Port->SuppressDataMasking = Get(p, VESKMODEM_PARAM_SUPPRESS_DATA_MASKING);
    // Replaces the mask taken from the line settings, for example 0x7F for 7 data bits. That mask
    // must therefore be set before this call; setting it afterwards would undo the suppression.
    if (Port->SuppressDataMasking != 0) Port->DataMask = 0xFF;

    ULONG encapsulated = Get(p, VESKMODEM_PARAM_MIN_GET_ENCAPSULATED_SIZE);
    if (encapsulated > VESKMODEM_MAX_ENCAPSULATED_SIZE)
        encapsulated = Set(p, VESKMODEM_PARAM_MIN_GET_ENCAPSULATED_SIZE, VESKMODEM_MAX_ENCAPSULATED_SIZE);
    Port->MinGetEncapsulatedSize = encapsulated;
    // The sense is inverted: a nonzero parameter gives FALSE.
    Port->OpenBeforeReading = Get(p, VESKMODEM_PARAM_WANT_CLEAR_FEATURE_PRIOR_TO_CLASS_OPEN) == 0 ? TRUE : FALSE;
    Port->NeedInitialTxPipeReset = Get(p, VESKMODEM_PARAM_NEED_INITIAL_TX_PIPE_RESET);
    Port->EnablePurgeHeuristics = Get(p, VESKMODEM_PARAM_ENABLE_PURGE_HEURISTICS);
    Port->EnableMdmStatusHeuristics = Get(p, VESKMODEM_PARAM_ENABLE_MDM_STATUS_HEURISTICS);
    // The bit is ORed in, so no configured value can switch it off; the other bits stay as
    // configured.
    Port->EnableSurpriseRemovalHeuristics =
        Set(p, VESKMODEM_PARAM_ENABLE_SURPRISE_REMOVAL_HEURISTICS,
            Get(p, VESKMODEM_PARAM_ENABLE_SURPRISE_REMOVAL_HEURISTICS) | VESKMODEM_SURPRISE_REMOVAL_ALWAYS);

    // The bit is added for every OS code, then taken away again on OS code 4 if all bits of the
    // exception mask are set. The comparison sees the value after the OR.
    ULONG hibernate = Get(p, VESKMODEM_PARAM_ENABLE_SUSPEND_HIBERNATE_HEURISTICS) | VESKMODEM_SUSPEND_ALLOW_WHILE_OPEN;
    if (OsCode == 4 && (hibernate & VESKMODEM_SUSPEND_OS4_EXCEPTION) == VESKMODEM_SUSPEND_OS4_EXCEPTION)
        hibernate &= ~VESKMODEM_SUSPEND_ALLOW_WHILE_OPEN;
    Port->EnableSuspendHibernateHeuristics = Set(p, VESKMODEM_PARAM_ENABLE_SUSPEND_HIBERNATE_HEURISTICS, hibernate);

    Port->OverrideTimeoutDelayMS = Get(p, VESKMODEM_PARAM_OVERRIDE_TIMEOUT_DELAY_MS);
    // A default alone does not touch the extension's timeout. The minimum applies to the local
    // copy only, so OverrideTimeoutDelayMS keeps the configured number.
    if (VESKUSB_IsParameterPresent(p, VESKMODEM_PARAM_OVERRIDE_TIMEOUT_DELAY_MS) && extension != nullptr) {
        ULONG ms = Port->OverrideTimeoutDelayMS;
        if (ms < VESKMODEM_MIN_URB_TIMEOUT_MS) ms = VESKMODEM_MIN_URB_TIMEOUT_MS;
        // Widened before multiplying: 500000 ms gives 5000000000, which does not fit in 32 bits.
        extension->AsyncUrbTimeout = static_cast<LONGLONG>(ms) * kHundredNsPerMs;
    }

    Port->EnableCloseProcessingHeuristics = Get(p, VESKMODEM_PARAM_ENABLE_CLOSE_PROCESSING_HEURISTICS);
    Port->EnableXonXoffProcessingHeuristics = Get(p, VESKMODEM_PARAM_ENABLE_XON_XOFF_PROCESSING_HEURISTICS);
    Port->DelaySetLinkUntilOpen = Get(p, VESKMODEM_PARAM_DELAY_SET_LINK_UNTIL_OPEN);
    Port->EnableWriteHeuristics = Get(p, VESKMODEM_PARAM_ENABLE_WRITE_HEURISTICS);
    ULONG notification = Get(p, VESKMODEM_PARAM_ENABLE_OPEN_CLOSE_NOTIFICATION_CONTROL);
    // Configured selective suspend forces the notification control to 1, even over an explicit 0.
    if (extension != nullptr && extension->ConfiguredSelectiveSuspendFlags != 0)
        notification = Set(p, VESKMODEM_PARAM_ENABLE_OPEN_CLOSE_NOTIFICATION_CONTROL, 1);
    Port->EnableOpenCloseNotificationControl = notification;
    Port->EnableSelectiveSuspendHeuristics = Get(p, VESKMODEM_PARAM_ENABLE_SELECTIVE_SUSPEND_HEURISTICS);
    Port->EnableCR3027 = Get(p, VESKMODEM_PARAM_ENABLE_CR3027);
    Port->EnableRxBulkStream = Get(p, VESKMODEM_PARAM_ENABLE_RX_BULK_STREAM);

    // When bulk streaming is off the field is 0 and the row keeps its value; when on, the clamped
    // count goes to both.
    Port->nRxBulkStreamObjects =
        Port->EnableRxBulkStream != 0 ? Set(p, VESKMODEM_PARAM_RX_BULK_STREAM_OBJECTS, BulkStreamObjects(p)) : 0;

    // Compared with 0 rather than cast, because a BOOLEAN is one byte and a value such as 0x100
    // would become FALSE.
    Port->AltModemStatus = Get(p, VESKMODEM_PARAM_ALT_MODEM_STATUS) != 0 ? TRUE : FALSE;
    Port->UsePortForMBN = Get(p, VESKMODEM_PARAM_USE_PORT_FOR_MBN);
    Port->EnableCR10797 = Get(p, VESKMODEM_PARAM_ENABLE_CR10797);
}
