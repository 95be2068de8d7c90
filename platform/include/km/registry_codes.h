// Registry access rights, value types, key options and dispositions: shared by the kernel's
// registry routines and the Win32 registry calls.
#pragma once

// ---- access masks ------------------------------------------------------------------------------

#ifndef DELETE
#define DELETE                   0x00010000L
#endif
#ifndef READ_CONTROL
// The guard lets a header included earlier supply the same access bit; whichever definition comes
// first stays in force.
#define READ_CONTROL             0x00020000L
#endif
#ifndef WRITE_DAC
#define WRITE_DAC                0x00040000L
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER              0x00080000L
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE              0x00100000L
#endif
#ifndef STANDARD_RIGHTS_READ
#define STANDARD_RIGHTS_READ     READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_WRITE
// The same bit as the read mask: writing to an object brings no right to change its security, so
// WRITE_DAC and WRITE_OWNER have to be requested by name.
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_ALL
// The five bits from DELETE to SYNCHRONIZE together: 0x10000 + 0x20000 + 0x40000 + 0x80000 +
// 0x100000 = 0x1F0000.
#define STANDARD_RIGHTS_ALL      0x001F0000L
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED          0x02000000L
#endif
#ifndef GENERIC_READ
#define GENERIC_READ             0x80000000L
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE            0x40000000L
#endif
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE          0x20000000L
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL              0x10000000L
#endif

#define KEY_QUERY_VALUE        0x0001
#define KEY_SET_VALUE          0x0002
#define KEY_CREATE_SUB_KEY     0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY             0x0010
#define KEY_CREATE_LINK        0x0020
// This bit and the next choose the 64-bit or 32-bit registry view instead of granting a right.
// KEY_ALL_ACCESS leaves them out, so a caller adds one explicitly.
#define KEY_WOW64_64KEY        0x0100
#define KEY_WOW64_32KEY        0x0200
// Works out to 0x20019: 0x20000 | 0x1 | 0x8 | 0x10.
#define KEY_READ    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE   ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
// Equal to KEY_READ, which has already dropped SYNCHRONIZE.
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
// Works out to 0xF003F; masking out SYNCHRONIZE turns the 0x1F0000 of the standard rights into
// 0xF0000.
#define KEY_ALL_ACCESS                                                                                        \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | \
      KEY_NOTIFY | KEY_CREATE_LINK) &                                                                         \
     ~SYNCHRONIZE)

// ---- value types and key options ---------------------------------------------------------------

#define REG_NONE                0
#define REG_SZ                  1
#define REG_EXPAND_SZ           2
#define REG_BINARY              3
#define REG_DWORD               4
// Shares the value of REG_DWORD, so one switch cannot have a case for both names.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_MULTI_SZ            7
#define REG_QWORD               11
#define REG_QWORD_LITTLE_ENDIAN 11

#define REG_OPTION_NON_VOLATILE 0x00000000L

// Dispositions are results, not inputs: they tell the creator of a key whether it must still fill
// in defaults.
#define REG_CREATED_NEW_KEY     0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L
