// Instance numbers, device names and the device's link.
#include "framework/device/device_naming.h"

#include "framework/driver/driver_context.h"
#include "framework/dispatch/io_count.h"
#include "framework/params/param.h"
#include "framework/params/strings.h"

namespace {

// Gives a new device its number, its two names, its device object and its link.
// VESKUSB_CreateNamedDevice runs the steps in order: read the saved number, choose a free one
// against the context's device list, build both names with room for digits, write the digits in,
// create the device and link it. The numbers in use live in the listed extensions themselves, so
// the choice has to come before the new extension joins the context. Until the device object
// exists the function frees the names itself; afterwards the extension holds them.
constexpr PCWSTR kSavedInstanceNumber = u"SavedInstanceNumber";
constexpr PCWSTR kPublishedDeviceName = u"PublishedDeviceName";
// A nonzero value makes the link carry the same number as the device name; zero or a failed read
// makes it one higher.
constexpr PCWSTR kUseInstanceNumberForSymLink = u"UseInstanceNumberForSymLink";

PVESKUSB_DEVICE_EXTENSION ListedExtension(PLIST_ENTRY Entry) {
    return CONTAINING_RECORD(Entry, VESKUSB_DEVICE_EXTENSION, DriverLink);
}

// Counts characters, not bytes, and needs a NUL-terminated, non-null text.
ULONG WideLength(PCWSTR Text) {
    ULONG n = 0;
    while (Text[n] != 0) ++n;
    return n;
}

BOOLEAN EndsWith(PCWSTR Text, ULONG Length, PCWSTR Tail, ULONG TailLength) {
    // Lengths are unsigned, so without this test Length - TailLength would wrap around and index
    // far outside the text.
    if (Length < TailLength) return FALSE;
    for (ULONG i = 0; i < TailLength; ++i)
        if (Text[Length - TailLength + i] != Tail[i]) return FALSE;
    return TRUE;
}

// What goes after a published name so that the number lands where the name asks for it.
PCWSTR PublishedSuffix(PCWSTR Name) {
    ULONG length = WideLength(Name);
    if (length > 3 && EndsWith(Name, length, u"###", 3)) return u"";
    // A single trailing '#' is filled up to three: "Port#" becomes "Port###", and number 7 then
    // gives "Port7".
    if (length > 2 && Name[length - 1] == u'#' && Name[length - 2] != u'#') return u"##";
    // These three characters are placeholders that the digits overwrite, so "Port" becomes
    // "Portxxx" and, with number 7, "Port007".
    return u"xxx";
}

NTSTATUS BuildName(PUNICODE_STRING Name, PCWSTR Prefix, PCWSTR Published, PCWSTR Suffix) {
    // The three parts point into the caller's text, as RtlInitUnicodeString copies no characters;
    // there is nothing to free for them here.
    UNICODE_STRING first, second, third;
    RtlInitUnicodeString(&first, Prefix);
    RtlInitUnicodeString(&second, Published);
    RtlInitUnicodeString(&third, Suffix);
    return VESKUSB_ConcatUnicodeStrings(Name, &first, &second, &third);
}

// Both names from the published name when the driver key has one, else from the templates.
NTSTATUS BuildNames(PDEVICE_OBJECT PhysicalDeviceObject, PCVESKUSB_DRIVER_DESCRIPTOR Descriptor,
                    PUNICODE_STRING LinkName, PUNICODE_STRING DeviceName) {
    PWSTR published = nullptr;
    NTSTATUS status;
    if (NT_SUCCESS(VESKUSB_ReadDeviceRegistryString(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, kPublishedDeviceName,
                                                    &published))) {
        PCWSTR suffix = PublishedSuffix(published);
        status = BuildName(LinkName, u"\\DosDevices\\", published, suffix);
        if (NT_SUCCESS(status)) status = BuildName(DeviceName, u"\\Device\\", published, suffix);
        ExFreePoolWithTag(published, VESKUSB_PARAMETER_TAG);
    } else {
        // A driver without a published name must supply both templates; nothing has been allocated
        // yet when this returns.
        if (Descriptor->LinkNameTemplate == nullptr || Descriptor->DeviceNameTemplate == nullptr)
            return STATUS_INVALID_PARAMETER;
        status = VESKUSB_AllocateUnicodeString(LinkName, Descriptor->LinkNameTemplate, 1);
        if (NT_SUCCESS(status)) status = VESKUSB_AllocateUnicodeString(DeviceName, Descriptor->DeviceNameTemplate, 1);
    }
    if (!NT_SUCCESS(status)) {
        // The link name may already be built when the device name fails. Both are released here
        // because the caller returns at once on a failure.
        VESKUSB_FreeUnicodeString(LinkName);
        VESKUSB_FreeUnicodeString(DeviceName);
    }
    return status;
}

// Every device still present keeps its number: a device writes its own once a second device
// of the driver exists.
void SaveInstanceNumbers(PDEVICE_OBJECT PhysicalDeviceObject, PVESKUSB_DRIVER_CONTEXT Context, ULONG Number) {
    (void)VESKUSB_WriteDeviceRegistryDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, kSavedInstanceNumber, &Number);
    for (PLIST_ENTRY e = Context->DeviceExtensionList.Flink; e != &Context->DeviceExtensionList; e = e->Flink) {
        PVESKUSB_DEVICE_EXTENSION other = ListedExtension(e);
        // A device that is gone gets nothing written, although ChooseInstanceNumber still treats
        // its number as taken.
        if (other->DeviceGone) continue;
        ULONG existing = 0;
        // A number already in the registry stays as it is, even if it differs from the one the
        // device runs with now.
        if (NT_SUCCESS(VESKUSB_ReadDeviceRegistryDword(other->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                       kSavedInstanceNumber, &existing)))
            continue;
        ULONG own = other->InstanceNumber;
        (void)VESKUSB_WriteDeviceRegistryDword(other->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                               kSavedInstanceNumber, &own);
    }
}

}  // namespace

NTSTATUS VESKUSB_CreateDevice(PDRIVER_OBJECT DriverObject, PUNICODE_STRING DeviceName, ULONG DeviceType,
                              ULONG Characteristics, BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject) {
    *DeviceObject = nullptr;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(VESKUSB_DEVICE_EXTENSION), DeviceName,
                                     static_cast<DEVICE_TYPE>(DeviceType), Characteristics, Exclusive, &device);
    if (!NT_SUCCESS(status)) return status;
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(device);
    RtlZeroMemory(extension, sizeof(*extension));
    status = VESKUSB_InitDeviceExtension(extension);
    if (!NT_SUCCESS(status)) {
        // The caller's pointer is still null here, so this is the last chance to delete the device
        // object.
        IoDeleteDevice(device);
        return status;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

NTSTATUS VESKUSB_ChooseInstanceNumber(PVESKUSB_DRIVER_CONTEXT Context, ULONG Saved, PULONG Number,
                                      PULONG LiveDevices) {
    // One bit for each possible number, 128 bytes in all; number 10 is bit 2 of byte 1.
    UCHAR used[VESKUSB_MAX_INSTANCES / 8] = {};
    ULONG live = 0;
    ULONG upper = 0;   // one above the highest listed number
    BOOLEAN empty = TRUE;
    for (PLIST_ENTRY e = Context->DeviceExtensionList.Flink; e != &Context->DeviceExtensionList; e = e->Flink) {
        PVESKUSB_DEVICE_EXTENSION other = ListedExtension(e);
        ULONG n = other->InstanceNumber;
        // Also keeps the bitmap index below within its bounds.
        if (n >= VESKUSB_MAX_INSTANCES) return STATUS_UNSUCCESSFUL;
        used[n / 8] = static_cast<UCHAR>(used[n / 8] | (1u << (n % 8)));
        // A gone device that is still listed blocks its number but does not count as live.
        if (!other->DeviceGone) ++live;
        if (n + 1 > upper) upper = n + 1;
        empty = FALSE;
    }
    *LiveDevices = live;

    ULONG number = Saved;
    // The saved number stands when the list is empty, when it lies above the listed numbers or
    // when its bit is clear. Testing against upper first also keeps the bitmap read in range,
    // since upper is at most 1024.
    if (!empty && Saved < upper && (used[Saved / 8] & (1u << (Saved % 8))) != 0) {
        ULONG position = 0;
        number = VESKUSB_MAX_INSTANCES;
        while (position < upper) {
            UCHAR bits = used[position / 8];
            // A full byte is skipped whole, which also guarantees that the bit search below finds
            // a clear bit. With 0, 1 and 3 taken the byte is 0x0B and the search stops at 2.
            if (bits == 0xFF) {
                position += 8;
                continue;
            }
            ULONG bit = 0;
            while ((bits & (1u << bit)) != 0) ++bit;
            number = position + bit;
            break;
        }
        // Reached without a free bit when the bytes up to upper are full: with 0 to 7 taken,
        // position ends at 8 and 8 is the number.
        if (position >= upper) number = position;
    }
    // A driver with every number taken gets no further device.
    if (number >= VESKUSB_MAX_INSTANCES) return STATUS_UNSUCCESSFUL;
    *Number = number;
    return STATUS_SUCCESS;
}

// Works in place and never lengthens the text, which is why the names are built with three
// characters to spare.
ULONG VESKUSB_AppendInstanceNumber(PWSTR Buffer, ULONG Number) {
    if (Buffer == nullptr) return 0;
    ULONG length = WideLength(Buffer);
    ULONG digits = Number < 10 ? 1 : Number < 100 ? 2 : 3;
    if (length >= 3 && EndsWith(Buffer, length, u"###", 3)) {
        ULONG start = length - 3;
        ULONG value = Number;
        // Fills the digits from the right: 42 puts '2' at start + 1 and '4' at start.
        for (ULONG i = digits; i > 0; --i) {
            Buffer[start + i - 1] = static_cast<WCHAR>(u'0' + value % 10);
            value /= 10;
        }
        // Cuts off unused '#' characters, so 42 leaves two digits and the length shrinks by one.
        Buffer[start + digits] = 0;
        return start + digits;
    }
    // A name shorter than three characters is overwritten as far as it goes; an empty one stays
    // empty.
    ULONG count = length < 3 ? length : 3;
    ULONG value = Number;
    for (ULONG i = 0; i < count; ++i) {
        Buffer[length - 1 - i] = static_cast<WCHAR>(u'0' + value % 10);
        value /= 10;
    }
    return length;
}

NTSTATUS VESKUSB_CreateNamedDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                   PDEVICE_OBJECT* DeviceObject, PVESKUSB_DRIVER_CONTEXT Context,
                                   PCVESKUSB_DRIVER_DESCRIPTOR Descriptor) {
    *DeviceObject = nullptr;

    // A number outside the driver's range reads as no saved number.
    ULONG saved = 0;
    BOOLEAN wasSaved = NT_SUCCESS(
        VESKUSB_ReadDeviceRegistryDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, kSavedInstanceNumber, &saved));
    // A value with the top bit set turns into 0 but still counts as saved, while 1024 and above
    // counts as not saved.
    if (wasSaved && static_cast<LONG>(saved) < 0) saved = 0;
    if (wasSaved && saved >= VESKUSB_MAX_INSTANCES) {
        saved = 0;
        wasSaved = FALSE;
    }
    if (!wasSaved) saved = 0;

    ULONG number = 0;
    ULONG live = 0;
    NTSTATUS status = VESKUSB_ChooseInstanceNumber(Context, saved, &number, &live);
    if (!NT_SUCCESS(status)) return status;
    // The first live device saves nothing; a second one without a saved number triggers the
    // writing for both.
    if (!wasSaved && live > 0) SaveInstanceNumbers(PhysicalDeviceObject, Context, number);

    // Zeroed so that the cleanup in BuildNames finds an empty string for a name it never got to.
    UNICODE_STRING linkName{};
    UNICODE_STRING deviceName{};
    status = BuildNames(PhysicalDeviceObject, Descriptor, &linkName, &deviceName);
    if (!NT_SUCCESS(status)) return status;

    ULONG useInstanceNumber = 0;
    if (!NT_SUCCESS(VESKUSB_ReadDeviceRegistryDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                    kUseInstanceNumberForSymLink, &useInstanceNumber)))
        useInstanceNumber = 0;
    // By default number 0 gives a device name numbered 0 and a link numbered 1.
    ULONG linkNumber = useInstanceNumber != 0 ? number : number + 1;
    // UNICODE_STRING lengths are in bytes, and the text may just have become shorter.
    linkName.Length = static_cast<USHORT>(VESKUSB_AppendInstanceNumber(linkName.Buffer, linkNumber) * sizeof(WCHAR));
    deviceName.Length = static_cast<USHORT>(VESKUSB_AppendInstanceNumber(deviceName.Buffer, number) * sizeof(WCHAR));

    PDEVICE_OBJECT device = nullptr;
    status = VESKUSB_CreateDevice(DriverObject, &deviceName, static_cast<ULONG>(Descriptor->DeviceType), 0,
                                  Descriptor->Exclusive != 0 ? TRUE : FALSE, &device);
    if (!NT_SUCCESS(status)) {
        VESKUSB_FreeUnicodeString(&linkName);
        VESKUSB_FreeUnicodeString(&deviceName);
        return status;
    }

    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(device);
    extension->UsbConfigurationHandle = nullptr;
    extension->DriverObject = DriverObject;
    extension->NotStarted = TRUE;
    extension->FunctionalDeviceObject = device;
    extension->AsyncUrbTimeout = 0;
    // Must be set before the extension joins the context, whose list ChooseInstanceNumber reads
    // for taken numbers.
    extension->InstanceNumber = number;
    extension->UseInstanceNumberForSymLink = useInstanceNumber;
    // The descriptor is known from here on, so that a failed add releases the context with it.
    extension->DriverDescriptor = Descriptor;
    VESKUSB_JoinDriverContext(Context, extension);
    // Copies the string headers, not the text, so the buffers now belong to the extension and must
    // not be freed here, even if the link fails.
    extension->DeviceName = deviceName;
    extension->LinkName = linkName;
    *DeviceObject = device;

    // A driver with its own link routine replaces the default link entirely, and its status
    // becomes the result.
    if (Descriptor->CreateSymbolicLink != nullptr) return Descriptor->CreateSymbolicLink(device);
    return IoCreateUnprotectedSymbolicLink(&extension->LinkName, &extension->DeviceName);
}
