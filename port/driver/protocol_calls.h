// Calls of the bound protocol's operation slots, each tested for NULL with its meaning.
#pragma once

#include "port/context/port_context.h"
#include "port/driver/protocol.h"

// NULL Attach: success.
NTSTATUS VESKMODEM_CallAttach(PVESKMODEM_PORT_CONTEXT Port);
void VESKMODEM_CallDetach(PVESKMODEM_PORT_CONTEXT Port);
// A record without SelectPipes cannot give the port its pipes: STATUS_INVALID_PARAMETER.
NTSTATUS VESKMODEM_CallSelectPipes(PVESKMODEM_PORT_CONTEXT Port);
// StopReading when the slot exists.
void VESKMODEM_CallStopReading(PVESKMODEM_PORT_CONTEXT Port);
// The bound binding's protocol record, stored as BoundProtocol.
PCVESKMODEM_PROTOCOL VESKMODEM_BindProtocol(PVESKMODEM_PORT_CONTEXT Port);
