// JSON as the tarvik programs write and read it.
//
// Writing: the programs build their objects from literals and numbers and
// put every text through quoted(), which makes a string literal of it.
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
//  - any fault throws ParseError, which tells what was wrong and the byte
//    offset where it was found.
//
//   const tarvik_json::Value table = tarvik_json::parse(text);
//   for (const tarvik_json::Value &entry : table["classes"].items)
//       if (const std::optional<int64_t> id = entry["id"].whole()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_json {

// A string literal of `text`, quotes included: '"' and '\' escaped, the
// control characters below U+0020 as \b, \f, \n, \r, \t or \u00XX (lower-case
// hex). Every other byte passes unchanged, so UTF-8 stays UTF-8; the text is
// not checked for it.
std::string quoted(std::string_view text);

struct Value {
    enum class Kind { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text; // a string's contents (UTF-8), or a number as written
    std::vector<Value> items;
    std::map<std::string, Value> members;

    // Whether an object has the member `key`; false for anything else.
    bool has(const std::string &key) const;
    // The member `key` of an object; throws std::out_of_range, naming the
    // key, for a missing member or a value that is no object.
    const Value &operator[](const std::string &key) const;
    // A number written as a whole one ("-12", not "12.0" or "1e1") that fits
    // in 64 bits; nothing for any other value.
    std::optional<int64_t> whole() const;
};

// Objects and arrays nested deeper than this are refused, so that a hostile
// text cannot exhaust the stack.
inline constexpr std::size_t max_depth = 256;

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
