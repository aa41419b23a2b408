/*
 * Builds the text that a Prometheus scrape reads, appending to one string. family() writes a
 * metric's HELP and TYPE lines and remembers its name; the sample() calls that follow each write
 * one line under that name, with labels() putting down the name and label set before the value.
 * Bad names, a repeated family or a sample without a family throw std::invalid_argument before the
 * text is touched.
 */
#include "tarvik_metrics/exposition.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tarvik_metrics {
namespace {

bool name_start(char c, bool colon) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

// Metric names may hold a colon, label names may not. A digit is refused only in front: "x2"
// passes, "2x" does not.
bool valid_name(std::string_view name, bool colon) {
    if (name.empty() || !name_start(name.front(), colon))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [colon](char c) { return name_start(c, colon) || (c >= '0' && c <= '9'); });
}

// HELP text escapes backslash and line feed; a label value the double
// quote as well.
void append_escaped(std::string &out, std::string_view text, bool quote) {
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (quote && c == '"')
            out += "\\\"";
        else
            out += c;
    }
}

} // namespace

Exposition &Exposition::family(std::string_view name, Type type, std::string_view help) {
    if (!valid_name(name, true))
        throw std::invalid_argument("'" + std::string(name) + "' is not a metric name");
    if (type == Type::counter && !name.ends_with("_total"))
        throw std::invalid_argument("the counter " + std::string(name) + " does not end in _total");
    // The insertion is both test and record. It comes after the other checks, so a refused name is
    // not remembered as written.
    if (!families_.emplace(name).second)
        throw std::invalid_argument("the family " + std::string(name) + " is written twice");
    current_ = name;
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    append_escaped(text_, help, false);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += type == Type::counter ? " counter\n" : " gauge\n";
    return *this;
}

void Exposition::labels(std::initializer_list<Label> labels) {
    if (current_.empty())
        throw std::invalid_argument("a sample before any family");
    // A loop of its own, so that a bad second label cannot leave half a line in the text.
    // Prometheus reserves names beginning with two underscores.
    for (const Label &label : labels)
        if (!valid_name(label.name, false) || label.name.starts_with("__"))
            throw std::invalid_argument("'" + std::string(label.name) + "' is not a label name");
    text_ += current_;
    if (labels.size() == 0)
        return;
    char separator = '{';
    for (const Label &label : labels) {
        text_ += separator;
        text_ += label.name;
        text_ += "=\"";
        append_escaped(text_, label.value, true);
        text_ += '"';
        separator = ',';
    }
    text_ += '}';
}

Exposition &Exposition::sample(std::initializer_list<Label> labels, double value) {
    this->labels(labels);
    text_ += ' ';
    if (std::isnan(value)) {
        text_ += "NaN";
    } else if (std::isinf(value)) {
        text_ += value > 0 ? "+Inf" : "-Inf";
    } else {
        // The shortest text that reads back as the same double.
        char number[32];
        // to_chars writes no terminating NUL, so its end pointer bounds the append; the longest
        // such text is 24 characters.
        const auto written = std::to_chars(number, number + sizeof number, value);
        text_.append(number, written.ptr);
    }
    text_ += '\n';
    return *this;
}

Exposition &Exposition::sample(std::initializer_list<Label> labels, uint64_t value) {
    this->labels(labels);
    text_ += ' ';
    text_ += std::to_string(value);
    text_ += '\n';
    return *this;
}

} // namespace tarvik_metrics
