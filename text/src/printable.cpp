/*
 * Walks a text front to back, one UTF-8 sequence at a time. utf8_sequence_length() checks what
 * begins at a position, and printable() uses the result both to choose between copying and
 * escaping and to move on. No state outlives a call.
 */
#include <tarvik_text/printable.hpp>

namespace tarvik_text {
namespace {

char hex_digit(unsigned value) {
    return "0123456789abcdef"[value & 0xf];
}

void append_escape(std::string &out, const char *prefix, unsigned char byte) {
    out += prefix;
    out += hex_digit(byte >> 4);
    out += hex_digit(byte);
}

} // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        // Past the end this reads as 0, which lies outside every continuation range, so a sequence
        // cut short fails the checks below.
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    if (at >= text.size())
        return 0;
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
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
        return 0;
    }
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    return length;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8_sequence_length(text, at);
        // Doubling the backslash keeps a literal \x0a in the input distinct from an escaped
        // newline.
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7f || length == 0) {
            append_escape(out, "\\x", byte);
        } else if (byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
            // U+0080 to U+009F, the C1 controls, are 0xc2 0x80 to 0xc2 0x9f.
            append_escape(out, "\\u00", static_cast<unsigned char>(text[at + 1]));
        } else {
            out.append(text, at, length);
        }
        // A bad byte advances by one only, so what follows is judged afresh: 0xe2 0x28 comes out
        // as \xe2 and then a plain parenthesis.
        at += length == 0 ? 1 : length;
    }
    return out;
}

} // namespace tarvik_text
