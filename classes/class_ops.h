// Operations and values shared by the class driver records.
#pragma once

#include "wdm.h"

// Function objects of every class driver: zeroed non-paged pool with this tag.
constexpr ULONG VESKCDC_TAG_FUNCTION = MAKE_POOL_TAG("VUgz");

// The reserved slot 0 of every class driver record: STATUS_UNSUCCESSFUL.
NTSTATUS VESKCDC_ClassOpNotSupported(void);
// The reserved slot 5, where a record fills it: STATUS_UNSUCCESSFUL.
NTSTATUS VESKCDC_ReservedOpNotSupported(void);
