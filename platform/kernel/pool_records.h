// Pool blocks that carry a platform record (an IRP's bookkeeping) in the same allocation,
// after the caller's bytes and outside the tag's accounting.
#pragma once

#include <cstddef>

#include "wdm.h"

namespace sim {

// Allocates like ExAllocatePoolWithTag (same checks and failure injection) with room for a
// record of recordBytes (16-byte aligned) at *record. The block is not filled: the caller
// initialises it. `release` is called with the block just before any free of it.
PVOID AllocatePoolWithRecord(POOL_TYPE type, SIZE_T bytes, ULONG tag, size_t recordBytes, void (*release)(void*),
                             void** record);
// The record of a block allocated so (null for another block); the block must be live.
void* PoolRecordOf(PVOID block);

}  // namespace sim
