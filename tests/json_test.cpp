// The JSON component: string literals as the tools print them, and the
// strict reader that the tests and the simulated provider's relay use.
#include <tarvik_json/json.hpp>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Every allocation of this program, counted as malloc gives it out, so that
// a test can see the most that a call had allocated at once.
std::atomic<std::size_t> allocated{0};
// The highest total seen since a test last set it. A test sets it to the current total just before
// the call it measures.
std::atomic<std::size_t> allocated_peak{0};

// Adds the block to the running total, then raises the peak if the new total is above it. It
// throws as operator new must, and a failed request leaves both counters as they were.
void *counted_allocation(std::size_t size) {
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // give a real pointer even for size zero.
    void *block = std::malloc(size == 0 ? 1 : size);
    if (!block)
        throw std::bad_alloc();
    // The usable size, not the requested one, is counted, because counted_release can ask for the
    // same figure again and the total comes out even. The atomic += yields the new total, so `now`
    // includes this block.
    const std::size_t now = allocated += malloc_usable_size(block);
    std::size_t peak = allocated_peak.load();
    // A failed exchange loads the current peak into `peak`, and the condition is then tried again.
    // With now = 500 and peak = 400, if another thread stores 600 first, the exchange fails, peak
    // becomes 600 and the loop ends without lowering it.
    while (now > peak && !allocated_peak.compare_exchange_weak(peak, now)) {
    }
    return block;
}

// Takes null, as delete must, and leaves the total alone for it.
void counted_release(void *block) noexcept {
    if (!block)
        return;
    // The size has to be asked for before free, since the block may not be touched afterwards.
    allocated -= malloc_usable_size(block);
    std::free(block);
}

} // namespace

// Replaces the global allocator for the whole program, the library's containers and GoogleTest
// included. The standard new[] and nothrow forms call this one by default, so they are counted
// too; the forms for over-aligned types are not.
void *operator new(std::size_t size) {
    return counted_allocation(size);
}
void operator delete(void *block) noexcept {
    counted_release(block);
}
// The size given by the compiler is ignored: the total was raised by malloc's usable size, which
// may be larger, and must fall by the same amount.
void operator delete(void *block, std::size_t) noexcept {
    counted_release(block);
}

namespace {

using tarvik_json::Value;
using namespace std::string_literals;

// A value written back in one canonical form (members in key order, numbers
// as written), so that a whole document is compared at once.
std::string canonical(const Value &value) {
    // There is no default, so a compiler that checks switches can point out a kind added later.
    // The "?" after the switch is reached only by a value outside the listed kinds.
    switch (value.kind) {
    case Value::Kind::null:
        return "null";
    case Value::Kind::boolean:
        return value.boolean ? "true" : "false";
    case Value::Kind::number:
        // The text rather than the parsed double, so that 2E-2 and -0 are compared exactly as they
        // stood in the document.
        return value.text;
    case Value::Kind::string:
        return tarvik_json::quoted(value.text);
    case Value::Kind::array: {
        std::string out = "[";
        // A size above 1 means that something follows the bracket. For [1,2] the first item finds
        // "[" and gets no comma, the second finds "[1" and gets one. This works because no value's
        // canonical form is empty.
        for (const Value &item : value.items)
            out += (out.size() > 1 ? "," : "") + canonical(item);
        return out + "]";
    }
    case Value::Kind::object: {
        std::string out = "{";
        for (const auto &[key, member] : value.members)
            out += (out.size() > 1 ? "," : "") + tarvik_json::quoted(key) + ":" + canonical(member);
        return out + "}";
    }
    }
    return "?";
}

// The expected literals are raw strings, so their backslashes are the characters of the output.
// The NUL is appended to a std::string, since a plain C literal would end at it.
TEST(Json, QuotedEscapesQuotesBackslashesAndControlsOnly) {
    const struct {
        std::string text;
        std::string literal;
    } cases[] = {
        {"", R"("")"},
        {"car", R"("car")"},
        {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
        // DEL and every byte from 0x80 up pass: UTF-8 stays as it is.
        {"\x7f v\xc3\xa9lo \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"\x7f v\xc3\xa9lo \xe2\x82\xac \xf0\x9f\x98\x80\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tarvik_json::quoted(c.text), c.literal);
}

TEST(Json, ParseReadsEveryKindOfValue) {
    const struct {
        std::string text;
        std::string canonical;
    } cases[] = {
        {" \t\r\n{\"b\" : [1, -0.5e+3, 0, -0, 2E-2, true, false, null, \"x\"] , \"a\":{}}\n",
         R"({"a":{},"b":[1,-0.5e+3,0,-0,2E-2,true,false,null,"x"]})"},
        {"[[[]],{}]", "[[[]],{}]"},
        {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        {R"("\u0041\u00e9\u20AC")", "\"A\xc3\xa9\xe2\x82\xac\""},
        // A surrogate pair is one code point, U+1F600, in four bytes.
        {R"("\ud83d\uDE00")", "\"\xf0\x9f\x98\x80\""},
        {R"("\u0000")", R"("\u0000")"},
        {"\"v\xc3\xa9lo \xf4\x8f\xbf\xbf\"", "\"v\xc3\xa9lo \xf4\x8f\xbf\xbf\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(canonical(tarvik_json::parse(c.text)), c.canonical);
    }
    // These three values are exact in binary, so the doubles can be compared with == and need no
    // tolerance.
    const Value numbers = tarvik_json::parse("[-12.5, 1e3, 0.125]");
    ASSERT_EQ(numbers.items.size(), 3u);
    EXPECT_EQ(numbers.items[0].number, -12.5);
    EXPECT_EQ(numbers.items[1].number, 1000);
    EXPECT_EQ(numbers.items[2].number, 0.125);
    // Both sides are std::string, so the length counts: one NUL character, not an empty text.
    EXPECT_EQ(tarvik_json::parse(R"("\u0000")").text, "\0"s);
}

// The offset counts bytes from zero. A missing token is reported where it should have stood, while
// a bad escape is reported at its backslash, a number out of range at its first character and a
// repeated key at its opening quote: in {"a":1,"b":2,"a":3} that quote is byte 13.
TEST(Json, ParseRefusesBadTextWithWhatAndWhere) {
    // As many open brackets as the reader allows. One more is refused at offset max_depth, the
    // position of the extra bracket. The expected message spells out 256, so a change of max_depth
    // has to be made there as well.
    const std::string deepest(tarvik_json::max_depth, '[');
    const struct {
        std::string text;
        std::string what;
        std::size_t offset;
    } cases[] = {
        {"", "a value expected", 0},
        {"   ", "a value expected", 3},
        {"{} x", "text after the value", 3},
        {"[1]]", "text after the value", 3},
        {"01", "text after the value", 1},
        {"[1,]", "a value expected", 3},
        {"[1 2]", "']' expected", 3},
        {"{\"a\":1,}", "a string expected", 7},
        {"{a:1}", "a string expected", 1},
        {"{\"a\" 1}", "':' expected", 5},
        {"{\"a\":1", "'}' expected", 6},
        {R"({"a":1,"b":2,"a":3})", "a repeated key \"a\"", 13},
        {"-", "a digit expected", 1},
        {"1.", "a digit expected", 2},
        {"1.e5", "a digit expected", 2},
        {"1e+", "a digit expected", 3},
        {"+1", "a value expected", 0},
        {".5", "a value expected", 0},
        {"1e400", "a number out of range", 0},
        {"tru", "a value expected", 0},
        {"True", "a value expected", 0},
        {"NaN", "a value expected", 0},
        {"'a'", "a value expected", 0},
        {"// note\n1", "a value expected", 0},
        {"\"abc", "an unterminated string", 4},
        {"\"ab\\", "an unterminated string", 4},
        {"\"a\nb\"", "a control character in a string", 2},
        {R"("\x")", "an unknown escape \\x", 1},
        {R"("ab\u12")", "a short \\u escape", 3},
        {R"("\u12g4")", "a short \\u escape", 1},
        {R"("\ud800")", "a lone high surrogate", 1},
        {R"("\ud800\u0041")", "a lone high surrogate", 1},
        {R"("\ud800\ud800")", "a lone high surrogate", 1},
        {R"("\udc00\ud800")", "a lone low surrogate", 1},
        {"\"a\xc3\"", "invalid UTF-8", 2},            // cut short
        {"\"\xc0\xaf\"", "invalid UTF-8", 1},         // overlong '/'
        {"\"\xe0\x80\xaf\"", "invalid UTF-8", 1},     // overlong in three bytes
        {"\"\xed\xa0\x80\"", "invalid UTF-8", 1},     // a surrogate, encoded
        {"\"\xf4\x90\x80\x80\"", "invalid UTF-8", 1}, // above U+10FFFF
        {"\"\xe2\x82\x41\"", "invalid UTF-8", 1},     // no continuation byte
        {"\"\x80\"", "invalid UTF-8", 1},             // a continuation byte alone
        {"\"\xff\"", "invalid UTF-8", 1},
        {deepest + "[", "nesting deeper than 256", tarvik_json::max_depth},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            tarvik_json::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const tarvik_json::ParseError &error) {
            EXPECT_EQ(error.offset(), c.offset);
            EXPECT_EQ(std::string(error.what()),
                      "JSON: " + c.what + " at offset " + std::to_string(c.offset));
        }
    }
    // The deepest nesting allowed is read.
    EXPECT_NO_THROW(tarvik_json::parse(deepest + std::string(tarvik_json::max_depth, ']')));
}

// `start`, then entry(0), entry(1) and so on between commas, as many as keep
// the text within `size`, then `end`.
std::string filled(std::string_view start, const std::function<std::string(std::size_t)> &entry,
                   std::size_t size, std::string_view end) {
    std::string text(start);
    // The loop ends only through the size check. From the second entry on a comma is added each
    // time, so the text grows even if an entry is empty.
    for (std::size_t n = 0;; ++n) {
        const std::string next = (n > 0 ? "," : "") + entry(n);
        // The closing part is counted before an entry is taken, so it always still fits after the
        // last one. With "[", entries of "[]", "]" and a size of 1500, 499 entries make 1498
        // bytes, and one more would make 1501.
        if (text.size() + next.size() + end.size() > size)
            break;
        text += next;
    }
    return text + std::string(end);
}

// A fixed allowance plus a share for each byte of text. The test also expects this very number in
// the refusal's message, so the sum here must stay the one that the reader uses.
std::size_t bound_of(std::size_t text_size) {
    return tarvik_json::memory_allowance + tarvik_json::memory_per_text_byte * text_size;
}

// What a value takes stays within its text's bound, and a text beyond it is
// refused before its value is built: "[[],[],...]" of 1 MiB took 107 MB.
TEST(Json, TheMemoryOfAValueIsBoundedByItsText) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    // Makes an entry function that ignores its index. The inner lambda copies the string, because
    // it lives on after the reference passed to `same` is gone.
    const auto same = [](const std::string &entry) {
        return [entry](std::size_t) { return entry; };
    };
    const struct {
        const char *name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"empty arrays", filled("[", same("[]"), mib, "]"), false},
        {"zeros", filled("[", same("0"), mib, "]"), false},
        {"empty objects in a member", filled(R"({"a":[)", same("{}"), mib, "]}"), false},
        {"empty arrays within the allowance", filled("[", same("[]"), 1500, "]"), true},
        {"a classification table of one-letter names",
         filled(R"({"channel":7,"classes":[)", same(R"({"id":1,"name":"c"})"), mib, "]}"), true},
        {"a long string", "\"" + std::string(mib, 's') + "\"", true},
        {"many members with long keys",
         filled(
             "{",
             [](std::size_t n) {
                 // The index makes each key different, as a repeated key would be refused, and the
                 // length forces a separate allocation for each key.
                 return "\"member " + std::to_string(n) + ", a key too long for a short string\":0";
             },
             mib, "}"),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The case texts already exist at this point, so starting the peak at the current total
        // leaves them out of what is measured.
        allocated_peak = allocated.load();
        const std::size_t before = allocated_peak;
        try {
            const Value value = tarvik_json::parse(c.text);
            EXPECT_TRUE(c.accepted) << "accepted";
        } catch (const tarvik_json::ParseError &error) {
            EXPECT_FALSE(c.accepted) << error.what();
            // Only the part up to the offset is compared, because where the reader gives up
            // depends on the text. The check below just asks that it lies inside the text.
            EXPECT_TRUE(std::string(error.what())
                            .starts_with("JSON: more than " +
                                         std::to_string(bound_of(c.text.size())) +
                                         " bytes of memory for a text of " +
                                         std::to_string(c.text.size()) + " bytes at offset "))
                << error.what();
            EXPECT_LT(error.offset(), c.text.size());
        }
        // Read before RecordProperty and the checks, whose own strings would otherwise raise the
        // peak.
        const std::size_t peak = allocated_peak - before;
        RecordProperty(std::string(c.name) + " peak", std::to_string(peak));
        EXPECT_LE(peak, bound_of(c.text.size()));
        // Only the reader's count of each array and object, a few bytes for
        // each byte of the text.
        if (!c.accepted) {
            // For a text of 1 MiB this allows 4 MiB, far less than the built value would take, so
            // passing it shows that the refusal came before the building.
            EXPECT_LE(peak, 4 * c.text.size()) << "a refused text was built";
        }
    }
}

// Whatever quoted() writes, parse() must read back to the same bytes. An escape missed by one side
// or decoded twice by the other shows up here.
TEST(Json, EveryTrickyStringSurvivesTheRoundTrip) {
    std::string controls;
    // Covers the 32 control characters from NUL to 0x1f. They are appended one by one as
    // characters, so the leading NUL does not cut the string short.
    for (char c = 0; c < 0x20; ++c)
        controls += c;
    // The fourth text holds the lowest and highest code points of the two-, three- and four-byte
    // forms of UTF-8: U+0080, U+07FF, U+0800, U+FFFF, U+10000 and U+10FFFF. The third has a real
    // backslash before its u, which must not be read as an escape.
    const std::string cases[] = {
        controls,
        "\"\\/\x7f",
        "\\u0041 is no escape here",
        "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
        "\xe2\x80\xa8 and \xe2\x80\xa9, the line and paragraph separators",
        "",
    };
    for (const std::string &text : cases) {
        const Value read = tarvik_json::parse(tarvik_json::quoted(text));
        EXPECT_EQ(read.kind, Value::Kind::string);
        EXPECT_EQ(read.text, text);
    }
}

// whole() goes by how the number is written as well as by its range. 9223372036854775808 is one
// more than int64_t holds and gives nothing; 1e1 and 1.0 give nothing either, although their
// values are whole.
TEST(Json, MembersAndWholeNumbers) {
    const Value document = tarvik_json::parse(
        R"({"id":-9223372036854775808,"big":9223372036854775808,"half":1.5,"ten":1e1,"one":1.0,)"
        R"("text":"1","list":[7]})");
    const struct {
        const char *key;
        std::optional<int64_t> whole;
    } cases[] = {
        {"id", INT64_MIN},      {"big", std::nullopt}, {"half", std::nullopt},
        {"ten", std::nullopt},  {"one", std::nullopt}, {"text", std::nullopt},
        {"list", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(document.has(c.key));
        EXPECT_EQ(document[c.key].whole(), c.whole);
    }
    EXPECT_EQ(document["list"].items.at(0).whole(), 7);
    EXPECT_FALSE(document.has("missing"));
    // The lookup throws for an absent key instead of adding an empty member, so callers ask has()
    // first when a member is optional.
    EXPECT_THROW(document["missing"], std::out_of_range);
    // A member of something that is no object.
    EXPECT_FALSE(document["list"].has("id"));
    EXPECT_THROW(document["list"]["id"], std::out_of_range);
}

// One chain visits empty containers, an object and an array inside an array, and a value after a
// closed container, the places where a comma is easily lost or doubled. json() puts its text in as
// given, so 1.500000000 keeps its zeros.
TEST(JsonWriter, PlacesCommasAndColonsAtEveryDepth) {
    tarvik_json::Writer json;
    json.object()
        .key("empty")
        .object()
        .end_object()
        .key("none")
        .array()
        .end_array()
        .key("rows")
        .array()
        .object()
        .key("id")
        .number(0)
        .key("name")
        .string_or_null(nullptr)
        .end_object()
        .array()
        .boolean(true)
        .boolean(false)
        .null()
        .end_array()
        .number(7)
        .end_array()
        .key("last")
        .json("1.500000000")
        .end_object();
    EXPECT_EQ(json.text(), R"({"empty":{},"none":[],"rows":[{"id":0,"name":null},)"
                           R"([true,false,null],7],"last":1.500000000})");
    // The strict reader refuses a stray comma or colon, so this checks the expected text above
    // too.
    EXPECT_NO_THROW(tarvik_json::parse(json.text()));
}

// The largest uint64_t is above the range of int64_t and has more digits than a double can hold,
// so it must be written as an integer. fixed() rounds, 2/3 to 0.667, and writes zero with the
// requested decimals for NaN and infinity, since JSON has no literal for either.
TEST(JsonWriter, KeysAndStringsAreLiteralsAndNumbersExact) {
    tarvik_json::Writer json;
    json.object()
        .key("say \"hi\"\n")
        .string("\\o/\x01")
        .key("low")
        .number(std::numeric_limits<int64_t>::min())
        .key("high")
        .number(std::numeric_limits<uint64_t>::max())
        .key("rate")
        .fixed(2.0 / 3.0, 3)
        .key("nan")
        .fixed(std::nan(""), 1)
        .key("inf")
        .fixed(-std::numeric_limits<double>::infinity(), 0)
        .end_object();
    EXPECT_EQ(json.text(), R"({"say \"hi\"\n":"\\o/\u0001","low":-9223372036854775808,)"
                           R"("high":18446744073709551615,"rate":0.667,"nan":0.0,"inf":0})");
    const Value read = tarvik_json::parse(json.text());
    EXPECT_EQ(read["say \"hi\"\n"].text, "\\o/\x01");
    EXPECT_EQ(read["low"].whole(), INT64_MIN);
}

// The writer remembers that a value came before. clear() must drop that memory along with the
// text, and take() must do the same as it hands the text over, or the next document would begin
// with a comma or with the old text.
TEST(JsonWriter, ClearStartsTheNextTextWithoutAComma) {
    tarvik_json::Writer json;
    json.number(1);
    EXPECT_EQ(json.text(), "1");
    json.clear();
    json.array().number(2).end_array();
    EXPECT_EQ(json.take(), "[2]");
    json.object().end_object();
    EXPECT_EQ(json.text(), "{}");
}

} // namespace
