// Making, linking and finding function records, and the class-specific descriptors the
// grouping reads. Shared by the parse and the TA split only.
#pragma once

#include "bus/functions/functions.h"

// The bus context behind the configuration's device object, or NULL when the configuration has
// no tree, no descriptor, no device object or no bus context.
PCDCBUS_BUS_CONTEXT CDCBUS_ConfigurationBusContext(const VESKUSB_CONFIGURATION* Configuration);

// A new record for Interface counted under Root: Owner = Root, no link or mode, class, subclass,
// protocol and string from the interface's setting-0 descriptor; linked nowhere yet. NULL when
// pool runs out, when Root already counts CDCBUS_MAX_FUNCTION_RECORDS or when the interface has
// no descriptor.
PCDCBUS_FUNCTION CDCBUS_NewFunction(PCDCBUS_FUNCTION Root, PVESKUSB_INTERFACE Interface);
// Frees a record that is linked nowhere.
void CDCBUS_DiscardFunction(PCDCBUS_FUNCTION Root, PCDCBUS_FUNCTION Function);
// Appends Function at the tail of Root's allocation ring and of Root's member ring.
void CDCBUS_AppendFunction(PCDCBUS_FUNCTION Root, PCDCBUS_FUNCTION Function);
// The first top-level record whose interface has Number, or NULL.
PCDCBUS_FUNCTION CDCBUS_FindTopLevelFunction(PCDCBUS_FUNCTION Root, ULONG Number);

// ---- class-specific descriptors of an interface's setting 0 --------------------------------
// Each is found after the interface descriptor and before the next one; one too short for what
// is read from it counts as absent. The descriptors handed out lie inside wTotalLength.

// A list of interface numbers (or modes) inside a descriptor.
typedef struct _CDCBUS_BYTE_LIST {
    const UCHAR* Bytes;
    ULONG Count;
} CDCBUS_BYTE_LIST;

// The CDC union: bControlInterface and the subordinate interface numbers (possibly none).
BOOLEAN CDCBUS_FindUnion(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                         const USB_INTERFACE_DESCRIPTOR* Interface, UCHAR* ControlInterface,
                         CDCBUS_BYTE_LIST* Subordinates);
// The audio-control header's first min(bInCollection, bLength - 8) interface numbers.
BOOLEAN CDCBUS_FindAudioCollection(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                   const USB_INTERFACE_DESCRIPTOR* Interface, CDCBUS_BYTE_LIST* Members);
// A TA mode list (subtype 0x11 or 0x12, any type) with at least one mode; the modes are its
// bytes from CDCBUS_TA_MODES_OFFSET to bLength - 1.
constexpr ULONG CDCBUS_TA_MODES_OFFSET = 4;
PUSB_COMMON_DESCRIPTOR CDCBUS_FindModeList(const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor,
                                           const USB_INTERFACE_DESCRIPTOR* Interface, UCHAR SubType,
                                           CDCBUS_BYTE_LIST* Modes);
// The association that starts at Interface, or NULL: the first association descriptor naming
// it as bFirstInterface decides, and one that is malformed ends the search without one.
PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR CDCBUS_FindAssociation(
    const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor, UCHAR InterfaceNumber);
