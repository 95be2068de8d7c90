// CDCBUS_SYSTEM_UPDATE_JOURNAL: the record of every system value the fixes changed, kept under
// the device's driver key so that the uninstaller can undo exactly these changes.
//
// - Two non-volatile subkeys directly under the driver key, "SystemUpdates_NewValues" and
//   "SystemUpdates_OriginalValues", created at the first call of the journaled writer.
// - A value of either subkey is named by the changed value's absolute kernel path: the key's
//   path ("\Registry\Machine\..." or "\Registry\User\<hive>\..."), one backslash and the value's
//   name; at most CDCBUS_JOURNAL_NAME_MAX_CHARS characters. A value whose name would be longer is
//   neither journaled nor changed.
// - "SystemUpdates_NewValues": what the driver wrote, with its type: REG_DWORD (4 bytes), or
//   REG_SZ holding the decimal digits of the number without sign, leading zeros or terminating
//   NUL (its length is twice the number of digits).
// - "SystemUpdates_OriginalValues": present exactly when the value existed before the driver's
//   change, holding that value's own type and bytes as they were stored (at most
//   CDCBUS_JOURNAL_DATA_MAX_BYTES, possibly none), so that writing it back restores the value
//   exactly. A value that existed with more data is neither changed nor journaled.
// - A value that already reads as the number to be written is neither changed nor journaled. A
//   later change of a journaled value overwrites the new-value entry; the previous-value entry
//   takes the value as it was just before that change, unless the value was absent then or still
//   held what the journal says the driver wrote, in which case the earlier entry (or its absence)
//   stays.
//
// Undo, for each new-value entry: with a previous-value entry, the value is written back when it
// still holds the new-value entry's type and bytes; without one, the value is deleted.
#pragma once

#include "wdm.h"

#define CDCBUS_JOURNAL_NEW_VALUES u"SystemUpdates_NewValues"
#define CDCBUS_JOURNAL_ORIGINAL_VALUES u"SystemUpdates_OriginalValues"

constexpr ULONG CDCBUS_JOURNAL_NAME_MAX_CHARS = 256;
constexpr ULONG CDCBUS_JOURNAL_DATA_MAX_BYTES = 1024;
