// The readiness poll: a vendor request to the unconfigured device, repeated until the device
// says it is ready or the attempts run out.
#include "bus/config/config_hooks.h"
#include "bus/config/setup_packet.h"

#include "framework/usb/usb_request.h"

namespace {

constexpr UCHAR kReadinessRequestType = 0xC0;   // device-to-host, vendor, device
constexpr UCHAR kReadinessRequest = 0x11;
constexpr USHORT kReadinessAnswerLength = 3;
// Index into the answer: the last of its three bytes.
constexpr ULONG kReadyByte = 2;                 // 1 or 2 there: ready
constexpr ULONG kDefaultValue = 2, kDefaultIndex = 0, kDefaultDelayInMs = 1024, kDefaultCount = 3;
constexpr LONGLONG kDefaultTimeout = 0;
constexpr LONGLONG kHundredNsPerMs = 10000;

// One request and its answer, in non-paged pool for the time the stack holds them.
typedef struct _CDCBUS_READINESS_REQUEST {
    // The URB's transfer buffer is the Answer beside it, so one allocation and one free cover
    // both.
    URB Urb;
    UCHAR Answer[kReadinessAnswerLength];
} CDCBUS_READINESS_REQUEST, *PCDCBUS_READINESS_REQUEST;

}  // namespace

NTSTATUS CDCBUS_PollCr6293(PVESKUSB_DEVICE_EXTENSION Extension, ULONG Scenario) {
    if (Extension == nullptr) return STATUS_INVALID_PARAMETER;
    if (CDCBUS_ReadScenarioDword(Extension, Scenario, u"EnableCR6293", 0) == 0) return STATUS_SUCCESS;
    const ULONG value = CDCBUS_ReadScenarioDword(Extension, Scenario, u"CR6293_AC_wValue", kDefaultValue);
    const ULONG index = CDCBUS_ReadScenarioDword(Extension, Scenario, u"CR6293_AC_wIndex", kDefaultIndex);
    const ULONG delay = CDCBUS_ReadScenarioDword(Extension, Scenario, u"CR6293_AC_RetryDelayInMs", kDefaultDelayInMs);
    const ULONG count = CDCBUS_ReadScenarioDword(Extension, Scenario, u"CR6293_AC_RetryCount", kDefaultCount);
    // Only the low 16 bits fit the setup packet: a stored 0x12345 goes out as 0x2345.
    return CDCBUS_SendCr6293Request(Extension, USHORT(value & 0xFFFF), USHORT(index & 0xFFFF), delay, count);
}

NTSTATUS CDCBUS_SendCr6293Request(PVESKUSB_DEVICE_EXTENSION Extension, USHORT Value, USHORT Index, ULONG DelayInMs,
                                  ULONG Count) {
    if (Extension == nullptr) return STATUS_INVALID_PARAMETER;
    USB_DEFAULT_PIPE_SETUP_PACKET setup = {kReadinessRequestType, kReadinessRequest, Value, Index,
                                           kReadinessAnswerLength};
    // The count is tested after the attempt, so at least one request is sent. With the defaults, a
    // device that keeps saying not yet gets 3 requests and 3 waits of 1024 ms, 3072 ms in all.
    do {
        auto request = static_cast<PCDCBUS_READINESS_REQUEST>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(CDCBUS_READINESS_REQUEST), CDCBUS_POOL_TAG));
        if (request == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // The translator needs a zeroed URB, and a zeroed Answer that was never written cannot
        // read as ready.
        RtlZeroMemory(request, sizeof(*request));
        NTSTATUS status = CDCBUS_SetupPacketToUrb(&request->Urb, &setup, request->Answer, sizeof(request->Answer));
        if (NT_SUCCESS(status))
            status = VESKUSB_CallUSBD_UnStall_Timed(Extension->FunctionalDeviceObject, &request->Urb, kDefaultTimeout);
        // After the transfer this field holds the number of bytes that arrived. Both results are
        // copied out before the block is freed, and are used only once status is known to be a
        // success.
        const ULONG answered = request->Urb.UrbControlVendorClassRequest.TransferBufferLength;
        const UCHAR state = request->Answer[kReadyByte];
        ExFreePoolWithTag(request, CDCBUS_POOL_TAG);

        if (!NT_SUCCESS(status)) return status;
        if (answered != kReadinessAnswerLength) return STATUS_DEVICE_PROTOCOL_ERROR;
        if (state == 1 || state == 2) return STATUS_SUCCESS;
        LARGE_INTEGER delay;
        // A negative due time is relative, in units of 100 ns: 1024 ms becomes -10,240,000. The
        // cast to 64 bits must come before the minus, which would wrap on an unsigned ULONG.
        delay.QuadPart = -static_cast<LONGLONG>(DelayInMs) * kHundredNsPerMs;
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
    } while (--Count != 0);
    return STATUS_SUCCESS;
}
