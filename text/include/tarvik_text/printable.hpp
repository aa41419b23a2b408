// Text that a peer chose (a broker's payload or reason, a JSON key, a D-Bus
// string of a client or a service, a device id), made safe for a log line or
// a terminal. Such a text is only ever shown through printable(): a newline
// in it would end the line and let whoever chose it write the next one, an
// escape sequence would drive the terminal, and a byte that is not UTF-8
// makes the journal keep the whole line as a blob.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik_text {

// The length of the UTF-8 sequence that begins at text[at]: 1 for ASCII, up
// to 4; 0 when the bytes there are not one, which covers overlong forms,
// encoded surrogates, code points above U+10FFFF, a sequence cut short and
// `at` at or past the end.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// `text` with what a log line or a terminal would act on shown instead of
// written: the backslash as \\, the C0 controls and DEL as \xNN (a newline is
// \x0a, ESC \x1b), the C1 controls U+0080 to U+009F as \u00NN, and each byte
// that is not part of valid UTF-8 as \xNN, in lower-case hex. Everything else
// passes unchanged, so a plain text reads as it was.
std::string printable(std::string_view text);

} // namespace tarvik_text
