// The handle: which service a new handle addresses, what the setters store
// (seen in what the handle later sends), and what deletion copes with.
#include "support/handle.hpp"
#include "support/harness.hpp"

#include <tarvik.h>
#include <tarvik.hpp>
#include <tarvik_sim/provider.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarvik_sim::Fault;
using tarvik_sim::Method;
using tarvik_sim::Provider;
using Lines = std::vector<std::string>;
using Options = std::vector<std::pair<std::string, bool>>;

using harness::Handle;

// The callback owns the message it is handed, so even a test that ignores the content has to free
// it. Most tests install this only because tarvik_subscribe() refuses a handle without a message
// callback.
void drop_message(void *message, void *) {
    free(message);
}

// A struct of the library's with its size set, as a caller hands it over.
template <typename Sized>
Sized sized() {
    // The braces zero every member, so apart from the size the library sees an empty struct.
    // Leaving the size at 0 is what the Refusals cases do on purpose to be turned away.
    Sized value{};
    value.size = sizeof value;
    return value;
}

// Sets RADAR_USE_QUASTEL for one test and puts back what the process had.
class QuastelVariable {
  public:
    // The old value is read in the initializer, before the body clears the variable; the other way
    // round there would be nothing left to restore. Each test thus starts with the variable unset,
    // whatever the process was started with.
    QuastelVariable() : saved_(harness::environment(name)) { set(std::nullopt); }
    // An absent value is kept as nullopt and goes back as nullopt, so a variable that was unset
    // does not come back as a set one.
    ~QuastelVariable() { set(saved_); }
    // A copy would restore the variable a second time, at the end of its own lifetime, and could
    // undo what a test had set in between.
    QuastelVariable(const QuastelVariable &) = delete;
    QuastelVariable &operator=(const QuastelVariable &) = delete;

    void set(const std::optional<std::string> &value) { harness::set_environment(name, value); }

  private:
    static constexpr const char *name = "RADAR_USE_QUASTEL";
    std::optional<std::string> saved_;
};

// Both services run, each with answers of its own, so every answer tells
// which service the handle addressed.
class CoreTest : public harness::BusTest {
  protected:
    // The two channels must differ, since channel_of() tells the services apart by this number
    // alone.
    static constexpr int32_t plenvora_channel = 11;
    static constexpr int32_t quastel_channel = 22;

    // The base fixture goes first because it brings up the bus on which both providers take their
    // names.
    void SetUp() override {
        BusTest::SetUp();
        plenvora = std::make_unique<Provider>(
            config(tarvik_sim::plenvora_name, plenvora_channel, "plenvora car"));
        quastel = std::make_unique<Provider>(
            config(tarvik_sim::quastel_name, quastel_channel, "quastel car"));
    }
    // Teardown mirrors SetUp: the providers go while the bus they are attached to still exists,
    // and the base fixture goes last.
    void TearDown() override {
        quastel.reset();
        plenvora.reset();
        BusTest::TearDown();
    }

    // Only the channel and the name of class 1 differ between the services. The stream is off
    // because these tests look at calls and connection events, not at messages.
    static tarvik_sim::Config config(const char *bus_name, int32_t channel, const char *car) {
        tarvik_sim::Config config;
        config.bus_name = bus_name;
        config.channels = {channel};
        config.classifications = {{0, "unknown"}, {1, car}};
        config.stream.enabled = false;
        return config;
    }

    // The one channel that the handle's service lists.
    static int32_t channel_of(tarvik_t *handle) {
        // The null start and the -1 fallback turn a failed call into a mismatch in the caller
        // instead of a null dereference. The check is an EXPECT because a fatal assertion cannot
        // be used in a function that returns a value. The array stays with the handle and is not
        // freed here.
        const int32_t *channels = nullptr;
        EXPECT_EQ(tarvik_get_supported_channels(handle, &channels), 1);
        return channels ? channels[0] : -1;
    }

    // As a member of the fixture this clears the variable before SetUp() runs and restores it only
    // after TearDown(), when the fixture is destroyed.
    QuastelVariable variable;
    std::unique_ptr<Provider> plenvora;
    std::unique_ptr<Provider> quastel;
};

// One row of the table below: the label becomes part of the test's name, a nullopt value leaves
// the variable unset, and the flag is the expected service.
struct VariableCase {
    const char *label;
    std::optional<std::string> value;
    bool quastel;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, for
// example "00" -> Quastel with the value in quotes. Without it a failure would show the raw bytes
// of the struct.
void PrintTo(const VariableCase &c, std::ostream *out) {
    *out << (c.value ? '"' + *c.value + '"' : std::string("unset")) << " -> "
         << (c.quastel ? "Quastel" : "Plenvora");
}

// Combines the two running services with a test parameter, so each value gets a fresh fixture and
// call counts that start from zero.
class ServiceChoice : public CoreTest, public ::testing::WithParamInterface<VariableCase> {};

// Only an unset variable or exactly "0" keeps the provider.
TEST_P(ServiceChoice, FollowsTheVariableAtCreation) {
    // The variable has to be in place before tarvik_create(), which is where the handle settles on
    // its service.
    variable.set(GetParam().value);
    Handle handle(tarvik_create(1, 3, nullptr));
    ASSERT_TRUE(handle);
    EXPECT_EQ(channel_of(handle.get()), GetParam().quastel ? quastel_channel : plenvora_channel);
    // These counts belong to the single channel_of() call above. They are taken before the C++
    // client below, which has to ask for the channels as well and would raise them.
    EXPECT_EQ(plenvora->calls(Method::get_supported_channels), GetParam().quastel ? 0 : 1);
    EXPECT_EQ(quastel->calls(Method::get_supported_channels), GetParam().quastel ? 1 : 0);
    EXPECT_EQ(harness::logs::errors(), Lines{});

    // The C++ API names the service that the library's handle addresses and
    // takes the table of the channel that this service lists.
    const std::string expected =
        GetParam().quastel ? tarvik_sim::quastel_name : tarvik_sim::plenvora_name;
    EXPECT_EQ(tarvik_get_service_name(handle.get()), expected);
    // Built without a channel, so classes() below first needs the one channel that the service
    // lists.
    tarvik::Client client;
    EXPECT_EQ(client.service_name(), expected);
    // The name of class 1 is the proof of origin here: each provider was configured with its own,
    // while class 0 reads the same in both.
    EXPECT_EQ(client.classes(),
              (std::vector<tarvik::Class>{
                  {0, "unknown"}, {1, GetParam().quastel ? "quastel car" : "plenvora car"}}));
}

// The values "00" and " 0" would both be zero to a numeric parser, yet are expected to select the
// other service: the comparison is by text. The labels end up in the test names, where GoogleTest
// accepts only letters, digits and underscores, so the values themselves could not be used.
INSTANTIATE_TEST_SUITE_P(
    Values, ServiceChoice,
    ::testing::Values(VariableCase{"Unset", std::nullopt, false}, VariableCase{"Zero", "0", false},
                      VariableCase{"Empty", "", true}, VariableCase{"TwoZeros", "00", true},
                      VariableCase{"BlankZero", " 0", true}, VariableCase{"One", "1", true},
                      VariableCase{"False", "false", true}),
    [](const ::testing::TestParamInfo<VariableCase> &info) { return info.param.label; });

// Both handles are asked only after the last change of the variable. If a handle read it at call
// time, the second would follow "0" and answer 11 instead of 22; if the first reading were kept
// for the whole process, the second would answer 11 too.
TEST_F(CoreTest, VariableCountsOnlyForHandlesCreatedLater) {
    Handle before(tarvik_create(1, 3, nullptr));
    variable.set("1");
    Handle after(tarvik_create(1, 3, nullptr));
    variable.set("0");
    EXPECT_EQ(channel_of(before.get()), plenvora_channel);
    EXPECT_EQ(channel_of(after.get()), quastel_channel);
}

// The library chooses the channel and says why it cannot; the C++ API
// forwards its reason.
TEST_F(CoreTest, CppClientTakesTheLibrarysChoiceOfTheChannel) {
    // The expected reason doubles as the switch between the two outcomes: null means that
    // classes() succeeds, text means that it throws exactly that text.
    const struct {
        std::vector<int32_t> listed;
        const char *reason; // nullptr: the one listed channel is chosen
    } cases[] = {
        {{7}, nullptr},
        {{}, "cannot choose a channel: com.ostrel.Plenvora1 lists 0 channels; name one"},
        {{1, 2}, "cannot choose a channel: com.ostrel.Plenvora1 lists 2 channels (1, 2); name one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason ? c.reason : "one channel");
        // The list of the running provider is replaced for each case, and the client is new each
        // time, because a handle keeps the channel list it has once fetched.
        plenvora->set_channels(c.listed);
        tarvik::Client client;
        if (!c.reason) {
            // The provider's table has two entries, so a size of 2 shows that the table was
            // fetched for the chosen channel.
            EXPECT_EQ(client.classes().size(), 2u);
            continue;
        }
        try {
            client.classes();
            // This records a failure without throwing, so the handler below cannot swallow it when
            // classes() returns by mistake.
            ADD_FAILURE() << "no channel should have been chosen";
        } catch (const tarvik::Error &error) {
            EXPECT_EQ(error.code(), TARVIK_ERROR);
            EXPECT_EQ(error.reason(), c.reason);
        }
    }
    // A named channel is the choice, and the service is not asked.
    const int before = plenvora->calls(Method::get_supported_channels);
    // The provider still lists channels 1 and 2 from the last case, for which an unnamed choice
    // fails. Channel 9 is not among them and the table arrives all the same, so the named channel
    // is not checked against the list.
    EXPECT_EQ(tarvik::Client(9).classes().size(), 2u);
    EXPECT_EQ(plenvora->calls(Method::get_supported_channels), before);
}

// Covers both directions: a client that starts at Plenvora is switched over, and one that starts
// at Quastel because of the variable is switched back. Asking for the channels through native()
// shows that the calls move as well, not just the reported name.
TEST_F(CoreTest, CppClientNamesTheServiceItWasSwitchedTo) {
    tarvik::Client client(1);
    client.use_image_transformation(true);
    EXPECT_EQ(client.service_name(), tarvik_sim::quastel_name);
    EXPECT_EQ(channel_of(client.native()), quastel_channel);
    // The first client is done by now; the new value is there to make the next one start at the
    // other service, so that its switch has something to change.
    variable.set("1");
    tarvik::Client provider(1);
    provider.use_image_transformation(false);
    EXPECT_EQ(provider.service_name(), tarvik_sim::plenvora_name);
    EXPECT_EQ(channel_of(provider.native()), plenvora_channel);
}

// A NULL handle has nowhere to keep a reason: every call returns its own
// failure and logs it, but for the two calls that a signal handler may make.
TEST(NullHandle, EveryCallRefusesAndDeleteCallsItFreed) {
    // These are static so that the lambdas below can use them without a capture; only a lambda
    // without captures converts to the plain function pointer in the table. They start out null or
    // zero so that the checks after the loop can show that no refused call wrote to them.
    static void *message = nullptr;
    static size_t size = 0;
    // Both structs carry their size, so a missing size cannot be the reason for a refusal and the
    // null handle remains.
    static tarvik_event event = sized<tarvik_event>();
    static tarvik_statistics statistics = sized<tarvik_statistics>();
    static const int32_t *channels = nullptr;
    static const char *const *table = nullptr;
    static int count = 0;
    const struct {
        const char *label;
        // Every call is brought to the form of an int without arguments. The one that returns a
        // pointer is folded to fit: tarvik_get_service_name() counts as -1 when it gives null and
        // as 0 otherwise, so a name returned by mistake fails the check.
        int (*call)();
        // The two query calls report TARVIK_ERROR, the others -1.
        int result;
        bool logged;
    } calls[] = {
        {"on_connect", [] { return tarvik_set_on_connect_callback(nullptr, nullptr); }, -1, true},
        {"on_disconnect", [] { return tarvik_set_on_disconnect_callback(nullptr, nullptr); }, -1,
         true},
        {"on_message_arrived",
         [] { return tarvik_set_on_message_arrived_callback(nullptr, drop_message); }, -1, true},
        {"on_sized_message_arrived",
         [] { return tarvik_set_on_sized_message_arrived_callback(nullptr, nullptr); }, -1, true},
        {"on_failure", [] { return tarvik_set_on_failure_callback(nullptr, nullptr); }, -1, true},
        {"bounding_box", [] { return tarvik_set_bounding_box_enabled(nullptr); }, -1, true},
        {"polygon", [] { return tarvik_set_polygon_enabled(nullptr); }, -1, true},
        {"velocity", [] { return tarvik_set_velocity_enabled(nullptr); }, -1, true},
        {"raw", [] { return tarvik_set_raw_enabled(nullptr); }, -1, true},
        {"reconnect", [] { return tarvik_set_reconnect(nullptr, true); }, -1, true},
        {"image_transformation",
         [] { return tarvik_set_image_transformation_enabled(nullptr, true); }, -1, true},
        {"first_connection_timeout", [] { return tarvik_set_first_connection_timeout(nullptr, 5); },
         -1, true},
        {"release_timeout", [] { return tarvik_set_release_timeout(nullptr, 5); }, -1, true},
        {"service_name", [] { return tarvik_get_service_name(nullptr) ? 0 : -1; }, -1, true},
        {"queue", [] { return tarvik_set_queue(nullptr, 4, TARVIK_QUEUE_BLOCK); }, -1, true},
        {"subscribe", [] { return tarvik_subscribe(nullptr); }, -1, true},
        {"unsubscribe", [] { return tarvik_unsubscribe(nullptr); }, -1, true},
        {"clear_cancel", [] { return tarvik_clear_cancel(nullptr); }, -1, true},
        {"last_error", [] { return tarvik_get_last_error(nullptr, nullptr, 0); }, -1, true},
        {"receive", [] { return tarvik_receive(nullptr, 0, &message, &size); }, -1, true},
        {"receive_batch", [] { return tarvik_receive_batch(nullptr, 0, &message, &size, 1); }, -1,
         true},
        {"receive_event", [] { return tarvik_receive_event(nullptr, 0, &event); }, -1, true},
        {"receive_into",
         [] { return tarvik_receive_into(nullptr, 0, nullptr, 0, &event, 1, nullptr); }, -1, true},
        {"event_fd", [] { return tarvik_get_event_fd(nullptr); }, -1, true},
        {"statistics", [] { return tarvik_get_statistics(nullptr, &statistics); }, -1, true},
        {"query_channels",
         [] { return tarvik_query_supported_channels(nullptr, &channels, &count); }, TARVIK_ERROR,
         true},
        {"query_classifications",
         [] { return tarvik_query_object_classifications(nullptr, &table, &count); }, TARVIK_ERROR,
         true},
        {"interrupt", [] { return tarvik_interrupt(nullptr); }, -1, false},
        {"cancel", [] { return tarvik_cancel(nullptr); }, -1, false},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.label);
        // The log is cleared for each row, so the comparison covers exactly the lines of that one
        // call.
        harness::logs::clear();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(harness::logs::errors(), c.logged ? Lines{"Tarvik must not be NULL."} : Lines{});
    }
    // A refused call must leave the caller's outputs as they were; a caller that reads them after
    // a failure finds its own initial values.
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(channels, nullptr);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(count, 0);
    harness::logs::clear();
    // Kept out of the table because deletion has a message of its own for null. Its -1 also
    // differs from the -2 that deleting a subscribed handle returns.
    EXPECT_EQ(tarvik_delete(nullptr), -1);
    EXPECT_EQ(harness::logs::errors(), Lines{"Tarvik already freed."});
}

// Every call that a handle refuses for its arguments or its state returns
// its failure, logs what the library's log has always said of it, and leaves
// the reason for tarvik_get_last_error(). None of these reaches the bus.
TEST(Refusals, EachLeavesItsReason) {
    constexpr const char *no_queue = "No queue is set: call tarvik_set_queue() before subscribing.";
    // The assertion is fatal, which a lambda returning void allows, but it ends only this lambda.
    // The loop below would still make the call, and its checks would then fail as well.
    const auto with_queue = [](tarvik_t *handle) {
        ASSERT_EQ(tarvik_set_queue(handle, 4, TARVIK_QUEUE_BLOCK), 0);
    };
    // The cancellation stays with the handle, so a call that starts only afterwards is still
    // refused with "cancelled".
    const auto cancelled = [](tarvik_t *handle) { ASSERT_EQ(tarvik_cancel(handle), 0); };
    const auto as_made = [](tarvik_t *) {};
    // Three cases share this call, and only the prepared state decides the reason: no queue gives
    // the queue text, a queue without a subscription gives "not subscribed", and a cancelled
    // handle gives "cancelled".
    const auto receive_now = [](tarvik_t *handle) {
        void *message = nullptr;
        return tarvik_receive(handle, 0, &message, nullptr);
    };
    // Reason and log are separate columns because they can differ. Unsubscribing without a
    // subscription leaves "not subscribed" but logs an eventfd error for EBADF, and receiving
    // before subscribing leaves a reason and logs nothing.
    const struct {
        const char *label;
        std::function<void(tarvik_t *)> prepare;
        std::function<int(tarvik_t *)> call;
        // The failure value depends on the call: on a cancelled handle
        // tarvik_get_supported_channels() gives -1, tarvik_get_object_classifications() gives 0,
        // and both query calls give TARVIK_ERROR.
        int result;
        std::string reason;
        Lines logged;
    } cases[] = {
        {"negative release timeout",
         as_made,
         [](tarvik_t *h) { return tarvik_set_release_timeout(h, -1); },
         -1,
         "Release timeout must not be negative.",
         {"Release timeout must not be negative."}},
        {"unknown overflow",
         as_made,
         [](tarvik_t *h) { return tarvik_set_queue(h, 4, 7); },
         -1,
         "Queue overflow must be TARVIK_QUEUE_BLOCK or DROP_OLDEST.",
         {"Queue overflow must be TARVIK_QUEUE_BLOCK or DROP_OLDEST."}},
        {"subscribe without a callback",
         as_made,
         [](tarvik_t *h) { return tarvik_subscribe(h); },
         -1,
         "Message arrived callback must not be NULL.",
         {"Message arrived callback must not be NULL."}},
        {"unsubscribe without a subscription",
         as_made,
         [](tarvik_t *h) { return tarvik_unsubscribe(h); },
         -1,
         "not subscribed",
         {"eventfd write: " + tarvik_posix::error_text(EBADF)}},
        {"event descriptor without a queue",
         as_made,
         [](tarvik_t *h) { return tarvik_get_event_fd(h); },
         -1,
         no_queue,
         {no_queue}},
        {"statistics without their struct",
         as_made,
         [](tarvik_t *h) { return tarvik_get_statistics(h, nullptr); },
         -1,
         "Statistics must not be NULL and must carry their size.",
         {"Statistics must not be NULL and must carry their size."}},
        {"statistics without their size",
         as_made,
         [](tarvik_t *h) {
             // The pointer is valid here and the size is 0, so the call gets past the null check
             // of the previous case and has to look at the size.
             tarvik_statistics statistics{};
             return tarvik_get_statistics(h, &statistics);
         },
         -1,
         "Statistics must not be NULL and must carry their size.",
         {"Statistics must not be NULL and must carry their size."}},
        {"receive without a queue", as_made, receive_now, -1, no_queue, {no_queue}},
        {"batch without its output",
         with_queue,
         [](tarvik_t *h) { return tarvik_receive_batch(h, 0, nullptr, nullptr, 1); },
         -1,
         "Output must not be NULL.",
         {"Output must not be NULL."}},
        {"batch of no message",
         with_queue,
         [](tarvik_t *h) {
             // The output is a real array, which leaves the count of 0 as the only thing to
             // refuse.
             void *messages[1];
             return tarvik_receive_batch(h, 0, messages, nullptr, 0);
         },
         -1,
         "A batch takes at least one message.",
         {"A batch takes at least one message."}},
        {"event without its size",
         with_queue,
         [](tarvik_t *h) {
             // Zeroed without sized(), so its size stays 0 although the pointer is good.
             tarvik_event event{};
             return tarvik_receive_event(h, 0, &event);
         },
         -1,
         "Event must not be NULL and must carry its size.",
         {"Event must not be NULL and must carry its size."}},
        {"buffer without its room",
         with_queue,
         [](tarvik_t *h) {
             // The event carries its size, so the refusal has to come from the null buffer that is
             // paired with a capacity of 16.
             tarvik_event event = sized<tarvik_event>();
             return tarvik_receive_into(h, 0, nullptr, 16, &event, 1, nullptr);
         },
         -1,
         "Events must not be NULL and must carry their size, and the buffer its capacity.",
         {"Events must not be NULL and must carry their size, and the buffer its capacity."}},
        {"receive before subscribing", with_queue, receive_now, -1, "not subscribed", {}},
        {"channels when cancelled",
         cancelled,
         [](tarvik_t *h) { return tarvik_get_supported_channels(h, nullptr); },
         -1,
         "cancelled",
         {"Error getting supported channels: -1"}},
        {"channel query when cancelled",
         cancelled,
         [](tarvik_t *h) { return tarvik_query_supported_channels(h, nullptr, nullptr); },
         TARVIK_ERROR,
         "cancelled",
         {"Error getting supported channels: -1"}},
        {"classifications when cancelled",
         cancelled,
         [](tarvik_t *h) { return tarvik_get_object_classifications(h, nullptr); },
         0,
         "cancelled",
         {"Error getting object classifications: -1"}},
        {"classification query when cancelled",
         cancelled,
         [](tarvik_t *h) { return tarvik_query_object_classifications(h, nullptr, nullptr); },
         TARVIK_ERROR,
         "cancelled",
         {"Error getting object classifications: -1"}},
        {"subscribe when cancelled",
         cancelled,
         [](tarvik_t *h) {
             // Without a callback the subscription could be refused for that reason instead, and
             // the case would no longer show what the cancellation does.
             tarvik_set_on_message_arrived_callback(h, drop_message);
             return tarvik_subscribe(h);
         },
         -1,
         "cancelled",
         {"Subscription cancelled."}},
        {"receive when cancelled",
         [](tarvik_t *h) {
             // The queue comes first so that its absence cannot be the reason reported; neither of
             // the shared preparations does both steps.
             ASSERT_EQ(tarvik_set_queue(h, 4, TARVIK_QUEUE_BLOCK), 0);
             ASSERT_EQ(tarvik_cancel(h), 0);
         },
         receive_now,
         -1,
         "cancelled",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a handle of its own, because a queue, a cancellation and the last reason
        // all stay with the handle and would leak into the next case.
        Handle handle(tarvik_create(1, 3, nullptr));
        ASSERT_TRUE(handle);
        c.prepare(handle.get());
        // Cleared between preparation and call, so that whatever the preparation logs is not
        // counted against the call.
        harness::logs::clear();
        EXPECT_EQ(c.call(handle.get()), c.result);
        EXPECT_EQ(tarvik::last_error(handle.get()), c.reason);
        EXPECT_EQ(harness::logs::errors(), c.logged);
    }
}

// All four options are listed with their value, since a subscription also sends those that are
// off, as false. The order of the pairs matters: Options is a vector and compares element by
// element.
Options options_sent(bool bounding_box, bool polygon, bool velocity, bool raw) {
    return {{"BOUNDINGBOX_ENABLED", bounding_box},
            {"POLYGON_ENABLED", polygon},
            {"VELOCITY_ENABLED", velocity},
            {"RAW_ENABLED", raw}};
}

// The options only switch on, and a repeated call leaves them on; the
// subscription sends the channel and data format given at creation.
TEST_F(CoreTest, OptionSettersShowInTheSubscription) {
    using Setter = int (*)(tarvik_t *);
    // The setters are called in an order other than that of the expected list in two of the cases.
    // "all four" begins with velocity and ends with the bounding box, yet the options go out in
    // the fixed order of options_sent().
    const struct {
        const char *label;
        std::vector<Setter> setters;
        Options sent;
    } cases[] = {
        {"none", {}, options_sent(false, false, false, false)},
        {"bounding box and raw, twice each",
         {tarvik_set_bounding_box_enabled, tarvik_set_raw_enabled, tarvik_set_raw_enabled,
          tarvik_set_bounding_box_enabled},
         options_sent(true, false, false, true)},
        {"polygon and velocity",
         {tarvik_set_polygon_enabled, tarvik_set_velocity_enabled},
         options_sent(false, true, true, false)},
        {"all four",
         {tarvik_set_velocity_enabled, tarvik_set_raw_enabled, tarvik_set_polygon_enabled,
          tarvik_set_bounding_box_enabled},
         options_sent(true, true, true, true)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Channel 7 is not the one the provider lists, which is 11, so finding 7 in the
        // subscription shows that it comes from the creation of the handle.
        Handle handle(tarvik_create(7, 3, nullptr));
        for (const Setter setter : c.setters)
            EXPECT_EQ(setter(handle.get()), 0);
        ASSERT_EQ(tarvik_set_on_message_arrived_callback(handle.get(), drop_message), 0);
        ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
        EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);
        // The provider keeps every subscription it received, across all cases; the last one is
        // this case's own.
        const tarvik_sim::SubscribeCall sent = plenvora->subscribe_calls().back();
        EXPECT_EQ(sent.data_format, 3);
        EXPECT_EQ(sent.channel, 7);
        EXPECT_EQ(sent.options, c.sent);
    }
    // One subscription per case, four in all: a total above that would mean that some
    // tarvik_subscribe() had called the service more than once.
    EXPECT_EQ(plenvora->subscribe_calls().size(), std::size(cases));
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

// Without reconnect, tarvik_subscribe retries a temporarily unavailable
// service itself; with it, it would return after the first attempt and leave
// the rest to the receiver, whose retry after a failure waits a second.
TEST_F(CoreTest, ReconnectSetAndClearedLeavesRetryingToSubscribe) {
    // The last argument limits the fault to two calls, so attempts 1 and 2 fail and attempt 3 goes
    // through, which makes the count of 3 below.
    plenvora->set_fault(Method::subscribe_socket,
                        Fault::error("com.ostrel.Plenvora1.Error.UnknownService", "starting", 2));
    Handle handle(tarvik_create(1, 3, nullptr));
    EXPECT_EQ(tarvik_set_reconnect(handle.get(), true), 0);
    // Clearing has to undo the setting completely; if reconnect stayed on, the count below would
    // be read after the first attempt and be too low.
    EXPECT_EQ(tarvik_set_reconnect(handle.get(), false), 0);
    ASSERT_EQ(tarvik_set_on_message_arrived_callback(handle.get(), drop_message), 0);
    ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
    EXPECT_EQ(plenvora->calls(Method::subscribe_socket), 3);
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);
}

TEST_F(CoreTest, ReconnectLetsSubscribeReturnWhileTheServiceIsUnavailable) {
    plenvora->set_fault(Method::subscribe_socket,
                        Fault::error("com.ostrel.Plenvora1.Error.UnknownService", "starting"));
    Handle handle(tarvik_create(1, 3, nullptr));
    EXPECT_EQ(tarvik_set_reconnect(handle.get(), true), 0);
    ASSERT_EQ(tarvik_set_on_message_arrived_callback(handle.get(), drop_message), 0);
    ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
    // The first call is made by tarvik_subscribe(), the second by the receiver thread after its
    // pause. The test therefore waits for the count instead of reading it right after the
    // subscription.
    EXPECT_TRUE(plenvora->wait_for_calls(Method::subscribe_socket, 2));
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);
}

// What a callback receives, from the receiver thread.
struct Events {
    // Guards the list against callbacks running on the receiver thread. The test itself reads the
    // list only after tarvik_unsubscribe() has returned.
    std::mutex mutex;
    std::vector<std::pair<char, void *>> seen;
    // A promise can be fulfilled once, and a second set_value() throws, so an Events object is
    // good for one connection only.
    std::promise<void> connected;

    // The event is recorded before the promise is fulfilled, so a test woken by the future already
    // finds 'c' in the list.
    static void on_connect(void *user_data) {
        auto *events = static_cast<Events *>(user_data);
        events->record('c', user_data);
        events->connected.set_value();
    }
    static void on_disconnect(void *user_data) {
        static_cast<Events *>(user_data)->record('d', user_data);
    }
    // The pointer is stored as received, so the test can compare it with the address it gave to
    // tarvik_create().
    void record(char event, void *user_data) {
        std::lock_guard guard(mutex);
        seen.emplace_back(event, user_data);
    }
};

TEST_F(CoreTest, EventCallbacksGetTheUserDataOfCreation) {
    Events events;
    std::future<void> connected = events.connected.get_future();
    // The events are declared before the handle and so are destroyed after it; callbacks use their
    // address for as long as the subscription lasts.
    Handle handle(tarvik_create(1, 3, &events));
    EXPECT_EQ(tarvik_set_on_connect_callback(handle.get(), Events::on_connect), 0);
    EXPECT_EQ(tarvik_set_on_disconnect_callback(handle.get(), Events::on_disconnect), 0);
    ASSERT_EQ(tarvik_set_on_message_arrived_callback(handle.get(), drop_message), 0);
    ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
    // The time limit turns a connect callback that never comes into a failed test instead of one
    // that hangs.
    ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);

    // The refused deletion must leave the handle and its subscription intact, as the
    // tarvik_unsubscribe() below still has to work on it.
    EXPECT_EQ(tarvik_delete(handle.get()), -2);
    EXPECT_EQ(harness::logs::errors(), Lines{"Tarvik is still active and cannot be deleted."});
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);
    // The comparison is exact: one connect, then one disconnect, each with the pointer from
    // creation. The refused deletion in between adds no event.
    const std::vector<std::pair<char, void *>> expected = {{'c', &events}, {'d', &events}};
    EXPECT_EQ(events.seen, expected);
}

TEST_F(CoreTest, ClearedMessageCallbackBlocksTheSubscription) {
    Handle handle(tarvik_create(1, 3, nullptr));
    EXPECT_EQ(tarvik_set_on_message_arrived_callback(handle.get(), drop_message), 0);
    // Null is a valid argument that takes the callback away again. The setter reports success, and
    // the lack shows only when subscribing.
    EXPECT_EQ(tarvik_set_on_message_arrived_callback(handle.get(), nullptr), 0);
    EXPECT_EQ(tarvik_subscribe(handle.get()), -1);
    EXPECT_EQ(harness::logs::errors(), Lines{"Message arrived callback must not be NULL."});
    // The refusal comes before anything is sent, so the provider has seen no subscription at all.
    EXPECT_EQ(plenvora->calls(Method::subscribe_socket), 0);
}

// The switch changes where later calls go, never what the handle has kept.
TEST_F(CoreTest, ServiceSwitchRedirectsCallsAndKeepsTheCaches) {
    // Channels are fetched before the switch and classifications after it, so each cache is filled
    // by a different service and its content tells which one.
    Handle handle(tarvik_create(5, 3, nullptr));
    const int32_t *channels = nullptr;
    ASSERT_EQ(tarvik_get_supported_channels(handle.get(), &channels), 1);
    EXPECT_EQ(channels[0], plenvora_channel);

    EXPECT_EQ(tarvik_set_image_transformation_enabled(handle.get(), true), 0);
    const int32_t *kept = nullptr;
    ASSERT_EQ(tarvik_get_supported_channels(handle.get(), &kept), 1);
    // Equal pointers mean that the handle handed out the very array it had, which is why it still
    // says 11 although the service now addressed lists 22.
    EXPECT_EQ(kept, channels);
    EXPECT_EQ(kept[0], plenvora_channel);
    const char *const *table = nullptr;
    // Nothing was cached for the classifications yet, so this first request goes to the service
    // just switched to.
    ASSERT_EQ(tarvik_get_object_classifications(handle.get(), &table), 2);
    EXPECT_STREQ(table[1], "quastel car");

    // Called twice on purpose: asking for the service already in use is no error.
    EXPECT_EQ(tarvik_set_image_transformation_enabled(handle.get(), false), 0);
    EXPECT_EQ(tarvik_set_image_transformation_enabled(handle.get(), false), 0);
    const char *const *kept_table = nullptr;
    ASSERT_EQ(tarvik_get_object_classifications(handle.get(), &kept_table), 2);
    EXPECT_EQ(kept_table, table);
    // The single lookup answers from the same kept table, even though the handle addresses
    // Plenvora again.
    EXPECT_STREQ(tarvik_get_object_classification(handle.get(), 1), "quastel car");
    ASSERT_EQ(tarvik_set_on_message_arrived_callback(handle.get(), drop_message), 0);
    ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);

    // The counts sum up the route: one channel request before the switch and one subscription
    // after switching back went to Plenvora, one classification request in between went to
    // Quastel. Each repeated getter was served from the handle.
    EXPECT_EQ(plenvora->calls(Method::get_supported_channels), 1);
    EXPECT_EQ(plenvora->calls(Method::get_object_classifications), 0);
    EXPECT_EQ(plenvora->calls(Method::subscribe_socket), 1);
    EXPECT_EQ(quastel->calls(Method::get_supported_channels), 0);
    EXPECT_EQ(quastel->calls(Method::get_object_classifications), 1);
    EXPECT_EQ(quastel->calls(Method::subscribe_socket), 0);
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

// The receiver reads the endpoint's strings without a lock, so the switch is
// refused for as long as a subscription is held, from any thread, and the
// handle goes on addressing the service it had.
TEST_F(CoreTest, ServiceSwitchIsRefusedWhileSubscribed) {
    struct SwitchFromCallback {
        tarvik_t *handle = nullptr;
        // Starts at 1, which the switch does not return in any of these tests (0 on success, -1 on
        // refusal), so a callback that never stored a result cannot pass. It is atomic because the
        // receiver thread writes it and the test thread reads it.
        std::atomic<int> result{1};
        std::promise<void> connected;
        static void on_connect(void *self) {
            auto *probe = static_cast<SwitchFromCallback *>(self);
            // The result is stored before the promise is fulfilled, so it is there once the test
            // wakes up.
            probe->result = tarvik_set_image_transformation_enabled(probe->handle, true);
            probe->connected.set_value();
        }
    } probe;
    std::future<void> connected = probe.connected.get_future();
    Handle handle(tarvik_create(1, 3, &probe));
    // The probe has to be passed to tarvik_create() before there is a handle to put into it.
    // Filling it in here is early enough, since the callback runs only once a subscription has
    // been started.
    probe.handle = handle.get();
    ASSERT_EQ(tarvik_set_on_message_arrived_callback(handle.get(), drop_message), 0);
    tarvik_set_on_connect_callback(handle.get(), SwitchFromCallback::on_connect);
    ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
    ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
    // The second attempt, now from the test's own thread. Together with the one in the callback it
    // accounts for the two log lines expected below.
    EXPECT_EQ(tarvik_set_image_transformation_enabled(handle.get(), true), -1);
    EXPECT_EQ(probe.result, -1);
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);
    EXPECT_EQ(harness::logs::errors(),
              Lines(2, "Tarvik is subscribed: the service cannot be switched."));

    // The callback must be gone before the second subscription: it would fulfil the same promise
    // again, which throws.
    tarvik_set_on_connect_callback(handle.get(), nullptr);
    ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);
    // Both subscriptions went to Plenvora, so a refused switch is dropped and not kept for later.
    // Once nothing is subscribed, the same request is accepted.
    EXPECT_EQ(plenvora->calls(Method::subscribe_socket), 2);
    EXPECT_EQ(quastel->calls(Method::subscribe_socket), 0);
    EXPECT_EQ(tarvik_set_image_transformation_enabled(handle.get(), true), 0);
}

TEST(Version, StringAndMacrosNameTheProjectVersion) {
    const std::string from_macros = std::to_string(TARVIK_VERSION_MAJOR) + "." +
                                    std::to_string(TARVIK_VERSION_MINOR) + "." +
                                    std::to_string(TARVIK_VERSION_PATCH);
    // Compares the three numbers of the header, joined as major.minor.patch, with the project's
    // version, so that neither can be raised alone.
    EXPECT_EQ(from_macros, TARVIK_PROJECT_VERSION);
    EXPECT_STREQ(tarvik_version(), TARVIK_PROJECT_VERSION);
    // This compares addresses, not text: each call returns the same string, so there is nothing
    // for a caller to free.
    EXPECT_EQ(tarvik_version(), tarvik_version());
}

TEST_F(CoreTest, ServiceSwitchOverridesTheVariable) {
    // The variable makes the handle start at Quastel, so the switch below has a real choice to
    // overrule.
    variable.set("1");
    Handle handle(tarvik_create(1, 3, nullptr));
    EXPECT_EQ(tarvik_set_image_transformation_enabled(handle.get(), false), 0);
    EXPECT_EQ(channel_of(handle.get()), plenvora_channel);
}

TEST_F(CoreTest, DeleteReleasesATableWithGaps) {
    // The table is indexed by class id, so its length is the highest id plus one: ids 0, 3 and 6
    // give 7 entries, and 1, 2, 4 and 5 are null. The ids are also given out of order.
    plenvora->set_classifications({{3, "truck"}, {0, "person"}, {6, "bicycle"}});
    // A raw pointer, because the test checks the result of tarvik_delete() itself; an owning
    // Handle would delete a second time.
    tarvik_t *handle = tarvik_create(1, 3, nullptr);
    ASSERT_NE(handle, nullptr);
    // Passing null for the output is allowed; the handle still keeps the table, and the lookups
    // below read it.
    ASSERT_EQ(tarvik_get_object_classifications(handle, nullptr), 7);
    EXPECT_EQ(tarvik_get_object_classification(handle, 1), nullptr);
    EXPECT_STREQ(tarvik_get_object_classification(handle, 6), "bicycle");
    // Fetched only so that the handle holds a channel list as well as a table when it is deleted.
    ASSERT_EQ(tarvik_get_supported_channels(handle, nullptr), 1);
    EXPECT_EQ(tarvik_delete(handle), 0);
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

using NoBus = harness::BusTest;

TEST_F(NoBus, HandleLivesAndDiesWithoutTheBus) {
    // The bus stops before the handle exists, so a creation, setter or deletion that needed it
    // would fail or log an error below.
    bus->stop();
    // A channel of -1 and a data format of 0 are accepted, as creation does not judge these
    // values.
    tarvik_t *handle = tarvik_create(-1, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(tarvik_set_on_connect_callback(handle, nullptr), 0);
    EXPECT_EQ(tarvik_set_on_disconnect_callback(handle, nullptr), 0);
    EXPECT_EQ(tarvik_set_on_message_arrived_callback(handle, drop_message), 0);
    EXPECT_EQ(tarvik_set_bounding_box_enabled(handle), 0);
    EXPECT_EQ(tarvik_set_polygon_enabled(handle), 0);
    EXPECT_EQ(tarvik_set_velocity_enabled(handle), 0);
    EXPECT_EQ(tarvik_set_raw_enabled(handle), 0);
    EXPECT_EQ(tarvik_set_reconnect(handle, true), 0);
    // The service can be switched in both directions without the bus, since the switch only
    // changes where later calls will go.
    EXPECT_EQ(tarvik_set_image_transformation_enabled(handle, true), 0);
    EXPECT_EQ(tarvik_set_image_transformation_enabled(handle, false), 0);
    EXPECT_EQ(tarvik_delete(handle), 0);
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

} // namespace
