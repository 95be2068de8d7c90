// Child identities: the scenario's per-interface settings, the ID templates of every function,
// their expansion into device, hardware and compatible IDs on the first start, and the answers
// to a child's IRP_MN_QUERY_ID and IRP_MN_QUERY_DEVICE_TEXT.
//
// A child device's extension is a VESKUSB_DEVICE_EXTENSION whose DriverDeviceContext is its
// CDCBUS_FUNCTION and whose PhysicalDeviceObject is the bus FDO. The IDs of a function are
// ready in its DeviceId, HardwareIds and CompatibleIds once the start succeeded; the query
// handlers copy them, so the child PnP dispatch only completes the IRP with their status.
// PASSIVE_LEVEL only.
#pragma once

#include "bus/functions/functions.h"
#include "framework/format/format.h"

// ---- template language -------------------------------------------------------------------
// Literal text, "$$" for a dollar sign, "$," for a NUL (one ID of a list ends), "$NAME" (the
// longest run of 0-9, A-Z, a-z) or "${NAME}" for a token's value; names are case-sensitive.

typedef struct _CDCBUS_ID_TOKEN {
    UNICODE_STRING Name;
    UNICODE_STRING Value;  // pool buffer or empty
} CDCBUS_ID_TOKEN, *PCDCBUS_ID_TOKEN;

enum CDCBUS_ID_TOKEN_INDEX : ULONG {
    CDCBUS_TOKEN_VID,
    CDCBUS_TOKEN_PID,
    CDCBUS_TOKEN_REV,
    CDCBUS_TOKEN_OS,
    CDCBUS_TOKEN_IFC,
    CDCBUS_TOKEN_CLASS,
    CDCBUS_TOKEN_SUBCLASS,
    CDCBUS_TOKEN_PROT,
    CDCBUS_TOKEN_LINK,
    CDCBUS_TOKEN_MODE,
    CDCBUS_TOKEN_GUID,
    CDCBUS_TOKEN_COUNT
};

// The eleven tokens of one function; only the first Count take part in an expansion (8, or 11
// when a link and mode or a GUID was formatted).
typedef struct _CDCBUS_ID_TOKEN_TABLE {
    CDCBUS_ID_TOKEN Tokens[CDCBUS_TOKEN_COUNT];
    ULONG Count;
} CDCBUS_ID_TOKEN_TABLE, *PCDCBUS_ID_TOKEN_TABLE;

// Names set, values empty, Count 8.
void CDCBUS_InitIdTokens(PCDCBUS_ID_TOKEN_TABLE Table);
// Frees the values.
void CDCBUS_FreeIdTokens(PCDCBUS_ID_TOKEN_TABLE Table);
// The token table of Function on the bus FDO; on failure the values made so far stay for
// CDCBUS_FreeIdTokens.
[[nodiscard]] NTSTATUS CDCBUS_BuildIdTokens(PDEVICE_OBJECT Fdo, const CDCBUS_FUNCTION* Function,
                                            PCDCBUS_ID_TOKEN_TABLE Table);

// Runs Template (NUL-terminated) through Sink. STATUS_UNSUCCESSFUL for a bad "$" sequence, an
// unknown name, or a sink that takes less than it is given.
[[nodiscard]] NTSTATUS CDCBUS_ExpandIdTemplateText(VESKUSB_FORMAT_SINK Sink, PVOID SinkContext,
                                                   const CDCBUS_ID_TOKEN_TABLE* Tokens, PCWSTR Template);
// Appends the expansion of Template to Target through a growing VESKUSB_StringSink and writes a
// NUL after the text (not counted). Text that fills the whole buffer has its last character
// dropped for that NUL and fails (the sink's failure, else STATUS_UNSUCCESSFUL); pool
// exhaustion gives STATUS_INSUFFICIENT_RESOURCES, more than 32766 characters
// STATUS_BUFFER_TOO_SMALL. A NULL template is STATUS_INVALID_PARAMETER.
[[nodiscard]] NTSTATUS CDCBUS_ExpandIdTemplate(PUNICODE_STRING Target, const CDCBUS_ID_TOKEN_TABLE* Tokens,
                                               PCWSTR Template);

// ---- built-in templates ------------------------------------------------------------------

extern const WCHAR CDCBUS_GenericDeviceIdTemplate[];
extern const WCHAR CDCBUS_GenericHardwareIdTemplate[];
extern const WCHAR CDCBUS_GenericCompatibleIdTemplate[];
extern const WCHAR CDCBUS_MdlmHardwareIdTemplate[];
extern const WCHAR CDCBUS_MdlmCompatibleIdTemplate[];
extern const WCHAR CDCBUS_TaDeviceIdTemplate[];
extern const WCHAR CDCBUS_TaHardwareIdTemplate[];
extern const WCHAR CDCBUS_TaCompatibleIdTemplate[];

// Fills an empty Slot with a pool copy of Template ending in two NULs; a slot that holds a
// template (a registry override) keeps it. A failed Status is passed on unchanged.
[[nodiscard]] NTSTATUS CDCBUS_SetIdTemplate(NTSTATUS Status, PCDCBUS_FUNCTION Function, PWSTR* Slot,
                                            PCWSTR Template);

// ---- scenario settings -------------------------------------------------------------------
// Each step reads values of Scenarios\Scenario_<Scenario>\ifc_<interface> of the PDO's driver
// key, formatting their paths into Scratch (a growing string the caller frees). Only formatting
// failures are returned, unless said otherwise.

// The settings and templates of every top-level function from First; called once by the start.
[[nodiscard]] NTSTATUS CDCBUS_LoadFunctionSettings(PDEVICE_OBJECT Fdo, PCDCBUS_FUNCTION First,
                                                   PCDCBUS_BUS_CONTEXT Context);
// "HardwareId", "HardwareIdList", "CompatibleIdList" into the three template slots; IsMtp.
[[nodiscard]] NTSTATUS CDCBUS_ReadIfcIdOverrides(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario,
                                                 PUNICODE_STRING Scratch);
// "DisableIfc", "NoDisplayInUI" (a value the DWORD reader refuses fails the load) and the
// interface's "EnableChildPerTAMode".
[[nodiscard]] NTSTATUS CDCBUS_ReadIfcFlags(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario,
                                           PUNICODE_STRING Scratch);
// A TA function: its merged interfaces, "link" and "mode" unless it has one child per mode,
// and the TA templates.
[[nodiscard]] NTSTATUS CDCBUS_ReadIfcLinkMode(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario,
                                              PUNICODE_STRING Scratch);
// "AdditionalIfcs\0000" and on, up to the first missing value: each names an interface whose
// top-level function is merged into Function.
[[nodiscard]] NTSTATUS CDCBUS_ReadAdditionalIfcs(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario,
                                                 PUNICODE_STRING Scratch);
// The merged interfaces, then the generic templates.
[[nodiscard]] NTSTATUS CDCBUS_SetGenericIdTemplates(PCDCBUS_FUNCTION Function, PDEVICE_OBJECT Pdo, ULONG Scenario,
                                                    PUNICODE_STRING Scratch);

// The most "AdditionalIfcs" values read: their names have four digits.
constexpr ULONG CDCBUS_MAX_ADDITIONAL_IFCS = 10000;

// ---- IDs ---------------------------------------------------------------------------------

// CDCBUS_ExpandFunctionIds for every enabled top-level function from First, stopping at the
// first failure; then the instance IDs of functions whose device ID and interface equal an
// earlier one's are told apart (InstanceIdSuffix), and one that still cannot be is disabled.
[[nodiscard]] NTSTATUS CDCBUS_ExpandAllFunctionIds(PDEVICE_OBJECT Fdo, PCDCBUS_FUNCTION First);
// DeviceId (its Length covering one terminating NUL), HardwareIds and CompatibleIds of Function.
// A function with a missing or empty template is disabled and the result is STATUS_SUCCESS.
[[nodiscard]] NTSTATUS CDCBUS_ExpandFunctionIds(PDEVICE_OBJECT Fdo, PCDCBUS_FUNCTION Function);

// Reflected CRC-16 (polynomial 0xA001) a nibble at a time, continuing from Crc.
USHORT CDCBUS_IdHashCrc16(const VOID* Data, ULONG Length, USHORT Crc);

// ---- child queries -----------------------------------------------------------------------

// The function of a child extension, and the bus context of the child's parent; NULL when gone.
PCDCBUS_FUNCTION CDCBUS_ChildFunction(PVESKUSB_DEVICE_EXTENSION Child);
PCDCBUS_BUS_CONTEXT CDCBUS_ChildBusContext(PVESKUSB_DEVICE_EXTENSION Child);

// IRP_MN_QUERY_ID: a new pool copy ("VUgz") of the ID or list in IoStatus.Information, always
// ending in two NULs; the instance ID from the parent's. Types not answered give the IRP's
// current status.
[[nodiscard]] NTSTATUS CDCBUS_ChildQueryId(PVESKUSB_DEVICE_EXTENSION Child, PIRP Irp, BUS_QUERY_ID_TYPE IdType);
// Whether the instance ID carries the hash of the device's descriptors.
BOOLEAN CDCBUS_UseInstanceIdHash(PVESKUSB_DEVICE_EXTENSION Child, PCWSTR ParentInstanceId);
// IRP_MN_QUERY_DEVICE_TEXT: the location from the device's product string, the description from
// the function's string, else from the registry. A text already in IoStatus.Information stays.
[[nodiscard]] NTSTATUS CDCBUS_ChildQueryDeviceText(PVESKUSB_DEVICE_EXTENSION Child, PIRP Irp, DEVICE_TEXT_TYPE Type,
                                                   LCID LocaleId);
// "Description\lang_<LocaleId>", else "Description\default", of the function's interface: a
// pool text in *Text or none, STATUS_SUCCESS unless a path could not be formatted.
[[nodiscard]] NTSTATUS CDCBUS_ReadIfcDescription(PDEVICE_OBJECT Fdo, const CDCBUS_FUNCTION* Function, PWSTR* Text,
                                                 LCID LocaleId);
