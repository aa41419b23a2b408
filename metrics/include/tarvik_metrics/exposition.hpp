// Samples in the Prometheus text format (version 0.0.4), as a scrape and the
// node exporter's textfile collector read them: each family with its HELP and
// TYPE lines, then its samples, label values escaped. Names follow
// Prometheus' conventions, which the writer enforces where it can: a counter
// ends in "_total", every name is a valid metric name, and a family comes
// once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace tarvik_metrics {

// The Content-Type of the format.
inline constexpr const char *content_type = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { counter, gauge };

struct Label {
    std::string_view name;
    std::string_view value; // any UTF-8; escaped as the format asks
};

class Exposition {
  public:
    // Begins a family, whose samples follow. Throws std::invalid_argument for
    // a name that is not a metric name, a counter whose name does not end in
    // "_total", or a family begun before.
    Exposition &family(std::string_view name, Type type, std::string_view help);
    // A sample of the family begun last. Throws std::invalid_argument before
    // any family, and for a label name that is not one (or is reserved,
    // beginning with "__").
    Exposition &sample(std::initializer_list<Label> labels, double value);
    Exposition &sample(std::initializer_list<Label> labels, uint64_t value);

    const std::string &text() const { return text_; }

  private:
    void labels(std::initializer_list<Label> labels);
    std::string text_;
    std::string current_; // the family begun last
    std::set<std::string, std::less<>> families_;
};

} // namespace tarvik_metrics
