// The scenario's per-interface settings of the top-level functions and the choice of their
// built-in templates.
#include "bus/config/config_hooks.h"
#include "bus/identity/identity_paths.h"
#include "bus/registry/registry_readers.h"
#include "bus/virtual/virtual_devices.h"
#include "usb/cdc.h"

namespace {

constexpr ULONG kScenarioWithVirtualDevices = 15;
constexpr UCHAR kMdlmSubclass = USB_CDC_SUBCLASS_MDLM;
constexpr WCHAR kMtpPrefix[] = u"USB\\MS_COMP_MTP";

// Reads a DWORD of the interface's settings; the read's status.
NTSTATUS ReadIfcDword(PDEVICE_OBJECT Pdo, PUNICODE_STRING Scratch, PCWSTR Format, ULONG Scenario,
                      const CDCBUS_FUNCTION* Function, NTSTATUS* FormatStatus, PULONG Value, ULONG Extra = 0) {
    *FormatStatus = CDCBUS_FormatIfcPath(Scratch, Format, Scenario, Function, Extra);
    // Two failures are kept apart. FormatStatus says that the path could not be built, which ends
    // the caller's work; the returned status may also say that the value is missing, which callers
    // mostly accept. FormatStatus is therefore the one to check first.
    if (!NT_SUCCESS(*FormatStatus)) return *FormatStatus;
    return CDCBUS_ReadDeviceKeyDword(Pdo, PLUGPLAY_REGKEY_DRIVER, Scratch->Buffer, Value);
}

// Replaces *Slot by the REG_SZ at the interface's path, or leaves it empty.
NTSTATUS ReadOverride(PDEVICE_OBJECT Pdo, PUNICODE_STRING Scratch, PCWSTR Format, ULONG Scenario,
                      const CDCBUS_FUNCTION* Function, PWSTR* Slot) {
    // The slot owns its string, so the old one is freed before the pointer is dropped. Clearing
    // the slot at once also keeps it from naming freed memory if the path below cannot be built.
    if (*Slot != nullptr) ExFreePool(*Slot);
    *Slot = nullptr;
    NTSTATUS status = CDCBUS_FormatIfcPath(Scratch, Format, Scenario, Function);
    if (!NT_SUCCESS(status)) return status;
    PWSTR value = nullptr;
    if (NT_SUCCESS(CDCBUS_ReadDeviceKeyString(Pdo, PLUGPLAY_REGKEY_DRIVER, Scratch->Buffer, &value))) *Slot = value;
    // A missing value counts as success with an empty slot; only a path that could not be built is
    // reported as a failure.
    return STATUS_SUCCESS;
}

// The value starts with the MTP prefix; a shorter value does not.
BOOLEAN StartsWithMtp(PCWSTR Value) {
    // The comparison is case-sensitive. "USB\MS_COMP_MTP&X" passes, while "USB\MS_COMP" fails
    // where its NUL meets the underscore of the prefix.
    for (ULONG i = 0; kMtpPrefix[i] != 0; ++i)
        if (Value[i] != kMtpPrefix[i]) return FALSE;  // also stops at the value's NUL
    return TRUE;
}

// The status is handed from call to call, so the last one returns the outcome of the chain,
// including a failure the caller passed in.
NTSTATUS SetTemplates(NTSTATUS Status, PCDCBUS_FUNCTION Function, PCWSTR Device, PCWSTR Hardware, PCWSTR Compatible) {
    Status = CDCBUS_SetIdTemplate(Status, Function, &Function->DeviceIdTemplate, Device);
    Status = CDCBUS_SetIdTemplate(Status, Function, &Function->HardwareIdTemplate, Hardware);
    return CDCBUS_SetIdTemplate(Status, Function, &Function->CompatibleIdTemplate, Compatible);
}

// The interface's own "EnableChildPerTAMode" over the arrangement the parse made; every
// function of the interface applies the same value, so the result does not depend on order.
void ApplyPerModeValue(PCDCBUS_FUNCTION Function, PCDCBUS_TA_MODE_LOCK Lock, ULONG Value) {
    // The lock belongs to the interface and is shared by its functions, while Disabled belongs to
    // each function. Only a value that differs from the arrangement at the parse changes owners
    // and modes, and PerModeChildrenAtParse is not altered here, so each function compares with
    // the same starting point. Values other than 0 and 1 change nothing.
    if (Value == 1) {
        Lock->PerModeChildrenByInterface = TRUE;
        Lock->PerModeChildren = TRUE;
        if (!Lock->PerModeChildrenAtParse) {
            // With one child per mode no single function owns the interface and no link or mode is
            // fixed, so what the parse chose is dropped and this function gets its child back.
            Lock->Owner = nullptr;
            Lock->FixedLink = Lock->FixedMode = CDCBUS_NO_MODE;
            Lock->ChangedByInterface = TRUE;
            Function->Disabled = FALSE;
        }
    } else if (Value == 0) {
        Lock->PerModeChildrenByInterface = FALSE;
        Lock->PerModeChildren = FALSE;
        if (Lock->PerModeChildrenAtParse) {
            Lock->ChangedByInterface = TRUE;
            // One child remains for the interface: the function of the first TA record, with the
            // link and mode first chosen. If three functions share the interface and one of them
            // has that record, it becomes the owner and the other two are disabled. Without an
            // initial choice all of them are disabled.
            if (Function->FirstTaRecord && Lock->InitialChosen) {
                Lock->Owner = Function;
                Function->Disabled = FALSE;
                Lock->FixedLink = Lock->InitialLink;
                Lock->FixedMode = Lock->InitialMode;
            } else {
                Function->Disabled = TRUE;
            }
        }
    }
}

// One top-level function's settings and templates.
NTSTATUS LoadFunction(PCDCBUS_FUNCTION Function, PCDCBUS_BUS_CONTEXT Context, PDEVICE_OBJECT Pdo, ULONG Scenario,
                      PUNICODE_STRING Scratch) {
    // The overrides come first because they empty and refill the template slots; read after the
    // built-in templates were set, they would wipe them out.
    NTSTATUS status = CDCBUS_ReadIfcIdOverrides(Function, Pdo, Scenario, Scratch);
    if (NT_SUCCESS(status)) status = CDCBUS_ReadIfcFlags(Function, Pdo, Scenario, Scratch);
    if (!NT_SUCCESS(status)) return status;
    if (Function->Kind != CDCBUS_KIND_COMMUNICATION) return CDCBUS_SetGenericIdTemplates(Function, Pdo, Scenario, Scratch);

    PUSB_INTERFACE_DESCRIPTOR descriptor = CDCBUS_FunctionInterfaceDescriptor(Function);
    // A function without an interface descriptor counts as subclass 0 and so takes the generic
    // path below.
    const UCHAR subClass = descriptor != nullptr ? descriptor->bInterfaceSubClass : 0;
    if (subClass == CDCBUS_TA_SUBCLASS) return CDCBUS_ReadIfcLinkMode(Function, Pdo, Scenario, Scratch);
    // Link and mode have a meaning only for the TA subclass, which has already returned, so the
    // others get fixed zeros.
    Function->Link = Function->Mode = 0;
    if (subClass == kMdlmSubclass) {
        status = CDCBUS_ReadAdditionalIfcs(Function, Pdo, Scenario, Scratch);
        return SetTemplates(status, Function, CDCBUS_GenericDeviceIdTemplate, CDCBUS_MdlmHardwareIdTemplate,
                            CDCBUS_MdlmCompatibleIdTemplate);
    }
    // A handset-control interface without endpoints gets a child only with "EnableWHCM".
    if (descriptor != nullptr && descriptor->bInterfaceClass == USB_DEVICE_CLASS_COMMUNICATIONS &&
        descriptor->bInterfaceSubClass == USB_CDC_SUBCLASS_WHCM && descriptor->bNumEndpoints == 0 &&
        Context->EnableWhcm == 0)
        Function->Disabled = TRUE;
    (void)CDCBUS_SetGenericIdTemplates(Function, Pdo, Scenario, Scratch);
    return STATUS_SUCCESS;
}

}  // namespace

// The value names and the slots do not line up: "HardwareId" fills the device ID template and
// "HardwareIdList" the hardware ID template. The first path that cannot be built ends the reading.
NTSTATUS CDCBUS_ReadIfcIdOverrides(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario,
                                   PUNICODE_STRING Scratch) {
    NTSTATUS status = ReadOverride(Pdo, Scratch, u"Scenarios\\Scenario_%u\\ifc_%02x\\HardwareId", Scenario, Function,
                                   &Function->DeviceIdTemplate);
    if (NT_SUCCESS(status))
        status = ReadOverride(Pdo, Scratch, u"Scenarios\\Scenario_%u\\ifc_%02x\\HardwareIdList", Scenario, Function,
                              &Function->HardwareIdTemplate);
    // Judged by the registry's list alone, since the built-in templates are not set yet at this
    // point.
    if (NT_SUCCESS(status) && Function->HardwareIdTemplate != nullptr && StartsWithMtp(Function->HardwareIdTemplate))
        Function->IsMtp = TRUE;
    if (NT_SUCCESS(status))
        status = ReadOverride(Pdo, Scratch, u"Scenarios\\scenario_%u\\ifc_%02x\\CompatibleIdList", Scenario, Function,
                              &Function->CompatibleIdTemplate);
    return status;
}

// The three values treat a failed read differently. DisableIfc then counts as 0, NoDisplayInUI
// passes on any failure other than a missing value, and EnableChildPerTAMode is left out. A path
// that cannot be built always ends the function.
NTSTATUS CDCBUS_ReadIfcFlags(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario, PUNICODE_STRING Scratch) {
    NTSTATUS format = STATUS_SUCCESS;
    ULONG disable = 0;
    NTSTATUS read = ReadIfcDword(Pdo, Scratch, u"Scenarios\\scenario_%u\\ifc_%02x\\DisableIfc", Scenario, Function,
                                 &format, &disable);
    if (!NT_SUCCESS(format)) return format;
    if (!NT_SUCCESS(read)) disable = 0;  // a value of a refused type counts as 0
    if (disable == 1) Function->Disabled = TRUE;
    // An interface that only fills a gap is disabled unless the scenario mentions it: with
    // DisableIfc = 0 it keeps its child, with no such value it loses it.
    if (read == STATUS_OBJECT_NAME_NOT_FOUND && Function->Interface != nullptr && Function->Interface->IsFiller)
        Function->Disabled = TRUE;

    ULONG noDisplay = 0;
    read = ReadIfcDword(Pdo, Scratch, u"Scenarios\\scenario_%u\\ifc_%02x\\NoDisplayInUI", Scenario, Function, &format,
                        &noDisplay);
    if (!NT_SUCCESS(format)) return format;
    if (NT_SUCCESS(read)) {
        if (noDisplay != 0) Function->NoDisplayInUI = TRUE;
    } else if (read != STATUS_OBJECT_NAME_NOT_FOUND) {
        // Only a missing value is accepted; any other read error stops the load of all the
        // functions.
        return read;
    }

    PCDCBUS_TA_MODE_LOCK lock = CDCBUS_GetTaModeLock(Function->Interface);
    // The per-mode value can set Disabled back to FALSE, so it is not applied once DisableIfc is
    // non-zero. A null lock means there is no arrangement to change.
    if (disable != 0 || lock == nullptr) return STATUS_SUCCESS;
    ULONG perMode = 0;
    read = ReadIfcDword(Pdo, Scratch, u"Scenarios\\scenario_%u\\ifc_%02x\\EnableChildPerTAMode", Scenario, Function,
                        &format, &perMode);
    if (!NT_SUCCESS(format)) return format;
    if (NT_SUCCESS(read)) ApplyPerModeValue(Function, lock, perMode);
    return STATUS_SUCCESS;
}

// The additional interfaces are merged before anything else, so a failure there leaves the link,
// the mode and the templates as they were.
NTSTATUS CDCBUS_ReadIfcLinkMode(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario,
                                PUNICODE_STRING Scratch) {
    NTSTATUS status = CDCBUS_ReadAdditionalIfcs(Function, Pdo, Scenario, Scratch);
    if (!NT_SUCCESS(status)) return status;
    PCDCBUS_TA_MODE_LOCK lock = CDCBUS_GetTaModeLock(Function->Interface);
    // With one child per mode, a single link and mode from the registry would give all functions
    // of the interface the same pair. They keep their own and the values are not read.
    if (lock == nullptr || (!lock->PerModeChildren && !lock->PerModeChildrenByInterface)) {
        // The current values go in as the defaults, and the status of the two reads is ignored
        // because both values are optional.
        ULONG link = Function->Link, mode = Function->Mode;
        NTSTATUS format = STATUS_SUCCESS;
        (void)ReadIfcDword(Pdo, Scratch, u"Scenarios\\Scenario_%u\\ifc_%02x\\link", Scenario, Function, &format, &link);
        if (!NT_SUCCESS(format)) return format;
        (void)ReadIfcDword(Pdo, Scratch, u"Scenarios\\Scenario_%u\\ifc_%02x\\mode", Scenario, Function, &format, &mode);
        if (!NT_SUCCESS(format)) return format;
        Function->Link = link;
        Function->Mode = mode;
        // Link and mode must each fit in one byte. Link 3 with mode 255 is accepted; with mode 256
        // both are stored, but the function gets no child.
        if (link > 255 || mode > 255) Function->Disabled = TRUE;
    }
    return SetTemplates(STATUS_SUCCESS, Function, CDCBUS_TaDeviceIdTemplate, CDCBUS_TaHardwareIdTemplate,
                        CDCBUS_TaCompatibleIdTemplate);
}

// Merges the functions of the interfaces listed under AdditionalIfcs into this one. The entries
// are named 0000, 0001 and so on, and their values are interface numbers.
NTSTATUS CDCBUS_ReadAdditionalIfcs(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario,
                                   PUNICODE_STRING Scratch) {
    for (ULONG k = 0; k < CDCBUS_MAX_ADDITIONAL_IFCS; ++k) {
        NTSTATUS format = STATUS_SUCCESS;
        ULONG number = 0;
        NTSTATUS read = ReadIfcDword(Pdo, Scratch, u"Scenarios\\Scenario_%u\\ifc_%02x\\AdditionalIfcs\\%04u", Scenario,
                                     Function, &format, &number, k);
        if (!NT_SUCCESS(format)) return format;
        // The first entry that cannot be read ends the list, so entries after a gap are not seen:
        // with 0000 and 0002 present, only 0000 counts.
        if (!NT_SUCCESS(read)) break;
        // An interface number is one byte, so 300 can match nothing. It is skipped without ending
        // the list.
        if (number > 255) continue;
        // The search covers the members of this function's owner, and a number that none of them
        // has is passed over in silence.
        for (PCDCBUS_FUNCTION f = CDCBUS_FirstMember(Function->Owner); f != nullptr; f = CDCBUS_NextMember(f))
            if (f->Interface != nullptr && f->Interface->InterfaceNumber == number) {
                CDCBUS_MergeFunction(Function, f);
                // The walk stops right after the merge, because the merge may change the list it
                // runs over.
                break;
            }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CDCBUS_SetGenericIdTemplates(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario,
                                      PUNICODE_STRING Scratch) {
    // Its status goes into the template calls instead of being tested here, so a failed merge
    // comes back through their chain.
    NTSTATUS status = CDCBUS_ReadAdditionalIfcs(Function, Pdo, Scenario, Scratch);
    return SetTemplates(status, Function, CDCBUS_GenericDeviceIdTemplate, CDCBUS_GenericHardwareIdTemplate,
                        CDCBUS_GenericCompatibleIdTemplate);
}

// Has to run before the IDs are expanded, since it supplies their templates. The first function
// that fails ends the load; the functions before it keep their settings, and the next start frees
// the tree and parses again.
NTSTATUS CDCBUS_LoadFunctionSettings(PDEVICE_OBJECT Fdo, PCDCBUS_FUNCTION First, PCDCBUS_BUS_CONTEXT Context) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(Fdo);
    if (extension == nullptr || Context == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG scenario = 0;
    // An unreadable scenario number is no error; the settings are then looked up under Scenario_0.
    if (!NT_SUCCESS(CDCBUS_ReadScenarioNumber(extension, &scenario))) scenario = 0;

    // One string holds every registry path built during the load. Each format replaces the last
    // path, so a path must be used before the next one is made.
    UNICODE_STRING scratch = {};
    NTSTATUS status = STATUS_SUCCESS;
    // A function may merge later ones into itself; the walk goes on from the function itself.
    for (PCDCBUS_FUNCTION f = First; f != nullptr && NT_SUCCESS(status); f = CDCBUS_NextMember(f))
        status = LoadFunction(f, Context, extension->PhysicalDeviceObject, scenario, &scratch);
    // Reached after a failed function as well, so the path buffer is released on every way out of
    // the loop.
    CDCBUS_FreeScratch(&scratch);

    // The virtual devices are not built yet: the scenario that needs them is refused.
    if (NT_SUCCESS(status) && scenario == kScenarioWithVirtualDevices) {
        NTSTATUS created = CDCBUS_CreateVirtualDevices(Fdo, Context);
        // Only this status turns the load into a failure; any other result of the creation leaves
        // it a success.
        if (created == STATUS_NOT_IMPLEMENTED) status = created;
    }
    return status;
}
