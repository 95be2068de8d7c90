// Format strings as outside input (templates come from the registry): any format must end with
// a count or -1, never read or write out of bounds.
#include <cstddef>
#include <cstdint>

#include "framework/format/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxChars = 512;
    constexpr int kMaxDirectives = 8;   // each takes at most four argument slots
    WCHAR format[kMaxChars + 1];
    size_t n = size / 2 > kMaxChars ? kMaxChars : size / 2;
    int directives = 0;
    for (size_t i = 0; i < n; ++i) {
        WCHAR c = static_cast<WCHAR>(data[2 * i] | (data[2 * i + 1] << 8));
        // A nested run needs a real argument list; every other directive reads null slots safely.
        if (c == u':') c = u'?';
        if (c == u'%' && ++directives > kMaxDirectives) c = u'_';
        format[i] = c;
    }
    format[n] = 0;

    WCHAR buffer[256];
    UNICODE_STRING s{0, sizeof(buffer), buffer};
    void* z = nullptr;
    NTSTATUS status = VESKUSB_FormatString(&s, FALSE, format, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z,
                                           z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
    if (s.Length > s.MaximumLength - 2) __builtin_trap();
    if (status == STATUS_SUCCESS && buffer[s.Length / 2] != 0) __builtin_trap();
    return 0;
}
