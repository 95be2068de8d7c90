// Parameter arrays read from a parameter table.
#include "framework/params/param.h"

// Turns a constant table of names and defaults into a pool array with one element per row, which
// the accessors then index by row number. The table reader opens the driver key, hands it to the
// row reader and closes it whatever the outcome. The row reader publishes the array before it
// queries the first value, so a failure status can come with an array that the caller still has to
// free. The accessors answer 0 or FALSE for a null array but do not check the index.
NTSTATUS VESKUSB_ReadParameters(PVESKUSB_PARAMETER_VALUE* Array, PCVESKUSB_PARAMETER Table, ULONG RowCount,
                                HANDLE KeyHandle) {
    if (Array == nullptr) return STATUS_INVALID_PARAMETER;
    *Array = nullptr;
    if (RowCount == 0 || Table == nullptr) return STATUS_INVALID_PARAMETER;
    SIZE_T bytes = static_cast<SIZE_T>(RowCount) * sizeof(VESKUSB_PARAMETER_VALUE);
    auto values = static_cast<PVESKUSB_PARAMETER_VALUE>(ExAllocatePoolWithTag(NonPagedPool, bytes, VESKUSB_PARAMETER_TAG));
    if (values == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(values, bytes);
    *Array = values;

    for (ULONG i = 0; i < RowCount; ++i) {
        values[i].Default = Table[i].Default;
        NTSTATUS status = VESKUSB_QueryRegistryDword(KeyHandle, Table[i].Name, &values[i].Value);
        // Only a missing value falls back to the default: without SSIdleDetectionInterval the
        // element gets Value 5000 and Present FALSE.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            values[i].Value = Table[i].Default;
            values[i].Present = FALSE;
        } else if (NT_SUCCESS(status)) {
            values[i].Present = TRUE;
        } else {
            // The failing row already has its Default, while its Value is still zero because a
            // failed query does not write it.
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_ReadParameterTable(PVESKUSB_PARAMETER_VALUE* Array, PCVESKUSB_PARAMETER Table, ULONG RowCount,
                                    PDEVICE_OBJECT PhysicalDeviceObject) {
    if (Array == nullptr) return STATUS_INVALID_PARAMETER;
    *Array = nullptr;
    HANDLE key = nullptr;
    NTSTATUS status = VESKUSB_OpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) return status;
    status = VESKUSB_ReadParameters(Array, Table, RowCount, key);
    (void)ZwClose(key);
    return status;
}

ULONG VESKUSB_GetParameter(const VESKUSB_PARAMETER_VALUE* Array, ULONG Index) {
    return Array != nullptr ? Array[Index].Value : 0;
}

BOOLEAN VESKUSB_IsParameterPresent(const VESKUSB_PARAMETER_VALUE* Array, ULONG Index) {
    return Array != nullptr && Array[Index].Present ? TRUE : FALSE;
}

BOOLEAN VESKUSB_HasParameter(const VESKUSB_PARAMETER_VALUE* Array, ULONG Index) {
    return VESKUSB_IsParameterPresent(Array, Index);
}

// Drops the pointer without freeing the block, so another holder must free it.
void VESKUSB_ClearParameterArray(PVESKUSB_PARAMETER_VALUE* Array) {
    if (Array != nullptr) *Array = nullptr;
}

void VESKUSB_FreeParameterArray(PVESKUSB_PARAMETER_VALUE* Array) {
    if (Array == nullptr || *Array == nullptr) return;
    ExFreePoolWithTag(*Array, VESKUSB_PARAMETER_TAG);
    *Array = nullptr;
}
