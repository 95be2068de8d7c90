// The hooks list of the CDC ACM modem record: one entry, a record that nothing fills.
#include "port/driver/protocol.h"

namespace {

VESKMODEM_HOOKS g_ModemHooks = {};
const VESKMODEM_HOOKS_ENTRY kModemHooksEntries[] = {{&g_ModemHooks, nullptr, u"pn48mdm"}};

}  // namespace

const VESKMODEM_HOOKS_LIST VESKMODEM_ModemHooksList = {kModemHooksEntries, 1};

PVESKMODEM_HOOKS VESKMODEM_HooksOf(PCVESKMODEM_PROTOCOL Protocol) {
    if (Protocol == nullptr || Protocol->Hooks == nullptr || Protocol->Hooks->Count == 0 ||
        Protocol->Hooks->Entries == nullptr)
        return nullptr;
    return Protocol->Hooks->Entries[0].Hooks;
}
