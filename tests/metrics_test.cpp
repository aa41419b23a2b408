// The metrics component: the Prometheus text format (checked by promtool as
// well), the textfile replaced in one step, and the HTTP listener that
// answers GET /metrics alone, within its bounds.
#include "harness.hpp"
#include "http.hpp"
#include "tarvik_metrics/exposition.hpp"
#include "tarvik_metrics/listener.hpp"
#include "tarvik_metrics/textfile.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tarvik_metrics::Exposition;
using tarvik_metrics::Type;

// Opens the path once and reads on from that same open file, so a rename over the path meanwhile
// does not mix two versions. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Names only, without the folder's own two dot entries. A folder that cannot be opened gives an
// empty list.
std::vector<std::string> folder_entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = opendir(folder.c_str());
    // A stream of this call's own, which glibc's readdir may read beside others.
    while (dirent *entry = dir ? readdir(dir) : nullptr) // NOLINT(concurrency-mt-unsafe)
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
            names.emplace_back(entry->d_name);
    // The stream holds a descriptor, which has to be given back here for the tests that compare
    // descriptor counts. closedir must not be given null.
    if (dir)
        closedir(dir);
    // readdir promises no order, and the callers compare with a list written in name order.
    std::sort(names.begin(), names.end());
    return names;
}

// promtool's verdict on `text`: its exit status and what it said.
std::pair<int, std::string> promtool_check(const std::string &folder, const std::string &text) {
    const std::string path = folder + "/check.prom";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool opens it.
    std::ofstream(path) << text;
    // The two paths arrive as $0 and $1, not pasted into the command, so they need no quoting of
    // their own. exec puts promtool in the shell's place, which makes the status waited for its
    // own, and its errors are joined to its output.
    harness::Child promtool(
        {"sh", "-c", "exec \"$0\" check metrics <\"$1\" 2>&1", TARVIK_PROMTOOL_PATH, path});
    // wait() comes before output(), and its result is a raw wait status. A normal exit is decoded
    // to its code, and an end by a signal becomes -1, which no exit code equals.
    const int status = promtool.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, promtool.output()};
}

// GoogleTest builds a new fixture object for each test, so each gets a folder of its own, removed
// again even after a failed assertion. The aliases below give the same fixture two suite names.
class Scratch : public ::testing::Test {
  protected:
    void SetUp() override { folder = harness::process::make_scratch_folder("metrics"); }
    void TearDown() override { harness::Child({"rm", "-rf", folder}).wait(); }
    std::string folder;
};

using ExpositionTest = Scratch;

// Checks the escaping twice: against the exact expected text, then with promtool as an independent
// reader of the format. A suite cannot mix TEST and TEST_F, hence the separate name from the
// Exposition tests.
TEST_F(ExpositionTest, EscapesLabelValuesAndHelpAndPromtoolReadsIt) {
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {R"(back\slash)", R"(back\\slash)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", R"(two\nlines)"},
        {"Zürich", "Zürich"},
        {"", ""},
    };
    Exposition out;
    out.family("test_things_total", Type::counter, "Things, with a \\ and a\nsecond line.");
    // The index is both a label and the sample's value, so each series is distinct and each
    // expected line can be found by its own number.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        out.sample({{"case", std::to_string(i)}, {"value", cases[i].value}}, uint64_t{i});
    // Takes the first line with its line break. If the break inside the help text were left
    // unescaped, the line would end early and the comparison would fail.
    EXPECT_EQ(out.text().substr(0, out.text().find('\n') + 1),
              "# HELP test_things_total Things, with a \\\\ and a\\nsecond line.\n");
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NE(out.text().find("test_things_total{case=\"" + std::to_string(i) + "\",value=\"" +
                                  cases[i].written + "\"} " + std::to_string(i) + "\n"),
                  std::string::npos)
            << cases[i].written << "\n"
            << out.text();
    const auto [status, said] = promtool_check(folder, out.text());
    EXPECT_EQ(status, 0) << said;
}

// A double is written with the digits needed to read the same value back: 0.1 stays 0.1. The
// counter goes through the integer overload, as 18446744073709551615 would be rounded if it passed
// through a double.
TEST(Exposition, WritesNumbersExactlyAndTheSpecialValuesByName) {
    struct Case {
        double value;
        const char *written;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e21, "1e+21"},
        {1798680164.3892183, "1798680164.3892183"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    Exposition out;
    out.family("test_value", Type::gauge, "A value.");
    std::string expected = "# HELP test_value A value.\n# TYPE test_value gauge\n";
    // The samples share one name and no labels. The writer takes repeated samples as they come;
    // what it refuses is a repeated family.
    for (const Case &c : cases) {
        out.sample({}, c.value);
        expected += std::string("test_value ") + c.written + "\n";
    }
    out.family("test_count_total", Type::counter, "A count.")
        .sample({}, std::numeric_limits<uint64_t>::max());
    expected += "# HELP test_count_total A count.\n# TYPE test_count_total counter\n"
                "test_count_total 18446744073709551615\n";
    EXPECT_EQ(out.text(), expected);
}

TEST(Exposition, RefusesNamesThatBreakTheConventions) {
    // Each attempt gets a fresh Exposition, so no family from an earlier one can cause or hide a
    // refusal. Only std::invalid_argument counts as a refusal; another exception passes through
    // and fails the test.
    const auto refused = [](const std::function<void(Exposition &)> &write) {
        Exposition out;
        try {
            write(out);
        } catch (const std::invalid_argument &) {
            return true;
        }
        return false;
    };
    EXPECT_TRUE(refused([](Exposition &out) { out.family("", Type::gauge, "h"); }));
    EXPECT_TRUE(refused([](Exposition &out) { out.family("9lives", Type::gauge, "h"); }));
    EXPECT_TRUE(refused([](Exposition &out) { out.family("with-dash", Type::gauge, "h"); }));
    // The name is well formed; it is refused because a counter's name has to end in _total.
    EXPECT_TRUE(refused([](Exposition &out) { out.family("test_events", Type::counter, "h"); }));
    EXPECT_TRUE(refused([](Exposition &out) {
        out.family("test_a", Type::gauge, "h").family("test_a", Type::gauge, "h");
    }));
    // A sample takes its name from the family opened before it, and here there is none.
    EXPECT_TRUE(refused([](Exposition &out) { out.sample({}, uint64_t{1}); }));
    EXPECT_TRUE(refused([](Exposition &out) {
        out.family("test_a", Type::gauge, "h").sample({{"__name", "x"}}, uint64_t{1});
    }));
    EXPECT_TRUE(refused([](Exposition &out) {
        out.family("test_a", Type::gauge, "h").sample({{"bad-label", "x"}}, uint64_t{1});
    }));
    // The other side of the rules: a colon is allowed in a metric name, and a label may begin with
    // one underscore, though not with two as above.
    EXPECT_FALSE(refused([](Exposition &out) {
        out.family("test:recorded_seconds", Type::gauge, "h").sample({{"_ok", "x"}}, 1.0);
    }));
}

using Textfile = Scratch;

TEST_F(Textfile, ReplacesTheFileReadableByAllAndLeavesNothingBeside) {
    const std::string path = folder + "/bridge.prom";
    const int descriptors = harness::open_fd_count();
    // Under this mask a file created with mode 0644 would end up as 0600, so the check below
    // passes only if the mode is set regardless of the mask. The mask belongs to the whole process
    // and is put back before the checks.
    const mode_t umask_before = umask(077);
    tarvik_metrics::write_textfile(path, "first 1\n");
    tarvik_metrics::write_textfile(path, "second 2\n");
    umask(umask_before);
    EXPECT_EQ(read_file(path), "second 2\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"bridge.prom"});
    EXPECT_EQ(harness::open_fd_count(), descriptors);
}

// A reader never sees a file half written, whichever moment it opens it.
TEST_F(Textfile, AReaderSeesOneWholeVersionOrTheOther) {
    const std::string path = folder + "/bridge.prom";
    // The versions differ in both letter and length, so a cut file, a mixed one and an empty one
    // each match neither of them.
    const std::string versions[] = {std::string(200'000, 'a') + "\n",
                                    std::string(100'000, 'b') + "\n"};
    // Written before the thread starts, since a missing file would read as empty and fail the
    // comparison.
    tarvik_metrics::write_textfile(path, versions[0]);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            tarvik_metrics::write_textfile(path, versions[i % 2]);
        done = true;
    });
    int reads = 0;
    // The second condition makes sure of at least one read, even if the writer is done before the
    // loop begins.
    while (!done || reads == 0) {
        const std::string seen = read_file(path);
        ASSERT_TRUE(seen == versions[0] || seen == versions[1])
            << "read " << seen.size() << " bytes";
        ++reads;
    }
    writer.join();
    EXPECT_GT(reads, 0);
}

TEST_F(Textfile, AFailureSaysWhereAndLeavesNoTemporaryFile) {
    const int descriptors = harness::open_fd_count();
    struct Case {
        std::string path;
        int error;
    };
    // A regular file used as a folder in the path makes the system answer ENOTDIR, while a folder
    // that is absent gives ENOENT.
    std::ofstream(folder + "/plain-file") << "x";
    ASSERT_EQ(mkdir((folder + "/a-folder").c_str(), 0755), 0);
    const Case cases[] = {
        {folder + "/missing/bridge.prom", ENOENT},
        {folder + "/plain-file/bridge.prom", ENOTDIR},
        {folder + "/a-folder", EISDIR}, // the rename over a folder fails
    };
    for (const Case &c : cases) {
        try {
            tarvik_metrics::write_textfile(c.path, "x 1\n");
            ADD_FAILURE() << c.path << " was written";
        } catch (const std::system_error &error) {
            EXPECT_EQ(error.code().value(), c.error) << error.what();
            // The message has to name the path that the caller asked for.
            EXPECT_NE(std::string(error.what()).find(c.path), std::string::npos) << error.what();
        }
    }
    // Just the two entries made by the test itself may be left after the three failures.
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"a-folder", "plain-file"}));
    EXPECT_EQ(harness::open_fd_count(), descriptors);
}

TEST(ListenAddress, TakesAPortAnAddressOrLocalhostAndRefusesTheRest) {
    struct Good {
        const char *text;
        const char *host;
        uint16_t port;
        const char *shown;
    };
    // A port alone means the loopback address, so listening on other interfaces has to be asked
    // for. An IPv6 host is kept without its brackets and shown with them, because its colons would
    // otherwise run into the port's.
    const Good good[] = {
        {"9101", "127.0.0.1", 9101, "127.0.0.1:9101"},
        {"0", "127.0.0.1", 0, "127.0.0.1:0"},
        {"0.0.0.0:9101", "0.0.0.0", 9101, "0.0.0.0:9101"},
        {"localhost:80", "127.0.0.1", 80, "127.0.0.1:80"},
        {"[::1]:9101", "::1", 9101, "[::1]:9101"},
        {"[::]:65535", "::", 65535, "[::]:65535"},
    };
    for (const Good &g : good) {
        const tarvik_metrics::ListenAddress address = tarvik_metrics::parse_listen_address(g.text);
        EXPECT_EQ(address.host, g.host) << g.text;
        EXPECT_EQ(address.port, g.port) << g.text;
        EXPECT_EQ(tarvik_metrics::to_string(address), g.shown);
    }
    // localhost is the one name taken; other hosts must be numeric. 65536 is one more than a port
    // can be, and "::1:9101" without brackets does not tell where the address ends.
    for (const char *bad : {"", ":", "127.0.0.1:", "9101x", "65536", "-1", "example.com:9101",
                            "1.2.3:9101", "::1:9101", "[::1", "[zz]:1", "[::1]9101"})
        EXPECT_THROW(tarvik_metrics::parse_listen_address(bad), std::invalid_argument) << bad;
}

// Starts a listener for each test, whose render callback counts its calls and puts the count into
// the body. A test can thus tell from a reply, or from the counter, how often something was
// rendered.
class ListenerTest : public ::testing::Test {
  protected:
    // Declared before the listener and so destroyed after it: the callback uses this counter for
    // as long as the listener runs. It is atomic because requests are answered while the test's
    // own thread waits for the reply.
    std::atomic<int> renders{0};
    std::unique_ptr<tarvik_metrics::Listener> listener;
    void SetUp() override {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        // port() then asks the listener which one it got.
        listener = std::make_unique<tarvik_metrics::Listener>(
            tarvik_metrics::parse_listen_address("0"),
            [this] { return "test_renders_total " + std::to_string(++renders) + "\n"; });
    }
    uint16_t port() const { return listener->address().port; }
};

TEST_F(ListenerTest, AnswersGetMetricsWithTheTextFormat) {
    // The address must report the port really bound, not the 0 that was asked for.
    ASSERT_NE(port(), 0);
    const harness::HttpReply reply = harness::http_request(port(), "GET", "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("content-type"), tarvik_metrics::content_type);
    EXPECT_EQ(reply.body, "test_renders_total 1\n");
    // A query string is no other path.
    EXPECT_EQ(harness::http_request(port(), "GET", "/metrics?name[]=x").body,
              "test_renders_total 2\n");
}

// Every other path and method is refused before anything is rendered.
TEST_F(ListenerTest, RefusesOtherPathsAndMethodsWithoutRendering) {
    struct Case {
        const char *method;
        const char *target;
        int status;
    };
    // The path is judged before the method, so POST to "/" gives 404 and not 405. The match is
    // exact: a trailing slash, another case or a path that would resolve to /metrics is still
    // another path.
    const Case cases[] = {
        {"GET", "/", 404},
        {"GET", "/metrics/", 404},
        {"GET", "/metrics.prom", 404},
        {"GET", "/Metrics", 404},
        {"GET", "/../etc/passwd", 404},
        {"GET", "/metrics/../metrics", 404},
        {"POST", "/", 404},
        {"POST", "/metrics", 405},
        {"PUT", "/metrics", 405},
        {"DELETE", "/metrics", 405},
        {"HEAD", "/metrics", 405},
        {"OPTIONS", "/metrics", 405},
        {"TRACE", "/metrics", 405},
    };
    for (const Case &c : cases) {
        const harness::HttpReply reply = harness::http_request(port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body.find("test_renders_total"), std::string::npos);
        if (c.status == 405) {
            // HTTP asks for an Allow header with a 405. Looking before at() makes a missing header
            // a failed comparison, not an exception that ends the test.
            EXPECT_EQ(reply.headers.contains("allow") ? reply.headers.at("allow") : "", "GET")
                << c.method;
        }
    }
    // Sends a request with a body, whose 11 bytes are "name=value" and its line break, to see that
    // the refusal also holds when data follows the headers.
    const harness::HttpReply posted = harness::http_exchange(
        port(), "POST /metrics HTTP/1.0\r\nContent-Length: 11\r\n\r\nname=value\n");
    EXPECT_EQ(posted.status, 405);
    const harness::HttpReply garbage = harness::http_exchange(port(), "NOT HTTP AT ALL\r\n\r\n");
    EXPECT_NE(garbage.status, 200);
    EXPECT_EQ(renders, 0);
    // The count begins at 1, which confirms that the refusals rendered nothing and that the
    // listener still serves after the malformed request.
    EXPECT_EQ(harness::http_request(port(), "GET", "/metrics").body, "test_renders_total 1\n");
}

// The exception must not leave the listener; its message becomes the body, with a line break
// added. The lambda states its return type because one that only throws would be deduced as
// returning void.
TEST(Listener, ARenderThatThrowsIsAnsweredWith500) {
    tarvik_metrics::Listener listener(
        tarvik_metrics::parse_listen_address("0"),
        []() -> std::string { throw std::runtime_error("the counters are away"); });
    const harness::HttpReply reply =
        harness::http_request(listener.address().port, "GET", "/metrics");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "the counters are away\n");
}

// Opens a loopback connection that stays open for as long as the returned descriptor lives. The
// check is an EXPECT because GoogleTest's ASSERT macros can only be used in functions returning
// void.
tarvik_posix::Descriptor connect_to(uint16_t port) {
    tarvik_posix::Descriptor connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(connection.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return connection;
}

// recv gives 0 once the peer has closed its side in order, and -1 at once while the connection is
// open with nothing to read, as MSG_DONTWAIT keeps it from waiting. The end of the stream stays
// readable, so asking again gives the same answer.
bool closed_by_peer(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Clients that open connections and send nothing hold at most the bound of
// connections, and each only until its idle timeout.
TEST_F(ListenerTest, IdleConnectionsAreBoundedAndClosed) {
    std::vector<tarvik_posix::Descriptor> idle;
    // Takes up every place that the listener has, without sending a byte.
    for (unsigned i = 0; i < tarvik_metrics::max_connections; ++i)
        idle.push_back(connect_to(port()));
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    tarvik_posix::Descriptor waiting = connect_to(port());
    // The system can take the connection and the bytes before the listener turns to them, so a
    // successful send does not mean that the request is being served. MSG_NOSIGNAL makes a closed
    // connection an error here instead of a signal that ends the program.
    ASSERT_EQ(send(waiting.get(), request.data(), request.size(), MSG_NOSIGNAL),
              ssize_t(request.size()));
    // Only once a place is free is the waiting request served.
    pollfd answered{waiting.get(), POLLIN, 0};
    // This half second has to stay shorter than the idle timeout, or a place would come free by
    // itself and the request would be answered.
    EXPECT_EQ(poll(&answered, 1, 500), 0) << "served beyond the bound of connections";
    // Destroying the descriptor closes its connection, which frees exactly one place.
    idle.erase(idle.begin());
    EXPECT_TRUE(harness::eventually([&] { return poll(&answered, 1, 0) == 1; }, 5s));
    EXPECT_EQ(renders, 1);
    // The others, idle throughout, are closed by the listener.
    EXPECT_TRUE(harness::eventually(
        [&] {
            // The remaining connections are still open on this side, so an end of stream can only
            // come from the listener. The limit of three timeouts leaves room for a slow machine.
            return std::all_of(idle.begin(), idle.end(),
                               [](const auto &fd) { return closed_by_peer(fd.get()); });
        },
        std::chrono::seconds(3 * tarvik_metrics::idle_timeout_s)));
}

// The first listener takes a free port, and the second is then pointed at that same port, so the
// conflict does not depend on what else runs on the machine.
TEST(Listener, AnAddressInUseIsSaidAndStoppingGivesBackEveryDescriptor) {
    const int descriptors = harness::open_fd_count();
    {
        tarvik_metrics::Listener first(tarvik_metrics::parse_listen_address("0"),
                                       [] { return std::string(); });
        const std::string taken = "127.0.0.1:" + std::to_string(first.address().port);
        try {
            tarvik_metrics::Listener second(tarvik_metrics::parse_listen_address(taken),
                                            [] { return std::string(); });
            ADD_FAILURE() << "a second listener on " << taken;
        } catch (const std::system_error &error) {
            EXPECT_EQ(error.code().value(), EADDRINUSE);
            EXPECT_EQ(std::string(error.what()),
                      "cannot listen on " + taken + ": Address already in use");
        }
        // The failed attempt must leave the listener that holds the port working.
        EXPECT_EQ(harness::http_request(first.address().port, "GET", "/metrics").status, 200);
    }
    // Counted after the inner scope has destroyed the first listener. The second one's constructor
    // threw, so its destructor never ran, and whatever it had opened must have been closed on the
    // way out.
    EXPECT_EQ(harness::open_fd_count(), descriptors);
}

} // namespace
