// Metrics as a file for the node exporter's textfile collector, which reads
// every *.prom file of its folder at each scrape and must never see one half
// written.
#pragma once

#include <string>
#include <string_view>

namespace tarvik_metrics {

// Replaces the file at `path` with `text` in one step: written to a
// temporary file in the same folder (PATH.XXXXXX, which a collector reading
// *.prom passes over), made readable by everyone (the collector runs as
// another user) and renamed over `path`. The temporary file is removed again
// on any failure. Throws std::system_error naming the path and the step.
void write_textfile(const std::string &path, std::string_view text);

} // namespace tarvik_metrics
