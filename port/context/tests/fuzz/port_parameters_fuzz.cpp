// The port parameters and "InitialLineControl" as outside input (both come from the registry):
// any values give a consistent context, and any text parses without reading past its end.
//   bytes 0..1    OS code, configured selective-suspend flags (low byte)
//   bytes 2..206  41 rows of {present, 4-byte value}
//   the rest      "InitialLineControl" as UTF-16LE, terminated here
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "port/context/port_context.h"

namespace {

constexpr size_t kRowBytes = 5;
constexpr size_t kHeaderBytes = 2 + VESKMODEM_PORT_PARAMETER_COUNT * kRowBytes;

// Traps instead of using assert, so a broken rule stops the fuzzer even in builds with NDEBUG.
void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Shorter inputs are dropped, so the reads of the header and of the rows below need no bounds
    // checks.
    if (size < kHeaderBytes) return 0;
    ULONG osCode = data[0] % 20;
    VESKUSB_PARAMETER_VALUE values[VESKMODEM_PORT_PARAMETER_COUNT];
    for (ULONG i = 0; i < VESKMODEM_PORT_PARAMETER_COUNT; ++i) {
        const uint8_t* row = data + 2 + i * kRowBytes;
        values[i].Default = VESKMODEM_PORT_PARAMETERS[i].Default;
        // Only the low bit of the first byte counts. An absent row carries its table default as
        // the value, whatever its four bytes say.
        values[i].Present = (row[0] & 1) != 0 ? TRUE : FALSE;
        ULONG v = ULONG(row[1]) | ULONG(row[2]) << 8 | ULONG(row[3]) << 16 | ULONG(row[4]) << 24;
        values[i].Value = values[i].Present ? v : values[i].Default;
    }

    // make_unique value-initializes both objects; the later check that AsyncUrbTimeout is still 0
    // depends on it.
    auto extension = std::make_unique<VESKUSB_DEVICE_EXTENSION>();
    auto port = std::make_unique<VESKMODEM_PORT_CONTEXT>();
    extension->ConfiguredSelectiveSuspendFlags = data[1];
    port->Extension = extension.get();
    port->Parameters = values;

    ULONG ringSize = 0;
    // Runs before the rules are applied, so it meets the raw, unclamped object count.
    NTSTATUS status = VESKMODEM_RingSizeFromParameters(values, osCode, &ringSize);
    Check(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES);
    // Holds for the fallback sizes and after the multiplication too, not just for a configured
    // size.
    if (NT_SUCCESS(status)) Check(ringSize >= VESKMODEM_MIN_RECEIVE_QUEUE_SIZE);

    // An odd last byte is ignored.
    size_t chars = (size - kHeaderBytes) / 2;
    // The extra element is the terminator. The buffer ends right after it, so an address sanitizer
    // can catch a read beyond.
    std::vector<WCHAR> text(chars + 1, 0);
    for (size_t i = 0; i < chars; ++i)
        text[i] = static_cast<WCHAR>(data[kHeaderBytes + 2 * i] | data[kHeaderBytes + 2 * i + 1] << 8);
    // Starts from a matching pair, 7 bits and 0x7F, so the checks below also hold if the parser
    // leaves the settings alone.
    VESKMODEM_LINE_SETTINGS line{7, 0x7F, NO_PARITY, STOP_BIT_1};
    VESKMODEM_ParseInitialLineControl(text.data(), &line);
    Check(line.WordLength >= 5 && line.WordLength <= 8);
    // The mask has one bit per data bit: 5 gives 0x1F, 8 gives 0xFF.
    Check(line.DataMask == static_cast<UCHAR>((1U << line.WordLength) - 1));
    Check(line.Parity <= SPACE_PARITY && line.StopBits <= STOP_BITS_2);

    // Set before the rules run, since they either keep this mask or replace it with 0xFF.
    port->DataMask = line.DataMask;
    VESKMODEM_ApplyPortParameters(port.get(), osCode);
    Check(port->CurrentBaud >= VESKMODEM_MIN_INITIAL_BAUD_RATE);
    Check(port->MinGetEncapsulatedSize <= VESKMODEM_MAX_ENCAPSULATED_SIZE);
    Check((port->EnableSurpriseRemovalHeuristics & VESKMODEM_SURPRISE_REMOVAL_ALWAYS) != 0);
    Check(port->nRxBulkStreamObjects == 0 || (port->nRxBulkStreamObjects >= VESKMODEM_MIN_BULK_STREAM_OBJECTS &&
                                              port->nRxBulkStreamObjects <= VESKMODEM_MAX_BULK_STREAM_OBJECTS));
    Check(port->DataMask == (port->SuppressDataMasking != 0 ? 0xFF : line.DataMask));
    if (values[VESKMODEM_PARAM_OVERRIDE_TIMEOUT_DELAY_MS].Present)
        Check(extension->AsyncUrbTimeout >= VESKMODEM_MIN_URB_TIMEOUT_MS * 10000LL);
    else
        Check(extension->AsyncUrbTimeout == 0);
    if (extension->ConfiguredSelectiveSuspendFlags != 0) Check(port->EnableOpenCloseNotificationControl == 1);
    // The rules may rewrite a row's Value but must leave its Default.
    for (ULONG i = 0; i < VESKMODEM_PORT_PARAMETER_COUNT; ++i) Check(values[i].Default == VESKMODEM_PORT_PARAMETERS[i].Default);
    return 0;
}
