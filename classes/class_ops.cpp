/*
 * Refuses calls to the reserved slots of class driver records.
 */
#include "classes/class_ops.h"

NTSTATUS VESKCDC_ClassOpNotSupported(void) { return STATUS_UNSUCCESSFUL; }

NTSTATUS VESKCDC_ReservedOpNotSupported(void) { return STATUS_UNSUCCESSFUL; }
