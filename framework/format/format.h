// The framework's formatter: printf-style text into counted UTF-16 strings through an output sink.
//
// Conversions: d u o x X p (32-bit integers; p takes a pointer slot and prints its low 32 bits),
// c lc C (characters), s ls S lS b lb B lB (NUL-terminated and counted texts, narrow, UTF-16 and
// byte-pair UTF-16), e f g E G (no floating point), %% and %: (a nested format with a pointer to
// its va_list). Any other conversion character prints "%" and that character and takes no
// argument. Flags "-0+ #", width and precision may come from "*" arguments; one "l" is a length.
#pragma once

#include <cstdarg>

#include "wdm.h"

// Receives Count characters; returns how many it took (possibly fewer), or -1 to stop.
typedef LONG (*VESKUSB_FORMAT_SINK)(PVOID Context, const WCHAR* Text, LONG Count);

// Context of VESKUSB_StringSink.
typedef struct _VESKUSB_STRING_SINK {
    PUNICODE_STRING String;   // receives the text, appended at its current Length
    NTSTATUS Status;          // STATUS_SUCCESS at the start; the failure of a growth or of a cut text
    BOOLEAN Grow;             // TRUE: the buffer may be replaced by a larger one from pool
} VESKUSB_STRING_SINK, *PVESKUSB_STRING_SINK;

// A grown string never exceeds this many characters, so MaximumLength stays within 16 bits.
constexpr ULONG VESKUSB_FORMAT_MAX_CHARS = 32766;

// Appends the formatted text to String and NUL-terminates it. With Grow the buffer must be NULL
// or from pool. STATUS_UNSUCCESSFUL when the format is malformed or the text did not fit.
NTSTATUS VESKUSB_FormatString(PUNICODE_STRING String, BOOLEAN Grow, PCWSTR Format, ...);

// Runs the format through Sink; returns the number of characters produced, or -1.
LONG VESKUSB_FormatV(VESKUSB_FORMAT_SINK Sink, PVOID Context, PCWSTR Format, va_list Arguments);

// A VESKUSB_FORMAT_SINK over a PVESKUSB_STRING_SINK context. Always keeps one character free
// for the terminator. Returns the characters appended, or -1 when the text could not all be
// stored although growth was allowed (what fit is kept; Status says why).
LONG VESKUSB_StringSink(PVOID Context, const WCHAR* Text, LONG Count);

// Writes the digits of Value backwards ending just before End; returns the first digit.
// Zero has no digits.
PWCHAR VESKUSB_FormatNumber(ULONG Value, ULONG Radix, PWCHAR End);

// Emits Count copies of Character in runs of at most 16; returns Count (0 below 1), or -1 when
// the sink does not take a run whole.
LONG VESKUSB_FormatPad(LONG Count, VESKUSB_FORMAT_SINK Sink, PVOID Context, WCHAR Character);
