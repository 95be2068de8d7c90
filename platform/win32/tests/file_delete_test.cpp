// Deleting files and folders: what stays and with which error, and the attributes around it.
#include "fw_generic_machine.h"
#include "usb/usb_sim.h"
#include "win32_fixture.h"

namespace {

using win32test::InProcess;

// The framework's test driver installed for a vendor device, plugged so that its image is loaded.
sim::machine::Machine MachineWithLoadedDriver() {
    sim::machine::Machine m = fwe2e::FrameworkMachine("delete", {});
    // Turns each image's file name into a full path in the folder given by the
    // PN48_TEST_DRIVER_DIR macro.
    for (auto& [path, file] : m.images) file = std::string(PN48_TEST_DRIVER_DIR) + "/" + file;
    // A second machine is parsed just for its file list, which then replaces the list of the
    // framework's machine. The images and everything else stay as FrameworkMachine made them.
    sim::machine::Machine files = win32test::Machine(R"({"files": [
        {"path": "C:\\Pkg\\plain.inf"}, {"path": "C:\\Pkg\\locked.inf", "attributes": ["readonly"]},
        {"path": "C:\\Pkg\\open.inf"}, {"path": "C:\\Pkg\\empty\\"}, {"path": "C:\\Pkg\\full\\x.txt"},
        {"path": "C:\\Pkg\\cwd\\"}]})");
    m.files = files.files;
    return m;
}

TEST(DeleteFile, RefusesWhatIsInUseOrProtected) {
    sim::RunResult run = win32test::OnMachine(MachineWithLoadedDriver(), [] {
        // The driver's image is in use only once the device has been set up, so the test waits for
        // Plug and Play to settle before it tries to delete the file.
        PDEVICE_OBJECT pdo = sim::usb::Plug(fwe2e::VendorDevice());
        sim::pnp::WaitIdle();
        // Opened from outside the process under test, so the deletion meets somebody else's
        // handle.
        sim::win32::HoldOpen("C:\\Pkg\\open.inf");
        InProcess([] {
            struct Case {
                const char* path;
                BOOL deleted;
                DWORD error;
            };
            // Each row gives a path, the result and the last error. The last row spells the name
            // in another case, and it is the one deletion in the table that works.
            const Case cases[] = {
                {"C:\\Pkg\\locked.inf", FALSE, ERROR_ACCESS_DENIED},                      // read-only
                {"C:\\Tests\\probe.exe", FALSE, ERROR_ACCESS_DENIED},                     // the running program
                {"C:\\Windows\\System32\\drivers\\pn48tfw.sys", FALSE, ERROR_ACCESS_DENIED},   // a loaded driver
                {"C:\\Windows\\System32\\kernel32.dll", FALSE, ERROR_ACCESS_DENIED},      // a loaded module
                {"C:\\Pkg\\open.inf", FALSE, ERROR_SHARING_VIOLATION},                    // held open
                {"C:\\Pkg\\empty", FALSE, ERROR_ACCESS_DENIED},                           // a folder
                {"C:\\Pkg\\missing.inf", FALSE, ERROR_FILE_NOT_FOUND},
                {"C:\\Nowhere\\missing.inf", FALSE, ERROR_PATH_NOT_FOUND},
                {"C:\\Pkg\\plain.inf\\x", FALSE, ERROR_PATH_NOT_FOUND},
                {"C:\\pkg\\PLAIN.INF", TRUE, ERROR_SUCCESS},
            };
            for (const Case& c : cases) {
                // A successful call need not set the last error. Without this reset the row that
                // succeeds would see the error of the row before it.
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(DeleteFileA(c.path), c.deleted) << c.path;
                EXPECT_EQ(GetLastError(), c.error) << c.path;
                // Comes after the check of GetLastError because this query can change it. The path
                // must be missing if it was deleted or was never there, and present if access or
                // sharing stopped the deletion: missing.inf gives true on both sides, locked.inf
                // false on both.
                EXPECT_EQ(GetFileAttributesA(c.path) == INVALID_FILE_ATTRIBUTES, c.deleted || (c.error != ERROR_ACCESS_DENIED && c.error != ERROR_SHARING_VIOLATION)) << c.path;
            }
            // Normal attributes first, as the uninstaller does, and the read-only file goes.
            EXPECT_TRUE(SetFileAttributesA("C:\\Pkg\\locked.inf", FILE_ATTRIBUTE_NORMAL));
            EXPECT_EQ(GetFileAttributesA("C:\\Pkg\\locked.inf"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
            // The same file was refused in the table above; clearing the read-only bit is all that
            // changed.
            EXPECT_TRUE(DeleteFileA("C:\\Pkg\\locked.inf"));
            return 0;
        });
        sim::win32::ReleaseHold("C:\\Pkg\\open.inf");
        // Checked from outside the process: plain.inf went under its other spelling, and open.inf
        // outlived the attempt.
        EXPECT_FALSE(sim::win32::Stat("C:\\Pkg\\plain.inf"));
        EXPECT_TRUE(sim::win32::Stat("C:\\Pkg\\open.inf"));
        // The device is removed and the removal is allowed to finish before the machine ends.
        sim::usb::Unplug(pdo);
        sim::pnp::WaitIdle();
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(RemoveDirectory, OnlyAnEmptyFolderGoes) {
    // Starts from a fresh machine, so files deleted in the test above are here again. No device is
    // plugged in this one.
    sim::RunResult run = win32test::OnMachine(MachineWithLoadedDriver(), [] {
        sim::win32::ProgramOptions cwd;
        // Makes C:\Pkg\cwd the program's current directory, which keeps that empty folder from
        // being removed.
        cwd.currentDirectory = "C:\\Pkg\\cwd";
        InProcess([] {
            struct Case {
                const char* path;
                BOOL removed;
                DWORD error;
            };
            // A missing folder gives ERROR_FILE_NOT_FOUND and a file gives ERROR_DIRECTORY. The
            // row that succeeds also shows that a trailing backslash is accepted.
            const Case cases[] = {
                {"C:\\Pkg\\full", FALSE, ERROR_DIR_NOT_EMPTY},
                {"C:\\Pkg\\plain.inf", FALSE, ERROR_DIRECTORY},
                {"C:\\Pkg\\nothing", FALSE, ERROR_FILE_NOT_FOUND},
                {"C:\\Pkg\\cwd", FALSE, ERROR_SHARING_VIOLATION},   // the program's current directory
                {"C:\\", FALSE, ERROR_ACCESS_DENIED},
                {"C:\\Pkg\\empty\\", TRUE, ERROR_SUCCESS},
            };
            for (const Case& c : cases) {
                // Cleared for the same reason as in the deletion test: the last row succeeds right
                // after one that fails.
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(RemoveDirectoryA(c.path), c.removed) << c.path;
                EXPECT_EQ(GetLastError(), c.error) << c.path;
            }
            // The folder refused in the first row can go once its single file has been deleted.
            EXPECT_TRUE(DeleteFileA("C:\\Pkg\\full\\x.txt"));
            EXPECT_TRUE(RemoveDirectoryA("C:\\Pkg\\full"));
            return 0;
        }, cwd);
        // The folders empty and full are gone, and every refused path is still there. The list
        // does not contain C:\Pkg itself.
        EXPECT_EQ(sim::win32::ListTree("C:\\Pkg"), (std::vector<std::string>{"C:\\Pkg\\cwd", "C:\\Pkg\\locked.inf", "C:\\Pkg\\open.inf", "C:\\Pkg\\plain.inf"}));
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

TEST(FileAttributes, FailureValueAndSettableBits) {
    sim::RunResult run = win32test::OnMachine(win32test::Machine(R"({"files": [
        {"path": "C:\\Pkg\\a.inf", "attributes": ["hidden", "system"]}]})"),
                                              [] {
        InProcess([] {
            // Exactly the attributes given in the JSON come back, with no archive bit added.
            EXPECT_EQ(GetFileAttributesA("C:\\Pkg\\a.inf"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
            // This folder has no entry of its own; it exists because a file's path runs through
            // it.
            EXPECT_EQ(GetFileAttributesA("C:\\Pkg"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
            DWORD missing = GetFileAttributesA("C:\\Pkg\\b.inf");
            EXPECT_EQ(missing, INVALID_FILE_ATTRIBUTES);
            EXPECT_NE(missing & FILE_ATTRIBUTE_DIRECTORY, 0u);   // so a test of the bit alone is no existence test
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            // The directory bit and unknown bits do not change; NORMAL with others is ignored.
            EXPECT_TRUE(SetFileAttributesA("C:\\Pkg", FILE_ATTRIBUTE_READONLY | 0x40000));
            // The folder keeps its directory bit although the call did not pass it, takes the
            // read-only bit and drops 0x40000.
            EXPECT_EQ(GetFileAttributesA("C:\\Pkg"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
            EXPECT_TRUE(SetFileAttributesA("C:\\Pkg\\a.inf", FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE));
            // Setting replaces the old bits and does not add to them: hidden and system are gone,
            // and so is NORMAL, which has a meaning only when it stands alone.
            EXPECT_EQ(GetFileAttributesA("C:\\Pkg\\a.inf"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
            EXPECT_FALSE(SetFileAttributesA("C:\\Pkg\\b.inf", FILE_ATTRIBUTE_NORMAL));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            return 0;
        });
    });
    EXPECT_TRUE(run.ok()) << run.report.Format();
}

}  // namespace
