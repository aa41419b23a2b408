#include <tarvik_json/json.hpp>

#include <tarvik_text/printable.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <numeric>
#include <system_error>

namespace tarvik_json {
namespace {

char hex_digit(unsigned value) {
    return "0123456789abcdef"[value & 0xf];
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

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

// Reads a text twice. The first pass checks all of it but the keys given
// twice, counts the entries of each array and object in the order they open,
// and charges what the value would take against the text's bound, without
// keeping any of it; the second builds the value, each array and object
// reserved at its count, and checks the keys.
class Reader {
  public:
    explicit Reader(std::string_view text)
        : text_(text),
          memory_bound_(text.size() > (SIZE_MAX - memory_allowance) / memory_per_text_byte
                            ? SIZE_MAX
                            : memory_allowance + memory_per_text_byte * text.size()) {}

    Value document() {
        charge(sizeof(Value));
        pass();
        counts_.shrink_to_fit();
        scratch_ = std::string();
        building_ = true;
        at_ = 0;
        return pass();
    }

  private:
    [[noreturn]] void fail(const std::string &what) const { fail_at(what, at_); }
    [[noreturn]] static void fail_at(const std::string &what, std::size_t offset) {
        throw ParseError(what, offset);
    }

    Value pass() {
        Value value = read(0);
        skip_space();
        if (at_ != text_.size())
            fail("text after the value");
        return value;
    }

    // In the first pass: `bytes` more of the value, refused beyond the bound
    // at the offset where they would be taken.
    void charge(std::size_t bytes) {
        if (building_)
            return;
        taken_ += bytes;
        if (taken_ > memory_bound_)
            fail("more than " + std::to_string(memory_bound_) + " bytes of memory for a text of " +
                 std::to_string(text_.size()) + " bytes");
    }
    // What a string of `length` bytes takes beyond the std::string itself.
    static std::size_t string_bytes(std::size_t length) {
        return length > std::string().capacity() ? length + 1 : 0;
    }
    // Where the first pass writes a string or a number.
    std::string &scratch_text() {
        scratch_.clear();
        return scratch_;
    }
    // In the first pass, once a text of `length` bytes is written: what the
    // value would keep of it, and what the scratch text grew by.
    void charge_text(std::size_t length) {
        charge(string_bytes(length));
        if (!building_ && scratch_.capacity() > scratch_charged_) {
            charge(scratch_.capacity() - scratch_charged_);
            scratch_charged_ = scratch_.capacity();
        }
    }
    // In the first pass: a place for the count of entries of the array or
    // object that opens, filled at its end.
    std::size_t count_place() {
        charge(sizeof(std::size_t));
        counts_.push_back(0);
        return counts_.size() - 1;
    }
    // In the second pass: the count of the array or object that opens, as
    // they opened in the first.
    std::size_t counted() { return counts_[next_count_++]; }

    bool more() const { return at_ < text_.size(); }
    char next() const { return text_[at_]; }

    void skip_space() {
        while (more() && (next() == ' ' || next() == '\t' || next() == '\n' || next() == '\r'))
            ++at_;
    }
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
            if (depth == max_depth)
                fail("nesting deeper than " + std::to_string(max_depth));
            ++at_;
            if (c == '{')
                read_object(value, depth + 1);
            else
                read_array(value, depth + 1);
        } else if (c == '"') {
            value.kind = Value::Kind::string;
            std::string &text = building_ ? value.text : scratch_text();
            string(text);
            charge_text(text.size());
        } else if (word("true")) {
            value.kind = Value::Kind::boolean;
            value.boolean = true;
        } else if (word("false")) {
            value.kind = Value::Kind::boolean;
        } else if (word("null")) {
            value.kind = Value::Kind::null;
        } else if (c == '-' || is_digit(c)) {
            value.kind = Value::Kind::number;
            std::string &text = building_ ? value.text : scratch_text();
            value.number = number(text);
            charge_text(text.size());
        } else {
            fail("a value expected");
        }
        return value;
    }

    void read_object(Value &value, std::size_t depth) {
        value.kind = Value::Kind::object;
        const std::size_t place = building_ ? 0 : count_place();
        // Where each key begins, for the one given twice.
        std::vector<std::size_t> key_offsets;
        if (building_) {
            const std::size_t count = counted();
            value.members.reserve(count);
            key_offsets.reserve(count);
        }
        std::size_t entries = 0;
        if (!take('}')) {
            do {
                skip_space();
                // The member, its key's offset and its place in the order.
                charge(sizeof(Value::Member) + 2 * sizeof(std::size_t));
                const std::size_t key_at = at_;
                std::string key;
                std::string &key_text = building_ ? key : scratch_text();
                string(key_text);
                charge_text(key_text.size());
                expect(':');
                Value member = read(depth);
                if (building_) {
                    key_offsets.push_back(key_at);
                    value.members.push_back({std::move(key), std::move(member)});
                }
                ++entries;
            } while (take(','));
            expect('}');
        }
        if (building_)
            order_members(value.members, key_offsets);
        else
            counts_[place] = entries;
    }

    void read_array(Value &value, std::size_t depth) {
        value.kind = Value::Kind::array;
        const std::size_t place = building_ ? 0 : count_place();
        if (building_)
            value.items.reserve(counted());
        std::size_t entries = 0;
        if (!take(']')) {
            do {
                charge(sizeof(Value));
                Value item = read(depth);
                if (building_)
                    value.items.push_back(std::move(item));
                ++entries;
            } while (take(','));
            expect(']');
        }
        if (!building_)
            counts_[place] = entries;
    }

    // Sorts the members by key, so that a member is found by halving;
    // refuses a key given twice where it is given the second time.
    static void order_members(std::vector<Value::Member> &members,
                              const std::vector<std::size_t> &key_offsets) {
        std::vector<std::size_t> order(members.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const int compared = members[a].key.compare(members[b].key);
            return compared < 0 || (compared == 0 && a < b);
        });
        std::optional<std::size_t> repeated;
        for (std::size_t i = 1; i < order.size(); ++i)
            if (members[order[i]].key == members[order[i - 1]].key &&
                (!repeated || order[i] < *repeated))
                repeated = order[i];
        if (repeated)
            fail_at("a repeated key \"" + tarvik_text::printable(members[*repeated].key) + "\"",
                    key_offsets[*repeated]);
        std::sort(members.begin(), members.end(),
                  [](const Value::Member &a, const Value::Member &b) { return a.key < b.key; });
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
        written.assign(text_.substr(start, at_ - start));
        double number = 0;
        const auto [end, error] =
            std::from_chars(written.data(), written.data() + written.size(), number);
        if (error == std::errc::result_out_of_range)
            fail_at("a number out of range", start);
        if (error != std::errc() || end != written.data() + written.size())
            fail_at("a malformed number", start);
        return number;
    }

    // Appends the string's contents to `out`.
    void string(std::string &out) {
        if (!more() || next() != '"')
            fail("a string expected");
        ++at_;
        for (;;) {
            if (!more())
                fail("an unterminated string");
            const auto byte = static_cast<unsigned char>(next());
            if (byte == '"') {
                ++at_;
                return;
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
        const std::size_t length = tarvik_text::utf8_sequence_length(text_, at_);
        if (length == 0)
            fail("invalid UTF-8");
        out.append(text_.substr(at_, length));
        at_ += length;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool building_ = false;
    const std::size_t memory_bound_;
    std::size_t taken_ = 0;
    // Grows without moving what it holds, so that it takes no more than it
    // is charged.
    std::deque<std::size_t> counts_;
    std::size_t next_count_ = 0;
    std::string scratch_;
    std::size_t scratch_charged_ = 0;
};

} // namespace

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
    const int length =
        std::snprintf(text, sizeof text, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
    // A magnitude too large for the buffer is no figure these programs have.
    out_.append(text, length < int(sizeof text) ? std::size_t(length) : sizeof text - 1);
    return *this;
}

namespace {

const Value *member_of(const Value &value, const std::string &key) {
    if (value.kind != Value::Kind::object)
        return nullptr;
    const auto found = std::lower_bound(
        value.members.begin(), value.members.end(), key,
        [](const Value::Member &member, const std::string &wanted) { return member.key < wanted; });
    return found != value.members.end() && found->key == key ? &found->value : nullptr;
}

} // namespace

bool Value::has(const std::string &key) const {
    return member_of(*this, key) != nullptr;
}

const Value &Value::operator[](const std::string &key) const {
    const Value *member = member_of(*this, key);
    if (!member)
        throw std::out_of_range("JSON: no member \"" + tarvik_text::printable(key) + "\"");
    return *member;
}

std::optional<int64_t> Value::whole() const {
    if (kind != Kind::number || text.find_first_of(".eE") != std::string::npos)
        return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

ParseError::ParseError(const std::string &what, std::size_t offset)
    : std::runtime_error("JSON: " + what + " at offset " + std::to_string(offset)),
      offset_(offset) {}

Value parse(std::string_view text) {
    return Reader(text).document();
}

} // namespace tarvik_json
