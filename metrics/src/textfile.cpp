/*
 * Writes a file by way of a temporary one beside it, in a fixed order: create, set the mode,
 * write, close, rename. The first step that fails stores its errno and name, which skips the later
 * steps and leads to one cleanup at the end that throws.
 */
#include "tarvik_metrics/textfile.hpp"

#include <tarvik_posix/descriptor.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tarvik_metrics {
namespace {

[[noreturn]] void fail(int error, const std::string &what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

void write_textfile(const std::string &path, std::string_view text) {
    std::vector<char> temporary(path.begin(), path.end());
    for (const char c : std::string_view(".XXXXXX"))
        temporary.push_back(c);
    temporary.push_back('\0');
    // mkostemp() replaces the X's in place, hence the writable, NUL-terminated buffer; the final
    // name can be read from it only afterwards.
    tarvik_posix::Descriptor file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file)
        fail(errno, "cannot write " + path + ": cannot create a file beside it");
    const std::string temporary_path(temporary.data());
    int error = 0;
    std::string step;
    // The process's umask (the unit's 0077) would keep the collector out.
    if (fchmod(file.get(), 0644) < 0) {
        error = errno;
        step = "fchmod";
    }
    // write() may take only part: if 4 of 10 bytes go out, the next round starts at byte 4 with 6
    // left.
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t wrote = write(file.get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            error = errno;
            step = "write";
        } else {
            done += std::size_t(wrote);
        }
    }
    // A close that fails may have lost what was written.
    if (error == 0 && close(file.release()) < 0) {
        error = errno;
        step = "close";
    }
    if (error == 0 && rename(temporary_path.c_str(), path.c_str()) < 0) {
        error = errno;
        step = "rename";
    }
    if (error != 0) {
        // Closes the file if an earlier step failed before close(). The error was saved already,
        // so unlink() may change errno freely.
        file.reset();
        unlink(temporary_path.c_str());
        fail(error, "cannot write " + path + " (" + step + ")");
    }
}

} // namespace tarvik_metrics
