// A process's handle table.
#include "process/handle_table.h"

namespace sim::win32::detail {

HANDLE HandleTable::Insert(std::shared_ptr<HandleObject> object) {
    uintptr_t value = next_;
    next_ += 4;
    entries_[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

bool HandleTable::Close(HANDLE handle) { return entries_.erase(Key(handle)) != 0; }

void HandleTable::CloseAll() {
    // Objects may look at the table while they go, so the entries leave it first.
    std::map<uintptr_t, std::shared_ptr<HandleObject>> closing;
    closing.swap(entries_);
    closing.clear();
}

}  // namespace sim::win32::detail
