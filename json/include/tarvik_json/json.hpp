// JSON as the tarvik programs write and read it.
//
// Writing: a Writer puts objects and arrays together in one buffer, placing
// the commas and colons and making every text a string literal:
//
//   tarvik_json::Writer json;
//   json.object().key("service").string(name).key("channels").array();
//   for (const int32_t channel : listed)
//       json.number(channel);
//   std::puts(json.end_array().end_object().text().c_str());
//
// Reading: parse() takes exactly one value (white space around it allowed)
// and is strict, because what it reads may come from another machine:
//
//  - objects, arrays, strings, numbers, true, false and null, as RFC 8259
//    has them, and nothing more: no comments, no trailing commas, no
//    single quotes, no leading zeros, no NaN or Infinity;
//  - strings must be valid UTF-8 and hold no raw control characters; every
//    escape is taken, \u ones as UTF-8, a surrogate pair as the one code
//    point it stands for, and a lone surrogate is refused;
//  - a key given twice in one object is refused, and so is a number beyond
//    the range of a double, or nesting deeper than max_depth;
//  - a text whose value would take more memory than its size allows
//    (memory_per_text_byte) is refused before the value is built;
//  - any fault throws ParseError, which tells what was wrong and the byte
//    offset where it was found.
//
//   const tarvik_json::Value table = tarvik_json::parse(text);
//   for (const tarvik_json::Value &entry : table["classes"].items)
//       if (const std::optional<int64_t> id = entry["id"].whole()) ...
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvik_json {

// A string literal of `text`, quotes included: '"' and '\' escaped, the
// control characters below U+0020 as \b, \f, \n, \r, \t or \u00XX (lower-case
// hex). Every other byte passes unchanged, so UTF-8 stays UTF-8; the text is
// not checked for it.
std::string quoted(std::string_view text);
// The same literal, appended to `out`.
void append_quoted(std::string &out, std::string_view text);

// Writes one JSON text into a buffer of its own, which clear() keeps for the
// next one. The caller gives the shape: a key() before each member's value,
// and an end for each object() and array(); the writer places the commas and
// colons, and keeps no nesting state of its own, so that writing allocates
// nothing but the text.
class Writer {
  public:
    Writer &object() { return open('{'); }
    Writer &end_object() { return close('}'); }
    Writer &array() { return open('['); }
    Writer &end_array() { return close(']'); }

    Writer &key(std::string_view name) {
        separate();
        append_quoted(out_, name);
        out_ += ':';
        return *this;
    }
    Writer &string(std::string_view text) {
        separate();
        append_quoted(out_, text);
        return *this;
    }
    // A string, or null for none.
    Writer &string_or_null(const char *text) { return text ? string(text) : null(); }
    template <std::integral Number>
    requires(!std::same_as<Number, bool>) Writer &number(Number value) {
        separate();
        char text[24];
        const auto written = std::to_chars(text, text + sizeof text, value);
        out_.append(text, written.ptr);
        return *this;
    }
    // `value` with `decimals` digits after the point ("%.*f"); a value that
    // is not finite is written as 0, which JSON can hold.
    Writer &fixed(double value, int decimals);
    // A value that is JSON already, such as a number formatted elsewhere.
    Writer &json(std::string_view text) {
        separate();
        out_ += text;
        return *this;
    }
    Writer &boolean(bool value) { return json(value ? "true" : "false"); }
    Writer &null() { return json("null"); }

    const std::string &text() const { return out_; }
    std::string take() { return std::exchange(out_, {}); }
    void clear() { out_.clear(); }

  private:
    Writer &open(char bracket) {
        separate();
        out_ += bracket;
        return *this;
    }
    Writer &close(char bracket) {
        out_ += bracket;
        return *this;
    }
    // A comma before every value or key that follows another in its object
    // or array.
    void separate() {
        if (out_.empty())
            return;
        const char last = out_.back();
        if (last != '{' && last != '[' && last != ':')
            out_ += ',';
    }

    std::string out_;
};

struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    struct Member;

    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text; // a string's contents (UTF-8), or a number as written
    std::vector<Value> items;
    // In the order of their keys, each key once.
    std::vector<Member> members;

    // Whether an object has the member `key`; false for anything else.
    bool has(const std::string &key) const;
    // The member `key` of an object; throws std::out_of_range, naming the
    // key, for a missing member or a value that is no object.
    const Value &operator[](const std::string &key) const;
    // A number written as a whole one ("-12", not "12.0" or "1e1") that fits
    // in 64 bits; nothing for any other value.
    std::optional<int64_t> whole() const;
};

struct Value::Member {
    std::string key;
    Value value;
};

// A classification table, as every program writes it: an array of
// {"id":N,"name":TEXT}, in the table's order. An entry whose name is a null
// pointer (an id the service leaves unnamed) is written with null.
template <typename Table>
Writer &class_list(Writer &json, const Table &table) {
    json.array();
    for (const auto &entry : table) {
        json.object().key("id").number(entry.id).key("name");
        if constexpr (std::is_pointer_v<std::decay_t<decltype(entry.name)>>)
            json.string_or_null(entry.name);
        else
            json.string(entry.name);
        json.end_object();
    }
    return json.end_array();
}

// The table of `channel` as members of the object being written:
// "channel":N,"classes":[...].
template <typename Table>
Writer &class_table(Writer &json, int32_t channel, const Table &table) {
    json.key("channel").number(channel).key("classes");
    return class_list(json, table);
}

// Objects and arrays nested deeper than this are refused, so that a hostile
// text cannot exhaust the stack.
inline constexpr std::size_t max_depth = 256;

// What reading a text may take: memory_allowance, and beyond that
// memory_per_text_byte bytes for each byte of the text. It is counted as the
// reader allocates: a Value for each item of an array, a Member and two
// index entries for each member of an object, a count for each array and
// object, the bytes of each string longer than a std::string holds in
// itself, and the reader's scratch text. The text is measured in full
// before anything is built, and every array and object is built at its
// final size, so that no growing container takes more. A classification
// table takes up to 20 bytes for each of its own, "[[],[],...]" 35 and
// "[0,0,...]" 48: those are refused once they are larger than the
// allowance, having taken a few bytes for each of theirs.
inline constexpr std::size_t memory_per_text_byte = 24;
inline constexpr std::size_t memory_allowance = std::size_t{64} << 10;

// what(): "JSON: WHAT at offset N".
class ParseError : public std::runtime_error {
  public:
    ParseError(const std::string &what, std::size_t offset);
    std::size_t offset() const { return offset_; }

  private:
    std::size_t offset_;
};

// The one value that `text` holds. Throws ParseError.
Value parse(std::string_view text);

} // namespace tarvik_json
