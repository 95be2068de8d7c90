// The configuration tree: configurations, interfaces, alternate settings and pipes of a device,
// built once from its normalised configuration descriptors.
//
// The nodes of one level form a circular doubly linked list whose head is a pointer to the
// first node (NULL when empty); every node begins with its Links. All nodes are zeroed
// non-paged pool with tag "VUgz".
#pragma once

#include "framework/config/config_state.h"

template <class T>
struct VESKUSB_LINKS {
    T* Next;
    T* Previous;
};

typedef struct _VESKUSB_CONFIG_TREE VESKUSB_CONFIG_TREE, *PVESKUSB_CONFIG_TREE;
typedef struct _VESKUSB_CONFIGURATION VESKUSB_CONFIGURATION, *PVESKUSB_CONFIGURATION;
typedef struct _VESKUSB_INTERFACE VESKUSB_INTERFACE, *PVESKUSB_INTERFACE;
typedef struct _VESKUSB_SETTING VESKUSB_SETTING, *PVESKUSB_SETTING;
typedef struct _VESKUSB_PIPE VESKUSB_PIPE, *PVESKUSB_PIPE;

struct _VESKUSB_CONFIG_TREE {
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;         // the extension's copy; not owned
    ULONG NumConfigurations;
    PVESKUSB_CONFIGURATION SelectedConfiguration;    // of the last successful SELECT_CONFIGURATION
    PVESKUSB_CONFIGURATION Configurations;           // in order 1..NumConfigurations
    PDEVICE_OBJECT DeviceObject;
};

struct _VESKUSB_CONFIGURATION {
    VESKUSB_LINKS<VESKUSB_CONFIGURATION> Links;
    PVESKUSB_CONFIG_TREE Tree;
    PUSB_CONFIGURATION_DESCRIPTOR Descriptor;   // normalised copy, owned
    ULONG Index;                                // 1-based; GET_DESCRIPTOR takes Index - 1
    UCHAR ConfigurationValue;
    ULONG NumInterfaces;
    PVESKUSB_INTERFACE BoundInterface;
    PURB SelectRequest;                         // kept by a class driver that selects itself; owned
    PVESKUSB_INTERFACE Interfaces;              // in the order of their setting-0 descriptors
};

struct _VESKUSB_INTERFACE {
    VESKUSB_LINKS<VESKUSB_INTERFACE> Links;
    PVESKUSB_CONFIGURATION Configuration;
    ULONG InterfaceNumber;
    ULONG Index;                     // 0-based position in the configuration
    ULONG SettingCount;
    BOOLEAN IsFiller;
    PVESKUSB_SETTING CurrentSetting;
    PVESKUSB_SETTING Settings;       // ascending bAlternateSetting, setting 0 first
    PVOID Data;                      // pool block owned by the node
};

struct _VESKUSB_SETTING {
    VESKUSB_LINKS<VESKUSB_SETTING> Links;
    PVESKUSB_INTERFACE Interface;
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;   // copy of the last selection's answer, owned
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;      // inside the configuration's Descriptor
    ULONG AlternateSetting;
    ULONG NumEndpoints;
    PVESKUSB_PIPE Pipes;                                // in endpoint-descriptor order
};

struct _VESKUSB_PIPE {
    VESKUSB_LINKS<VESKUSB_PIPE> Links;
    PVESKUSB_SETTING Setting;
    PUSB_ENDPOINT_DESCRIPTOR EndpointDescriptor;   // inside the configuration's Descriptor
    ULONG Index;                                   // 0-based position in the setting
    PUSBD_PIPE_INFORMATION PipeInformation;        // allocated with the pipe; zero until selected
    ULONG MaximumTransferSize;                     // asked for in every selection
    LONG Busy;                                     // non-zero: a transfer is outstanding
};

constexpr ULONG VESKUSB_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

// ---- lists ---------------------------------------------------------------------------------

// Adds Node before the first node: the list keeps insertion order.
template <class T>
void VESKUSB_ListInsertTail(T** Head, T* Node) {
    T* first = *Head;
    if (first == nullptr) {
        Node->Links.Next = Node->Links.Previous = Node;
        *Head = Node;
        return;
    }
    T* last = first->Links.Previous;
    Node->Links.Next = first;
    Node->Links.Previous = last;
    last->Links.Next = Node;
    first->Links.Previous = Node;
}

// Adds Node before Before, a member of the list; before the first node it becomes the head.
template <class T>
void VESKUSB_ListInsertBefore(T** Head, T* Before, T* Node) {
    Node->Links.Next = Before;
    Node->Links.Previous = Before->Links.Previous;
    Before->Links.Previous->Links.Next = Node;
    Before->Links.Previous = Node;
    if (Before == *Head) *Head = Node;
}

// Takes the first node off; NULL for an empty list.
template <class T>
T* VESKUSB_ListRemoveHead(T** Head) {
    T* first = *Head;
    if (first == nullptr) return nullptr;
    if (first->Links.Next == first) {
        *Head = nullptr;
    } else {
        first->Links.Previous->Links.Next = first->Links.Next;
        first->Links.Next->Links.Previous = first->Links.Previous;
        *Head = first->Links.Next;
    }
    first->Links.Next = first->Links.Previous = nullptr;
    return first;
}

// The node after Node, or NULL after the last one.
template <class T>
T* VESKUSB_ListNext(T* Head, T* Node) {
    return Node->Links.Next == Head ? nullptr : Node->Links.Next;
}

// ---- building and freeing ------------------------------------------------------------------

// Reads the device descriptor and builds one node per configuration; any failure frees what
// was built and answers NULL.
PVESKUSB_CONFIG_TREE VESKUSB_BuildConfigurationTree(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                                    PNTSTATUS Status);
PVESKUSB_CONFIGURATION VESKUSB_BuildConfigurationNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_DEVICE_EXTENSION Extension,
                                                      ULONG Index, PVESKUSB_CONFIG_TREE Tree, PNTSTATUS Status);
PVESKUSB_INTERFACE VESKUSB_BuildInterfaceNode(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG Index,
                                              PVESKUSB_CONFIGURATION Configuration, PNTSTATUS Status);
PVESKUSB_SETTING VESKUSB_BuildSettingNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_INTERFACE Interface,
                                          PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PNTSTATUS Status);
PVESKUSB_PIPE VESKUSB_BuildPipeRecord(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting,
                                      PUSB_ENDPOINT_DESCRIPTOR EndpointDescriptor, PNTSTATUS Status);

// Free everything below the node; the caller frees the node itself.
void VESKUSB_FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, PVESKUSB_CONFIG_TREE Tree);
void VESKUSB_FreeConfigurationNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_CONFIGURATION Configuration);
void VESKUSB_FreeInterfaceNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_INTERFACE Interface);
void VESKUSB_FreeSettingNode(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting);

// The remote-wakeup rule for a configuration descriptor.
void VESKUSB_ApplyRemoteWakeupRule(PVESKUSB_DEVICE_EXTENSION Extension,
                                   const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor);

// ---- lookups (NULL on an empty list or without a tree) ------------------------------------

PVESKUSB_CONFIGURATION VESKUSB_FindConfiguration(PDEVICE_OBJECT DeviceObject, ULONG Index);
// Configuration NULL: the selected one.
PVESKUSB_INTERFACE VESKUSB_FindInterface(PDEVICE_OBJECT DeviceObject, PVESKUSB_CONFIGURATION Configuration,
                                         ULONG InterfaceNumber);
PVESKUSB_SETTING VESKUSB_FindSetting(PDEVICE_OBJECT DeviceObject, PVESKUSB_INTERFACE Interface,
                                     ULONG AlternateSetting);

// Direction 0x80 IN, 0 OUT, negative either; PipeType a USBD_PIPE_TYPE or negative for any.
// The search starts at Start itself (or the first pipe) and stops after the last pipe.
constexpr SHORT VESKUSB_PIPE_ANY = -1;
PVESKUSB_PIPE VESKUSB_FindPipe(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVESKUSB_PIPE Start,
                               SHORT Direction, SHORT PipeType);
