// Outside text made safe for a log line or a terminal, and the UTF-8
// sequences that it lets pass.
#include <tarvik_text/printable.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Printable, ShowsWhatALineOrATerminalWouldActOn) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"channel 7: car", "channel 7: car"},
        // A forged second line stays on the first.
        {"x\ntarvik-sim: the device is offline", "x\\x0atarvik-sim: the device is offline"},
        {"\r\t\b"s + '\0', "\\x0d\\x09\\x08\\x00"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"\x7f", "\\x7f"},
        // The backslash is doubled, so that an escape seen is one made here.
        {"a\\x0a", "a\\\\x0a"},
        // C1 controls: CSI (U+009B) acts like ESC [ on many terminals.
        {"\xc2\x9b"
         "2J \xc2\x80\xc2\x9f",
         "\\u009b2J \\u0080\\u009f"},
        // Printable UTF-8 passes, U+00A0 just past the C1 controls included.
        {"v\xc3\xa9lo \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80",
         "v\xc3\xa9lo \xc2\xa0\xe2\x82\xac \xf0\x9f\x98\x80"},
        // Bytes that are not UTF-8, each shown on its own.
        {"\xff\xfe", "\\xff\\xfe"},
        {"a\xc3", "a\\xc3"},                          // cut short at the end
        {"\xc3(", "\\xc3("},                          // no continuation byte
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate, encoded
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // above U+10FFFF
        {"\x80", "\\x80"},                            // a continuation byte alone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(tarvik_text::printable(c.text), c.shown);
    }
}

TEST(Printable, Utf8SequenceLengths) {
    const struct {
        std::string text;
        std::size_t at;
        std::size_t length;
    } cases[] = {
        {"a", 0, 1},
        {"\xc2\x80", 0, 2},
        {"\xe0\xa0\x80", 0, 3},
        {"\xef\xbf\xbf", 0, 3},
        {"\xf0\x90\x80\x80", 0, 4},
        {"\xf4\x8f\xbf\xbf", 0, 4},
        {"x\xe2\x82\xac", 1, 3},
        {"\xe2\x82", 0, 0},
        {"\xe0\x9f\xbf", 0, 0},
        {"\xf0\x8f\xbf\xbf", 0, 0},
        {"\xc1\xbf", 0, 0},
        {"\xf5\x80\x80\x80", 0, 0},
        {"a", 1, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.at));
        EXPECT_EQ(tarvik_text::utf8_sequence_length(c.text, c.at), c.length);
    }
}

} // namespace
