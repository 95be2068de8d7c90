// Operations shared by the class driver records.
#pragma once

#include "wdm.h"

// The reserved slot of every class driver record: STATUS_UNSUCCESSFUL.
NTSTATUS VESKCDC_ClassOpNotSupported(void);
