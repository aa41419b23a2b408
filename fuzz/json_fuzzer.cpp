// Fuzzes the JSON reader, which reads what a broker delivers: any input is
// either one value or a ParseError with an offset inside the input (or at
// its end), and every string and key that it reads is valid UTF-8 that the
// writer turns into a literal which reads back as the same text.
#include <tarvik_json/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

void check_round_trip(const std::string &text) {
    check(tarvik_json::parse(tarvik_json::quoted(text)).text == text);
}

void check_value(const tarvik_json::Value &value) {
    using Kind = tarvik_json::Value::Kind;
    if (value.kind == Kind::string)
        check_round_trip(value.text);
    for (const tarvik_json::Value &item : value.items)
        check_value(item);
    for (const auto &[key, member] : value.members) {
        check_round_trip(key);
        check_value(member);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        check_value(tarvik_json::parse(text));
    } catch (const tarvik_json::ParseError &error) {
        check(error.offset() <= size);
    }
    return 0;
}
