// MoveFileExA: deletion at the next restart, recorded for the session manager.
#include "files/delayed_delete.h"
#include "codepage/codepage.h"
#include "files/file_access.h"
#include "kernel/io_text.h"
#include "kernel/registry_store.h"
#include "kernel/sim.h"
#include "machine/windows_state.h"
#include "advapi32/key_access.h"

using namespace sim::win32::detail;

namespace sim::win32::detail {

const std::u16string kSessionManager = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// The pairs of PendingFileRenameOperations: source, then destination (empty: delete). The list
// ends at an empty source or at the end of the data.
std::vector<std::u16string> PendingOperations() {
    std::vector<std::u16string> out;
    auto value = sim::reg::GetValue(kSessionManager, u"PendingFileRenameOperations");
    if (!value || value->type != REG_MULTI_SZ) return out;
    std::u16string text(value->data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(value->data[2 * i] | (value->data[2 * i + 1] << 8));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(u'\0', at);
        if (end == std::u16string::npos) end = text.size();
        std::u16string source = text.substr(at, end - at);
        if (source.empty()) break;
        at = end + 1;
        end = at < text.size() ? text.find(u'\0', at) : text.size();
        if (end == std::u16string::npos) end = text.size();
        out.push_back(source);
        out.push_back(at < text.size() ? text.substr(at, end - at) : std::u16string());
        at = end + 1;
    }
    return out;
}

}  // namespace sim::win32::detail

// Only MOVEFILE_DELAY_UNTIL_REBOOT with no new name (delete at restart) is offered. The caller
// needs write access to the Session Manager key; the file need not exist now.
extern "C" BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    Process& p = Current("MoveFileExA");
    if (lpExistingFileName == nullptr || (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) == 0 ||
        (dwFlags & MOVEFILE_COPY_ALLOWED) != 0) {
        SetError((dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) == 0 && lpExistingFileName != nullptr ? ERROR_CALL_NOT_IMPLEMENTED
                                                                                                  : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpNewFileName != nullptr) {
        SetError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    std::u16string full;
    if (!FullPathA(p, lpExistingFileName, &full)) return FALSE;
    if (!MayOpen(p, kSessionManager, KEY_SET_VALUE)) {
        SetError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::vector<std::u16string> pairs = PendingOperations();
    pairs.push_back(u"\\??\\" + full);
    pairs.push_back(u"");
    std::vector<uint8_t> data;
    for (const std::u16string& s : pairs) {
        for (char16_t c : s) {
            data.push_back(static_cast<uint8_t>(c & 0xFF));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
        data.push_back(0);
        data.push_back(0);
    }
    data.push_back(0);
    data.push_back(0);
    sim::reg::SetValue(kSessionManager, u"PendingFileRenameOperations", REG_MULTI_SZ, std::move(data));
    sim::Trace("win32: " + p.name + " scheduled deletion at restart of " + sim::io::ToUtf8(full));
    return TRUE;
}
