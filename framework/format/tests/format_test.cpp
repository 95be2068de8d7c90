// The formatter: every conversion through VESKUSB_FormatString, and the string sink on its own.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "framework/format/format.h"
#include "platform/kernel/sim.h"

using namespace std::string_literals;

namespace {

constexpr ULONG kTag = MAKE_POOL_TAG("VUgz");

// Runs body on a fresh simulated machine and expects a clean run (no bug check, no leaked pool).
void InMachine(const std::function<void()>& body) {
    sim::RunResult result = sim::Run(sim::Options{}, body);
    EXPECT_TRUE(result.ok()) << result.report.Format() << (result.leaks.empty() ? "" : result.leaks[0]);
}

std::u16string Text(const UNICODE_STRING& s) {
    // Goes by Length, which counts bytes, so embedded NULs are kept and no terminator is needed.
    return s.Buffer == nullptr ? std::u16string() : std::u16string(s.Buffer, s.Length / 2);
}

void FreeString(UNICODE_STRING& s) {
    if (s.Buffer != nullptr) ExFreePool(s.Buffer);
    // Clearing the string lets the same variable start the next step as an empty one.
    s = UNICODE_STRING{};
}

// A string with a pool buffer of `capacity` characters holding `text`.
UNICODE_STRING PoolString(const std::u16string& text, USHORT capacity) {
    UNICODE_STRING s{};
    // The sink passes the old buffer to ExFreePool when it grows, so this one must come from the
    // pool. Sharing the sink's tag lets one block count cover both the old and the new buffer.
    s.Buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, capacity * 2, kTag));
    s.MaximumLength = static_cast<USHORT>(capacity * 2);
    s.Length = static_cast<USHORT>(text.size() * 2);
    // No terminator is written, and capacity must be at least the text's length.
    std::copy(text.begin(), text.end(), s.Buffer);
    return s;
}

// Formats through a nested "%:" run whose arguments come from this call's own list.
NTSTATUS FormatNested(PUNICODE_STRING s, PCWSTR outer, PCWSTR inner, ...) {
    va_list args;
    va_start(args, inner);
    // "%:" takes both inner and &args from the outer list. The 9 after them belongs to the outer
    // %d, so printing it shows that the outer list continues at the right argument once the nested
    // run is done.
    NTSTATUS status = VESKUSB_FormatString(s, TRUE, outer, inner, &args, 9);
    va_end(args);
    return status;
}

struct Row {
    const char* call;
    std::function<NTSTATUS(PUNICODE_STRING)> format;
    // Kept as a counted string because one row expects a NUL inside its text.
    std::u16string expected;
    NTSTATUS status;
};

// Fills the first two fields of a Row: the arguments' source text as the failure label, and a call
// that formats them into a growing string. The row itself adds the expected text and status. The
// arguments are evaluated when the lambda runs, and locals are captured by reference, so rows must
// be run while those locals live.
#define FMT(...) #__VA_ARGS__, [&](PUNICODE_STRING s) { return VESKUSB_FormatString(s, TRUE, __VA_ARGS__); }

constexpr NTSTATUS OK = STATUS_SUCCESS;
// VESKUSB_FormatString reports a null String as STATUS_INVALID_PARAMETER and every other failure
// as this one value, whether the format, the space or the pool was at fault.
constexpr NTSTATUS FAIL = STATUS_UNSUCCESSFUL;

TEST(FormatString, EveryConversionAndItsEdgeCases) {
    InMachine([] {
        const char narrow[] = "abcdef";
        const WCHAR wide[] = u"abcdef";
        // A USB string descriptor (bLength, bDescriptorType, UTF-16LE text) at an odd address.
        alignas(2) UCHAR raw[1 + 8] = {0, 8, 3, 'U', 0, 'S', 0, 'B', 0};
        // The %B row takes its count from the length byte: (8 - 2) / 2 = 3 characters, starting
        // after the two header bytes.
        const UCHAR* descriptor = raw + 1;
        // The last two zero bytes are the terminator at which %S stops; the two pairs before them
        // read as "hi".
        alignas(2) UCHAR pairs[1 + 6] = {0, 'h', 0, 'i', 0, 0, 0};
        // Typed as a pointer so that a full pointer-sized null goes through the variable
        // arguments; a bare 0 would be passed as an int.
        const void* nullText = nullptr;

        // Several rows put a %d after conversions that take no argument. If one of those did
        // consume a value, the %d would print something else and the row would fail.
        const std::vector<Row> rows = {
            {FMT(u"plain text"), u"plain text", OK},
            {FMT(u""), u"", OK},
            // Integers.
            {FMT(u"%d|%d|%d", 42, -5, 0), u"42|-5|0", OK},
            {FMT(u"%d", INT_MIN), u"-2147483648", OK},
            {FMT(u"%+d %+d", 5, -5), u"+5 -5", OK},
            {FMT(u"% d|% d", 5, -5), u" 5|-5", OK},
            {FMT(u"%+ d", 5), u"+5", OK},
            {FMT(u"%05d", -5), u"-0005", OK},
            {FMT(u"%+05d", 5), u"+0005", OK},
            {FMT(u"%-5d|", -5), u"-5   |", OK},
            {FMT(u"%5d|", -5), u"   -5|", OK},
            {FMT(u"%.3d", 7), u"007", OK},
            {FMT(u"%.0d|%.0u", 0, 0), u"|", OK},
            {FMT(u"%05.3d", 7), u"00007", OK},
            {FMT(u"%ld %lu", -1, 7u), u"-1 7", OK},
            {FMT(u"%u|%u", 0u, 0xFFFFFFFFu), u"0|4294967295", OK},
            {FMT(u"%o|%#o|%#o", 8u, 8u, 0u), u"10|010|00", OK},
            {FMT(u"%04x", 0x1Au), u"001a", OK},
            {FMT(u"%#x|%#X|%X", 0x1Au, 0x1Au, 0xABCDEFu), u"0x1a|0X1A|ABCDEF", OK},
            {FMT(u"%#x|%x|%.0x|%#.0x|", 0u, 0u, 0u, 0u), u"0x0|0||0x|", OK},
            {FMT(u"%#5x|%#05x", 0x1Au, 0x1Au), u" 0x1a|0x01a", OK},
            {FMT(u"%#p", reinterpret_cast<void*>(0x1A)), u"0X1a", OK},
            {FMT(u"%p|%08p", reinterpret_cast<void*>(0x1234ABCD), reinterpret_cast<void*>(0xBEEF)), u"1234abcd|0000beef", OK},
            // Width and precision from arguments; negatives.
            {FMT(u"%*d|", 5, 42), u"   42|", OK},
            {FMT(u"%*d|", -5, 42), u"42|", OK},
            {FMT(u"%.*d|%.*d|", 3, 7, -3, 0), u"007||", OK},
            {FMT(u"%--5d|%0-5d|%-05s|", 5, 5, "ab"), u"5    |5    |ab   |", OK},
            // Characters.
            {FMT(u"%c%c", 'x', 0x1FF), u"x\u00FF", OK},
            {FMT(u"%lc", 0x0141), u"A", OK},
            {FMT(u"%C%C%C", u'a', u'Z', 0x00E9), u"AZ\u00E9", OK},
            {FMT(u"%3c|%-3C|%.0c", 'x', u'y', 'z'), u"  x|Y  |z", OK},
            {FMT(u"%ls%c", u"ab", 0), u"ab\0"s, OK},
            // NUL-terminated texts.
            {FMT(u"%s|%ls", narrow, wide), u"abcdef|abcdef", OK},
            {FMT(u"%5s|%05s|%.1s|%-4s|", "ab", "ab", "ab", "ab"), u"   ab|000ab|a|ab  |", OK},
            {FMT(u"%.0s|%.10ls|%.*s", "ab", u"ab", 2, "abc"), u"|ab|ab", OK},
            {FMT(u"%S|%lS|%.1S", pairs + 1, pairs + 1, pairs + 1), u"hi|hi|h", OK},
            {FMT(u"%s|%ls|%S|%b|%lb|%B", nullText, nullText, nullText, nullText, 3, nullText, 3, nullText, 3),
             u"{NULL}|{NULL}|{NULL}|{NULL}|{NULL}|{NULL}", OK},
            {FMT(u"%.3ls|%8s|%.2b", nullText, nullText, nullText, 5), u"{NU|  {NULL}|{N", OK},
            // Counted texts.
            {FMT(u"%lb|%b|%.2b|%b|", wide, 3, narrow, 4, narrow, 4, narrow, 0), u"abc|abcd|ab||", OK},
            {FMT(u"%B|%lB|%.1B", descriptor + 2, (descriptor[0] - 2) / 2, descriptor + 2, 2, descriptor + 2, 3),
             u"USB|US|U", OK},
            {FMT(u"%6b|", narrow, 2), u"    ab|", OK},
            // No floating point; these take no argument.
            {FMT(u"%e|%f|%g|%d", 4), u"no floats yet|no floats yet|no floats yet|4", OK},
            {FMT(u"%E|%G|%.2e", 0), u"NO FLOATS YET|NO FLOATS YET|no floats yet", OK},
            // Percent and unknown conversions: printed, no argument taken.
            {FMT(u"100%%|%5%|%-3%|", 0), u"100%|    %|%  |", OK},
            {FMT(u"%i %d", 7), u"%i 7", OK},
            {FMT(u"%F%h%n%Q%d", 3), u"%F%h%n%Q3", OK},
            {FMT(u"%i%d%ls", 3, u"z"), u"%i3z", OK},
            {FMT(u"%4q|%-4q|%lq|%ll|%.3q", 0), u"  %q|%q  |%q|%l|%q", OK},
            // Nested runs.
            {"nested", [](PUNICODE_STRING s) { return FormatNested(s, u"<%:>%d", u"%d-%ls", 5, u"x"); }, u"<5-x>9", OK},
            {"nested with width", [](PUNICODE_STRING s) { return FormatNested(s, u"<%10:>%d", u"%%%C", u'q'); }, u"<%Q>9", OK},
            {"nested malformed", [](PUNICODE_STRING s) { return FormatNested(s, u"<%:>%d", u"ab%"); }, u"<ab", FAIL},
            // Malformed formats keep what was produced and fail.
            {FMT(u"ab%"), u"ab", FAIL},
            {FMT(u"ab%-05"), u"ab", FAIL},
            {FMT(u"ab%.*", 3), u"ab", FAIL},
            {FMT(u"ab%l"), u"ab", FAIL},
        };

        for (const Row& row : rows) {
            UNICODE_STRING s{};
            NTSTATUS status = row.format(&s);
            EXPECT_EQ(status, row.status) << row.call;
            EXPECT_EQ(Text(s), row.expected) << row.call;
            // The terminator is checked only on success: when the engine answers -1,
            // VESKUSB_FormatString returns before writing one.
            if (status == STATUS_SUCCESS) {
                ASSERT_NE(s.Buffer, nullptr) << row.call;
                EXPECT_EQ(s.Buffer[s.Length / 2], 0) << row.call;
            }
            FreeString(s);
        }
    });
}

TEST(FormatString, PointerPrintsItsLow32Bits) {
    InMachine([] {
        UNICODE_STRING s{};
        // The whole pointer at 32 bits; its low half at 64.
        const ULONG_PTR value = static_cast<ULONG_PTR>(0x123456789ABCDEF0ULL);
        EXPECT_EQ(VESKUSB_FormatString(&s, TRUE, u"%p", reinterpret_cast<void*>(value)), STATUS_SUCCESS);
        EXPECT_EQ(Text(s), u"9abcdef0");
        FreeString(s);
    });
}

TEST(FormatString, NullStringIsRefused) {
    // Needs no simulated machine, since the null check returns before the pool is touched.
    EXPECT_EQ(VESKUSB_FormatString(nullptr, TRUE, u"abc"), STATUS_INVALID_PARAMETER);
}

TEST(FormatString, GrowsAnEmptyStringWithoutBufferBy256Spare) {
    InMachine([] {
        UNICODE_STRING s{};
        ASSERT_EQ(VESKUSB_FormatString(&s, TRUE, u"%ls", u"0123456789"), STATUS_SUCCESS);
        // The empty literal before %ls needs no room, so the first growth is for the ten digits: 0
        // used + 10 + 256 spare = 266 characters, or 532 bytes.
        EXPECT_EQ(s.MaximumLength, 532);
        EXPECT_EQ(Text(s), u"0123456789");
        // GrowString zeroes the whole new buffer before copying, so everything from the terminator
        // to the end is 0.
        for (int i = 10; i < 266; ++i) ASSERT_EQ(s.Buffer[i], 0) << i;
        EXPECT_EQ(sim::PoolOutstandingBlocks(kTag), 1u);
        FreeString(s);
        EXPECT_EQ(sim::PoolOutstandingBlocks(kTag), 0u);
    });
}

TEST(FormatString, AppendsToExistingTextAndReplacesTheBuffer) {
    InMachine([] {
        UNICODE_STRING s = PoolString(u"ab", 4);
        // The starting buffer has room for 4 - 2 - 1 = 1 more character, so six new ones force a
        // growth, and "ab" has to be carried over.
        ASSERT_EQ(VESKUSB_FormatString(&s, TRUE, u"%d%ls", 12, u"cdef"), STATUS_SUCCESS);
        EXPECT_EQ(Text(s), u"ab12cdef");
        EXPECT_EQ(s.Buffer[8], 0);
        EXPECT_EQ(sim::PoolOutstandingBlocks(kTag), 1u);   // the old buffer was freed

        // Appends that fit in the spare room allocate nothing.
        uint64_t before = sim::AllocationCount();
        for (int i = 0; i < 100; ++i) ASSERT_EQ(VESKUSB_FormatString(&s, TRUE, u"x"), STATUS_SUCCESS);
        EXPECT_EQ(sim::AllocationCount(), before);
        EXPECT_EQ(s.Length, (8 + 100) * 2);
        FreeString(s);
    });
}

TEST(FormatString, StopsAtTheSizeLimit) {
    InMachine([] {
        // Filled in padding runs up to the last character before the terminator.
        UNICODE_STRING s{};
        // An empty text with this width is all padding, so the string grows again each time its
        // spare room runs out, until the last growth is clamped to 32766 characters. One of those
        // is kept for the terminator, which leaves 32765.
        ASSERT_EQ(VESKUSB_FormatString(&s, TRUE, u"%*s", 32765, ""), STATUS_SUCCESS);
        EXPECT_EQ(s.Length, 32765 * 2);
        EXPECT_EQ(s.MaximumLength, 32766 * 2);
        // Room is 0 and the capacity is already at the limit, so GrowString refuses and the sink
        // answers -1.
        EXPECT_EQ(VESKUSB_FormatString(&s, TRUE, u"x"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(s.Length, 32765 * 2);
        FreeString(s);

        // One text larger than the limit: what fits is kept, and the call fails.
        std::u16string big(40000, u'w');
        // The request for 40000 + 256 characters is clamped to the limit; the sink stores the
        // 32765 that fit and then answers -1.
        ASSERT_EQ(VESKUSB_FormatString(&s, TRUE, u"%ls", big.c_str()), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(s.Length, 32765 * 2);
        FreeString(s);

        VESKUSB_STRING_SINK sink = {&s, STATUS_SUCCESS, TRUE};
        // Calling the sink directly shows the reason in Status, which VESKUSB_FormatString folds
        // into its general failure.
        EXPECT_EQ(VESKUSB_StringSink(&sink, big.c_str(), 40000), -1);
        EXPECT_EQ(sink.Status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(s.Length, 32765 * 2);
        // A count of 0 never exceeds the room, so even a full string accepts it. The earlier
        // failure stays in Status, because a later call that succeeds does not reset it.
        EXPECT_EQ(VESKUSB_StringSink(&sink, big.c_str(), 0), 0);
        FreeString(s);
    });
}

TEST(FormatString, PoolFailureKeepsWhatFitAndFails) {
    InMachine([] {
        UNICODE_STRING s{};
        sim::FailAllocationNumber(1);
        EXPECT_EQ(VESKUSB_FormatString(&s, TRUE, u"abc"), STATUS_UNSUCCESSFUL);
        // With no buffer and no growth the count is cut to 0, so the copy is skipped and the null
        // buffer is never written.
        EXPECT_EQ(s.Buffer, nullptr);
        EXPECT_EQ(s.Length, 0);

        s = PoolString(u"ab", 4);
        VESKUSB_STRING_SINK sink = {&s, STATUS_SUCCESS, TRUE};
        // The numbering starts at this call: PoolString has already allocated, so the allocation
        // that fails is the sink's growth.
        sim::FailAllocationNumber(1);
        // Room is 4 - 2 - 1 = 1, so only the c is stored. Status keeps the pool error, since the
        // sink sets STATUS_BUFFER_TOO_SMALL only when no failure is recorded yet.
        EXPECT_EQ(VESKUSB_StringSink(&sink, u"cdefgh", 6), -1);
        EXPECT_EQ(sink.Status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(Text(s), u"abc");
        // The old buffer survives because GrowString allocates the new one before freeing it.
        EXPECT_EQ(s.MaximumLength, 8);

        // Every allocation of a longer run failing in turn: never a leak, never a success.
        for (uint64_t n = 1; n <= 3; ++n) {
            UNICODE_STRING t{};
            sim::FailAllocationNumber(n);
            // The full text is 300 + 1 + 600 + 1 + 900 = 1802 characters. Each growth adds roughly
            // 256 to 272, so more than three are needed and each n from 1 to 3 really hits one.
            NTSTATUS status = VESKUSB_FormatString(&t, TRUE, u"%*s|%*s|%*s", 300, "a", 600, "b", 900, "c");
            sim::ClearAllocationFailures();
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << n;
            FreeString(t);
        }
        FreeString(s);
    });
}

TEST(FormatString, FixedBufferTruncatesAndReportsIt) {
    InMachine([] {
        WCHAR buffer[6] = {u'?', u'?', u'?', u'?', u'?', u'#'};   // 5 usable, one guard
        // MaximumLength is in bytes: 10 covers five characters and leaves the guard outside. Grow
        // must stay FALSE for this array, because growing would pass it to ExFreePool.
        UNICODE_STRING s{0, 10, buffer};

        VESKUSB_STRING_SINK sink = {&s, STATUS_SUCCESS, FALSE};
        // Room is 5 - 0 - 1 = 4. A fixed buffer answers with the short count, while a growing
        // string that cannot hold the text answers -1.
        EXPECT_EQ(VESKUSB_StringSink(&sink, u"abcdefgh", 8), 4);
        EXPECT_EQ(Text(s), u"abcd");
        EXPECT_EQ(sink.Status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(VESKUSB_StringSink(&sink, u"x", 1), 0);

        // A text that fits exactly, leaving the terminator's character.
        s.Length = 0;
        // Each VESKUSB_FormatString call builds its own sink, so the error recorded in the one
        // above does not carry over.
        EXPECT_EQ(VESKUSB_FormatString(&s, FALSE, u"%ls", u"abcd"), STATUS_SUCCESS);
        EXPECT_EQ(buffer[4], 0);

        // A cut body or literal fails; the text stays terminated inside the buffer.
        s.Length = 0;
        // The engine counts only the four characters taken from a cut body, which matches the
        // growth in Length. The sink's Status alone makes this call fail, and it is tested after
        // the terminator is written.
        EXPECT_EQ(VESKUSB_FormatString(&s, FALSE, u"%ls", u"abcdefgh"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Text(s), u"abcd");
        EXPECT_EQ(buffer[4], 0);
        s.Length = 0;
        EXPECT_EQ(VESKUSB_FormatString(&s, FALSE, u"abcdefgh"), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Text(s), u"abcd");

        // No room for the terminator at all: fail without writing past the buffer.
        s.Length = 10;
        // Length equals MaximumLength, so capacity 5 <= used 5 and the call returns before storing
        // a terminator at index 5.
        EXPECT_EQ(VESKUSB_FormatString(&s, FALSE, u""), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(buffer[5], u'#');
        UNICODE_STRING none{};
        // A string without a buffer has capacity 0 and leaves by the same check, before Buffer is
        // followed.
        EXPECT_EQ(VESKUSB_FormatString(&none, FALSE, u""), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(none.Buffer, nullptr);
        EXPECT_EQ(sim::PoolOutstandingBlocks(kTag), 0u);
    });
}

TEST(FormatString, EmptyTextGrowsForTheTerminator) {
    InMachine([] {
        UNICODE_STRING s{};
        // The sink sees only a count of 0 and does not grow. The buffer comes from the growth
        // VESKUSB_FormatString makes itself when capacity 0 <= used 0.
        ASSERT_EQ(VESKUSB_FormatString(&s, TRUE, u""), STATUS_SUCCESS);
        ASSERT_NE(s.Buffer, nullptr);
        EXPECT_EQ(s.Length, 0);
        EXPECT_EQ(s.Buffer[0], 0);
        FreeString(s);
    });
}

// A sink that records each call and takes at most `limit` characters in total.
struct Recorder {
    std::vector<LONG> calls;
    std::u16string text;
    LONG limit = INT_MAX;
    bool refuse = false;   // answer -1 once the limit is reached

    static LONG Sink(PVOID context, const WCHAR* text, LONG count) {
        Recorder* r = static_cast<Recorder*>(context);
        // Recorded before the limit is applied, so calls holds what was offered, zero counts
        // included, and not what was taken.
        r->calls.push_back(count);
        LONG room = r->limit - static_cast<LONG>(r->text.size());
        // A refused call stores nothing, unlike the string sink, which keeps what fits before it
        // answers -1.
        if (r->refuse && count > room) return -1;
        LONG taken = count < room ? count : room;
        r->text.append(text, taken);
        return taken;
    }
};

LONG FormatToRecorder(Recorder& r, PCWSTR format, ...) {
    va_list args;
    va_start(args, format);
    LONG result = VESKUSB_FormatV(Recorder::Sink, &r, format, args);
    va_end(args);
    return result;
}

TEST(FormatEngine, HandsOutputOverInFewCalls) {
    Recorder r;
    std::string narrow(150, 'n');
    std::u16string wide(100, u'w');
    ASSERT_EQ(FormatToRecorder(r, u"ab%40d%s%ls", 1, narrow.c_str(), wide.c_str()), 2 + 40 + 150 + 100);
    // Literal, padding 16+16+7, the digit, the empty literal before %s, widened chunks of 64,
    // the empty literal before %ls, the UTF-16 text whole, the empty final literal.
    EXPECT_EQ(r.calls, (std::vector<LONG>{2, 16, 16, 7, 1, 0, 64, 64, 22, 0, 100, 0}));

    Recorder pairs;
    UCHAR bytes[] = {'o', 0, 'k', 0};
    ASSERT_EQ(FormatToRecorder(pairs, u"%B", bytes, 2), 2);
    // Byte pairs arrive one character per call; the zeros are the empty literals before and after
    // the directive.
    EXPECT_EQ(pairs.calls, (std::vector<LONG>{0, 1, 1, 0}));
    EXPECT_EQ(pairs.text, u"ok");
}

TEST(FormatEngine, ShortSinkStopsLiteralsAndPaddingButNotBodies) {
    // A body that is not taken whole counts what was taken; the next non-empty literal stops.
    Recorder body;
    body.limit = 3;
    // The closing literal is empty: 0 taken of 0 is not short, so the run ends normally with 3.
    EXPECT_EQ(FormatToRecorder(body, u"%s", "abcdef"), 3);
    EXPECT_EQ(body.text, u"abc");
    Recorder pairs;
    pairs.limit = 1;
    UCHAR bytes[] = {'o', 0, 'k', 0};
    EXPECT_EQ(FormatToRecorder(pairs, u"%B", bytes, 2), 1);
    Recorder literal;
    literal.limit = 3;
    // The "!" is offered when no room is left; 0 taken of 1 is short and stops the run.
    EXPECT_EQ(FormatToRecorder(literal, u"%s!", "abcdef"), -1);
    Recorder padding;
    padding.limit = 3;
    // Width 5 with one digit needs four blanks, and only three are taken.
    EXPECT_EQ(FormatToRecorder(padding, u"%5d", 1), -1);

    // A sink that refuses stops the engine anywhere, bodies included.
    for (PCWSTR format : {u"abcdef", u"%6d", u"%ls", u"%s", u"%B"}) {
        Recorder refusing;
        refusing.limit = 3;
        refusing.refuse = true;
        UCHAR text[] = {'a', 0, 'b', 0, 'c', 0, 'd', 0, 0, 0};
        // The second character of the format picks an argument of the type the directive reads.
        // For the plain literal it is passed but never read.
        const void* arg = format[1] == u'l' ? static_cast<const void*>(u"abcdef")
                          : format[1] == u's' ? static_cast<const void*>("abcdef")
                                              : static_cast<const void*>(text);
        // %6d needs an int where the others take a pointer. The trailing 4 is the count for %B,
        // whose characters go singly, so the fourth is the one refused.
        LONG result = format[1] == u'6' ? FormatToRecorder(refusing, format, 1)
                                        : FormatToRecorder(refusing, format, arg, 4);
        EXPECT_EQ(result, -1) << static_cast<char>(format[1]);
    }
}

TEST(FormatNumber, WritesDigitsBackwards) {
    // Sixteen characters are enough for the values below, the longest being 11 octal digits. A
    // large value in radix 2 would need more.
    WCHAR buffer[16];
    PWCHAR end = buffer + 16;
    auto digits = [&](ULONG value, ULONG radix) {
        PWCHAR first = VESKUSB_FormatNumber(value, radix, end);
        return std::u16string(first, end);
    };
    // Zero gives no digits at all, which suits "%.0d"; a caller that wants "0" has to supply it.
    EXPECT_EQ(digits(0, 10), u"");
    EXPECT_EQ(digits(1234567890, 10), u"1234567890");
    EXPECT_EQ(digits(0xFFFFFFFF, 8), u"37777777777");
    EXPECT_EQ(digits(0xDEADBEEF, 16), u"deadbeef");
    EXPECT_EQ(digits(5, 2), u"101");
}

TEST(FormatPad, EmitsRunsOfSixteen) {
    Recorder r;
    EXPECT_EQ(VESKUSB_FormatPad(40, Recorder::Sink, &r, u'*'), 40);
    EXPECT_EQ(r.calls, (std::vector<LONG>{16, 16, 8}));
    EXPECT_EQ(r.text, std::u16string(40, u'*'));
    // Counts below 1 return 0 without calling the sink.
    EXPECT_EQ(VESKUSB_FormatPad(0, Recorder::Sink, &r, u'*'), 0);
    EXPECT_EQ(VESKUSB_FormatPad(-3, Recorder::Sink, &r, u'*'), 0);
    Recorder short_sink;
    short_sink.limit = 20;
    // The first run of 16 fits; the second finds room for only 4, which counts as a failure.
    EXPECT_EQ(VESKUSB_FormatPad(40, Recorder::Sink, &short_sink, u'*'), -1);
}

}  // namespace
