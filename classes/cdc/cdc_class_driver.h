// The CDC/WMC class driver: binds the communication interface of a CDC or WMC function as a
// function object, selects the configuration with the function's interfaces and reports the
// data interface's pipes.
#pragma once

#include "classes/cdc/cdc_function.h"
#include "framework/binding/binding.h"

// Class 2, any subclass and protocol.
extern const VESKUSB_CLASS_DRIVER VESKCDC_CdcClassDriver;

// Builds the function object of the setting's subclass and selects the function's interfaces.
// STATUS_UNSUCCESSFUL for a subclass without a constructor or a missing required descriptor
// (nothing allocated), STATUS_INSUFFICIENT_RESOURCES without pool; any later failure frees the
// object.
[[nodiscard]] NTSTATUS VESKCDC_Create(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context);
// As Create, then CallerValue.
[[nodiscard]] NTSTATUS VESKCDC_CreateEx(PDEVICE_OBJECT DeviceObject, ULONG CallerValue, PVESKUSB_SETTING Setting,
                                        PVOID* Context);
// Allocates the notification I/O of the extension's function object; a failure destroys the
// object and clears FunctionContext.
[[nodiscard]] NTSTATUS VESKCDC_Start(PDEVICE_OBJECT DeviceObject);
// The same for the given object, destroyed with DestroyEx on failure.
[[nodiscard]] NTSTATUS VESKCDC_StartEx(PDEVICE_OBJECT DeviceObject, PVOID Function);
// Ends notification processing (however often it was started), frees the notification I/O
// and the object and clears FunctionContext. STATUS_SUCCESS.
NTSTATUS VESKCDC_Destroy(PDEVICE_OBJECT DeviceObject);
// The same for the given object (nothing for NULL); FunctionContext is left alone.
NTSTATUS VESKCDC_DestroyEx(PDEVICE_OBJECT DeviceObject, PVOID Function);
// FunctionKind 2, the data interface's current setting and its first two pipes, each by the
// direction bit of its address. NULL pointers without a function object, a subordinate
// interface, a current setting or its interface information.
NTSTATUS VESKCDC_QueryPipes(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION_PIPES Pipes);
NTSTATUS VESKCDC_QueryPipesEx(PDEVICE_OBJECT DeviceObject, PVOID Function, PVESKCDC_FUNCTION_PIPES Pipes);

// ---- the subclass constructors ----

// ACM (2): the ACM descriptor and its bmCapabilities; strict.
[[nodiscard]] NTSTATUS VESKCDC_CreateAcm(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context);
// ECM (6) and its vendor variant (0x86): the Ethernet Networking fields and the MAC address
// string; strict.
[[nodiscard]] NTSTATUS VESKCDC_CreateEcm(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context);
// WHCM (8): the WHCM descriptor; strict.
[[nodiscard]] NTSTATUS VESKCDC_CreateWhcm(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context);
// Device Management (9): common part only; not strict.
[[nodiscard]] NTSTATUS VESKCDC_CreateDeviceManagement(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting,
                                                      PVOID* Context);
// OBEX (11): common part only; strict.
[[nodiscard]] NTSTATUS VESKCDC_CreateObex(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context);
// MCPC (0x88): an MCPC descriptor of subtype 0x11 or 0x12 (type 0x44 first, then 0x24), the
// ACM descriptor when there is one; not strict; MCPCCapable.
[[nodiscard]] NTSTATUS VESKCDC_CreateMCPC(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting, PVOID* Context);

// ---- parsing and selection ----

// The common initialiser: Header 1.00 or later, the Union's subordinate interfaces (at most 8,
// each a distinct interface of the configuration other than the communication interface),
// then the selection of the function's interfaces. Strict: a missing or empty Union, or one
// naming an interface that is not there, fails with STATUS_UNSUCCESSFUL; not strict, such a
// Union gives SubordinateCount 0.
[[nodiscard]] NTSTATUS VESKCDC_InitFunction(PDEVICE_OBJECT DeviceObject, PVESKUSB_SETTING Setting,
                                            PVESKCDC_FUNCTION Function, BOOLEAN Strict);
// Selects the configuration of the communication interface with the function's interfaces in
// their first settings, and keeps the request in the configuration node. While that very
// configuration is selected and keeps a request, its entries are taken by interface number
// instead and nothing is sent.
[[nodiscard]] NTSTATUS VESKCDC_SelectUnionInterfaces(PDEVICE_OBJECT DeviceObject, PVESKCDC_FUNCTION Function);
// A copy of the configuration descriptor for the selection (tag VESKCDC_TAG_FUNCTION): on OS
// code 1 only interface and endpoint descriptors follow the header; wTotalLength is what was
// copied. STATUS_INVALID_PARAMETER for a bad header, or a descriptor shorter than 2 bytes or
// running past wTotalLength (the partial copy is still handed out; the caller frees it).
[[nodiscard]] NTSTATUS VESKCDC_FilterConfigDescriptor(PUSB_CONFIGURATION_DESCRIPTOR* Copy,
                                                      PVESKUSB_DEVICE_EXTENSION Extension,
                                                      const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor);
