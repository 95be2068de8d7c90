// The simulator's side of the registry: one in-memory store addressed by kernel paths
// (\Registry\Machine\..., \Registry\User\<SID>\...), shared by the kernel routines (Zw*, Rtl*),
// the PnP manager and the Win32 substitute. Key and value names are case-insensitive and keep
// their case; values are raw bytes of any type.
//
// A fresh store holds only the skeleton every machine has (HARDWARE\DEVICEMAP,
// SOFTWARE\Microsoft\Windows NT\CurrentVersion, SYSTEM\CurrentControlSet\{Control\Class, Enum,
// Services}, \Registry\User). At the end of every sim::Run the store goes back to that skeleton
// and all handles are dropped, unless KeepStoreAfterRun() was called for that run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wdm.h"

namespace sim::reg {

struct RegValue {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
    bool operator==(const RegValue&) const = default;
};

void Clear();                 // back to the skeleton (open handles then see STATUS_KEY_DELETED)
void KeepStoreAfterRun();     // the current (or next) run leaves the store as it is

// ---- keys and values by path (missing keys are created by the setters) ----
bool KeyExists(const std::u16string& path);
bool CreateKey(const std::u16string& path);            // with every missing parent
bool DeleteKey(const std::u16string& path);            // with everything below it
void SetValue(const std::u16string& path, const std::u16string& name, ULONG type, std::vector<uint8_t> data);
void SetDword(const std::u16string& path, const std::u16string& name, ULONG value);
void SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text,
               ULONG type = REG_SZ);   // stored with its terminator
void SetMultiString(const std::u16string& path, const std::u16string& name, const std::vector<std::u16string>& texts);
std::optional<RegValue> GetValue(const std::u16string& path, const std::u16string& name);
bool DeleteValue(const std::u16string& path, const std::u16string& name);
std::vector<std::u16string> SubkeyNames(const std::u16string& path);   // sorted case-insensitively
// Calls fn(context, name) with each subkey name in the same order, under the registry lock (fn
// must not call into the registry).
void VisitSubkeyNames(const std::u16string& path, void (*fn)(void* context, std::u16string_view name), void* context);
std::vector<std::u16string> ValueNames(const std::u16string& path);    // in creation order

// Byte helpers for values.
std::vector<uint8_t> StringBytes(const std::u16string& text, bool terminator = true);
std::vector<uint8_t> MultiStringBytes(const std::vector<std::u16string>& texts);

// %NAME% expansion used for REG_EXPAND_SZ by RtlQueryRegistryValues. SystemRoot is "C:\WINDOWS"
// until set; Clear() restores that.
void SetExpansionVariable(const std::u16string& name, const std::u16string& value);
std::u16string Expand(const std::u16string& text);

// ---- failure injection ----
// The next `count` writes or deletions of the value `name` of the key `keyPath` through a kernel
// routine (ZwSetValueKey, ZwDeleteValueKey, RtlWriteRegistryValue, RtlDeleteRegistryValue) fail
// with `status` and change nothing, as a write does when the registry is out of quota or
// storage. Cleared by ClearValueWriteFailures, Clear and the end of every run.
void FailValueWrite(const std::u16string& keyPath, const std::u16string& name, NTSTATUS status, unsigned count = 1);
void ClearValueWriteFailures();

// ---- handles ----
size_t OpenHandleCount();
std::vector<std::string> OpenHandles();   // "0x... (\Registry\...) opened by ZwOpenKey"

// ---- .reg text (Windows Registry Editor Version 5.00) ----
// The text is UTF-8 (regedit writes UTF-16; fixtures here are UTF-8 so that they diff as text).
// Lines may end in LF or CRLF; output uses LF.
struct RegRoot {
    std::string name;           // HKEY_LOCAL_MACHINE
    std::u16string kernelPath;  // \Registry\Machine
};
using RootMap = std::vector<RegRoot>;
// HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG, and HKEY_CURRENT_USER
// when a SID is given.
RootMap DefaultRoots(const std::u16string& currentUserSid = u"");

// Applies the text to the store (keys are created with their parents; [-key] and "name"=-
// delete). Returns false with a "line N: ..." message on the first malformed line; what came
// before it stays applied.
bool LoadRegText(const std::string& text, const RootMap& roots = DefaultRoots(), std::string* error = nullptr);
bool LoadRegFile(const std::string& filePath, const RootMap& roots = DefaultRoots(), std::string* error = nullptr);
// The key and everything below it, as regedit exports it: subkeys in case-insensitive order,
// values in their order. Empty when the key is missing or no root maps it.
std::string SaveRegText(const std::u16string& keyPath, const RootMap& roots = DefaultRoots());
bool SaveRegFile(const std::string& filePath, const std::u16string& keyPath, const RootMap& roots = DefaultRoots());

}  // namespace sim::reg
