// The instance registry: the bus contexts of one driver object grouped by the driver key name
// of their composite device, so that an instance can tell whether it is alone on its key.
#pragma once

#include "bus/context/bus_context.h"

struct _CDCBUS_INSTANCE_REGISTRY;

// One per driver key name (non-paged pool, tag "VUgz").
typedef struct _CDCBUS_INSTANCE_NODE {
    struct _CDCBUS_INSTANCE_NODE* Next;        // the registry's circular ring
    struct _CDCBUS_INSTANCE_NODE* Previous;
    struct _CDCBUS_INSTANCE_REGISTRY* Registry;
    UNICODE_STRING DriverKeyName;              // owns its buffer
    PCDCBUS_BUS_CONTEXT FirstContext;          // ring through InstanceNext / InstancePrevious
} CDCBUS_INSTANCE_NODE, *PCDCBUS_INSTANCE_NODE;

// The driver-object extension identified by the address of CDCBUS_InstanceRegistryTag; zeroed
// on first use and kept as long as the driver object.
typedef struct _CDCBUS_INSTANCE_REGISTRY {
    PCDCBUS_INSTANCE_NODE First;               // NULL when empty
    PDRIVER_OBJECT DriverObject;
    KMUTEX Mutex;                              // level 0; guards the whole registry
} CDCBUS_INSTANCE_REGISTRY, *PCDCBUS_INSTANCE_REGISTRY;

extern const char CDCBUS_InstanceRegistryTag[];   // "CDCBUS-Instance-Tag"

// The registry with its mutex held; NULL above PASSIVE_LEVEL, without an extension, or when
// the registry cannot be made or the wait fails.
PCDCBUS_INSTANCE_REGISTRY CDCBUS_LockInstanceRegistry(PCDCBUS_BUS_CONTEXT Context);
void CDCBUS_UnlockInstanceRegistry(PCDCBUS_INSTANCE_REGISTRY Registry);

// Adds the context to the node of its driver key name (names compared case-insensitively).
// A registry that cannot be locked leaves the context out, alone, with success.
[[nodiscard]] NTSTATUS CDCBUS_JoinInstanceRegistry(PCDCBUS_BUS_CONTEXT Context);
// Takes the context out; when exactly one instance of the key remains, its bus relations are
// invalidated. The last context of a node frees the node.
void CDCBUS_LeaveInstanceRegistry(PCDCBUS_BUS_CONTEXT Context);

// TRUE when no other instance shares the context's driver key (also outside the registry).
// Read without the mutex.
inline BOOLEAN CDCBUS_IsAloneInInstanceNode(const CDCBUS_BUS_CONTEXT* Context) {
    return Context->InstanceNext == nullptr || Context->InstanceNext == Context ? TRUE : FALSE;
}
