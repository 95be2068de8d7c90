// The object namespace: \??, \DosDevices, symbolic links and name lookup.
#include "io_fixture.h"

namespace {

using namespace iotest;

// Checks how names resolve to devices through symbolic links, and how links are created, listed,
// deleted and reported when left over. The lookup test builds two devices and four links, then
// runs a table of these rows through ResolveName. The other tests work on links alone, with
// targets for which no device is created. Links outlive the Name objects used to create them, so a
// body that must end without leaks has to delete its own.
struct LookupCase {
    std::u16string path;
    NTSTATUS status;
    const char* device;        // "com", "modem" or "" for no device
    std::u16string remainder;
};

TEST(Namespace, LookupThroughLinks) {
    const LookupCase cases[] = {
        {u"\\Device\\pn48mdm000", STATUS_SUCCESS, "modem", u""},
        {u"\\device\\PN48MDM000", STATUS_SUCCESS, "modem", u""},
        {u"\\Device\\pn48mdm000\\Tsp", STATUS_SUCCESS, "modem", u"\\Tsp"},
        {u"\\??\\COM3", STATUS_SUCCESS, "modem", u""},
        {u"\\DosDevices\\COM3", STATUS_SUCCESS, "modem", u""},
        {u"\\GLOBAL??\\com3\\Tsp", STATUS_SUCCESS, "modem", u"\\Tsp"},
        {u"\\??\\Chained", STATUS_SUCCESS, "modem", u""},          // link to a link
        {u"\\??\\Other", STATUS_SUCCESS, "com", u""},
        {u"\\??\\COM4", STATUS_OBJECT_NAME_NOT_FOUND, "", u""},
        {u"\\Device\\Missing", STATUS_OBJECT_NAME_NOT_FOUND, "", u""},
        {u"\\??\\Dangling", STATUS_OBJECT_NAME_NOT_FOUND, "", u""},  // target gone
        {u"\\Nowhere\\X", STATUS_OBJECT_PATH_NOT_FOUND, "", u""},
        {u"COM3", STATUS_OBJECT_NAME_INVALID, "", u""},
    };
    ExpectOk(RunMachine([&] {
        PDRIVER_OBJECT driver = MakeDriver();
        PDEVICE_OBJECT modem = MakeDevice(driver, u"\\Device\\pn48mdm000");
        PDEVICE_OBJECT other = MakeDevice(driver, u"\\Device\\Other");
        Name com3(u"\\DosDevices\\COM3"), modemName(u"\\Device\\pn48mdm000");
        Name chained(u"\\??\\Chained"), com3Target(u"\\DosDevices\\COM3");
        Name otherLink(u"\\??\\Other"), otherName(u"\\Device\\Other");
        Name dangling(u"\\??\\Dangling"), gone(u"\\Device\\Gone");
        ASSERT_EQ(IoCreateUnprotectedSymbolicLink(com3.get(), modemName.get()), STATUS_SUCCESS);
        // Makes a two-step chain: Chained leads to \DosDevices\COM3, which leads to
        // \Device\pn48mdm000.
        ASSERT_EQ(IoCreateSymbolicLink(chained.get(), com3Target.get()), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateSymbolicLink(otherLink.get(), otherName.get()), STATUS_SUCCESS);
        // Creation succeeds although \Device\Gone does not exist; the missing target shows up at
        // lookup.
        ASSERT_EQ(IoCreateSymbolicLink(dangling.get(), gone.get()), STATUS_SUCCESS);
        for (const auto& c : cases) {
            SCOPED_TRACE(sim::io::ToUtf8(c.path));
            sim::io::ResolvedName resolved;
            EXPECT_EQ(sim::io::ResolveName(c.path, &resolved), c.status);
            // Failing rows are judged by status alone, so their device and remainder columns are
            // not compared.
            if (c.status != STATUS_SUCCESS) continue;
            EXPECT_EQ(resolved.device, std::string(c.device) == "modem" ? modem : other);
            EXPECT_EQ(resolved.remainder, c.remainder);
        }
        // ExpectOk treats a remaining link as a leak, so all four are removed, including the
        // dangling one.
        for (Name* link : {&com3, &chained, &otherLink, &dangling}) EXPECT_EQ(IoDeleteSymbolicLink(link->get()), STATUS_SUCCESS);
    }));
}

TEST(Namespace, LinkCollisionsAndDeletion) {
    ExpectOk(RunMachine([] {
        Name link(u"\\DosDevices\\COM7"), same(u"\\??\\com7"), target(u"\\Device\\X");
        EXPECT_EQ(IoCreateSymbolicLink(link.get(), target.get()), STATUS_SUCCESS);
        EXPECT_EQ(IoCreateUnprotectedSymbolicLink(same.get(), target.get()), STATUS_OBJECT_NAME_COLLISION);
        auto links = sim::io::SymbolicLinks();
        ASSERT_EQ(links.size(), 1u);
        // The listing keeps the spelling used at creation.
        EXPECT_EQ(links[0].name, u"\\DosDevices\\COM7");
        EXPECT_EQ(links[0].target, u"\\Device\\X");
        // Deleting through the other spelling removes the same link; a repeat finds nothing.
        EXPECT_EQ(IoDeleteSymbolicLink(same.get()), STATUS_SUCCESS);
        EXPECT_EQ(IoDeleteSymbolicLink(same.get()), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_TRUE(sim::io::SymbolicLinks().empty());
    }));
}

TEST(Namespace, LinkLeftAtEndIsReported) {
    sim::RunResult result = RunMachine([] {
        Name link(u"\\DosDevices\\COM9"), target(u"\\Device\\Y");
        IoCreateSymbolicLink(link.get(), target.get());
    });
    EXPECT_FALSE(result.bugChecked);
    // A forgotten link does not stop the machine; it appears as one leak that names the link.
    ASSERT_EQ(result.leaks.size(), 1u);
    EXPECT_NE(result.leaks[0].find("\\DosDevices\\COM9"), std::string::npos) << result.leaks[0];
}

}  // namespace
