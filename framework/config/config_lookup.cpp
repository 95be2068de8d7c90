// Lookups in the configuration tree.
#include "framework/config/config_model.h"

// Answers questions about the configuration tree by walking one circular list per level, from
// configuration down to pipe. The result of one lookup is the parent for the next, and a null
// result passes safely into FindSetting or FindPipe, which answer null for it. The returned nodes
// still belong to the tree, so callers must not free them. No lock is taken here.
PVESKUSB_CONFIGURATION VESKUSB_FindConfiguration(PDEVICE_OBJECT DeviceObject, ULONG Index) {
    PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
    if (extension == nullptr || extension->ConfigurationTree == nullptr) return nullptr;
    PVESKUSB_CONFIGURATION head = extension->ConfigurationTree->Configurations;
    for (PVESKUSB_CONFIGURATION c = head; c != nullptr; c = VESKUSB_ListNext(head, c)) {
        if (c->Index == Index) return c;
    }
    return nullptr;
}

PVESKUSB_INTERFACE VESKUSB_FindInterface(PDEVICE_OBJECT DeviceObject, PVESKUSB_CONFIGURATION Configuration,
                                         ULONG InterfaceNumber) {
    if (Configuration == nullptr) {
        PVESKUSB_DEVICE_EXTENSION extension = VESKUSB_GetExtension(DeviceObject);
        if (extension == nullptr || extension->ConfigurationTree == nullptr) return nullptr;
        Configuration = extension->ConfigurationTree->SelectedConfiguration;
        if (Configuration == nullptr) return nullptr;
    }
    PVESKUSB_INTERFACE head = Configuration->Interfaces;
    for (PVESKUSB_INTERFACE i = head; i != nullptr; i = VESKUSB_ListNext(head, i)) {
        if (i->InterfaceNumber == InterfaceNumber) return i;
    }
    return nullptr;
}

PVESKUSB_SETTING VESKUSB_FindSetting(PDEVICE_OBJECT DeviceObject, PVESKUSB_INTERFACE Interface,
                                     ULONG AlternateSetting) {
    if (Interface == nullptr) return nullptr;
    PVESKUSB_SETTING head = Interface->Settings;
    for (PVESKUSB_SETTING s = head; s != nullptr; s = VESKUSB_ListNext(head, s)) {
        if (s->AlternateSetting == AlternateSetting) return s;
    }
    return nullptr;
}

PVESKUSB_PIPE VESKUSB_FindPipe(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVESKUSB_PIPE Start,
                               SHORT Direction, SHORT PipeType) {
    if (Setting == nullptr) return nullptr;
    // A Start from another setting is refused, because the walk ends on meeting this setting's
    // head and would never find it in a foreign ring.
    if (Start != nullptr && Start->Setting != Setting) return nullptr;
    PVESKUSB_PIPE head = Setting->Pipes;
    // Start itself is tested, so a caller that wants the following match must pass the pipe after
    // the last one found.
    for (PVESKUSB_PIPE p = Start != nullptr ? Start : head; p != nullptr; p = VESKUSB_ListNext(head, p)) {
        UCHAR address = p->EndpointDescriptor->bEndpointAddress;
        UCHAR type = p->EndpointDescriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        // Direction is a SHORT so that 0x80 stays positive: endpoint 0x81 gives 0x81 & 0x80 = 0x80
        // and matches IN, while -1 skips the test.
        if (Direction >= 0 && (address & USB_ENDPOINT_DIRECTION_MASK) != Direction) continue;
        if (PipeType >= 0 && type != PipeType) continue;
        return p;
    }
    return nullptr;
}
