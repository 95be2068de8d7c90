// The subclass constructors: each checks the descriptor its subclass needs before it allocates,
// sets its own fields and runs the common initialiser.
#include "classes/cdc/cdc_class_driver.h"
#include "classes/cdc/cdc_descriptors.h"
#include "classes/cdc/cdc_mac_address.h"

namespace {

// The pool is non-paged because the object embeds a spin lock, a mutex and an event. Zeroing lets
// each constructor set only the fields it needs: the pointers left alone are null and the counts
// 0.
PVESKCDC_FUNCTION AllocateFunction(SIZE_T Size) {
    auto function = static_cast<PVESKCDC_FUNCTION>(ExAllocatePoolWithTag(NonPagedPool, Size, VESKCDC_TAG_FUNCTION));
    if (function != nullptr) RtlZeroMemory(function, Size);
    return function;
}

// The common initialiser; the object is freed when it fails.
NTSTATUS Initialise(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVESKCDC_FUNCTION Function, BOOLEAN Strict) {
    // The initialiser receives the object with its subclass fields already filled in. After a
    // failure here the caller holds a dangling pointer, so it may only return the status.
    NTSTATUS status = VESKCDC_InitFunction(DeviceObject, Setting, Function, Strict);
    if (!NT_SUCCESS(status)) ExFreePool(Function);
    return status;
}

// The minimum length of 4 guarantees that byte 3, which TakeAcm reads, lies inside the descriptor;
// a shorter ACM descriptor counts as absent.
PUSB_COMMON_DESCRIPTOR FindAcm(PVESKUSB_SETTING Setting) {
    return VESKCDC_FindFunctionalDescriptor(Setting, CS_INTERFACE, USB_CDC_ACM_SUBTYPE, VESKCDC_ACM_MIN_LENGTH);
}

void TakeAcm(PVESKCDC_FUNCTION Function, PUSB_COMMON_DESCRIPTOR Acm) {
    // Only the pointer is kept, so the configuration descriptor must outlive the function object.
    Function->FunctionalDescriptor = Acm;
    Function->AcmCapabilities = VESKCDC_BytesOf(Acm)[3];
}

// A constructor whose object carries nothing of its own beyond the required descriptor.
NTSTATUS CreatePlain(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context, UCHAR SubType,
                     SIZE_T Size, bool KeepsDescriptor, BOOLEAN Strict) {
    // A minimum length of 0 is enough because no field of this descriptor is read here; its
    // presence alone is the condition.
    PUSB_COMMON_DESCRIPTOR required = VESKCDC_FindFunctionalDescriptor(Setting, CS_INTERFACE, SubType, 0);
    if (required == nullptr) return STATUS_UNSUCCESSFUL;
    PVESKCDC_FUNCTION function = AllocateFunction(Size);
    if (function == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (KeepsDescriptor) function->FunctionalDescriptor = required;
    NTSTATUS status = Initialise(DeviceObject, Setting, function, Strict);
    // Context is written only on success, so after a failure the caller's variable still has its
    // earlier value.
    if (NT_SUCCESS(status)) *Context = function;
    return status;
}

// An MCPC descriptor of the subtype, of the MCPC type first and then of the class-specific one.
PUSB_COMMON_DESCRIPTOR FindMcpc(PVESKUSB_SETTING Setting, UCHAR SubType) {
    // With both forms present the MCPC-typed one wins; the class-specific one is looked up only
    // when the first search finds nothing.
    PUSB_COMMON_DESCRIPTOR d = VESKCDC_FindFunctionalDescriptor(Setting, USB_MCPC_DESCRIPTOR_TYPE, SubType, 0);
    return d != nullptr ? d : VESKCDC_FindFunctionalDescriptor(Setting, CS_INTERFACE, SubType, 0);
}

// Covers the pointers that the constructors and the descriptor lookup follow, up to the
// interface's configuration. DeviceObject is not among them.
bool ValidArguments(PVESKUSB_SETTING Setting, PVOID* Context) {
    return Context != nullptr && Setting != nullptr && Setting->InterfaceDescriptor != nullptr &&
           Setting->Interface != nullptr && Setting->Interface->Configuration != nullptr;
}

}  // namespace

// ACM is strict: without a Union that names at least one usable subordinate interface, the
// initialiser fails and the object is freed.
NTSTATUS VESKCDC_CreateAcm(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    if (!ValidArguments(Setting, Context)) return STATUS_INVALID_PARAMETER;
    PUSB_COMMON_DESCRIPTOR acm = FindAcm(Setting);
    if (acm == nullptr) return STATUS_UNSUCCESSFUL;
    PVESKCDC_FUNCTION function = AllocateFunction(VESKCDC_FUNCTION_EXTENDED_SIZE);
    if (function == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    TakeAcm(function, acm);
    NTSTATUS status = Initialise(DeviceObject, Setting, function, TRUE);
    if (NT_SUCCESS(status)) *Context = function;
    return status;
}

NTSTATUS VESKCDC_CreateEcm(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    if (!ValidArguments(Setting, Context)) return STATUS_INVALID_PARAMETER;
    // The minimum length of 13 covers bytes 0 to 12, so the fixed offsets read below, the last
    // being b[12], stay inside the descriptor.
    PUSB_COMMON_DESCRIPTOR ethernet = VESKCDC_FindFunctionalDescriptor(Setting, CS_INTERFACE, USB_CDC_ETHERNET_SUBTYPE,
                                                                       VESKCDC_ETHERNET_MIN_LENGTH);
    if (ethernet == nullptr) return STATUS_UNSUCCESSFUL;
    PVESKCDC_FUNCTION function = AllocateFunction(VESKCDC_FUNCTION_EXTENDED_SIZE);
    if (function == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    // bytes: 3 iMACAddress, 4-7 bmEthernetStatistics, 8-9 wMaxSegmentSize, 10-11
    // wNumberMCFilters, 12 bNumberPowerFilters
    const UCHAR* b = VESKCDC_BytesOf(ethernet);
    function->EcmDescriptor = ethernet;
    // The multi-byte fields are little-endian and may be unaligned, so they are assembled byte by
    // byte: EA 05 at bytes 8-9 gives 0x05EA, or 1514.
    function->EthernetStatistics = VESKCDC_Read32(b + 4);
    function->MaxSegmentSize = VESKCDC_Read16(b + 8);
    function->NumberMCFilters = VESKCDC_Read16(b + 10);
    function->NumberPowerFilters = b[12];
    function->NoInitialPipeReset = TRUE;
    // The address is read before the common initialiser selects any interfaces, so a bad string
    // fails the constructor early. The object has to be freed here because Initialise, which
    // otherwise frees it, has not run yet.
    NTSTATUS status = VESKCDC_ReadMacAddress(DeviceObject, b[3], function->MacAddress);
    if (!NT_SUCCESS(status)) {
        ExFreePool(function);
        return status;
    }
    status = Initialise(DeviceObject, Setting, function, TRUE);
    if (!NT_SUCCESS(status)) return status;
    // Subclass 0x86 gives variant 2 and any other gives 0. The object must have the extended size,
    // since EcmVariant lies beyond the common part.
    function->EcmVariant = Setting->InterfaceDescriptor->bInterfaceSubClass == VESKCDC_SUBCLASS_ECM_VARIANT
                               ? VESKCDC_ECM_VARIANT_VENDOR
                               : VESKCDC_ECM_VARIANT_STANDARD;
    *Context = function;
    return status;
}

NTSTATUS VESKCDC_CreateWhcm(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    if (!ValidArguments(Setting, Context)) return STATUS_INVALID_PARAMETER;
    return CreatePlain(DeviceObject, Setting, Context, USB_CDC_WHCM_SUBTYPE, VESKCDC_FUNCTION_EXTENDED_SIZE, true, TRUE);
}

// Not strict: a missing Union, or one naming an unusable interface, leaves SubordinateCount at 0
// instead of failing. The object has the common size, so the ECM fields do not exist in it.
NTSTATUS VESKCDC_CreateDeviceManagement(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    if (!ValidArguments(Setting, Context)) return STATUS_INVALID_PARAMETER;
    return CreatePlain(DeviceObject, Setting, Context, USB_CDC_DEVICE_MGMT_SUBTYPE, VESKCDC_FUNCTION_COMMON_SIZE, false,
                       FALSE);
}

NTSTATUS VESKCDC_CreateObex(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    if (!ValidArguments(Setting, Context)) return STATUS_INVALID_PARAMETER;
    return CreatePlain(DeviceObject, Setting, Context, USB_CDC_OBEX_SUBTYPE, VESKCDC_FUNCTION_COMMON_SIZE, false, TRUE);
}

NTSTATUS VESKCDC_CreateMCPC(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context) {
    if (!ValidArguments(Setting, Context)) return STATUS_INVALID_PARAMETER;
    PUSB_COMMON_DESCRIPTOR modes = FindMcpc(Setting, USB_CDC_WHCM_SUBTYPE);
    // Either descriptor is enough. When only the MDLM one exists, modes is null and the
    // constructor still goes on.
    if (modes == nullptr && FindMcpc(Setting, USB_CDC_MDLM_SUBTYPE) == nullptr) return STATUS_UNSUCCESSFUL;
    PVESKCDC_FUNCTION function = AllocateFunction(VESKCDC_FUNCTION_EXTENDED_SIZE);
    if (function == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    function->FunctionalDescriptor = modes;
    PUSB_COMMON_DESCRIPTOR acm = FindAcm(Setting);
    // The ACM descriptor is optional here, but when present it replaces modes in
    // FunctionalDescriptor. The field thus ends up as the ACM descriptor, else the WHCM one, else
    // null.
    if (acm != nullptr) TakeAcm(function, acm);
    NTSTATUS status = Initialise(DeviceObject, Setting, function, FALSE);
    if (!NT_SUCCESS(status)) return status;
    function->ModeActive = FALSE;
    function->ActiveMode = 0;
    function->OperationalMode = 0;
    function->LinkSet = FALSE;
    function->OperationalLink = 0;
    function->StateNotificationSeen = FALSE;
    function->StateNotificationValue = 0;
    // The port hooks act on an object only once this flag is set, and it is set after the
    // initialiser has succeeded and the mode and link state is cleared.
    function->MCPCCapable = TRUE;
    *Context = function;
    return status;
}
