// The port function's per-device record, made by the DeviceAdded hook and freed by the
// DeviceDeleted hook.
#pragma once

#include "wdm.h"
#include "usb.h"
#include "serial.h"
#include "framework/driver/extension.h"
#include "port/context/port_parameters.h"
#include "port/ioctl/ioctl_table.h"

#define VESKMODEM_POOL_TAG MAKE_POOL_TAG("VUgz")
#define VESKMODEM_IRP_TAG  MAKE_POOL_TAG("Irp ")

#define VESKMODEM_RING_BEGIN_GUARD 0x32FE86F5UL
#define VESKMODEM_RING_END_GUARD   0x5F68EF23UL

// The receive ring. Empty when Read equals Write; the producer keeps one byte free.
typedef struct _VESKMODEM_RECEIVE_RING {
    ULONG BeginGuard;
    PUCHAR Base;
    PUCHAR End;     // Base + the buffer's size
    PUCHAR Read;
    PUCHAR Write;
    ULONG EndGuard;
} VESKMODEM_RECEIVE_RING, *PVESKMODEM_RECEIVE_RING;

struct _VESKMODEM_PROTOCOL;

// TxHoldReasons: why transmission is held.
#define VESKMODEM_HOLD_CTS    0x01UL
#define VESKMODEM_HOLD_DSR    0x02UL
#define VESKMODEM_HOLD_DCD    0x04UL
#define VESKMODEM_HOLD_XON    0x08UL   // SET_XOFF
#define VESKMODEM_HOLD_BREAK  0x10UL   // SET_BREAK_ON

// The data port's reference text, with its terminator.
#define VESKMODEM_DATA_PORT_REFERENCE "{3C1E9B70-5A42-4D86-9F13-6B2E0C7A4D59}:DATA"
#define VESKMODEM_DATA_PORT_REFERENCE_SIZE sizeof(VESKMODEM_DATA_PORT_REFERENCE)
static_assert(VESKMODEM_DATA_PORT_REFERENCE_SIZE == 44, "reference text and terminator");

// The kernel DPC objects of the port; each has the port context as its context.
enum VESKMODEM_PORT_DPC : ULONG {
    VESKMODEM_DPC_WRITE_COMPLETE = 0,
    VESKMODEM_DPC_READ_COMPLETE,
    VESKMODEM_DPC_READ_TIMEOUT,
    VESKMODEM_DPC_READ_INTERVAL_TIMEOUT,
    VESKMODEM_DPC_WRITE_TIMEOUT,
    VESKMODEM_DPC_FLUSH_QUEUES,
    VESKMODEM_DPC_WAIT_COMPLETE,
    VESKMODEM_DPC_NULL_0,
    VESKMODEM_DPC_NULL_1,
    VESKMODEM_DPC_NULL_2,
    VESKMODEM_DPC_NULL_3,
    VESKMODEM_DPC_COUNT
};

enum VESKMODEM_PORT_TIMER : ULONG {
    VESKMODEM_TIMER_READ_TOTAL = 0,
    VESKMODEM_TIMER_READ_INTERVAL,
    VESKMODEM_TIMER_WRITE_TOTAL,
    VESKMODEM_TIMER_COUNT
};

typedef struct _VESKMODEM_PORT_CONTEXT {
    // ---- identity ----
    PDEVICE_OBJECT DeviceObject;
    PVESKUSB_DEVICE_EXTENSION Extension;
    PVESKUSB_PARAMETER_VALUE Parameters;       // VESKMODEM_PORT_PARAMETER_COUNT values

    // ---- read and write timing (100 ns units) ----
    LARGE_INTEGER IntervalTime;
    LARGE_INTEGER ShortIntervalAmount;
    LARGE_INTEGER LongIntervalAmount;
    LARGE_INTEGER CutOverAmount;
    LARGE_INTEGER LastReadTime;
    PLARGE_INTEGER IntervalTimeToUse;          // the short or the long amount
    LARGE_INTEGER WriteTotalTime;

    // ---- serial IRP queues ----
    LIST_ENTRY ReadQueue;
    LIST_ENTRY WriteQueue;
    LIST_ENTRY MaskQueue;
    LIST_ENTRY PurgeQueue;
    PIRP CurrentReadIrp;
    PIRP CurrentWriteIrp;
    PIRP CurrentMaskIrp;
    PIRP CurrentPurgeIrp;
    PIRP CurrentWaitIrp;

    // ---- write state ----
    ULONG WriteRemaining;
    BOOLEAN SendZeroLengthPacket;
    ULONG WriteLength;
    BOOLEAN WriteTimedOut;
    PUCHAR WriteCursor;
    ULONG TotalCharsQueued;
    BOOLEAN TransmitStarted;
    LONG volatile ImmediateCharsPending;

    // ---- receive state ----
    PVESKMODEM_RECEIVE_RING ReceiveRing;
    ULONG RingSize;                            // bytes of the ring buffer
    ULONG Rx80FullLevel;
    ULONG NumberNeededForRead;
    LONG CountOnLastRead;
    NTSTATUS ClaimedReadStatus;                // the status of whoever claimed the read (CountOnLastRead < 0)
    ULONG ReadByReceiver;
    BOOLEAN ReceiverOwnsRead;
    BOOLEAN DataArrived;
    LONG volatile EventCharCount;
    ULONG LastReportedInQueue;                 // AmountInInQueue of the last GET_COMMSTATUS

    // ---- serial settings ----
    ULONG CurrentBaud;
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_CHARS SerialChars;
    SERIAL_HANDFLOW HandFlow;
    SERIALPERF_STATS PerfStats;
    UCHAR WordLength;
    UCHAR StopBits;
    UCHAR Parity;
    UCHAR DataMask;
    UCHAR EscapeChar;                          // 0: off
    ULONG CommErrors;                          // SERIAL_ERROR_* bits
    ULONG LineState;                           // bit 0 DTR, bit 1 RTS
    ULONG ReportedModemStatus;
    ULONG PreviousModemStatus;                 // the same value; updates compare against it
    ULONG TxHoldReasons;                       // VESKMODEM_HOLD_* bits
    ULONG WaitMask;                            // SERIAL_EV_* bits of the last SET_WAIT_MASK
    ULONG EventHistory;                        // events under the mask not yet delivered

    // ---- receive transfer objects ----
    PURB RxUrb;
    PURB RxResetUrb;
    PIRP RxIrp;
    PIRP RxResetIrp;
    CCHAR IrpStackSize;                        // of the port's own IRPs: the lower device's plus one
    PIO_COMPLETION_ROUTINE RxCallback;
    PUCHAR RxBuffer;
    PUSBD_PIPE_INFORMATION InPipe;
    PUSBD_PIPE_INFORMATION OutPipe;
    UCHAR DataInterfaceNumber;
    ULONG PacketsRequested;
    ULONG PacketParity;
    BOOLEAN RxIrpInFlight;
    BOOLEAN RxKillPending;
    BOOLEAN ReaderActive;
    BOOLEAN ResetInPipeFirst;
    BOOLEAN RxResetInFlight;
    BOOLEAN ReadingStarted;
    BOOLEAN StopInProgress;
    UCHAR InterruptHeaderByte;
    KEVENT RxStoppedEvent;
    USBD_STATUS LastRxUsbdStatus;

    // ---- open state ----
    LONG volatile FileOpenCount;
    LONG volatile OpenCount;
    KMUTEX OpenMutex;
    BOOLEAN OpenBeforeReading;

    // ---- transmit transfer objects ----
    PURB TxUrb;
    PIRP TxIrp;
    PURB TxResetUrb;
    USBD_STATUS LastTxUsbdStatus;
    BOOLEAN TxResetNotForWrite;
    LONG volatile TxResetsInFlight;
    LONG volatile TxDeviceReferences;
    PIRP TxAbortIrp;
    PURB TxAbortUrb;
    KEVENT TxAbortDoneEvent;

    // ---- private IOCTL state ----
    ULONG PrivateIoctlsEnabled;
    CHAR DataPortReference[VESKMODEM_DATA_PORT_REFERENCE_SIZE];
    ULONG DataPortReferenceLength;
    BOOLEAN DataPortWaitPending;
    PIRP DataPortWaitIrp;

    // ---- parameter copies and heuristics words ----
    ULONG AllowSuspendWhileOpen;
    ULONG DisableCommPortRegistration;
    ULONG SuppressDataMasking;
    ULONG MinGetEncapsulatedSize;
    ULONG NeedInitialTxPipeReset;
    ULONG EnablePurgeHeuristics;
    ULONG EnableMdmStatusHeuristics;
    ULONG EnableSurpriseRemovalHeuristics;
    ULONG EnableSuspendHibernateHeuristics;
    ULONG OverrideTimeoutDelayMS;
    ULONG EnableCloseProcessingHeuristics;
    ULONG EnableXonXoffProcessingHeuristics;
    ULONG DelaySetLinkUntilOpen;
    ULONG EnableWriteHeuristics;
    ULONG EnableOpenCloseNotificationControl;
    ULONG EnableSelectiveSuspendHeuristics;
    ULONG EnableCR3027;
    ULONG EnableRxBulkStream;
    ULONG nRxBulkStreamObjects;                // 0 without "EnableRxBulkStream"
    ULONG UsePortForMBN;
    ULONG EnableCR10797;
    ULONG ReceivedAtLastIdleCheck;
    ULONG TransmittedAtLastIdleCheck;
    ULONG EnableCR10011;
    ULONG WriteRetriesLeft;

    // ---- binding and registration ----
    ULONG_PTR ComRegistration;                 // VESKCM_AddSerialDevice handle, 0: none
    BOOLEAN LinkNameCreated;                   // the extension's LinkName is a link the port made
    BOOLEAN AltModemStatus;
    const struct _VESKMODEM_PROTOCOL* BoundProtocol;
    PVOID ProtocolContext;
    VESKMODEM_SERIAL_IOCTL_HANDLER* LocalIoctlTable;
    ULONG LocalIoctlCount;
    BOOLEAN SurpriseRemoved;
    KEVENT PortRemovedEvent;

    // ---- locks ----
    KSPIN_LOCK PortLock;
    KSPIN_LOCK SynchLock;

    // ---- DPCs and timers ----
    KDPC Dpcs[VESKMODEM_DPC_COUNT];
    KTIMER Timers[VESKMODEM_TIMER_COUNT];
} VESKMODEM_PORT_CONTEXT, *PVESKMODEM_PORT_CONTEXT;

inline PVESKMODEM_PORT_CONTEXT VESKMODEM_GetPortContext(PDEVICE_OBJECT DeviceObject) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    return extension != nullptr ? static_cast<PVESKMODEM_PORT_CONTEXT>(extension->DriverDeviceContext) : nullptr;
}

// The DeviceAdded hook: builds the context at the end of AddDevice. The first failure is returned;
// what was made by then stays in the context for VESKMODEM_FreePortContext.
[[nodiscard]] NTSTATUS VESKMODEM_CreatePortContext(PDEVICE_OBJECT DeviceObject);
// The DeviceDeleted hook's work: takes a context (complete or not) down. Always STATUS_SUCCESS.
NTSTATUS VESKMODEM_FreePortContext(PDEVICE_OBJECT DeviceObject);
// "SuccesfulStop" of the driver key: a device last stopped without removal has its port cycled.
[[nodiscard]] NTSTATUS VESKMODEM_CheckSuccessfulStop(PVESKUSB_DEVICE_EXTENSION Extension);
// "SuccesfulStop" = 1: the device was removed, not merely stopped.
NTSTATUS VESKMODEM_MarkSuccessfulStop(PVESKUSB_DEVICE_EXTENSION Extension);

// XonLimit, XoffLimit and Rx80FullLevel of the ring's RingSize.
void VESKMODEM_SetRingLimits(PVESKMODEM_PORT_CONTEXT Port);

// The port's idle predicate for selective suspend.
BOOLEAN VESKMODEM_IsPortIdle(PVESKUSB_DEVICE_EXTENSION Extension);

// DTR (bit 0) and RTS (bit 1) of the line state as a handflow record asks for them.
UCHAR VESKMODEM_HandflowToLineState(PDEVICE_OBJECT DeviceObject, const SERIAL_HANDFLOW* HandFlow);
