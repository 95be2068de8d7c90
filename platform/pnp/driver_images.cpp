// Driver images: loaded from the ImagePath of their service key (mapped by the machine to a
// built image), DriverEntry called with the service key, unloaded when their last device goes,
// with the image's pool checked for leaks.
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "kernel/io_sim.h"
#include "kernel/registry_store.h"
#include "pnp/image_resources.h"
#include "pnp/pnp_state.h"

namespace sim::pnp::detail {
namespace {

// A service name becomes a running driver in steps: its registry key gives an ImagePath, the
// machine's configuration maps that to a file, and the file is opened with dlopen and its
// DriverEntry called. The result is kept in the manager's image list, which owns it and lets a
// second load of the same service return the first image. Unloading waits until the driver has no
// device objects, then deletes the driver object, checks for leaked pool and closes the image.
const std::u16string kServices = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

// The lowest byte comes first, as tags are laid out in little-endian memory: 0x31474154 gives
// "TAG1". Unprintable bytes become dots.
std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return s;
}

// An address inside the image, used to pick out the pool blocks that belong to it.
void* EntryAddress(DriverImage* image) { return dlsym(image->handle, "DriverEntry"); }

// The width of an image file in bits, or 0 when it is not an image of a width known here.
int ImageBits(const std::string& file) {
    unsigned char ident[EI_NIDENT] = {};
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return 0;
    size_t n = std::fread(ident, 1, sizeof ident, f);
    std::fclose(f);
    // A short file or one without the ELF magic gives 0, and LoadDriver then leaves the verdict to
    // dlopen.
    if (n != sizeof ident || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return 0;
    return ident[EI_CLASS] == ELFCLASS32 ? 32 : ident[EI_CLASS] == ELFCLASS64 ? 64 : 0;
}

constexpr int kMachineBits = sizeof(void*) * 8;

}  // namespace

// Returns the image, or null with the reason in problem. Callers must go by the pointer: code is
// preset to the load failure and keeps that value on success too.
DriverImage* LoadDriver(const std::string& service, std::string* problem, ULONG* code, NTSTATUS* status) {
    *code = CM_PROB_DRIVER_FAILED_LOAD;
    *status = STATUS_SUCCESS;
    Manager* m = M();
    for (auto& img : m->images)
        if (machine::UpperAscii(img->service) == machine::UpperAscii(service)) return img.get();

    if (!sim::reg::KeyExists(kServices + Wide(service))) {
        *problem = "service " + service + " is not installed";
        return nullptr;
    }
    std::optional<std::string> imagePath = ReadRegString(kServices + Wide(service), u"ImagePath");
    if (!imagePath) {
        *problem = "service " + service + " has no ImagePath";
        return nullptr;
    }
    // The configured paths are looked up in upper case, so the case used in the registry does not
    // matter.
    auto it = m->config.images.find(machine::UpperAscii(*imagePath));
    std::string file = it != m->config.images.end() ? it->second : "";
    // A relative file is taken from imageDir: "a.so" with "/img" becomes "/img/a.so".
    if (!file.empty() && file[0] != '/' && !m->config.imageDir.empty()) file = m->config.imageDir + "/" + file;
    if (file.empty() || access(file.c_str(), R_OK) != 0) {
        *problem = "no driver image: " + *imagePath;
        return nullptr;
    }
    if (m->config.imageFilePresent && !m->config.imageFilePresent(*imagePath)) {
        *problem = "the driver image file is missing: " + *imagePath;
        return nullptr;
    }
    // A machine runs images of its own width only.
    const int bits = ImageBits(file);
    // Tested before dlopen, so that a wrong width gets a message naming both widths.
    if (bits != 0 && bits != kMachineBits) {
        *problem = "driver image " + *imagePath + " is a " + std::to_string(bits) + "-bit image; this machine loads " +
                   std::to_string(kMachineBits) + "-bit images";
        return nullptr;
    }
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* err = dlerror();
        *problem = "driver image " + *imagePath + " does not load: " + (err != nullptr ? err : "?");
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    if (entry == nullptr) {
        dlclose(handle);
        *problem = "driver image " + *imagePath + " has no DriverEntry";
        return nullptr;
    }
    // The resources come from the image itself; the message table is in place before
    // DriverEntry runs, as the image's is on the system.
    ImageResources resources =
        ReadImageResources(static_cast<const DRIVER_RESOURCE_TABLE*>(dlsym(handle, "DriverResources")));
    // A resource problem is noted but does not stop the load.
    if (!resources.problem.empty()) Note("driver image " + *imagePath + ": " + resources.problem);
    PDRIVER_OBJECT driver = nullptr;
    // The callback holds resources by reference, so they may be moved into the image record only
    // after this call.
    NTSTATUS entryStatus = sim::io::CreateDriverObject(
        u"\\Driver\\" + Wide(service),
        [entry, &resources](PDRIVER_OBJECT d, PUNICODE_STRING path) {
            sim::io::RegisterMessageTable(d, resources.messages);
            return entry(d, path);
        },
        &driver, kServices + Wide(service));
    if (!NT_SUCCESS(entryStatus)) {
        dlclose(handle);
        *code = CM_PROB_FAILED_DRIVER_ENTRY;
        *status = entryStatus;
        *problem = "DriverEntry of " + service + " failed (" + Hex32(entryStatus) + ")";
        return nullptr;
    }
    auto image = std::make_unique<DriverImage>();
    image->service = service;
    image->imagePath = *imagePath;
    image->file = file;
    image->handle = handle;
    image->driver = driver;
    image->resources = std::move(resources);
    Note("loaded " + service + " from " + *imagePath);
    // Listed only after DriverEntry has succeeded, so a failed driver leaves no entry behind.
    m->images.push_back(std::move(image));
    return m->images.back().get();
}

void UnloadIfUnused(DriverImage* image) {
    Manager* m = M();
    // The driver still has a device object, so the image must stay mapped.
    if (image->driver->DeviceObject != nullptr) return;
    sim::io::DeleteDriverObject(image->driver, true);
    image->driver = nullptr;
    // Counted after the driver object is deleted, so that memory freed on the way out is not
    // reported, and before dlclose, because EntryAddress needs the open handle.
    std::vector<sim::PoolBlock> left = sim::PoolBlocksOfImage(EntryAddress(image));
    if (!left.empty()) {
        // Blocks are grouped by tag, so three blocks under two tags read as two entries with their
        // counts.
        std::map<ULONG, uint64_t> perTag;
        for (const sim::PoolBlock& b : left) ++perTag[b.tag];
        std::string detail = image->service + " unloaded with " + std::to_string(left.size()) + " pool block(s):";
        for (auto& [tag, n] : perTag) detail += " '" + TagText(tag) + "' x" + std::to_string(n);
        sim::BugCheck(0xC4, "pool-leaked-at-unload", detail);
    }
    dlclose(image->handle);
    Note("unloaded " + image->service);
    // Destroys the DriverImage, so the image pointer is dead from here on.
    m->images.remove_if([image](const std::unique_ptr<DriverImage>& p) { return p.get() == image; });
}

void UnloadDriverIfUnused(PDRIVER_OBJECT driver) {
    for (auto& img : M()->images) {
        if (img->driver == driver) {
            UnloadIfUnused(img.get());
            // The loop must end here, since the unload may have erased the element it stands on.
            return;
        }
    }
}

void UnloadAll() {
    Manager* m = M();
    // Works on a copy of the pointers, because UnloadIfUnused removes entries from the list being
    // walked.
    std::vector<DriverImage*> all;
    for (auto& img : m->images) all.push_back(img.get());
    for (DriverImage* img : all) {
        if (img->driver->DeviceObject != nullptr) {
            Note(img->service + " still has devices and stays loaded");
            continue;
        }
        UnloadIfUnused(img);
    }
}

}  // namespace sim::pnp::detail

namespace sim::pnp {

// Gives an empty list when there is no manager.
std::vector<std::string> LoadedImagePaths() {
    std::vector<std::string> out;
    if (detail::Manager* m = detail::M())
        for (auto& img : m->images) out.push_back(img->imagePath);
    return out;
}

}  // namespace sim::pnp
