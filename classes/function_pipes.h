// What a class driver's QueryPipes reports: the data interface and its IN and OUT pipes.
#pragma once

#include "wdm.h"
#include "usb.h"

typedef struct _VESKCDC_FUNCTION_PIPES {
    ULONG FunctionKind;                        // 2 CDC/WMC; 0xFF (or the interface class) generic
    PUSBD_INTERFACE_INFORMATION InterfaceInfo; // of the data interface's current setting
    PUSBD_PIPE_INFORMATION InPipe;             // or NULL
    PUSBD_PIPE_INFORMATION OutPipe;            // or NULL
} VESKCDC_FUNCTION_PIPES, *PVESKCDC_FUNCTION_PIPES;
