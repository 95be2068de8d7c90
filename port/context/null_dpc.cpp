/*
 * Supplies a DPC routine that does nothing, for spare slots.
 */
#include "port/context/port_dpcs.h"

void VESKMODEM_NullDpc(PKDPC, PVOID, PVOID, PVOID) {}
