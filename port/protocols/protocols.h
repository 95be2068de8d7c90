// The protocol records of the port drivers' binding tables.
#pragma once

#include "port/driver/protocol.h"

// The CDC ACM modem: bound through the CDC/WMC class driver.
extern const VESKMODEM_PROTOCOL VESKMODEM_CdcAcmModemProtocol;
