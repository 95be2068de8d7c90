/*
 * Raises or sets the TCP receive window in the key and value that suit the OS code, handing each
 * change to the journaled writer. Both functions read their setting first and succeed without a
 * write when it is 0 or the OS code has no matching case.
 */
#include "bus/fixes/fixes.h"
#include "bus/registry/registry_readers.h"

namespace {

constexpr PCWSTR kVxdTcp = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
constexpr PCWSTR kTcpipParameters = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// Codes become bits so that one test can cover several; 4 and 5 together give 0x30. A code of 32
// or more gives 0 and matches no case, as shifting that far would be undefined.
constexpr ULONG OsBit(ULONG Code) { return Code < 32 ? 1UL << Code : 0; }
constexpr ULONG kTcpipOsCodes = OsBit(4) | OsBit(5);

}  // namespace

NTSTATUS CDCBUS_FixTcpWindowSize(PDEVICE_OBJECT Fdo) {
    const ULONG minimum = CDCBUS_ReadFixSetting(Fdo, u"VESK_TCPWindowSizeFix_MinValue");
    if (minimum == 0) return STATUS_SUCCESS;
    // A non-zero minimum proves that the extension exists, since the read returns 0 without one;
    // CDCBUS_OsCode dereferences it unchecked.
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    const ULONG os = OsBit(CDCBUS_OsCode(extension));
    PCWSTR key = kVxdTcp;
    PCWSTR name = u"DefaultRcvWindow";
    ULONG type = REG_DWORD;
    if (os & OsBit(2)) {
        type = REG_SZ;
    } else if (os & kTcpipOsCodes) {
        key = kTcpipParameters;
        name = u"GlobalMaxTcpWindowSize";
    } else if (!(os & OsBit(3))) {
        return STATUS_SUCCESS;
    }
    ULONG current = 0;
    // An absent or unreadable value counts as 0, so the minimum gets written. With a minimum of
    // 32768, a current 8192 is raised and 65535 stays.
    if (!NT_SUCCESS(CDCBUS_ReadAbsoluteDword(CDCBUS_GetBusContext(extension), key, name, &current))) current = 0;
    if (current >= minimum) return STATUS_SUCCESS;
    return CDCBUS_WriteSystemValueJournaled(Fdo, key, name, type, minimum);
}

NTSTATUS CDCBUS_OverrideTcpWindowSize(PDEVICE_OBJECT Fdo) {
    const ULONG window = CDCBUS_ReadFixSetting(Fdo, u"VESK_TcpWindowSize_Override");
    // The test for 0 must come first: it also keeps a null extension away from CDCBUS_OsCode.
    if (window == 0 || !(OsBit(CDCBUS_OsCode(VESKUSB_GetExtension(Fdo))) & kTcpipOsCodes)) return STATUS_SUCCESS;
    return CDCBUS_WriteSystemValueJournaled(Fdo, kTcpipParameters, u"TcpWindowSize", REG_DWORD, window);
}
