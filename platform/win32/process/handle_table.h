// A process's handle table. Handles are multiples of four, never reused within a process;
// each entry holds a reference on its object, and the object goes with its last reference.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "windows.h"

namespace sim::win32::detail {

struct HandleObject {
    enum class Kind { Mutex, Find, Key, Token };
    explicit HandleObject(Kind k) : kind(k) {}
    virtual ~HandleObject() = default;
    const Kind kind;
};

class HandleTable {
public:
    HANDLE Insert(std::shared_ptr<HandleObject> object);
    // The object behind a handle of that kind; null when the handle is not open or of another kind.
    template <typename T>
    std::shared_ptr<T> Get(HANDLE handle, HandleObject::Kind kind) const {
        auto it = entries_.find(Key(handle));
        if (it == entries_.end() || it->second->kind != kind) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    bool Close(HANDLE handle);
    void CloseAll();
    size_t Count() const { return entries_.size(); }

private:
    static uintptr_t Key(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }
    std::map<uintptr_t, std::shared_ptr<HandleObject>> entries_;
    uintptr_t next_ = 4;
};

}  // namespace sim::win32::detail
