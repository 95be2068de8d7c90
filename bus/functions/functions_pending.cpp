#include "bus/functions/functions.h"

PCDCBUS_FUNCTION CDCBUS_ParseFunctions(NTSTATUS* Status, PVESKUSB_CONFIGURATION Configuration) {
    UNREFERENCED_PARAMETER(Configuration);
    if (Status != nullptr) *Status = STATUS_NOT_IMPLEMENTED;
    return nullptr;
}

PCDCBUS_FUNCTION CDCBUS_FirstTopLevelFunction(PCDCBUS_FUNCTION Root) {
    UNREFERENCED_PARAMETER(Root);
    return nullptr;
}

// No parse makes records yet, so there is never anything to free.
void CDCBUS_FreeFunctions(PCDCBUS_FUNCTION Root) { UNREFERENCED_PARAMETER(Root); }
