// Fuzzes the function parse with arbitrary configuration descriptor bytes: the framework reads
// and normalises them into its configuration tree, the bus parses the first configuration
// (twice when asked, so the second replaces the first's locks), walks every record and frees
// everything.
//
// Input: byte 0 flags: "EnableChildPerTAMode" (0x01), fill missing interfaces (0x02), parse a
// second time (0x04); then the configuration descriptor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bus/functions/functions.h"
#include "framework/config/tests/config_fake_usb.h"
#include "tests/support/fuzz_run.h"

namespace {

using namespace cfgtest;

// Every record reachable from the root's member rings, and the allocation ring, stay consistent.
void Walk(PCDCBUS_FUNCTION owner, int depth, ULONG* seen) {
    if (depth > 64) std::abort();
    for (PCDCBUS_FUNCTION f = CDCBUS_FirstMember(owner); f != nullptr; f = CDCBUS_NextMember(f)) {
        if (f->Owner != owner || f->Next->Prev != f || f->Interface == nullptr) std::abort();
        if (f->Iad != nullptr && f->Iad->bLength < sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR)) std::abort();
        ++*seen;
        Walk(f, depth + 1, seen);
    }
}

PCDCBUS_FUNCTION ParseAndCheck(PVESKUSB_CONFIGURATION configuration) {
    NTSTATUS status = STATUS_SUCCESS;
    PCDCBUS_FUNCTION root = CDCBUS_ParseFunctions(&status, configuration);
    if (root == nullptr) return nullptr;
    ULONG members = 0, all = 0;
    Walk(root, 0, &members);
    for (PCDCBUS_FUNCTION f = root->AllNext; f != root; f = f->AllNext)
        if (++all > CDCBUS_MAX_FUNCTION_RECORDS) std::abort();
    if (members != all || all + 1 != root->RecordCount) std::abort();
    return root;
}

void RunOne(const uint8_t* data, size_t size) {
    const ULONG perTaMode = data[0] & 0x01;
    const BOOLEAN fill = (data[0] & 0x02) ? TRUE : FALSE;
    const bool twice = (data[0] & 0x04) != 0;
    FakeUsb usb;
    usb.configurations = {Bytes(data + 1, data + size)};
    pn48test::RunFuzzCase([&] {
        auto m = std::make_unique<Machine>();
        if (!NT_SUCCESS(CreateMachine(usb, 12, m.get()))) std::abort();
        CDCBUS_BUS_CONTEXT context = {};
        context.EnableChildPerTAMode = perTaMode;
        m->extension->DriverDeviceContext = &context;
        m->extension->FillMissingInterfaces = fill;
        NTSTATUS status = STATUS_SUCCESS;
        m->extension->ConfigurationTree = VESKUSB_BuildConfigurationTree(m->device, m->extension, &status);
        if (m->extension->ConfigurationTree != nullptr) {
            PVESKUSB_CONFIGURATION configuration = m->extension->ConfigurationTree->Configurations;
            PCDCBUS_FUNCTION first = ParseAndCheck(configuration);
            PCDCBUS_FUNCTION second = twice ? ParseAndCheck(configuration) : nullptr;
            CDCBUS_FreeFunctions(first);
            CDCBUS_FreeFunctions(second);
        }
        m->extension->DriverDeviceContext = nullptr;
        DestroyMachine(*m);
        if (sim::PoolOutstandingBlocks(CDCBUS_POOL_TAG) != 0) std::abort();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    RunOne(data, size);
    return 0;
}
