/*
 * Turns JSON text into a tree of Values and does the escaping and fixed-point formatting for
 * writing it. Reading is recursive descent in one forward pass: parse() makes a Reader, whose
 * read() looks at one character to choose a kind and calls itself through read_object() and
 * read_array() for what is nested. The reading functions share a single position, at_, and each
 * one leaves it just past what it took, so their order of calls is the grammar. A fault leaves by
 * exception, and no partial Value reaches the caller. The writing half keeps no state beyond the
 * output string.
 */
#include "json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace tarvik_json {
namespace {

char hex_digit(unsigned value) {
    // The mask lets a caller pass a whole byte to get its low digit, as append_quoted() does.
    return "0123456789abcdef"[value & 0xf];
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

// Expects a code point that is no surrogate and at most U+10FFFF, which escape() sees to before
// calling; nothing is checked here. U+00E9, for instance, takes the two-byte branch: 0xc0 | 3 and
// 0x80 | 0x29 give the bytes c3 a9.
void append_utf8(std::string &out, char32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xc0 | (code >> 6));
        out += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += char(0xe0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    } else {
        out += char(0xf0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3f));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    }
}

// A Reader serves for one text, since at_ is never set back to the start. It views the text
// without owning it, and at_ never passes text_.size(), which the calls of substr() rely on: they
// would throw std::out_of_range beyond it.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    Value document() {
        Value value = read(0);
        skip_space();
        // Without this check "1 2" would be read as 1; it is refused at offset 2.
        if (at_ != text_.size())
            fail("text after the value");
        return value;
    }

  private:
    // Reports the current position, so it has to be called before at_ moves past the fault. Where
    // at_ has already moved on, fail_at() is given a saved offset instead.
    [[noreturn]] void fail(const std::string &what) const { fail_at(what, at_); }
    [[noreturn]] static void fail_at(const std::string &what, std::size_t offset) {
        throw ParseError(what, offset);
    }

    bool more() const { return at_ < text_.size(); }
    // Only valid after more() has said yes, as it does no bounds check of its own.
    char next() const { return text_[at_]; }

    void skip_space() {
        while (more() && (next() == ' ' || next() == '\t' || next() == '\n' || next() == '\r'))
            ++at_;
    }
    // White space is skipped even when the answer is no, so a failed expect() reports the offset
    // of the character found, not of the space before it.
    bool take(char c) {
        skip_space();
        if (more() && next() == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c))
            fail(std::string("'") + c + "' expected");
    }
    // On a mismatch at_ stays put, so read() can try one literal after another. What follows the
    // literal is not looked at: in "truex" the "x" is left over, and the caller's check for a
    // comma, a bracket or the end refuses it.
    bool word(std::string_view literal) {
        if (text_.substr(at_, literal.size()) != literal)
            return false;
        at_ += literal.size();
        return true;
    }

    Value read(std::size_t depth) {
        skip_space();
        if (!more())
            fail("a value expected");
        Value value;
        const char c = next();
        if (c == '{' || c == '[') {
            // The outermost container comes with depth 0, so 256 nested ones pass and the 257th is
            // refused at its bracket. Only containers are tested, because a plain value recurses
            // no further.
            if (depth == max_depth)
                fail("nesting deeper than " + std::to_string(max_depth));
            ++at_;
            if (c == '{')
                read_object(value, depth + 1);
            else
                read_array(value, depth + 1);
        } else if (c == '"') {
            value.kind = Value::Kind::string;
            value.text = string();
        } else if (word("true")) {
            value.kind = Value::Kind::boolean;
            value.boolean = true;
        } else if (word("false")) {
            value.kind = Value::Kind::boolean;
        } else if (word("null")) {
            value.kind = Value::Kind::null;
        } else if (c == '-' || is_digit(c)) {
            value.kind = Value::Kind::number;
            value.number = number(value.text);
        } else {
            fail("a value expected");
        }
        return value;
    }

    // Entered just past the opening brace, with the depth already raised by read(). The empty
    // object is settled first, so that after a comma a key is required: {"a":1,} fails with "a
    // string expected".
    void read_object(Value &value, std::size_t depth) {
        value.kind = Value::Kind::object;
        if (take('}'))
            return;
        do {
            // string() skips no white space itself, unlike read() and take().
            skip_space();
            const std::size_t key_at = at_;
            std::string key = string();
            expect(':');
            Value member = read(depth);
            if (!value.members.emplace(key, std::move(member)).second)
                fail_at("a repeated key \"" + key + "\"", key_at);
        } while (take(','));
        expect('}');
    }

    // Works as read_object() does: "[]" is settled before the loop, and in "[1,]" the read() after
    // the comma meets the bracket and fails with "a value expected". Items keep the order of the
    // text.
    void read_array(Value &value, std::size_t depth) {
        value.kind = Value::Kind::array;
        if (take(']'))
            return;
        do
            value.items.push_back(read(depth));
        while (take(','));
        expect(']');
    }

    // Checks the grammar itself: from_chars would take "01", "1." or "+1".
    double number(std::string &written) {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (more() && is_digit(next()))
                ++at_;
            if (at_ == from)
                fail("a digit expected");
        };
        if (next() == '-')
            ++at_;
        // A leading zero ends the whole part. In "01" the number read is "0", and the "1" left
        // over is refused by the caller.
        if (more() && next() == '0')
            ++at_;
        else
            digits();
        if (more() && next() == '.') {
            ++at_;
            digits();
        }
        if (more() && (next() == 'e' || next() == 'E')) {
            ++at_;
            if (more() && (next() == '+' || next() == '-'))
                ++at_;
            digits();
        }
        // Kept as written because whole() works from these characters, not from the double.
        written.assign(text_.substr(start, at_ - start));
        double number = 0;
        const auto [end, error] =
            std::from_chars(written.data(), written.data() + written.size(), number);
        // The grammar has already passed here, so this is about size alone, as with 1e400. The
        // offset is that of the number's first character.
        if (error == std::errc::result_out_of_range)
            fail_at("a number out of range", start);
        if (error != std::errc() || end != written.data() + written.size())
            fail_at("a malformed number", start);
        return number;
    }

    std::string string() {
        if (!more() || next() != '"')
            fail("a string expected");
        ++at_;
        std::string out;
        // Each turn either throws, returns or moves at_ forward, which is what ends the loop.
        // plain_run() must therefore accept at least the byte that sent the loop to it: if its
        // conditions became stricter than the tests here, the loop would spin on that byte.
        for (;;) {
            if (!more())
                fail("an unterminated string");
            const auto byte = static_cast<unsigned char>(next());
            if (byte == '"') {
                ++at_;
                return out;
            }
            if (byte < 0x20)
                fail("a control character in a string");
            if (byte == '\\')
                escape(out);
            else if (byte < 0x80)
                plain_run(out);
            else
                utf8_sequence(out);
        }
    }

    // Appends at once the run of characters that stand for themselves: a
    // byte at a time, a classification table of 33 MB took the relay 14 s of
    // a core under ThreadSanitizer.
    void plain_run(std::string &out) {
        const char *const run = text_.data() + at_;
        const char *const end = text_.data() + text_.size();
        const char *past = run;
        while (past < end && static_cast<unsigned char>(*past) >= 0x20 &&
               static_cast<unsigned char>(*past) < 0x80 && *past != '"' && *past != '\\')
            ++past;
        out.append(run, std::size_t(past - run));
        at_ += std::size_t(past - run);
    }

    void escape(std::string &out) {
        // Faults in an escape are reported at its backslash, which at_ has left by then.
        const std::size_t start = at_;
        ++at_;
        if (!more())
            fail("an unterminated string");
        const char e = text_[at_++];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out += e;
            return;
        case 'b':
            out += '\b';
            return;
        case 'f':
            out += '\f';
            return;
        case 'n':
            out += '\n';
            return;
        case 'r':
            out += '\r';
            return;
        case 't':
            out += '\t';
            return;
        case 'u':
            break;
        default:
            fail_at(std::string("an unknown escape \\") + e, start);
        }
        const char32_t first = hex4(start);
        if (first >= 0xdc00 && first <= 0xdfff)
            fail_at("a lone low surrogate", start);
        // Outside the surrogate range the four digits are the code point itself.
        if (first < 0xd800 || first > 0xdbff) {
            append_utf8(out, first);
            return;
        }
        // A high surrogate stands for nothing without the low one after it.
        const std::size_t second_at = at_;
        if (text_.substr(at_, 2) != "\\u")
            fail_at("a lone high surrogate", start);
        at_ += 2;
        const char32_t second = hex4(second_at);
        if (second < 0xdc00 || second > 0xdfff)
            fail_at("a lone high surrogate", start);
        append_utf8(out, 0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00));
    }

    // Takes exactly four digits of either case and leaves at_ after them. The 16 marks a character
    // that is no hex digit, since real digits end at 15; a closing quote that comes too early is
    // caught that way.
    char32_t hex4(std::size_t escape_at) {
        char32_t code = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            if (!more())
                fail_at("a short \\u escape", escape_at);
            const char c = next();
            const unsigned digit = is_digit(c)            ? unsigned(c - '0')
                                   : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                   : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                          : 16;
            if (digit == 16)
                fail_at("a short \\u escape", escape_at);
            code = code << 4 | digit;
        }
        return code;
    }

    // One multi-byte character: no overlong forms, no encoded surrogates,
    // nothing above U+10FFFF.
    void utf8_sequence(std::string &out) {
        // Past the end this gives 0, which lies in none of the accepted ranges, so a sequence cut
        // off by the end of the text fails like any other bad one.
        const auto byte = [&](std::size_t i) {
            return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0;
        };
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf; // the range of the second byte
        // The leads 0xc0 and 0xc1 could only start overlong forms of ASCII, and those from 0xf5 up
        // lie beyond U+10FFFF. A continuation byte with no lead also ends in the last branch.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            // The second byte decides the limits a lead alone cannot: below e0 a0 the form is
            // overlong, from ed a0 on it is a surrogate. The four-byte leads likewise exclude what
            // is below U+10000 (f0 90) or above U+10FFFF (f4 8f).
            if (lead == 0xe0)
                low = 0xa0;
            else if (lead == 0xed)
                high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0)
                low = 0x90;
            else if (lead == 0xf4)
                high = 0x8f;
        } else {
            fail("invalid UTF-8");
        }
        if (byte(1) < low || byte(1) > high)
            fail("invalid UTF-8");
        for (std::size_t i = 2; i < length; ++i)
            if (!is_continuation(byte(i)))
                fail("invalid UTF-8");
        out.append(text_.substr(at_, length));
        at_ += length;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

// `text` must not view `out` itself, because appending can move the buffer under it.
void append_quoted(std::string &out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex_digit(static_cast<unsigned char>(c) >> 4);
                out += hex_digit(static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

Writer &Writer::fixed(double value, int decimals) {
    separate();
    char text[64];
    // snprintf returns the length the full text needs, not what it stored, so a longer result adds
    // only the 63 characters the buffer holds. 1.5 with two decimals gives "1.50".
    const int length =
        std::snprintf(text, sizeof text, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
    // A magnitude too large for the buffer is no figure these programs have.
    out_.append(text, length < int(sizeof text) ? std::size_t(length) : sizeof text - 1);
    return *this;
}

bool Value::has(const std::string &key) const {
    return kind == Kind::object && members.count(key) != 0;
}

// The reference points into this Value and must not outlive it: one taken from a temporary, as in
// parse(text)["id"], dangles once the statement ends.
const Value &Value::operator[](const std::string &key) const {
    const auto found = members.find(key);
    if (kind != Kind::object || found == members.end())
        throw std::out_of_range("JSON: no member \"" + key + "\"");
    return found->second;
}

// Converts the written text because a double is exact only up to 2^53: 9007199254740993 comes back
// unchanged here. 9223372036854775808 is one too many for int64_t and gives nothing.
std::optional<int64_t> Value::whole() const {
    if (kind != Kind::number || text.find_first_of(".eE") != std::string::npos)
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// For an empty text, what() reads "JSON: a value expected at offset 0".
ParseError::ParseError(const std::string &what, std::size_t offset)
    : std::runtime_error("JSON: " + what + " at offset " + std::to_string(offset)),
      offset_(offset) {}

// The Value holds its own copies of strings and numbers, so `text` need only last for the call.
Value parse(std::string_view text) {
    return Reader(text).document();
}

} // namespace tarvik_json
