/*
 * Groups bus contexts by driver key name in two levels of circular rings: the registry links one
 * node per name, and each node links the contexts that share it. Joining reads the name, takes the
 * registry's mutex, then adds the context to a matching node or makes a new one; leaving undoes
 * this under the same mutex. The lock call finds or creates the registry on the driver object, so
 * there is no separate setup step, and each successful lock needs one unlock.
 */
#include "bus/instances/instance_registry.h"

const char CDCBUS_InstanceRegistryTag[] = "CDCBUS-Instance-Tag";

namespace {

PVOID RegistryId() { return const_cast<char*>(CDCBUS_InstanceRegistryTag); }

// The driver key name of the context's PDO in a zeroed pool buffer (tag "VUgz").
NTSTATUS ReadDriverKeyName(PCDCBUS_BUS_CONTEXT Context, PUNICODE_STRING Name) {
    PDEVICE_OBJECT pdo = Context->FdoExtension->PhysicalDeviceObject;
    // This first query passes no buffer and only serves to learn the length, so its status is
    // ignored.
    ULONG length = 0;
    (void)IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 0, nullptr, &length);
    if (length == 0) return STATUS_UNSUCCESSFUL;
    // UNICODE_STRING counts bytes in a USHORT. The cap leaves room for one more WCHAR: 0xFFFC + 2
    // = 0xFFFE, which still fits MaximumLength.
    if (length == 0xFFFFFFFEUL || length > 0xFFFCUL) return STATUS_INVALID_PARAMETER;
    const ULONG bytes = length + sizeof(WCHAR);
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, CDCBUS_POOL_TAG));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The query below is told only length bytes, so the extra zeroed WCHAR ends the text even if
    // the property has no terminator.
    RtlZeroMemory(buffer, bytes);
    ULONG got = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, length, buffer, &got);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, CDCBUS_POOL_TAG);
        return status;
    }
    // The counted name stops at its terminator.
    USHORT characters = 0;
    while (characters < length / sizeof(WCHAR) && buffer[characters] != 0) ++characters;
    // The caller owns the buffer from here. For "AB" with its terminator the reported length is 6,
    // so 8 bytes are allocated, Length is 4 and MaximumLength is 8.
    Name->Buffer = buffer;
    Name->Length = static_cast<USHORT>(characters * sizeof(WCHAR));
    Name->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

void FreeName(PUNICODE_STRING Name) {
    if (Name->Buffer != nullptr) ExFreePoolWithTag(Name->Buffer, CDCBUS_POOL_TAG);
    Name->Buffer = nullptr;
    Name->Length = Name->MaximumLength = 0;
}

}  // namespace

PCDCBUS_INSTANCE_REGISTRY CDCBUS_LockInstanceRegistry(PCDCBUS_BUS_CONTEXT Context) {
    if (Context == nullptr || Context->FdoExtension == nullptr) return nullptr;
    // The mutex is waited for only at PASSIVE_LEVEL; the extension is not looked up above it.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return nullptr;
    PDRIVER_OBJECT driver = Context->FdoExtension->DriverObject;
    auto registry = static_cast<PCDCBUS_INSTANCE_REGISTRY>(IoGetDriverObjectExtension(driver, RegistryId()));
    if (registry == nullptr) {
        PVOID made = nullptr;
        if (!NT_SUCCESS(IoAllocateDriverObjectExtension(driver, RegistryId(), sizeof(CDCBUS_INSTANCE_REGISTRY), &made)) ||
            made == nullptr)
            return nullptr;
        registry = static_cast<PCDCBUS_INSTANCE_REGISTRY>(made);
        // Zeroing makes First null, the mark of an empty ring; the mutex must be initialised
        // before the wait below uses it.
        RtlZeroMemory(registry, sizeof(*registry));
        KeInitializeMutex(&registry->Mutex, 0);
        registry->DriverObject = driver;
    }
    if (KeWaitForSingleObject(&registry->Mutex, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS) return nullptr;
    return registry;
}

// Must run on the thread that took the lock, since a kernel mutex belongs to its owner thread.
// FALSE says that no wait call follows directly.
void CDCBUS_UnlockInstanceRegistry(PCDCBUS_INSTANCE_REGISTRY Registry) { (void)KeReleaseMutex(&Registry->Mutex, FALSE); }

NTSTATUS CDCBUS_JoinInstanceRegistry(PCDCBUS_BUS_CONTEXT Context) {
    if (Context == nullptr || Context->FdoExtension == nullptr) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name = {};
    // Read before locking, so the property query does not run with the mutex held. From here each
    // path must free the name or hand it to a node.
    NTSTATUS status = ReadDriverKeyName(Context, &name);
    if (!NT_SUCCESS(status)) return status;

    PCDCBUS_INSTANCE_REGISTRY registry = CDCBUS_LockInstanceRegistry(Context);
    if (registry == nullptr) {
        FreeName(&name);
        return STATUS_SUCCESS;
    }
    PCDCBUS_INSTANCE_NODE node = registry->First;
    if (node != nullptr) {
        do {
            if (RtlEqualUnicodeString(&node->DriverKeyName, &name, TRUE)) {
                // Inserts before the first context, at the ring's end. With A and B present and C
                // joining, last is B, giving B to C and C to A. With A alone, last is A itself and
                // the same writes form a ring of two.
                PCDCBUS_BUS_CONTEXT first = node->FirstContext;
                PCDCBUS_BUS_CONTEXT last = first->InstancePrevious;
                Context->InstanceNode = node;
                Context->InstanceNext = first;
                Context->InstancePrevious = last;
                last->InstanceNext = Context;
                first->InstancePrevious = Context;
                FreeName(&name);
                CDCBUS_UnlockInstanceRegistry(registry);
                return STATUS_SUCCESS;
            }
            node = node->Next;
        } while (node != registry->First);
    }

    node = static_cast<PCDCBUS_INSTANCE_NODE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CDCBUS_INSTANCE_NODE), CDCBUS_POOL_TAG));
    if (node == nullptr) {
        FreeName(&name);
        CDCBUS_UnlockInstanceRegistry(registry);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(node, sizeof(*node));
    if (registry->First == nullptr) {
        node->Next = node->Previous = node;
        registry->First = node;
    } else {
        PCDCBUS_INSTANCE_NODE tail = registry->First->Previous;
        node->Next = registry->First;
        node->Previous = tail;
        tail->Next = node;
        registry->First->Previous = node;
    }
    node->Registry = registry;
    // The struct copy hands the buffer to the node, so the local name must not be freed on this
    // path.
    node->DriverKeyName = name;
    Context->InstanceNext = Context->InstancePrevious = Context;
    node->FirstContext = Context;
    Context->InstanceNode = node;
    CDCBUS_UnlockInstanceRegistry(registry);
    return STATUS_SUCCESS;
}

// A null InstanceNext marks a context outside the registry, so calling again after a completed
// leave returns at once.
void CDCBUS_LeaveInstanceRegistry(PCDCBUS_BUS_CONTEXT Context) {
    if (Context == nullptr || Context->FdoExtension == nullptr || Context->InstanceNext == nullptr) return;
    PCDCBUS_INSTANCE_REGISTRY registry = CDCBUS_LockInstanceRegistry(Context);
    if (registry == nullptr) return;
    PCDCBUS_INSTANCE_NODE node = Context->InstanceNode;
    if (Context->InstanceNext == Context) {
        Context->InstanceNext = Context->InstancePrevious = nullptr;
        Context->InstanceNode = nullptr;
        // The name's buffer belongs to the node and must go before the node itself is freed.
        FreeName(&node->DriverKeyName);
        if (node->Next == node) {
            registry->First = nullptr;
        } else {
            node->Previous->Next = node->Next;
            node->Next->Previous = node->Previous;
            if (registry->First == node) registry->First = node->Next;
        }
        ExFreePoolWithTag(node, CDCBUS_POOL_TAG);
    } else {
        // The neighbours are joined first, because the context's own links are needed to find
        // them.
        Context->InstancePrevious->InstanceNext = Context->InstanceNext;
        Context->InstanceNext->InstancePrevious = Context->InstancePrevious;
        if (node->FirstContext == Context) node->FirstContext = Context->InstanceNext;
        Context->InstanceNext = Context->InstancePrevious = nullptr;
        Context->InstanceNode = nullptr;
        PCDCBUS_BUS_CONTEXT survivor = node->FirstContext;
        // If A and B share a node and B leaves, A is linked to itself and its relations are
        // invalidated; if three shared it, two remain and nothing is sent. The mutex is still
        // held, so the survivor cannot be unlinked meanwhile.
        if (CDCBUS_IsAloneInInstanceNode(survivor) && survivor->FdoExtension != nullptr)
            IoInvalidateDeviceRelations(survivor->FdoExtension->PhysicalDeviceObject, BusRelations);
    }
    CDCBUS_UnlockInstanceRegistry(registry);
}
