// The built-in ID templates and the filling of a function's template slots.
#include "bus/identity/identity.h"

// The generic lists, each without the "$," that ends a list; the MDLM lists end with them.
#define GENERIC_HARDWARE_IDS                                                        \
    u"USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC&Os_$OS$,"                             \
    u"USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC$,"                                    \
    u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Os_$OS$,"                                      \
    u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,"                                             \
    u"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Os_$OS$,"   \
    u"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,"          \
    u"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Os_$OS$,"              \
    u"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS$,"                     \
    u"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&Os_$OS$,"                                 \
    u"USB\\Vid_$VID&Pid_$PID&Class_$CLASS$,"
// Runs from the narrowest match to the widest, as PnP prefers earlier entries of an ID list.
#define GENERIC_COMPATIBLE_IDS                          \
    u"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$," \
    u"USB\\Class_$CLASS&SubClass_$SUBCLASS$,"            \
    u"USB\\Class_$CLASS$,"

// A single ID and not a list, so one "$," ends it.
const WCHAR CDCBUS_GenericDeviceIdTemplate[] = u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,";
// The last entry already ends in a NUL; the extra "$," adds the second one that closes a
// multi-string list.
const WCHAR CDCBUS_GenericHardwareIdTemplate[] = GENERIC_HARDWARE_IDS u"$,";
const WCHAR CDCBUS_GenericCompatibleIdTemplate[] = GENERIC_COMPATIBLE_IDS u"$,";
// The entries with the GUID come first, so a driver for that exact model is preferred over a
// generic match. They expand only when the GUID token was formatted.
const WCHAR CDCBUS_MdlmHardwareIdTemplate[] =
    u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&MDLM_$GUID&Os_$OS$,"
    u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&MDLM_$GUID$,"
    u"USB\\Vid_$VID&Pid_$PID&MDLM_$GUID&Os_$OS$,"
    u"USB\\Vid_$VID&Pid_$PID&MDLM_$GUID$," GENERIC_HARDWARE_IDS u"$,";
const WCHAR CDCBUS_MdlmCompatibleIdTemplate[] =
    u"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&MDLM_$GUID$,"
    u"USB\\Class_$CLASS&SubClass_$SUBCLASS&MDLM_$GUID$," GENERIC_COMPATIBLE_IDS u"$,";
// Link and mode are part of the device ID, which keeps children of one interface with different
// modes apart.
const WCHAR CDCBUS_TaDeviceIdTemplate[] = u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE$,";
// Has no generic entries behind it, unlike the MDLM list, so a driver that names only the
// interface does not match these hardware IDs.
const WCHAR CDCBUS_TaHardwareIdTemplate[] =
    u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE&Os_$OS$,"
    u"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE&Os_$OS$,"
    u"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE&Os_$OS$,"
    u"$,";
const WCHAR CDCBUS_TaCompatibleIdTemplate[] =
    u"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE$,"
    u"USB\\Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE$,"
    u"$,";

// Taking the previous status lets a caller chain several slots and check once at the end.
NTSTATUS CDCBUS_SetIdTemplate(NTSTATUS Status, PCDCBUS_FUNCTION Function, PWSTR* Slot, PCWSTR Template) {
    UNREFERENCED_PARAMETER(Function);
    if (!NT_SUCCESS(Status)) return Status;
    if (Slot == nullptr || Template == nullptr) return STATUS_INVALID_PARAMETER;
    // This makes the order of calls decide: the first template put into a slot wins, and later
    // ones succeed without effect.
    if (*Slot != nullptr) return STATUS_SUCCESS;
    UNICODE_STRING copy = {};
    // "%c" with 0 adds a counted NUL and the formatter ends the text with another, so "ab" is
    // stored as a, b, NUL, NUL.
    NTSTATUS status = VESKUSB_FormatString(&copy, TRUE, u"%ls%c", Template, 0);
    if (!NT_SUCCESS(status)) {
        // A failed format can leave a partly filled buffer; it is freed here and the slot stays
        // empty.
        if (copy.Buffer != nullptr) ExFreePool(copy.Buffer);
        return status;
    }
    *Slot = copy.Buffer;
    return STATUS_SUCCESS;
}
