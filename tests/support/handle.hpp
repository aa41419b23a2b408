// The tests' owner of a libtarvik handle.
#pragma once

#include <gtest/gtest.h>
#include <tarvik.h>

#include <memory>

namespace harness {

// Deletes the handle, which a test expects to succeed. One that stopped early
// may leave its subscription running: the test fails then, and the
// subscription is ended all the same, so that no receiver outlives its test.
struct HandleDeleter {
    void operator()(tarvik_t *handle) const {
        const int deleted = tarvik_delete(handle);
        if (deleted == 0)
            return;
        ADD_FAILURE() << "tarvik_delete returned " << deleted
                      << ": the handle was still subscribed";
        tarvik_unsubscribe(handle);
        tarvik_delete(handle);
    }
};
using Handle = std::unique_ptr<tarvik_t, HandleDeleter>;

} // namespace harness
