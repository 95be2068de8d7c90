/*
 * Wraps the key tree in calls that take a path, hold the tree lock for one lookup or change, and
 * work through the detail functions. Beside the tree it keeps the expansion variables, a list of
 * pending write failures and a flag that spares the store at the end of a run. The lock is a plain
 * std::mutex, so code that already holds it must use the detail functions and not the public calls
 * that lock. EndOfRunReset puts the state back, leaving tree and variables alone when the flag is
 * set.
 */
#include "kernel/registry_store.h"

#include <map>

#include "kernel/registry_handles.h"
#include "kernel/registry_tree.h"

namespace sim::reg {

using namespace detail;

namespace {

// Holds for one run only: EndOfRunReset reads it and then sets it back to false. Clear leaves it
// as it is.
bool g_keepAfterRun = false;

// Orders variables by the same case-blind comparison as key names, so %systemroot% and
// %SystemRoot% find one entry.
struct NameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const { return CompareNames(a, b) < 0; }
};

std::map<std::u16string, std::u16string, NameLess>& Variables() {
    static std::map<std::u16string, std::u16string, NameLess> vars{{u"SystemRoot", u"C:\\WINDOWS"}};
    return vars;
}

struct WriteFailure {
    std::u16string keyPath;
    std::u16string name;
    NTSTATUS status;
    // Stays above zero while the entry is listed; the entry is erased when it drops to 0.
    unsigned remaining;
};

std::vector<WriteFailure>& WriteFailures() {
    static std::vector<WriteFailure> failures;
    return failures;
}

// The caller must hold the tree lock, since nothing here takes it.
void ResetStoreLocked() {
    ResetTree();
    WriteFailures().clear();
    Variables() = {{u"SystemRoot", u"C:\\WINDOWS"}};
}

// Every entry point goes through here so the end-of-run hooks get registered.
std::unique_lock<std::mutex> Locked() {
    EnsureRunHooks();
    return std::unique_lock<std::mutex>(TreeLock());
}

}  // namespace

void Clear() {
    auto guard = Locked();
    ResetStoreLocked();
}

void KeepStoreAfterRun() {
    EnsureRunHooks();
    g_keepAfterRun = true;
}

bool KeyExists(const std::u16string& path) {
    auto guard = Locked();
    return FindAbsolute(path) != nullptr;
}

bool CreateKey(const std::u16string& path) {
    auto guard = Locked();
    return CreateAbsolute(path) != nullptr;
}

bool DeleteKey(const std::u16string& path) {
    auto guard = Locked();
    KeyPtr key = FindAbsolute(path);
    // The root, Machine and User are refused, because paths below them must keep resolving.
    if (!key || IsHiveRoot(*key)) return false;
    DeleteTree(key);
    return true;
}

void SetValue(const std::u16string& path, const std::u16string& name, ULONG type, std::vector<uint8_t> data) {
    auto guard = Locked();
    // A malformed path gives no key, and the call then does nothing and reports nothing.
    if (KeyPtr key = CreateAbsolute(path)) detail::SetValue(*key, name, type, std::move(data));
}

void SetDword(const std::u16string& path, const std::u16string& name, ULONG value) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    // No lock is held here, because SetValue takes it and the mutex cannot be locked twice by one
    // thread.
    SetValue(path, name, REG_DWORD, std::move(bytes));
}

void SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text, ULONG type) {
    SetValue(path, name, type, StringBytes(text));
}

void SetMultiString(const std::u16string& path, const std::u16string& name, const std::vector<std::u16string>& texts) {
    SetValue(path, name, REG_MULTI_SZ, MultiStringBytes(texts));
}

std::optional<RegValue> GetValue(const std::u16string& path, const std::u16string& name) {
    auto guard = Locked();
    KeyPtr key = FindAbsolute(path);
    if (!key) return std::nullopt;
    Value* v = FindValue(*key, name);
    if (!v) return std::nullopt;
    // The data is copied under the lock, because v points into the key and a later change could
    // move or erase it.
    return RegValue{v->type, v->data};
}

bool DeleteValue(const std::u16string& path, const std::u16string& name) {
    auto guard = Locked();
    KeyPtr key = FindAbsolute(path);
    return key && detail::DeleteValue(*key, name);
}

std::vector<std::u16string> SubkeyNames(const std::u16string& path) {
    auto guard = Locked();
    std::vector<std::u16string> names;
    if (KeyPtr key = FindAbsolute(path))
        for (const auto& sub : key->subkeys) names.push_back(sub->name);
    return names;
}

void VisitSubkeyNames(const std::u16string& path, void (*fn)(void* context, std::u16string_view name), void* context) {
    auto guard = Locked();
    if (KeyPtr key = FindAbsolute(path))
        for (const auto& sub : key->subkeys) fn(context, sub->name);
}

std::vector<std::u16string> ValueNames(const std::u16string& path) {
    auto guard = Locked();
    std::vector<std::u16string> names;
    if (KeyPtr key = FindAbsolute(path))
        for (const auto& v : key->values) names.push_back(v.name);
    return names;
}

std::vector<uint8_t> StringBytes(const std::u16string& text, bool terminator) {
    size_t chars = text.size() + (terminator ? 1 : 0);
    std::vector<uint8_t> bytes(chars * 2);
    // c_str() ends in a null unit, so copying one unit past size() is valid and supplies the
    // terminator: "AB" gives 6 bytes, or 4 without it.
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    return bytes;
}

// Each text gets its own null and one more closes the list: {"a", "b"} becomes a, 0, b, 0, 0,
// which is 10 bytes. An empty list gives 2 zero bytes.
std::vector<uint8_t> MultiStringBytes(const std::vector<std::u16string>& texts) {
    std::u16string all;
    for (const auto& t : texts) {
        all += t;
        all += u'\0';
    }
    all += u'\0';
    return StringBytes(all, false);
}

void SetExpansionVariable(const std::u16string& name, const std::u16string& value) {
    auto guard = Locked();
    Variables()[name] = value;
}

// Copies text up to each %NAME% pair and replaces the names it knows. With only SystemRoot set,
// "%A%SystemRoot%" first keeps "%A", then reuses the second % as an opener and ends as
// "%AC:\WINDOWS". Replaced text is not scanned again, and a lone % is copied by the final append.
std::u16string Expand(const std::u16string& text) {
    std::lock_guard<std::mutex> guard(TreeLock());
    const auto& vars = Variables();
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find(u'%', i);
        if (open == std::u16string::npos) break;
        size_t close = text.find(u'%', open + 1);
        if (close == std::u16string::npos) break;
        out.append(text, i, open - i);
        auto it = vars.find(text.substr(open + 1, close - open - 1));
        if (it != vars.end()) {
            out += it->second;
            i = close + 1;
        } else {
            // Unknown names stay as they are; the closing % may open the next name.
            out.append(text, open, close - open);
            i = close;
        }
    }
    out.append(text, i, std::u16string::npos);
    return out;
}

size_t OpenHandleCount() { return detail::OpenHandleCount(); }
std::vector<std::string> OpenHandles() { return OpenHandleReport(nullptr); }

void FailValueWrite(const std::u16string& keyPath, const std::u16string& name, NTSTATUS status, unsigned count) {
    auto guard = Locked();
    // A count of 0 must not be stored: the decrement in TakeInjectedWriteFailure would wrap round
    // and the entry would go on failing writes.
    if (count != 0) WriteFailures().push_back(WriteFailure{keyPath, name, status, count});
}

void ClearValueWriteFailures() {
    auto guard = Locked();
    WriteFailures().clear();
}

// Uses up one failure from the first entry that matches both key and name, or returns
// STATUS_SUCCESS. It takes no lock, so the caller must hold it. With a count of 2, the first call
// leaves 1 and the second erases the entry.
NTSTATUS detail::TakeInjectedWriteFailure(const Key& key, std::u16string_view name) {
    auto& failures = WriteFailures();
    if (failures.empty()) return STATUS_SUCCESS;
    const std::u16string path = FullPath(key);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (!EqualNames(it->keyPath, path) || !EqualNames(it->name, name)) continue;
        // Copied first, because erase invalidates the iterator.
        const NTSTATUS status = it->status;
        if (--it->remaining == 0) failures.erase(it);
        return status;
    }
    return STATUS_SUCCESS;
}

void detail::EndOfRunReset() {
    std::lock_guard<std::mutex> guard(TreeLock());
    if (!g_keepAfterRun) ResetStoreLocked();
    // Pending failures go even when the store is kept, so they cannot leak into the next run.
    WriteFailures().clear();
    g_keepAfterRun = false;
}

}  // namespace sim::reg
