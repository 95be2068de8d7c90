// Lookups of the functional descriptors inside the bound communication interface.
#pragma once

#include "classes/cdc/cdc_function.h"

// The first descriptor of Type and SubType after the setting's interface descriptor and before
// the next one; NULL when there is none or when it is shorter than MinLength, whose fields
// would lie past its end.
PUSB_COMMON_DESCRIPTOR VESKCDC_FindFunctionalDescriptor(PVESKUSB_SETTING Setting, UCHAR Type, UCHAR SubType,
                                                        UCHAR MinLength);

inline USHORT VESKCDC_Read16(const UCHAR* Bytes) { return (USHORT)(Bytes[0] | (Bytes[1] << 8)); }
inline ULONG VESKCDC_Read32(const UCHAR* Bytes) {
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}
inline const UCHAR* VESKCDC_BytesOf(const USB_COMMON_DESCRIPTOR* Descriptor) {
    return reinterpret_cast<const UCHAR*>(Descriptor);
}
