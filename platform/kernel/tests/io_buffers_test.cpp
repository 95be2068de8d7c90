// Buffered, direct and neither I/O as the driver sees it, results copied back, and MDLs.
#include "io_fixture.h"

namespace {

using namespace iotest;
using namespace sim::app;

enum class Op { Read, Write, Ioctl };

// deviceFlags picks the transfer method for reads and writes, while an IOCTL takes it from its own
// control code. Two IOCTL cases set DO_BUFFERED_IO with a direct or neither code and still expect
// "mdl" and "user", which shows that the flag has no say there.
struct BufferCase {
    const char* label;
    ULONG deviceFlags;
    Op op;
    ULONG method;              // for IOCTLs
    const char* expectedSeen;  // what the driver found: "system", "mdl", "user"
};

// The method sits in the low two bits of a control code, so codes built here differ in nothing but
// how their buffers travel.
ULONG Code(ULONG method) { return CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x900, method, FILE_ANY_ACCESS); }

// The handler tells the method apart by which IRP fields are filled in, reads and writes through
// the view it found, and the app side then checks that the bytes arrived.
TEST(Buffers, EachMethodAsTheDriverSeesIt) {
    const BufferCase cases[] = {
        {"buffered read", DO_BUFFERED_IO, Op::Read, 0, "system"},
        {"buffered write", DO_BUFFERED_IO, Op::Write, 0, "system"},
        {"direct read", DO_DIRECT_IO, Op::Read, 0, "mdl"},
        {"direct write", DO_DIRECT_IO, Op::Write, 0, "mdl"},
        {"neither read", 0, Op::Read, 0, "user"},
        {"neither write", 0, Op::Write, 0, "user"},
        {"ioctl buffered", 0, Op::Ioctl, METHOD_BUFFERED, "system"},
        {"ioctl in direct", DO_BUFFERED_IO, Op::Ioctl, METHOD_IN_DIRECT, "mdl"},
        {"ioctl out direct", 0, Op::Ioctl, METHOD_OUT_DIRECT, "mdl"},
        {"ioctl neither", DO_BUFFERED_IO, Op::Ioctl, METHOD_NEITHER, "user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectOk(RunMachine([&] {
            PDRIVER_OBJECT driver = MakeDriver();
            PDEVICE_OBJECT device = MakeDevice(driver, u"\\Device\\Buf");
            device->Flags |= c.deviceFlags;
            // The two sizes differ, 6 and 10, so the length checks in the handler also tell which
            // buffer was described. There is no terminator in `in`, hence the comparisons by
            // count.
            char in[6] = {'i', 'n', 'p', 'u', 't', '!'};
            char out[10] = {};
            std::string seen;
            Handlers()[device] = [&](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
                PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
                // Other requests, such as the open and close of the handle, carry no data to
                // check. They finish here so that they cannot overwrite `seen`.
                if (stack->MajorFunction != IRP_MJ_READ && stack->MajorFunction != IRP_MJ_WRITE &&
                    stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
                    return Complete(irp, STATUS_SUCCESS);
                EXPECT_EQ(irp->RequestorMode, UserMode);
                // An IOCTL counts as going to the device because it carries input as well; a read
                // has no input to verify.
                const bool toDevice = stack->MajorFunction != IRP_MJ_READ;
                char* inView = nullptr;   // where the driver reads the caller's input
                char* outView = nullptr;  // where it writes the caller's output
                if (stack->MajorFunction == IRP_MJ_READ) {
                    EXPECT_EQ(stack->Parameters.Read.Length, sizeof out);
                }
                if (stack->MajorFunction == IRP_MJ_WRITE) {
                    EXPECT_EQ(stack->Parameters.Write.Length, sizeof in);
                }
                // The MDL must be tested before the system buffer, because a direct IOCTL has
                // both. With the order swapped, "ioctl in direct" would be recorded as "system".
                if (irp->MdlAddress != nullptr) {
                    seen = "mdl";
                    char* mapped = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
                    EXPECT_TRUE(irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED);
                    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
                        // Input still comes buffered; the MDL describes the output buffer.
                        EXPECT_EQ(mapped, out);
                        inView = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
                        EXPECT_NE(inView, in);
                        outView = mapped;
                    } else {
                        EXPECT_EQ(mapped, toDevice ? in : out);
                        (toDevice ? inView : outView) = mapped;
                    }
                } else if (irp->AssociatedIrp.SystemBuffer != nullptr) {
                    seen = "system";
                    // One system buffer serves both directions, so the input has to be compared
                    // before the result is written over it.
                    inView = outView = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
                    EXPECT_NE(inView, in);
                    EXPECT_NE(outView, out);
                } else {
                    seen = "user";
                    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
                        // METHOD_NEITHER hands over the caller's raw pointers: input in
                        // Type3InputBuffer, output in UserBuffer. Plain reads and writes have just
                        // UserBuffer for whichever buffer they use.
                        inView = static_cast<char*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
                        EXPECT_EQ(inView, in);
                    } else if (toDevice) {
                        inView = static_cast<char*>(irp->UserBuffer);
                    }
                    outView = static_cast<char*>(irp->UserBuffer);
                }
                if (toDevice) {
                    EXPECT_EQ(std::memcmp(inView, "input!", 6), 0);
                }
                if (stack->MajorFunction != IRP_MJ_WRITE) std::memcpy(outView, "result", 6);
                // The 6 becomes the byte count the app receives. In the buffered cases it also
                // limits the copy back to 6 of the 10 output bytes.
                return Complete(irp, STATUS_SUCCESS, 6);
            };
            InApp([&] {
                Handle h = kInvalidHandle;
                ASSERT_EQ(CreateFile("\\Device\\Buf", &h), STATUS_SUCCESS);
                ULONG n = 0;
                // Starts as a failure, so a case whose operation matched none of the branches
                // below could not pass.
                NTSTATUS status = STATUS_UNSUCCESSFUL;
                if (c.op == Op::Read) status = ReadFile(h, out, sizeof out, &n);
                if (c.op == Op::Write) status = WriteFile(h, in, sizeof in, &n);
                if (c.op == Op::Ioctl) status = DeviceIoControl(h, Code(c.method), in, sizeof in, out, sizeof out, &n);
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(n, 6u);
                // A write was never given `out`, so there is no result to compare.
                if (c.op != Op::Write) {
                    EXPECT_EQ(std::string(out, 6), "result");
                }
                CloseHandle(h);
            });
            EXPECT_EQ(seen, c.expectedSeen);
            // Whichever method was used, no pool block with either tag may be left once the
            // request is over and the handle is closed.
            EXPECT_EQ(sim::PoolOutstandingBlocks(MAKE_POOL_TAG("IoSB")), 0u);
            EXPECT_EQ(sim::PoolOutstandingBlocks(MAKE_POOL_TAG("Mdl ")), 0u);
        }));
    }
}

// The number of bytes copied back is the smaller of Information and the output length, provided
// the status is not an error. Information 3 with length 8 gives "abc.....", and 64 with length 8
// gives "abcdefgh".
TEST(Buffers, BufferedOutputIsNotCopiedOnErrorAndIsBoundedByTheCallersBuffer) {
    struct CopyCase {
        const char* label;
        NTSTATUS status;
        ULONG_PTR information;
        const char* expected;
    };
    // STATUS_BUFFER_OVERFLOW has warning severity, so it fails NT_SUCCESS and yet its data is
    // copied. The decision therefore has to rest on error severity and not on NT_SUCCESS.
    const CopyCase cases[] = {
        {"success", STATUS_SUCCESS, 3, "abc....."},
        {"warning still copies", STATUS_BUFFER_OVERFLOW, 4, "abcd...."},
        {"error copies nothing", STATUS_INVALID_PARAMETER, 4, "........"},
        {"information beyond the output buffer", STATUS_SUCCESS, 64, "abcdefgh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectOk(RunMachine([&] {
            PDRIVER_OBJECT driver = MakeDriver();
            PDEVICE_OBJECT device = MakeDevice(driver, u"\\Device\\Buf");
            Handlers()[device] = [&](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
                if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS);
                // A buffered IOCTL has one system buffer as large as the longer of its two
                // lengths, here max(16, 8) = 16. A shorter `in` would make this copy run past its
                // end.
                std::memcpy(irp->AssociatedIrp.SystemBuffer, "abcdefghijklmnop", 16);   // input was 16 bytes
                return Complete(irp, c.status, c.information);
            };
            InApp([&] {
                Handle h = kInvalidHandle;
                ASSERT_EQ(CreateFile("\\Device\\Buf", &h), STATUS_SUCCESS);
                char in[16] = {};
                // Eight dots and a terminator. The call passes 8 as the length, so the terminator
                // survives even the case with Information 64 and the array can be read as a
                // string.
                char out[9] = "........";
                ULONG n = 0;
                EXPECT_EQ(DeviceIoControl(h, Code(METHOD_BUFFERED), in, 16, out, 8, &n), c.status);
                EXPECT_EQ(std::string(out), c.expected);
                CloseHandle(h);
            });
        }));
    }
}

// For direct I/O the caller's pages are probed and locked before the driver is called, so a
// failure there goes straight back to the app and the dispatch routine does not run.
TEST(Buffers, ProbeFailureFailsTheRequest) {
    ExpectOk(RunMachine([] {
        PDRIVER_OBJECT driver = MakeDriver();
        PDEVICE_OBJECT device = MakeDevice(driver, u"\\Device\\Direct");
        device->Flags |= DO_DIRECT_IO;
        int reads = 0;
        Handlers()[device] = [&](PDEVICE_OBJECT, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ) ++reads;
            return Complete(irp, STATUS_SUCCESS);
        };
        InApp([&] {
            Handle h = kInvalidHandle;
            ASSERT_EQ(CreateFile("\\Device\\Direct", &h), STATUS_SUCCESS);
            char buffer[32];
            ULONG n = 0;
            // Armed just before the read, so the next probe is the one that fails. The second
            // ReadFile shows that the failure applies to one probe and that the handle still
            // works.
            sim::io::FailProbeAndLockNumber(1, STATUS_INVALID_USER_BUFFER);
            EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &n), STATUS_INVALID_USER_BUFFER);
            EXPECT_EQ(reads, 0);
            EXPECT_EQ(ReadFile(h, buffer, sizeof buffer, &n), STATUS_SUCCESS);
            EXPECT_EQ(reads, 1);
            CloseHandle(h);
        });
        // The failed request must have given up its IRP as well, although no driver completed it.
        EXPECT_EQ(sim::io::OutstandingIrps(), 0u);
    }));
}

TEST(Mdl, DescribesTheBufferAndChainsOnTheIrp) {
    ExpectOk(RunMachine([] {
        // Page alignment makes the offsets below predictable: start lies 4000 bytes into the first
        // page, and its 200 bytes end at 4200, past the 4096 boundary and so in the second page.
        alignas(4096) static char buffer[3 * 4096];
        char* start = buffer + 4000;
        PIRP irp = IoAllocateIrp(1, FALSE);
        PMDL first = IoAllocateMdl(start, 200, FALSE, FALSE, irp);
        // TRUE marks a secondary buffer, which is linked behind the MDL already on the IRP. With
        // FALSE it would replace `first` in irp->MdlAddress.
        PMDL second = IoAllocateMdl(buffer, 10, TRUE, FALSE, irp);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(irp->MdlAddress, first);
        EXPECT_EQ(first->Next, second);
        // StartVa is the address rounded down to its page and ByteOffset is the remainder, so the
        // two add up to the original address: buffer + 4000.
        EXPECT_EQ(first->StartVa, buffer);
        EXPECT_EQ(first->ByteOffset, 4000u);
        EXPECT_EQ(MmGetMdlVirtualAddress(first), start);
        EXPECT_EQ(MmGetMdlByteCount(first), 200u);
        EXPECT_EQ(MmProbeAndLockPages(first, KernelMode, IoWriteAccess), STATUS_SUCCESS);
        EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, NormalPagePriority), start);
        EXPECT_TRUE(first->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
        // Mapping pages that are mapped already must give the same address again.
        EXPECT_EQ(MmMapLockedPages(first, KernelMode), start);
        // The pages are unlocked before the MDL that describes them is freed.
        MmUnlockPages(first);
        EXPECT_FALSE(first->MdlFlags & MDL_PAGES_LOCKED);
        IoFreeMdl(second);
        IoFreeMdl(first);
        // Both MDLs were freed by hand above, so the IRP must not keep pointing at them.
        irp->MdlAddress = nullptr;
        IoFreeIrp(irp);
    }));
}

}  // namespace
