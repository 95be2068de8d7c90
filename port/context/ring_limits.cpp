/*
 * Derives the flow-control limits and the receive fill level from RingSize, which must be set
 * first: 4096 gives 2048, 512 and 3328.
 */
#include "port/context/port_context.h"

void VESKMODEM_SetRingLimits(PVESKMODEM_PORT_CONTEXT Port) {
    Port->HandFlow.XonLimit = static_cast<LONG>(Port->RingSize / 2);
    Port->HandFlow.XoffLimit = static_cast<LONG>(Port->RingSize / 8);
    // Dividing before multiplying keeps large sizes from overflowing.
    Port->Rx80FullLevel = (Port->RingSize / 4) * 3 + Port->RingSize / 16;
}
