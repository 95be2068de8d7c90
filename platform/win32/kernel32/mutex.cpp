// Named mutexes in the machine's one object namespace, and CloseHandle.
#include "codepage/codepage.h"
#include "kernel/io_text.h"
#include "kernel/sim.h"
#include "machine/windows_state.h"
#include "process/process.h"

namespace sim::win32::detail {

struct MutexObject : HandleObject {
    MutexObject() : HandleObject(Kind::Mutex) {}
    ~MutexObject() override {
        State* state = StateIfAny();
        if (name.empty() || state == nullptr) return;
        auto& objects = state->namedObjects;
        auto it = objects.find(name);
        if (it != objects.end() && it->second.expired()) objects.erase(it);
    }
    std::u16string name;
    uint32_t ownerProcess = 0;   // created owned by a thread of this process; 0: not owned
};

}  // namespace sim::win32::detail

using namespace sim::win32::detail;

// Names compare with case, as the object namespace does for these objects. An existing name
// gives a new handle to that mutex with ERROR_ALREADY_EXISTS (the ownership request is then
// ignored); the mutex goes with its last handle.
extern "C" HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
    Process& p = Current("CreateMutexA");
    std::u16string name = lpName != nullptr ? AnsiToWide(lpName) : std::u16string();
    if (name.size() > MAX_PATH) {
        SetError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    auto& objects = S().namedObjects;
    if (!name.empty()) {
        auto it = objects.find(name);
        if (it != objects.end())
            if (auto existing = it->second.lock()) {
                HANDLE h = p.handles.Insert(existing);
                SetError(ERROR_ALREADY_EXISTS);
                return h;
            }
    }
    auto mutex = std::make_shared<MutexObject>();
    mutex->name = name;
    mutex->ownerProcess = bInitialOwner ? p.id : 0;
    if (!name.empty()) objects[name] = mutex;
    sim::Trace("win32: " + p.name + " created mutex \"" + sim::io::ToUtf8(name) + "\"");
    HANDLE h = p.handles.Insert(mutex);
    SetError(ERROR_SUCCESS);
    return h;
}

// Closes a kernel-object handle (a mutex or a token); a find handle goes with FindClose and a key
// with RegCloseKey instead.
extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    Process& p = Current("CloseHandle");
    if (hObject == GetCurrentProcess()) return TRUE;
    bool closable = p.handles.Get<HandleObject>(hObject, HandleObject::Kind::Mutex) != nullptr ||
                    p.handles.Get<HandleObject>(hObject, HandleObject::Kind::Token) != nullptr;
    if (!closable || !p.handles.Close(hObject)) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
