// The function records the selected configuration is split into.
//
// The first record of a configuration is the root: it stands for no interface, its member ring
// holds the top-level functions and its allocation ring holds every record. A top-level record
// that stays enabled becomes one child device; the records merged into it (its member ring) are
// the further interfaces that child owns. Member rings are circular and doubly linked through
// Next/Prev with Members pointing at the first record; the allocation ring runs through
// AllNext/AllPrev and includes the root.
//
// An MCPC TA interface (subclass 0x88) is multiplied into one record per link and mode it
// offers; its CDCBUS_TA_MODE_LOCK hangs in the Data field of its VESKUSB_INTERFACE, owned by
// the interface node from then on.
#pragma once

#include "bus/context/bus_context.h"
#include "framework/config/config_model.h"

constexpr ULONG CDCBUS_KIND_PLAIN = 0;
constexpr ULONG CDCBUS_KIND_COMMUNICATION = 1;  // interface class 0x02
constexpr ULONG CDCBUS_KIND_AUDIO_CONTROL = 2;  // interface class 0x01, subclass 0x01

constexpr ULONG CDCBUS_NO_LINK = 256;   // Link and Mode of a record that is no TA mode
constexpr UCHAR CDCBUS_NO_MODE = 0xFF;  // the lock's UCHAR links and modes: none

constexpr UCHAR CDCBUS_TA_SUBCLASS = 0x88;
constexpr UCHAR CDCBUS_TA_LINK0_MODES_SUBTYPE = 0x11;
constexpr UCHAR CDCBUS_TA_LINK1_MODES_SUBTYPE = 0x12;

// Child idle states of a function.
enum CDCBUS_CHILD_IDLE_STATE : ULONG {
    CDCBUS_CHILD_IDLE_NONE = 0,
    CDCBUS_CHILD_IDLE_HELD = 1,
    CDCBUS_CHILD_IDLE_CALLBACK_CALLED = 2,
    CDCBUS_CHILD_IDLE_IN_D2 = 3,
    CDCBUS_CHILD_IDLE_NOT_SUSPENDED = 4,
    CDCBUS_CHILD_IDLE_PARENT_FAILED = 5,
    CDCBUS_CHILD_IDLE_COMPLETED = 6,
    CDCBUS_CHILD_IDLE_CANCEL_WHILE_SUSPENDING = 7,
};

// One function candidate. Non-paged pool (tag "VUgz"), zero-filled.
typedef struct _CDCBUS_FUNCTION {
    ULONG Kind;                        // CDCBUS_KIND_*
    struct _CDCBUS_FUNCTION* Owner;    // the record whose member ring holds this one
    struct _CDCBUS_FUNCTION* Members;  // first record of the member ring, or NULL
    struct _CDCBUS_FUNCTION* Next;     // in the owner's member ring
    struct _CDCBUS_FUNCTION* Prev;
    struct _CDCBUS_FUNCTION* AllNext;  // in the root's allocation ring
    struct _CDCBUS_FUNCTION* AllPrev;
    BOOLEAN Disabled;  // no identity, no child
    BOOLEAN NoDisplayInUI;
    BOOLEAN Active;                // the child answered its PnP device state
    PVESKUSB_INTERFACE Interface;  // first interface; NULL for the root
    PDEVICE_OBJECT ChildPdo;
    // Identities, each a pool buffer (ExFreePool) or empty.
    UNICODE_STRING DeviceId;
    UNICODE_STRING HardwareIds;
    UNICODE_STRING CompatibleIds;
    PWSTR DeviceIdTemplate;  // NUL-terminated pool copies, or NULL
    PWSTR HardwareIdTemplate;
    PWSTR CompatibleIdTemplate;
    // The child's idle, power and wait-wake state.
    KSPIN_LOCK IdleLock;
    PIRP IdleIrp;  // exchanged atomically
    PUSB_IDLE_CALLBACK_INFO IdleCallbackInfo;
    LONG volatile IdlePending;
    ULONG IdleState;  // CDCBUS_CHILD_IDLE_STATE
    PIRP PowerIrp;
    PIRP WaitWakeIrp;
    LONG volatile WaitWakePending;
    // The configuration descriptor of the child's last SELECT_CONFIGURATION (pool, "VUgp"), or NULL.
    PUSB_CONFIGURATION_DESCRIPTOR ChildConfiguration;
    UCHAR FunctionClass;  // of setting 0, or of the association
    UCHAR FunctionSubClass;
    UCHAR FunctionProtocol;
    UCHAR FunctionString;
    PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR Iad;  // the association starting at this interface
    BOOLEAN IsMtp;
    ULONG Link;       // TA link 0 or 1, CDCBUS_NO_LINK otherwise
    ULONG Mode;       // TA mode byte, CDCBUS_NO_LINK otherwise
    LONG Link0Index;  // position in the link-0 list, or -1
    LONG Link1Index;  // position in the link-1 list, or -1
    BOOLEAN ModeOwner;
    BOOLEAN TaModeChild;    // made from a TA mode entry
    BOOLEAN FirstTaRecord;  // the first record of its TA interface
    ULONG RecordCount;      // root only: records in the allocation ring
    BOOLEAN InstanceIdSuffix;  // the instance ID names the TA link and mode (its identity equals an earlier one's)
} CDCBUS_FUNCTION, *PCDCBUS_FUNCTION;

// One per MCPC TA interface. Non-paged pool (tag "VUgz"), zero-filled; found through
// CDCBUS_GetTaModeLock only.
typedef struct _CDCBUS_TA_MODE_LOCK {
    ULONG Signature;  // private: marks the block as a lock
    KSPIN_LOCK SpinLock;
    PCDCBUS_FUNCTION Owner;        // the function that switches modes, or NULL
    ULONG State;                   // mode-switch state; 0 at creation
    PVESKUSB_INTERFACE Interface;  // the TA interface
    UCHAR FixedLink;               // every child is held to these; 0xFF none
    UCHAR FixedMode;
    UCHAR InitialLink;  // chosen at parse time
    UCHAR InitialMode;  // 0xFF none
    UCHAR Link0Count;
    UCHAR Link1Count;
    BOOLEAN InitialChosen;
    BOOLEAN PerModeChildren;             // one child per TA mode
    BOOLEAN PerModeChildrenAtParse;      // "EnableChildPerTAMode" at parse time
    BOOLEAN PerModeChildrenByInterface;  // the interface's own "EnableChildPerTAMode"
    BOOLEAN ChangedByInterface;          // the interface's value changed the arrangement
    PUSB_COMMON_DESCRIPTOR Link0Modes;   // mode bytes from offset 4 to bLength - 1, or NULL
    PUSB_COMMON_DESCRIPTOR Link1Modes;
} CDCBUS_TA_MODE_LOCK, *PCDCBUS_TA_MODE_LOCK;

// ---- building and freeing ------------------------------------------------------------------

// The root record of Configuration's functions. NULL with *Status untouched when there is
// nothing to parse (no interfaces, tree, descriptor, device object or bus context); NULL with
// STATUS_INSUFFICIENT_RESOURCES when pool ran out (or the descriptors ask for more records
// than CDCBUS_MAX_FUNCTION_RECORDS) and with STATUS_UNSUCCESSFUL when no interface yields a
// function, in both cases with nothing left allocated. Reads "EnableWHCM" into the bus context.
PCDCBUS_FUNCTION CDCBUS_ParseFunctions(NTSTATUS* Status, PVESKUSB_CONFIGURATION Configuration);

// Frees every record of the root's allocation ring with its strings, templates and child
// configuration copy; NULL does nothing. Touches no interface node and no TA lock, so it may
// run after the configuration tree is gone.
void CDCBUS_FreeFunctions(PCDCBUS_FUNCTION Root);

// Moves Other into Function's member ring (at its tail), with Other's own members. Nothing
// happens unless both are non-NULL, different and have the same owner.
void CDCBUS_MergeFunction(PCDCBUS_FUNCTION Function, PCDCBUS_FUNCTION Other);

// Multiplies Record, made for the TA interface *Current, into one record per link and mode and
// hangs the interface's lock. The records are linked into Root's rings; a record that yields no
// function is freed. On return *Current is the interface after which the walk of the
// configuration continues. STATUS_INSUFFICIENT_RESOURCES only when pool ran out.
[[nodiscard]] NTSTATUS CDCBUS_SplitTaModes(PVESKUSB_CONFIGURATION Configuration, PVESKUSB_INTERFACE* Current,
                                           PCDCBUS_FUNCTION Root, PCDCBUS_FUNCTION Record);

// Chooses the lock's InitialLink and InitialMode, away from a mode another TA interface of the
// configuration already chose. STATUS_UNSUCCESSFUL when the interface offers no mode.
[[nodiscard]] NTSTATUS CDCBUS_ChooseInitialTaMode(PCDCBUS_TA_MODE_LOCK Lock);

// Most records one parse makes; more fail it as if pool ran out.
constexpr ULONG CDCBUS_MAX_FUNCTION_RECORDS = 4096;

// ---- walking -------------------------------------------------------------------------------

// The TA lock hung on Interface, or NULL when its Data holds none.
PCDCBUS_TA_MODE_LOCK CDCBUS_GetTaModeLock(const VESKUSB_INTERFACE* Interface);

// The first record of Function's member ring (for the root: the first top-level function), and
// the record after Member in the ring of Member->Owner; NULL at the end.
PCDCBUS_FUNCTION CDCBUS_FirstMember(PCDCBUS_FUNCTION Function);
PCDCBUS_FUNCTION CDCBUS_NextMember(PCDCBUS_FUNCTION Member);
inline PCDCBUS_FUNCTION CDCBUS_FirstTopLevelFunction(PCDCBUS_FUNCTION Root) {
    return CDCBUS_FirstMember(Root);
}

// The setting-0 interface descriptor of Function's interface, or NULL (root).
PUSB_INTERFACE_DESCRIPTOR CDCBUS_FunctionInterfaceDescriptor(const CDCBUS_FUNCTION* Function);
