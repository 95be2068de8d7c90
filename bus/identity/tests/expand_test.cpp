// The ID template language over fixed tokens, the expansion's limits and pool failure, the
// built-in templates over a function's tokens, and the instance-ID hash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/identity/tests/identity_test_tokens.h"
#include "framework/config/tests/config_machine.h"

namespace {

using idtest::FixedTokens;
using idtest::Shown;

// The result of one expansion, copied out so that the pool buffer can be freed before the checks.
struct Expanded {
    NTSTATUS status;
    std::string text;
    bool terminated;
};

// Expands into an empty target with the first count tokens visible. When no buffer was made, text
// stays empty and terminated stays true.
Expanded Expand(const std::u16string& templateText, ULONG count) {
    CDCBUS_ID_TOKEN_TABLE t;
    FixedTokens(&t, count);
    UNICODE_STRING target = {};
    Expanded e{CDCBUS_ExpandIdTemplate(&target, &t, templateText.c_str()), "", true};
    if (target.Buffer != nullptr) {
        e.text = Shown(target);
        // Length is in bytes, so half of it is the index of the NUL, which must lie inside the
        // buffer but outside the counted text.
        e.terminated = target.Length < target.MaximumLength && target.Buffer[target.Length / 2] == 0;
        ExFreePool(target.Buffer);
    }
    CDCBUS_FreeIdTokens(&t);
    return e;
}

TEST(IdTemplates, Language) {
    struct Case {
        const char16_t* templateText;
        ULONG count;
        NTSTATUS status;
        const char* text;  // on success
    };
    // A "|" in the expected text stands for a NUL. "$VIDx" fails because the longest run is taken
    // as the name, while "${VID}x" limits it. "$GUID" appears with 8 and with 11 tokens to show
    // that Count decides whether a name is known. LINK and MODE are known with 11 but empty, so
    // they leave no text.
    const std::vector<Case> cases = {
        {u"A$$B", 8, STATUS_SUCCESS, "A$B"},
        {u"A$,B$,$,", 8, STATUS_SUCCESS, "A|B||"},
        {u"${VID}x", 8, STATUS_SUCCESS, "1f5ax"},
        {u"$VIDx", 8, STATUS_UNSUCCESSFUL, nullptr},
        {u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,", 8, STATUS_SUCCESS, "USB\\Vid_1f5a&Pid_62b3&Mi_02|"},
        {u"trailing $", 8, STATUS_UNSUCCESSFUL, nullptr},
        {u"$-", 8, STATUS_UNSUCCESSFUL, nullptr},
        {u"$NOPE", 8, STATUS_UNSUCCESSFUL, nullptr},
        {u"$vid", 8, STATUS_UNSUCCESSFUL, nullptr},
        {u"${VI-D}", 8, STATUS_UNSUCCESSFUL, nullptr},
        {u"${}", 8, STATUS_UNSUCCESSFUL, nullptr},
        {u"x${OS", 8, STATUS_SUCCESS, "xNT"},
        {u"x${OS$,tail", 8, STATUS_UNSUCCESSFUL, nullptr},
        {u"$GUID", 8, STATUS_UNSUCCESSFUL, nullptr},
        {u"$GUID", 11, STATUS_SUCCESS, "{00112233-4455-6677-8899-aabbccddeeff}"},
        {u"L$LINK-M${MODE}.", 11, STATUS_SUCCESS, "L-M."},
        {u"", 8, STATUS_SUCCESS, ""},
    };
    cfgtest::RunPool([&] {
        for (const Case& c : cases) {
            Expanded e = Expand(c.templateText, c.count);
            // Narrows each character for the failure message, which is enough for these ASCII
            // templates.
            std::string what(c.templateText, c.templateText + std::char_traits<char16_t>::length(c.templateText));
            EXPECT_EQ(e.status, c.status) << what;
            // Failing cases may leave partial text, which is not compared.
            if (c.text != nullptr) {
                EXPECT_EQ(e.text, c.text) << what;
            }
            // Holds for the failing cases as well: a target with a buffer is terminated whatever
            // the status.
            EXPECT_TRUE(e.terminated) << what;
        }
    });
}

// Text up to 32765 characters fits with its NUL; beyond, the growing string is at its limit.
TEST(IdTemplates, LengthLimit) {
    cfgtest::RunPool([] {
        struct Case {
            size_t literal;
            NTSTATUS status;
        };
        // The lengths stand on both sides of the limit. 40000 characters also cross the sink's
        // piece size and arrive as 16384, 16384 and 7232.
        for (Case c : {Case{32765, STATUS_SUCCESS}, Case{32766, STATUS_BUFFER_TOO_SMALL},
                       Case{40000, STATUS_BUFFER_TOO_SMALL}}) {
            Expanded e = Expand(std::u16string(c.literal, u'a'), 8);
            EXPECT_EQ(e.status, c.status) << c.literal;
            // A failed expansion keeps a prefix no longer than the longest text that succeeds.
            EXPECT_LE(e.text.size(), 32765u) << c.literal;
            EXPECT_TRUE(e.terminated) << c.literal;
        }
        // Many short pieces reach the limit the same way.
        std::u16string many;
        while (many.size() < 40000) many += u"$VID$,";
        // Each "$VID$," is six template characters and gives five of output, "1f5a" and a NUL.
        // 6667 repeats make 33335 characters, past the limit although no single piece is long.
        EXPECT_EQ(Expand(many, 8).status, STATUS_BUFFER_TOO_SMALL);
    });
}

// A target that arrives full has its last character given up for the NUL.
TEST(IdTemplates, FullTargetFails) {
    cfgtest::RunPool([] {
        CDCBUS_ID_TOKEN_TABLE t;
        FixedTokens(&t, 8);
        WCHAR buffer[4] = {u'a', u'b', u'c', u'd'};
        // Length equals MaximumLength, 8 bytes each, so there is no room for a NUL. The buffer is
        // on the stack and must not be freed.
        UNICODE_STRING target = {sizeof(buffer), sizeof(buffer), buffer};
        // An empty template sends nothing to the sink, so the sink reports no failure and the
        // result is the general status from the check for the NUL.
        EXPECT_EQ(CDCBUS_ExpandIdTemplate(&target, &t, u""), STATUS_UNSUCCESSFUL);
        // One WCHAR is given up: 8 - 2 = 6 bytes, and the "d" becomes the NUL.
        EXPECT_EQ(target.Length, 6);
        EXPECT_EQ(buffer[3], 0);
        // A NULL template is refused before the target is touched.
        EXPECT_EQ(CDCBUS_ExpandIdTemplate(&target, &t, nullptr), STATUS_INVALID_PARAMETER);
        CDCBUS_FreeIdTokens(&t);
    });
}

// Whichever growth of the target finds no pool, the expansion fails with
// STATUS_INSUFFICIENT_RESOURCES and keeps its buffer terminated.
TEST(IdTemplates, PoolFailureInTheSink) {
    cfgtest::RunPool([] {
        CDCBUS_ID_TOKEN_TABLE t;
        FixedTokens(&t, 8);
        // 87 repeats of 23 template characters give 1914 characters of output, enough for the
        // target to grow at least four times.
        std::u16string text;
        while (text.size() < 2000) text += u"USB\\Vid_$VID&Pid_$PID$,";
        for (uint64_t n = 1; n <= 4; ++n) {
            UNICODE_STRING target = {};
            // Armed only around the expansion, after the tokens were made, so the failure hits an
            // allocation of the target.
            sim::FailAllocationNumber(n);
            NTSTATUS status = CDCBUS_ExpandIdTemplate(&target, &t, text.c_str());
            sim::ClearAllocationFailures();
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << n;
            // The target has no buffer if its first allocation failed; after a later failure it
            // still owns the smaller one, which has to be freed here.
            if (target.Buffer != nullptr) {
                EXPECT_EQ(target.Buffer[target.Length / 2], 0) << n;
                ExFreePool(target.Buffer);
            }
        }
        CDCBUS_FreeIdTokens(&t);
    });
}

// The built-in lists of the generic, MDLM and TA templates over the same tokens.
TEST(IdTemplates, BuiltInLists) {
    cfgtest::RunPool([] {
        CDCBUS_ID_TOKEN_TABLE t;
        // These tokens leave LINK and MODE empty even with a count of 11, so the TA lists need the
        // two values set below.
        FixedTokens(&t, 11);
        (void)VESKUSB_FormatString(&t.Tokens[CDCBUS_TOKEN_LINK].Value, TRUE, u"00");
        (void)VESKUSB_FormatString(&t.Tokens[CDCBUS_TOKEN_MODE].Value, TRUE, u"03");
        struct Case {
            const WCHAR* templateText;
            const char* text;
        };
        // The lists end in "||", the NUL of the last ID and the one that closes the list, while
        // the device ID ends in a single "|".
        const Case cases[] = {
            {CDCBUS_GenericCompatibleIdTemplate, "USB\\Class_02&SubClass_0a&Prot_01|USB\\Class_02&SubClass_0a|"
                                                 "USB\\Class_02||"},
            {CDCBUS_MdlmCompatibleIdTemplate,
             "USB\\Class_02&SubClass_0a&Prot_01&MDLM_{00112233-4455-6677-8899-aabbccddeeff}|"
             "USB\\Class_02&SubClass_0a&MDLM_{00112233-4455-6677-8899-aabbccddeeff}|"
             "USB\\Class_02&SubClass_0a&Prot_01|USB\\Class_02&SubClass_0a|USB\\Class_02||"},
            {CDCBUS_TaDeviceIdTemplate, "USB\\Vid_1f5a&Pid_62b3&Mi_02&Link_00&Mode_03|"},
            {CDCBUS_TaHardwareIdTemplate,
             "USB\\Vid_1f5a&Pid_62b3&Mi_02&Link_00&Mode_03&Os_NT|"
             "USB\\Vid_1f5a&Pid_62b3&Class_02&SubClass_0a&Prot_01&Link_00&Mode_03&Os_NT|"
             "USB\\Vid_1f5a&Pid_62b3&Class_02&SubClass_0a&Link_00&Mode_03&Os_NT||"},
            {CDCBUS_TaCompatibleIdTemplate,
             "USB\\Class_02&SubClass_0a&Prot_01&Link_00&Mode_03|USB\\Class_02&SubClass_0a&Link_00&Mode_03||"},
        };
        for (const Case& c : cases) {
            UNICODE_STRING target = {};
            EXPECT_EQ(CDCBUS_ExpandIdTemplate(&target, &t, c.templateText), STATUS_SUCCESS) << c.text;
            EXPECT_EQ(Shown(target), c.text);
            if (target.Buffer != nullptr) ExFreePool(target.Buffer);
        }
        CDCBUS_FreeIdTokens(&t);
    });
}

// The two long hardware lists as they stand.
TEST(IdTemplates, LongListsCharacterForCharacter) {
    // The templates are compared before expansion, where "$," is still plain text, so the first
    // real NUL is the end of the literal. A change to the shared macro shows up in both lists.
    EXPECT_EQ(std::u16string(CDCBUS_GenericHardwareIdTemplate),
              u"USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC$,USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS$,$,");
    // Four entries with the GUID, then the ten generic ones.
    EXPECT_EQ(std::u16string(CDCBUS_MdlmHardwareIdTemplate),
              u"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&MDLM_$GUID&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Mi_$IFC&MDLM_$GUID$,USB\\Vid_$VID&Pid_$PID&MDLM_$GUID&Os_$OS$,USB\\Vid_$VID&Pid_$PID&MDLM_$GUID$,USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC$,USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS$,$,");
}

TEST(IdTemplates, SetIdTemplateKeepsAnOverride) {
    cfgtest::RunPool([] {
        CDCBUS_FUNCTION f = {};
        // A failed status comes back as it was, even with good arguments.
        EXPECT_EQ(CDCBUS_SetIdTemplate(STATUS_UNSUCCESSFUL, &f, &f.DeviceIdTemplate, u"x"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(CDCBUS_SetIdTemplate(STATUS_SUCCESS, &f, nullptr, u"x"), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(CDCBUS_SetIdTemplate(STATUS_SUCCESS, &f, &f.DeviceIdTemplate, nullptr), STATUS_INVALID_PARAMETER);
        // None of the three refused calls may have filled the slot.
        EXPECT_EQ(f.DeviceIdTemplate, nullptr);
        ASSERT_EQ(CDCBUS_SetIdTemplate(STATUS_SUCCESS, &f, &f.DeviceIdTemplate, u"ab"), STATUS_SUCCESS);
        PWSTR first = f.DeviceIdTemplate;
        // Four characters are read by range and not as a C string, which would stop at the first
        // NUL and miss the second.
        EXPECT_EQ(std::u16string(first, first + 4), std::u16string(u"ab\0\0", 4));
        // The second template is ignored with a success; the equal pointer below shows that the
        // first copy was neither freed nor replaced.
        EXPECT_EQ(CDCBUS_SetIdTemplate(STATUS_SUCCESS, &f, &f.DeviceIdTemplate, u"cd"), STATUS_SUCCESS);
        EXPECT_EQ(f.DeviceIdTemplate, first);
        ExFreePool(first);
    });
}

TEST(IdHash, Crc16) {
    const UCHAR f0 = 0xF0;
    // Pins the last entry of kHigh: with a start value of 0 the high nibble F selects 0x4600 and
    // the low nibble 0 adds nothing.
    EXPECT_EQ(CDCBUS_IdHashCrc16(&f0, 1, 0), 0x4600);
    EXPECT_EQ(CDCBUS_IdHashCrc16("abc", 3, 0), 0x9738);
    // Continued over a second block, as over a device and then a configuration descriptor.
    EXPECT_EQ(CDCBUS_IdHashCrc16("c", 1, CDCBUS_IdHashCrc16("ab", 2, 0)), 0x9738);
    // A length of 0 returns the start value and does not read the data, so NULL is allowed.
    EXPECT_EQ(CDCBUS_IdHashCrc16(nullptr, 0, 0x1234), 0x1234);
}

}  // namespace
