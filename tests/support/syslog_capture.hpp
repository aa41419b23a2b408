// A capture of what the process logs. No test framework, so that fuzzers use
// it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// Everything the library logs goes through syslog(), vsyslog(),
// __syslog_chk() or __vsyslog_chk(); the test executable defines all four, so
// they replace libc's for the library too.
struct LogEntry {
    int priority;
    std::string text;
};
namespace logs {
void clear();
std::vector<LogEntry> all();
std::vector<std::string> errors();        // the texts logged at LOG_ERR, in order
std::size_t count(std::string_view text); // entries at LOG_ERR with exactly this text
bool empty();
} // namespace logs

} // namespace harness
