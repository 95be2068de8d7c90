// Fuzzes the ID template language: arbitrary UTF-16 template text (as from the registry)
// expanded over fixed tokens; the result must stay inside its buffer and be terminated.
//
// Input: byte 0 bit 0: eleven tokens instead of eight; then the template, two bytes a character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bus/identity/tests/identity_test_tokens.h"
#include "tests/support/fuzz_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<WCHAR> text;
    for (size_t i = 1; i + 1 < size; i += 2) text.push_back(WCHAR(data[i] | data[i + 1] << 8));
    text.push_back(0);
    const ULONG count = (data[0] & 1) ? CDCBUS_TOKEN_COUNT : 8;
    pn48test::RunFuzzCase([&] {
        CDCBUS_ID_TOKEN_TABLE tokens;
        idtest::FixedTokens(&tokens, count);
        UNICODE_STRING target = {};
        NTSTATUS status = CDCBUS_ExpandIdTemplate(&target, &tokens, text.data());
        if (target.Buffer != nullptr) {
            if (target.Length >= target.MaximumLength || target.Buffer[target.Length / 2] != 0) std::abort();
            ExFreePool(target.Buffer);
        } else if (NT_SUCCESS(status) && target.Length != 0) {
            std::abort();
        }
        CDCBUS_FreeIdTokens(&tokens);
    });
    return 0;
}
