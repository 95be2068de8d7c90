/*
 * Formats registry paths from a function's interface number into a scratch string that is reused
 * from path to path and freed once at the end.
 */
#include "bus/identity/identity_paths.h"

ULONG CDCBUS_FunctionInterfaceNumber(const CDCBUS_FUNCTION* Function) {
    return Function != nullptr && Function->Interface != nullptr ? Function->Interface->InterfaceNumber : 0;
}

NTSTATUS CDCBUS_FormatIfcPath(PUNICODE_STRING Scratch, PCWSTR Format, ULONG Scenario, const CDCBUS_FUNCTION* Function,
                              ULONG Extra) {
    // Formatting appends, so the old path is dropped while its buffer is kept.
    Scratch->Length = 0;
    return VESKUSB_FormatString(Scratch, TRUE, Format, Scenario, CDCBUS_FunctionInterfaceNumber(Function), Extra);
}

void CDCBUS_FreeScratch(PUNICODE_STRING Scratch) {
    if (Scratch->Buffer != nullptr) ExFreePool(Scratch->Buffer);
    Scratch->Buffer = nullptr;
    Scratch->Length = Scratch->MaximumLength = 0;
}
