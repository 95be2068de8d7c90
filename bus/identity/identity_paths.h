// Per-interface registry paths of the scenario settings, shared by the settings and the
// description reader.
#pragma once

#include "bus/identity/identity.h"

// Formats Format with (Scenario, interface number of Function, Extra) into Scratch, from its
// start; the buffer grows as needed and stays with Scratch.
[[nodiscard]] NTSTATUS CDCBUS_FormatIfcPath(PUNICODE_STRING Scratch, PCWSTR Format, ULONG Scenario,
                                            const CDCBUS_FUNCTION* Function, ULONG Extra = 0);
// Frees Scratch's buffer.
void CDCBUS_FreeScratch(PUNICODE_STRING Scratch);
// The interface number of Function's first interface (0 without one).
ULONG CDCBUS_FunctionInterfaceNumber(const CDCBUS_FUNCTION* Function);
