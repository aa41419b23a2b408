// The four lower-level bus calls against a private bus and the simulated
// provider: what goes out on the wire, how every answer maps to a result code,
// what is logged, and what is left behind (outputs, descriptors).
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using tarvik_sim::Fault;
using tarvik_sim::Method;
using tarvik_sim::Provider;
using Lines = std::vector<std::string>;
using Options = std::vector<std::pair<std::string, bool>>;

using Service = harness::OwnedEndpoint;

// With the stream disabled no scene data arrives on a subscribed socket, which lets the descriptor
// test expect EAGAIN from an open session.
tarvik_sim::Config quiet(const char *bus_name) {
    tarvik_sim::Config config;
    config.bus_name = bus_name;
    config.stream.enabled = false;
    return config;
}

// Builds the whole log line that a failed call is expected to leave. The bus name in it is fixed,
// so tests expect the same text for calls to either service. An empty message leaves the line
// ending in "] ", which the tests use both as a complete line and as a prefix.
std::string failure_line(const std::string &member, const std::string &name,
                         const std::string &message) {
    return "Failed to " + member + " at com.ostrel.Plenvora1: [" + name + "] " + message;
}

// One call of each method, made where it is expected to fail: every output
// starts at a marker value that a failure must leave in place.
int failing_subscribe(const endpoint *service) {
    int socket_fd = -7;
    int session_id = -7;
    const int r = subscribe_socket(service, &socket_fd, &session_id, 3, 1, 1, 0, 1, 0);
    EXPECT_EQ(socket_fd, -7);
    EXPECT_EQ(session_id, -7);
    return r;
}

// There are no outputs to guard here, only the result. Without a fault the provider answers 0 even
// for a session it never handed out, so this call fails only where the test makes it fail.
int failing_unsubscribe(const endpoint *service) {
    return unsubscribe_socket(service, 41);
}

int failing_channels(const endpoint *service) {
    // The pointer starts at a local's address instead of null, so a failing call that stored null
    // would be noticed just like one that stored an array.
    int32_t marker = 0;
    int32_t *channels = &marker;
    int32_t count = -7;
    const int r = get_supported_channels(service, &channels, &count);
    EXPECT_EQ(channels, &marker);
    EXPECT_EQ(count, -7);
    return r;
}

int failing_classifications(const endpoint *service) {
    char *marker = nullptr;
    char **table = &marker;
    int32_t count = -7;
    const int r = get_object_classifications(service, &table, &count, 1);
    EXPECT_EQ(table, &marker);
    EXPECT_EQ(count, -7);
    return r;
}

// Ties together the three views of one bus method: the enumerator used to inject faults and count
// calls, the member name as it appears in the log line, and the helper that makes the call and
// checks its outputs.
struct MethodCall {
    Method method;
    const char *member;
    int (*call)(const endpoint *);
};

const MethodCall method_calls[] = {
    {Method::subscribe_socket, "SubscribeSocket", failing_subscribe},
    {Method::unsubscribe_socket, "UnsubscribeSocket", failing_unsubscribe},
    {Method::get_supported_channels, "GetSupportedChannels", failing_channels},
    {Method::get_object_classifications, "GetObjectClassifications", failing_classifications},
};

// total_calls() sums over this list, so a method left out of it would go uncounted and the checks
// that a provider stayed idle would miss calls to it.
const Method all_methods[] = {Method::subscribe_socket, Method::unsubscribe_socket,
                              Method::get_supported_channels, Method::get_object_classifications};

int total_calls(const Provider &provider) {
    int total = 0;
    for (const Method method : all_methods)
        total += provider.calls(method);
    return total;
}

// A provider under each of the two bus names, so that a call reaching the
// wrong one shows.
class TwoServices : public harness::BusTest {
  protected:
    // The references point at providers owned by the fixture, so a Target must be gone before
    // TearDown() runs. The endpoint copies belong to the Target itself.
    struct Target {
        const char *label;
        Service service;
        Provider &answering;
        Provider &idle;
    };

    // The providers are made after the base set-up and destroyed before the base tear-down, so
    // they live only while the base fixture's bus does.
    void SetUp() override {
        BusTest::SetUp();
        plenvora = std::make_unique<Provider>(quiet(tarvik_sim::plenvora_name));
        quastel = std::make_unique<Provider>(quiet(tarvik_sim::quastel_name));
    }
    void TearDown() override {
        quastel.reset();
        plenvora.reset();
        BusTest::TearDown();
    }

    // Gives both directions of the same check: each service once as the one addressed, with the
    // other as the bystander. Every call builds new endpoints, while the providers and their call
    // counts carry over.
    std::vector<std::unique_ptr<Target>> targets() {
        std::vector<std::unique_ptr<Target>> all;
        // Target holds what cannot move, and clang 14 cannot build an
        // aggregate from make_unique's parentheses.
        all.push_back(std::unique_ptr<Target>( // NOLINT(modernize-make-unique)
            new Target{"plenvora", Service(plenvora_endpoint()), *plenvora, *quastel}));
        all.push_back(std::unique_ptr<Target>( // NOLINT(modernize-make-unique)
            new Target{"quastel", Service(quastel_endpoint()), *quastel, *plenvora}));
        return all;
    }

    std::unique_ptr<Provider> plenvora;
    std::unique_ptr<Provider> quastel;
};

TEST(Endpoints, EachCallMakesFreshCopiesOfItsServiceNames) {
    const struct {
        endpoint (*make)();
        const char *destination;
        const char *object_path;
    } cases[] = {
        {plenvora_endpoint, "com.ostrel.Plenvora1", "/com/ostrel/Plenvora1"},
        {quastel_endpoint, "com.ostrel.Quastel1", "/com/ostrel/Quastel1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.destination);
        // Held in an optional so that it can be destroyed in the middle of the test while the
        // second endpoint lives on.
        auto first = std::make_optional<Service>(c.make());
        Service second(c.make());
        // Both endpoints are alive here, so different addresses prove separate storage. Comparing
        // them after the reset would prove nothing, since freed memory may be handed out again.
        EXPECT_NE((*first)->destination, second->destination);
        EXPECT_NE((*first)->object_path, second->object_path);
        EXPECT_NE((*first)->interface, second->interface);
        first.reset();
        EXPECT_STREQ(second->destination, c.destination);
        EXPECT_STREQ(second->object_path, c.object_path);
        // The interface name is the same for both services; only destination and object path
        // differ.
        EXPECT_STREQ(second->interface, "com.ostrel.Plenvora1.Scene");
    }
}

struct ServiceError {
    const char *name;
    int code;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a
// failing case; without it the struct would be shown as raw bytes.
void PrintTo(const ServiceError &error, std::ostream *out) {
    *out << error.name << " -> " << error.code;
}

class ServiceErrors : public TwoServices, public ::testing::WithParamInterface<ServiceError> {};

// Every method, at either service, reports the error name in the same line
// and maps it by exact name alone.
TEST_P(ServiceErrors, MapToTheirCodeWithOneFailureLine) {
    // Each error name is tried with four methods at two services, so eight calls per name. The
    // helpers also check in each of them that the outputs keep their markers.
    const ServiceError &error = GetParam();
    for (const auto &target : targets()) {
        for (const MethodCall &method : method_calls) {
            SCOPED_TRACE(std::string(target->label) + " " + method.member);
            target->answering.set_fault(method.method,
                                        Fault::error(error.name, "refused by the test"));
            harness::logs::clear();
            // Counts add up across the loop, so they are compared with a baseline and not with
            // zero. When the second target's turn comes, its idle provider has already answered
            // the four calls of the first.
            const int idle_before = total_calls(target->idle);
            const int before = target->answering.calls(method.method);

            EXPECT_EQ(method.call(target->service.get()), error.code);
            EXPECT_EQ(harness::logs::errors(),
                      Lines{failure_line(method.member, error.name, "refused by the test")});
            // Exactly one more call also shows that an error answer is not retried, whichever code
            // it maps to.
            EXPECT_EQ(target->answering.calls(method.method), before + 1);
            EXPECT_EQ(total_calls(target->idle), idle_before);
            target->answering.clear_fault(method.method);
        }
    }
}

// The first eight names have a code of their own, and three of them share -3. The last eight must
// fall through to -1: names with changed case, with something appended, or with another service's
// or the bus's prefix. A match by prefix, by last component or without regard to case would fail
// here.
INSTANTIATE_TEST_SUITE_P(
    Names, ServiceErrors,
    ::testing::Values(ServiceError{"com.ostrel.Plenvora1.Error.InvalidChannel", -5},
                      ServiceError{"com.ostrel.Plenvora1.Error.InvalidDataFormat", -4},
                      ServiceError{"com.ostrel.Plenvora1.Error.InvalidSession", -2},
                      ServiceError{"com.ostrel.Plenvora1.Error.UnknownService", -3},
                      ServiceError{"com.ostrel.Plenvora1.Error.Unauthorized", -6},
                      ServiceError{"com.ostrel.Plenvora1.Error.InvalidConfiguration", -7},
                      ServiceError{"com.ostrel.Plenvora1.Error.Timeout", -3},
                      ServiceError{"org.freedesktop.systemd1.UnitMasked", -3},
                      ServiceError{"com.ostrel.Plenvora1.Error.invalidchannel", -1},
                      ServiceError{"com.ostrel.plenvora1.Error.Unauthorized", -1},
                      ServiceError{"org.freedesktop.systemd1.unitMasked", -1},
                      ServiceError{"com.ostrel.Plenvora1.Error.TimeoutX", -1},
                      ServiceError{"com.ostrel.Plenvora1.Error.InvalidSession.Stale", -1},
                      ServiceError{"org.freedesktop.systemd1.UnitMasked2", -1},
                      ServiceError{"com.ostrel.Quastel1.Error.InvalidChannel", -1},
                      ServiceError{"org.freedesktop.DBus.Error.AccessDenied", -1}),
    [](const ::testing::TestParamInfo<ServiceError> &info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and requires
        // each to be unique. The index guarantees uniqueness even if two names look alike after
        // replacement; the first becomes "0_com_ostrel_Plenvora1_Error_InvalidChannel".
        std::string label = std::to_string(info.index) + "_";
        // The cast matters because isalnum() is undefined for negative values, which a plain char
        // may hold.
        for (const char *c = info.param.name; *c; ++c)
            label += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return label;
    });

// The code still comes from the error name alone, and the line keeps its usual form up to the
// space after the bracket, with no substitute text.
TEST_F(TwoServices, AnErrorWithoutMessageLeavesItsFieldEmpty) {
    plenvora->set_fault(Method::get_supported_channels,
                        Fault::error("com.ostrel.Plenvora1.Error.Unauthorized", ""));
    Service service(plenvora_endpoint());
    EXPECT_EQ(failing_channels(service.get()), -6);
    EXPECT_EQ(harness::logs::errors(),
              Lines{"Failed to GetSupportedChannels at com.ostrel.Plenvora1: "
                    "[com.ostrel.Plenvora1.Error.Unauthorized] "});
}

// With no provider, the bus daemon itself answers that nobody owns the name;
// that error is not one of the service's.
using NoProvider = harness::BusTest;

// The bus's ServiceUnknown is not the service's own UnknownService: the latter maps to -3, this
// one to the general -1.
TEST_F(NoProvider, UnownedNameIsAGeneralFailureNamingTheProvider) {
    const struct {
        endpoint (*make)();
        const char *destination;
    } services[] = {{plenvora_endpoint, "com.ostrel.Plenvora1"},
                    {quastel_endpoint, "com.ostrel.Quastel1"}};
    for (const auto &s : services) {
        Service service(s.make());
        for (const MethodCall &method : method_calls) {
            SCOPED_TRACE(std::string(s.destination) + " " + method.member);
            harness::logs::clear();
            EXPECT_EQ(method.call(service.get()), -1);
            const Lines lines = harness::logs::errors();
            // Has to be an assertion that ends the test, because the lines below index the first
            // element.
            ASSERT_EQ(lines.size(), 1u);
            // The bus daemon's own message follows; its wording differs
            // between bus daemons.
            const std::string prefix =
                failure_line(method.member, "org.freedesktop.DBus.Error.ServiceUnknown", "");
            EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
            // The prefix was built with an empty message, so a longer line means that the daemon's
            // text was really passed on.
            EXPECT_GT(lines[0].size(), prefix.size()) << lines[0];
        }
    }
}

// Making the endpoint needs no bus, so it works after the stop. The calls then have nothing to
// connect to and return -1, and unlike an error answer this leaves no log line.
TEST_F(NoProvider, WithoutABusEveryCallFailsSilently) {
    bus->stop();
    Service service(plenvora_endpoint());
    for (const MethodCall &method : method_calls) {
        SCOPED_TRACE(method.member);
        EXPECT_EQ(method.call(service.get()), -1);
    }
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

// At the descriptor limit the duplicate of the scene socket cannot be made.
// The session is released all the same: once the call's own connection and
// the reply's descriptor are closed, there is room for the release's. The
// provider runs in a process of its own, out of reach of this one's limit.
TEST_F(NoProvider, SessionIsReleasedWhenTheSceneSocketCannotBeDuplicated) {
    harness::Child sim({harness::sim_program()});
    // Waiting for the child matters: a call made too early would find the bus name unowned and
    // fail for a different reason than the one under test.
    ASSERT_TRUE(sim.wait_for_output("ready")) << sim.errors();
    Service service(plenvora_endpoint());
    // Taken once the child is running, so that descriptors held for talking to it are in both this
    // count and the final one.
    const int descriptors = harness::open_fd_count();

    // A limit just above the two lowest free numbers leaves exactly those two:
    // the call's connection and the descriptor its reply carries.
    const int first_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open() returns the lowest free number, so with both files held open these are the two
    // lowest. Closing them frees the same numbers for the call.
    const int second_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first_free, 0);
    ASSERT_GT(second_free, first_free);
    ::close(first_free);
    ::close(second_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // The limit is one more than the highest number allowed. If 5 and 6 are free, the limit
    // becomes 7: the connection and the reply's descriptor fit, and the duplicate, which would
    // need 7, fails with EMFILE. A gap such as 5 and 9 works too, since 6 to 8 are in use.
    tight.rlim_cur = rlim_t(second_free) + 1;
    // Only the soft limit is lowered, which leaves the process entitled to raise it again. It is
    // restored right after the call, before any check, because the checks and the harness need
    // descriptors themselves.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    int socket_fd = -7;
    int session = -7;
    const int r = subscribe_socket(service.get(), &socket_fd, &session, 3, 1, 0, 0, 0, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(r, TARVIK_ERROR);
    EXPECT_EQ(socket_fd, -7);
    EXPECT_EQ(session, -7);
    EXPECT_EQ(harness::logs::errors(), Lines{std::string("Could not duplicate scene socket: ") +
                                             tarvik_posix::error_text(EMFILE)});
    // The session number never reached the caller, so the search is for any release in the child's
    // output. That output comes from another process, hence the polling.
    const auto released = [&] {
        return sim.errors().find("UnsubscribeSocket session=") != std::string::npos;
    };
    EXPECT_TRUE(harness::eventually(released)) << sim.errors();
    EXPECT_EQ(harness::open_fd_count(), descriptors);
}

// The NULL-interface record is the telling one: the bus would route such a
// call to the provider all the same.
TEST_F(TwoServices, IncompleteEndpointFailsBeforeTheBus) {
    // Owns the strings for the whole test; the broken records below only borrow them.
    Service whole(plenvora_endpoint());
    std::vector<std::pair<const char *, std::optional<endpoint>>> records = {
        {"no record", std::nullopt}};
    for (char *endpoint::*field :
         {&endpoint::destination, &endpoint::object_path, &endpoint::interface}) {
        // Copies the pointers, not the strings, so clearing a field here leaves the owner intact
        // and nothing is freed twice.
        endpoint broken = *whole;
        broken.*field = nullptr;
        records.emplace_back(field == &endpoint::destination   ? "no destination"
                             : field == &endpoint::object_path ? "no object path"
                                                               : "no interface",
                             broken);
    }
    for (const auto &[label, record] : records) {
        for (const MethodCall &method : method_calls) {
            SCOPED_TRACE(std::string(label) + " " + method.member);
            harness::logs::clear();
            EXPECT_EQ(method.call(record ? &*record : nullptr), -1);
            EXPECT_EQ(harness::logs::errors(), Lines{"Endpoint must not be NULL."});
        }
    }
    // Four records with four methods make sixteen calls, and none of them may have arrived.
    EXPECT_EQ(total_calls(*plenvora), 0);
}

TEST_F(TwoServices, MissingOutputFailsBeforeTheBus) {
    Service service(plenvora_endpoint());
    int fd = -7;
    int session = -7;
    int32_t *channels = nullptr;
    int32_t count = -7;
    char **table = nullptr;
    // The six calls run while this table is being filled, before the loop starts. That is why the
    // log is examined once at the end for all of them.
    const struct {
        const char *label;
        int result;
    } cases[] = {
        {"subscribe without socket",
         subscribe_socket(service.get(), nullptr, &session, 3, 1, 0, 0, 0, 0)},
        {"subscribe without session",
         subscribe_socket(service.get(), &fd, nullptr, 3, 1, 0, 0, 0, 0)},
        {"channels without array", get_supported_channels(service.get(), nullptr, &count)},
        {"channels without count", get_supported_channels(service.get(), &channels, nullptr)},
        {"classifications without table",
         get_object_classifications(service.get(), nullptr, &count, 1)},
        {"classifications without count",
         get_object_classifications(service.get(), &table, nullptr, 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.result, -1);
    }
    // Together the two counts say that there is one such line per call and no other line.
    EXPECT_EQ(harness::logs::count("Output must not be NULL."), std::size(cases));
    EXPECT_EQ(harness::logs::errors().size(), std::size(cases));
    // In each pair of outputs the one that was supplied must stay untouched when its partner is
    // missing.
    EXPECT_EQ(fd, -7);
    EXPECT_EQ(session, -7);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(total_calls(*plenvora), 0);
}

// Options are a list of pairs, so comparing them checks the order on the wire as well as names and
// values.
Options options_sent(bool bounding_box, bool polygon, bool velocity, bool raw) {
    return {{"BOUNDINGBOX_ENABLED", bounding_box},
            {"POLYGON_ENABLED", polygon},
            {"VELOCITY_ENABLED", velocity},
            {"RAW_ENABLED", raw}};
}

TEST_F(TwoServices, SubscribeSendsFormatChannelAndAllFourOptionsInOrder) {
    // Any non-zero flag must go out as true, including negative ones. The 256 is telling because
    // its low byte is zero: narrowing the int to eight bits would send false. Setting one flag at
    // a time shows that no two are swapped.
    const struct {
        int flags[4];
        Options sent;
    } cases[] = {
        {{0, 0, 0, 0}, options_sent(false, false, false, false)},
        {{2, 0, 0, 0}, options_sent(true, false, false, false)},
        {{0, 1, 0, 0}, options_sent(false, true, false, false)},
        {{0, 0, -1, 0}, options_sent(false, false, true, false)},
        {{0, 0, 0, 256}, options_sent(false, false, false, true)},
        {{1, 2, 3, 4}, options_sent(true, true, true, true)},
    };
    Service service(plenvora_endpoint());
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sent));
        int fd = -1;
        int session = -1;
        ASSERT_EQ(subscribe_socket(service.get(), &fd, &session, 3, 1, c.flags[0], c.flags[1],
                                   c.flags[2], c.flags[3]),
                  0);
        const tarvik_sim::SubscribeCall sent = plenvora->subscribe_calls().back();
        EXPECT_EQ(sent.data_format, 3);
        EXPECT_EQ(sent.channel, 1);
        EXPECT_EQ(sent.options, c.sent);
        EXPECT_EQ(session, sent.session_id);
        // The session is released in every round, so each case starts without one left over from
        // the case before.
        close(fd);
        EXPECT_EQ(unsubscribe_socket(service.get(), session), 0);
    }
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

// The descriptor that came in the reply is the reply's; the caller gets one
// duplicate of its own, close-on-exec, connected to the session's stream.
TEST_F(TwoServices, SubscribeLeavesExactlyOneDescriptorOnTheSessionStream) {
    for (const auto &target : targets()) {
        SCOPED_TRACE(target->label);
        // In the second round the idle provider is the one subscribed to in the first, so its list
        // already holds an entry and only growth would be wrong.
        const std::size_t idle_before = target->idle.subscribe_calls().size();
        const int open_before = harness::open_fd_count();
        int fd = -1;
        int session = -1;
        ASSERT_EQ(subscribe_socket(target->service.get(), &fd, &session, 4, 2, 0, 0, 0, 0), 0);
        ASSERT_GE(fd, 3);
        EXPECT_EQ(target->answering.subscribe_calls().size(), 1u);
        EXPECT_EQ(target->idle.subscribe_calls().size(), idle_before);

        const int flags = fcntl(fd, F_GETFD);
        ASSERT_GE(flags, 0);
        EXPECT_TRUE(flags & FD_CLOEXEC);
        int type = 0;
        socklen_t length = sizeof type;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
        EXPECT_EQ(type, SOCK_STREAM);
        // No data is sent, so an open stream gives -1 with EAGAIN, while a closed one would give
        // 0. MSG_DONTWAIT keeps the check from hanging on the open stream.
        char byte = 0;
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);

        // The provider closes its end of the stream before it confirms the
        // release, so afterwards only our descriptor remains of the session.
        ASSERT_EQ(unsubscribe_socket(target->service.get(), session), 0);
        // Zero is end of file: the descriptor really belonged to the stream of the session just
        // released.
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
        EXPECT_EQ(harness::open_fd_count(), open_before + 1);
        close(fd);
        EXPECT_EQ(harness::open_fd_count(), open_before);
    }
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

// The reply must hold a descriptor followed by the session number. Each case breaks that by a
// missing part or by the order, and all are reported the same way.
TEST_F(TwoServices, SubscribeReplyOfTheWrongShapeIsAParseFailure) {
    const struct {
        const char *label;
        std::function<int(sd_bus_message *)> fill;
    } replies[] = {
        {"session only", [](sd_bus_message *m) { return sd_bus_message_append(m, "i", 42); }},
        {"descriptor only",
         [](sd_bus_message *m) {
             // sd-bus puts a duplicate of the descriptor into the message, so this one stays ours
             // and is closed here whether or not the append worked.
             const int fd = eventfd(0, EFD_CLOEXEC);
             const int r = sd_bus_message_append(m, "h", fd);
             close(fd);
             return r;
         }},
        {"session before descriptor",
         [](sd_bus_message *m) {
             const int fd = eventfd(0, EFD_CLOEXEC);
             const int r = sd_bus_message_append(m, "ih", 42, fd);
             close(fd);
             return r;
         }},
        {"empty", [](sd_bus_message *) { return 0; }},
    };
    Service service(plenvora_endpoint());
    for (const auto &reply : replies) {
        SCOPED_TRACE(reply.label);
        plenvora->set_fault(Method::subscribe_socket, Fault::reply(reply.fill));
        harness::logs::clear();
        const int open_before = harness::open_fd_count();
        EXPECT_EQ(failing_subscribe(service.get()), -1);
        EXPECT_EQ(harness::logs::errors(), Lines{std::string("Failed to parse response message: ") +
                                                 tarvik_posix::error_text(ENXIO)});
        // The provider serves one call at a time: once it has answered the
        // next call, it has released everything of this one.
        EXPECT_EQ(unsubscribe_socket(service.get(), 1000), 0);
        // An unchanged count means that a descriptor carried by a rejected reply was closed too,
        // even though the caller never saw it.
        EXPECT_EQ(harness::open_fd_count(), open_before);
    }
}

TEST_F(TwoServices, UnsubscribeTreatsAGoneSessionAndShutdownAsReleased) {
    Service service(plenvora_endpoint());
    int fd = -1;
    int session = -1;
    ASSERT_EQ(subscribe_socket(service.get(), &fd, &session, 3, 1, 0, 0, 0, 0), 0);
    close(fd);

    // The order of the first two rows matters: the first releases the session, the second asks for
    // the same one again and must still get 0. Two error names count as released and leave no log
    // line; the names close to them are ordinary failures, logged and mapped as for any other
    // method.
    const struct {
        const char *label;
        std::optional<std::string> error; // the provider's own answer when empty
        int32_t session;
        int result;
        bool logged;
    } cases[] = {
        {"released", std::nullopt, session, 0, false},
        {"unknown to the service", std::nullopt, session, 0, false},
        {"never handed out", std::nullopt, 98765, 0, false},
        {"shutting down", "org.freedesktop.systemd1.ShuttingDown", 1, 0, false},
        {"session not found", "com.ostrel.Plenvora1.SessionNotFound", 1, 0, false},
        {"invalid session", "com.ostrel.Plenvora1.Error.InvalidSession", 1, -2, true},
        {"not found under Error", "com.ostrel.Plenvora1.Error.SessionNotFound", 1, -1, true},
        {"not found in other case", "com.ostrel.Plenvora1.sessionNotFound", 1, -1, true},
        {"shutting down elsewhere", "org.freedesktop.systemd1.ShuttingDownNow", 1, -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.error)
            plenvora->set_fault(Method::unsubscribe_socket, Fault::error(*c.error, "test says no"));
        else
            plenvora->clear_fault(Method::unsubscribe_socket);
        harness::logs::clear();
        const std::size_t before = plenvora->unsubscribe_calls().size();
        EXPECT_EQ(unsubscribe_socket(service.get(), c.session), c.result);
        // The request goes out once and with the number unchanged, whatever the answer; a failed
        // release is not repeated.
        EXPECT_EQ(plenvora->unsubscribe_calls().size(), before + 1);
        EXPECT_EQ(plenvora->unsubscribe_calls().back(), c.session);
        // The error is dereferenced only in the branch for logged rows, and each of those has one.
        EXPECT_EQ(harness::logs::errors(),
                  c.logged ? Lines{failure_line("UnsubscribeSocket", *c.error, "test says no")}
                           : Lines{});
    }
}

} // namespace

namespace {

// At namespace scope because the handler is a lambda without captures, the only kind that converts
// to a plain function pointer. Atomic because it changes in a signal handler.
std::atomic<int> signals_handled{0};

using Signals = harness::BusTest;

// A client with a timer or a SIGCHLD handler gets signals at any moment; a
// bus call must neither fail nor open a second session because of one.
TEST_F(Signals, DuringBusCallsDoNotFailThem) {
    Provider provider;
    struct sigaction action {};
    action.sa_handler = [](int) { ++signals_handled; };
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // Without SA_RESTART a blocking system call that is interrupted returns EINTR instead of
    // resuming, so the library has to cope with it itself.
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0); // no SA_RESTART
    // Taken before the thread starts, so that the signals are aimed at the thread making the bus
    // calls and not at the one sending them.
    const pthread_t caller = pthread_self();
    std::atomic<bool> done{false};
    std::thread pester([&] {
        while (!done) {
            pthread_kill(caller, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const harness::OwnedEndpoint service(plenvora_endpoint());
    // Failures are counted and checked only after the join. An assertion that left the test early
    // would destroy a thread that is still joinable, which terminates the process.
    int failures = 0;
    for (int call = 0; call < 300; ++call) {
        int32_t *channels = nullptr;
        int32_t count = 0;
        if (get_supported_channels(service.get(), &channels, &count) != 0)
            ++failures;
        free(channels);
    }
    for (int call = 0; call < 30; ++call) {
        int fd = -1, session = -1;
        if (subscribe_socket(service.get(), &fd, &session, 3, 1, 0, 0, 0, 0) != 0) {
            ++failures;
            // A failed subscribe hands out neither descriptor nor session, so there is nothing to
            // close or release.
            continue;
        }
        close(fd);
        if (unsubscribe_socket(service.get(), session) != 0)
            ++failures;
    }
    // The sender must have ended before the old handler comes back: a signal arriving after that
    // could meet the default action of SIGUSR2, which kills the process.
    done = true;
    pester.join();
    sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_EQ(failures, 0);
    // Guards against a pass in which no signal was ever delivered during the test.
    EXPECT_GT(signals_handled.load(), 0);
    // One call per round: a subscribe sent again after an interruption would raise this above 30
    // and leave a second session open.
    EXPECT_EQ(provider.calls(Method::subscribe_socket), 30);
    // The text after the check is evaluated only when it fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(harness::logs::errors().empty()) << harness::logs::errors().front();
}

} // namespace
