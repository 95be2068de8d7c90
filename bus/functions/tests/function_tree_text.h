// The records under a root as one line, for comparing with a table: top-level records in ring
// order, each "<interface>:<class>" followed by "k<kind>" (kind not 0), "x" (disabled),
// "@<link>.<mode>" (a TA mode) and its members in braces, e.g. "0:02k1{1:0A} 4:FF". TA locks
// of the configuration read "<interface>=<initial link>.<mode>/<fixed link>.<mode>[ per]".
#pragma once

#include <cstdio>
#include <string>

#include "bus/functions/functions.h"

namespace grouptest {

inline std::string Hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%02X", value);
    return text;
}

inline std::string RecordText(const CDCBUS_FUNCTION* f, int depth = 0) {
    if (depth > 8) return "...";
    std::string out =
        std::to_string(f->Interface != nullptr ? f->Interface->InterfaceNumber : 999) + ":" + Hex(f->FunctionClass);
    if (f->Kind != 0) out += "k" + std::to_string(f->Kind);
    if (f->Disabled) out += "x";
    if (f->TaModeChild) out += "@" + std::to_string(f->Link) + "." + std::to_string(f->Mode);
    if (f->Members != nullptr) {
        out += "{";
        const CDCBUS_FUNCTION* m = f->Members;
        do {
            if (m != f->Members) out += " ";
            out += RecordText(m, depth + 1);
            m = m->Next;
        } while (m != f->Members);
        out += "}";
    }
    return out;
}

inline std::string TreeText(const CDCBUS_FUNCTION* root) {
    if (root == nullptr) return "(none)";
    std::string out;
    const CDCBUS_FUNCTION* f = root->Members;
    if (f == nullptr) return "";
    do {
        if (!out.empty()) out += " ";
        out += RecordText(f);
        f = f->Next;
    } while (f != root->Members);
    return out;
}

// The records of the allocation ring after the root.
inline size_t AllocationRingSize(const CDCBUS_FUNCTION* root) {
    size_t n = 0;
    for (const CDCBUS_FUNCTION* f = root->AllNext; f != root && n < 100000; f = f->AllNext) ++n;
    return n;
}

// Locks are recognised by the interface's subclass: the test configurations hang nothing else.
inline std::string LocksText(const VESKUSB_CONFIGURATION* c) {
    std::string out;
    const VESKUSB_INTERFACE* i = c->Interfaces;
    if (i == nullptr) return out;
    do {
        if (i->Data != nullptr) {
            auto l = static_cast<const CDCBUS_TA_MODE_LOCK*>(i->Data);
            if (!out.empty()) out += " ";
            out += std::to_string(i->InterfaceNumber) + "=" + std::to_string(l->InitialLink) + "." +
                   std::to_string(l->InitialMode) + "/" + std::to_string(l->FixedLink) + "." +
                   std::to_string(l->FixedMode) + (l->PerModeChildren ? " per" : "");
        }
        i = i->Links.Next;
    } while (i != c->Interfaces);
    return out;
}

}  // namespace grouptest
