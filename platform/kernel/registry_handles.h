// Registry key handles: the table behind ZwOpenKey/ZwCreateKey/ZwClose and the checks every
// routine that takes a key handle makes.
#pragma once

#include <string>

#include "kernel/registry_tree.h"

namespace sim::reg::detail {

// Makes sure the registry's end-of-run check and reset hook are in place.
void EnsureRunHooks();
// The same, and checks the caller's IRQL: the kernel's registry routines are PASSIVE_LEVEL only.
void EnterRegistryRoutine(const char* routine);

// A new handle for the key with the given (generic-mapped) access.
HANDLE InsertHandle(const KeyPtr& key, ACCESS_MASK access, bool kernelHandle, const char* openedBy,
                    const void* owner = nullptr);

// The key behind a handle. A handle that is not open (closed, never opened, or belonging to
// another process) is a bug check. Lacking access gives STATUS_ACCESS_DENIED, a deleted key
// STATUS_KEY_DELETED; `need` 0 asks for neither check.
NTSTATUS ReferenceHandle(HANDLE handle, ACCESS_MASK need, const char* routine, KeyPtr* key);

// Closes a handle (bug check when it is not open).
void CloseHandle(HANDLE handle, const char* routine);

ACCESS_MASK MapKeyAccess(ACCESS_MASK desired);

// Handles still open, as "handle (path) opened by Routine" lines; `owner` NULL lists all.
// With `claim`, handles already claimed are left out and the listed ones become claimed, so a
// leak is reported once.
std::vector<std::string> OpenHandleReport(const void* owner, bool claim = false);
size_t OpenHandleCount();
void DropAllHandles();

// With TreeLock() held, in a routine about to write or delete the value `name` of `key`: the
// status of an armed FailValueWrite that matches, which is used up, or STATUS_SUCCESS.
NTSTATUS TakeInjectedWriteFailure(const Key& key, std::u16string_view name);

// Run at the end of every run: the store goes back to its skeleton unless the run asked to keep it.
void EndOfRunReset();

std::string Narrow(std::u16string_view text);   // UTF-8

}  // namespace sim::reg::detail
