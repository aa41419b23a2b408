// A strict reader of one JSON value, for checking what the tools print with
// --json: objects, arrays, strings (escapes included, \u as UTF-8), numbers,
// true, false and null. Anything else, trailing text included, throws
// std::runtime_error with the offset.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harness::json {

struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text; // a string's contents, or a number as written
    std::vector<Value> items;
    std::map<std::string, Value> members;

    bool has(const std::string &key) const { return members.count(key) != 0; }
    const Value &operator[](const std::string &key) const {
        const auto found = members.find(key);
        if (kind != Kind::object || found == members.end())
            throw std::runtime_error("no member \"" + key + "\"");
        return found->second;
    }
};

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    Value document() {
        Value value = read();
        skip_space();
        if (at_ != text_.size())
            fail("text after the value");
        return value;
    }

  private:
    [[noreturn]] void fail(const std::string &what) const {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(at_));
    }
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c))
            fail(std::string("'") + c + "' expected");
    }
    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w)
            return false;
        at_ += w.size();
        return true;
    }

    Value read() {
        skip_space();
        if (at_ == text_.size())
            fail("a value expected");
        Value value;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            value.kind = Value::Kind::object;
            if (take('}'))
                return value;
            do {
                skip_space();
                const std::string key = string();
                expect(':');
                if (!value.members.emplace(key, read()).second)
                    fail("repeated key \"" + key + "\"");
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            value.kind = Value::Kind::array;
            if (take(']'))
                return value;
            do
                value.items.push_back(read());
            while (take(','));
            expect(']');
        } else if (c == '"') {
            value.kind = Value::Kind::string;
            value.text = string();
        } else if (word("true") || word("false")) {
            value.kind = Value::Kind::boolean;
            value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
        } else if (word("null")) {
            value.kind = Value::Kind::null;
        } else {
            value.kind = Value::Kind::number;
            value.text = number();
            value.number = std::strtod(value.text.c_str(), nullptr);
        }
        return value;
    }

    std::string number() {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
                ++at_;
            if (at_ == from)
                fail("a digit expected");
        };
        if (text_[at_] == '-')
            ++at_;
        if (at_ < text_.size() && text_[at_] == '0')
            ++at_;
        else
            digits();
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            digits();
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
            digits();
        }
        return std::string(text_.substr(start, at_ - start));
    }

    std::string string() {
        if (at_ >= text_.size() || text_[at_] != '"')
            fail("a string expected");
        ++at_;
        std::string out;
        for (;;) {
            if (at_ >= text_.size())
                fail("an unterminated string");
            const auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"')
                return out;
            if (c < 0x20)
                fail("a control character in a string");
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (at_ >= text_.size())
                fail("an unterminated escape");
            const char e = text_[at_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (at_ + 4 > text_.size())
                    fail("a short \\u escape");
                const unsigned code =
                    unsigned(std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
                at_ += 4;
                if (code < 0x80) {
                    out += char(code);
                } else if (code < 0x800) {
                    out += char(0xc0 | (code >> 6));
                    out += char(0x80 | (code & 0x3f));
                } else {
                    out += char(0xe0 | (code >> 12));
                    out += char(0x80 | ((code >> 6) & 0x3f));
                    out += char(0x80 | (code & 0x3f));
                }
                break;
            }
            default:
                fail(std::string("an unknown escape \\") + e);
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

inline Value parse(std::string_view text) {
    return Reader(text).document();
}

// One value per line, as the tools print them; empty lines are not allowed.
inline std::vector<Value> parse_lines(std::string_view text) {
    std::vector<Value> values;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            throw std::runtime_error("JSON lines: the last line has no newline");
        values.push_back(parse(text.substr(0, end)));
        text.remove_prefix(end + 1);
    }
    return values;
}

} // namespace harness::json
