// The capability queries: the channel list and the classification table as
// the lower-level calls build them and as the handle keeps them, the lookup by
// id, and the automatic choice of the channel.
#include "support/handle.hpp"
#include "support/harness.hpp"

#include <algorithm>
#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using harness::last_error;
using tarvik_sim::Fault;
using tarvik_sim::Method;
using tarvik_sim::Provider;
using Lines = std::vector<std::string>;
using Classes = std::vector<std::pair<int32_t, std::string>>;

using harness::Handle;

// The provider's endpoint, owned.
struct Service : harness::OwnedEndpoint {
    Service() : OwnedEndpoint(plenvora_endpoint()) {}
};

// Frees a table that get_object_classifications handed to its caller: each name first, then the
// array that holds them. Ids without a name are nullptr slots, which free accepts, so gaps need no
// check.
void release(char **table, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        free(table[i]);
    free(table);
}

// The one line logged when a classification reply cannot be opened as a dictionary. sd-bus answers
// -ENXIO when the next item in a message has another type than the container asked for, hence the
// error text of ENXIO.
std::string not_a_table() {
    return std::string("Failed to enter container: ") + tarvik_posix::error_text(ENXIO);
}

// Replies whose body is not the a{is} or ai that the methods promise.
struct OddReply {
    const char *label;
    // Writes the reply's body into the message; a negative return would be an sd-bus error, as
    // with sd_bus_message_append.
    std::function<int(sd_bus_message *)> fill;
};

// Each entry goes wrong at a different depth: no body at all, a basic type where a container is
// due, an array with the wrong element type, and a dictionary with key and value types swapped.
// None is an array of integers either, so the same set serves the channel query. The 1 after "as"
// and "a{si}" is the number of elements, not data.
const OddReply odd_replies[] = {
    {"empty", [](sd_bus_message *) { return 0; }},
    {"int", [](sd_bus_message *m) { return sd_bus_message_append(m, "i", 7); }},
    {"string array", [](sd_bus_message *m) { return sd_bus_message_append(m, "as", 1, "car"); }},
    {"entries of string to int",
     [](sd_bus_message *m) { return sd_bus_message_append(m, "a{si}", 1, "car", 1); }},
};

// Gives each test a fresh provider with streaming off and keeps the provider's log lines, so that
// a test can check what was asked as well as what came back. Tests set answers or faults on the
// provider, call the library, then compare results, logged errors and call counts.
class Capabilities : public harness::BusTest {
  protected:
    void SetUp() override {
        // The base fixture is set up before the provider starts and torn down after the provider
        // is gone, so the provider lives wholly inside what the base sets up.
        BusTest::SetUp();
        tarvik_sim::Config config;
        config.stream.enabled = false;
        // The callback captures the fixture and appends under the mutex, because provider_saw may
        // read the lines from the test while the provider is still logging.
        config.log = [this](const std::string &line) {
            std::lock_guard guard(mutex_);
            provider_lines_.push_back(line);
        };
        provider = std::make_unique<Provider>(std::move(config));
    }
    void TearDown() override {
        // Has to happen here and not be left to the destructor: members are destroyed in reverse
        // order, so provider_lines_ and mutex_ would go before the provider whose log callback
        // uses them.
        provider.reset();
        BusTest::TearDown();
    }

    // Whether the provider was asked something whose log line begins so.
    bool provider_saw(const std::string &start) const {
        std::lock_guard guard(mutex_);
        return std::any_of(provider_lines_.begin(), provider_lines_.end(),
                           [&start](const std::string &line) { return line.starts_with(start); });
    }

    std::unique_ptr<Provider> provider;
    // Built with the fixture object, so before SetUp runs. The lower-level calls take it directly;
    // the tests of the handle do not need it.
    Service service;

  private:
    // Mutable so that the const provider_saw can lock it.
    mutable std::mutex mutex_;
    Lines provider_lines_;
};

TEST_F(Capabilities, ChannelListIsAskedOnceAndKept) {
    provider->set_channels({3, 7});
    Handle handle(tarvik_create(1, 3, nullptr));
    const int32_t *channels = nullptr;
    ASSERT_EQ(tarvik_get_supported_channels(handle.get(), &channels), 2);
    ASSERT_NE(channels, nullptr);
    EXPECT_EQ(channels[0], 3);
    EXPECT_EQ(channels[1], 7);

    // A changed answer makes a second request visible: asking again would give one channel, 9, and
    // not the two kept ones.
    provider->set_channels({9});
    const int32_t *again = nullptr;
    EXPECT_EQ(tarvik_get_supported_channels(handle.get(), &again), 2);
    // The same address, not just equal content: the pointer handed out first stays good across
    // later calls on the handle.
    EXPECT_EQ(again, channels);
    // The output may be null when only the count is wanted.
    EXPECT_EQ(tarvik_get_supported_channels(handle.get(), nullptr), 2);
    EXPECT_EQ(provider->calls(Method::get_supported_channels), 1);
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

// An empty list is an answer, not a failure, but it is not kept: every call
// asks again until the service names a channel.
TEST_F(Capabilities, EmptyChannelListIsAskedAgain) {
    provider->set_channels({});
    Handle handle(tarvik_create(1, 3, nullptr));
    const int32_t *channels = nullptr;
    EXPECT_EQ(tarvik_get_supported_channels(handle.get(), &channels), 0);
    EXPECT_EQ(tarvik_get_supported_channels(handle.get(), &channels), 0);
    // Two calls, two requests. With an answer that was kept this would be 1, as in the test
    // before.
    EXPECT_EQ(provider->calls(Method::get_supported_channels), 2);

    provider->set_channels({5});
    ASSERT_EQ(tarvik_get_supported_channels(handle.get(), &channels), 1);
    EXPECT_EQ(channels[0], 5);
    EXPECT_EQ(tarvik_get_supported_channels(handle.get(), &channels), 1);
    // Four calls but three requests: the third call got channel 5 and kept it, so the fourth was
    // answered from the handle.
    EXPECT_EQ(provider->calls(Method::get_supported_channels), 3);
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

TEST_F(Capabilities, FailedChannelQueryLeavesOutputAndIsNotKept) {
    // The trailing 1 limits the fault to one call, which is why the last query of this test
    // succeeds without clear_fault.
    provider->set_fault(Method::get_supported_channels,
                        Fault::error("com.ostrel.Plenvora1.Error.Unauthorized", "not you", 1));
    Handle handle(tarvik_create(1, 3, nullptr));
    // Only the address matters: if channels still points here afterwards, the failed call did not
    // write its output.
    const int32_t marker = 0;
    const int32_t *channels = &marker;
    EXPECT_EQ(tarvik_get_supported_channels(handle.get(), &channels), -1);
    EXPECT_EQ(channels, &marker);
    // Two lines for one failure: the lower-level call logs the service's error name and words,
    // then the getter logs the code it received, -6 for Unauthorized. The caller itself sees only
    // -1.
    EXPECT_EQ(harness::logs::errors(),
              (Lines{"Failed to GetSupportedChannels at com.ostrel.Plenvora1: "
                     "[com.ostrel.Plenvora1.Error.Unauthorized] not you",
                     "Error getting supported channels: -6"}));

    // The failure left nothing on the handle, so this call asks again and gets the provider's
    // default list, which starts with channel 1.
    ASSERT_EQ(tarvik_get_supported_channels(handle.get(), &channels), 1);
    EXPECT_EQ(channels[0], 1);
}

TEST_F(Capabilities, ChannelReplyOfTheWrongShapeIsAGeneralFailure) {
    for (const OddReply &reply : odd_replies) {
        SCOPED_TRACE(reply.label);
        // Replaces the fault of the previous round, so one provider serves all the odd replies.
        provider->set_fault(Method::get_supported_channels, Fault::reply(reply.fill));
        harness::logs::clear();
        int32_t marker = 0;
        int32_t *channels = &marker;
        // A value no count can have, so that a write of 0 would show as well.
        int32_t count = -7;
        // Not the bus library's -ENXIO, which equals TARVIK_UNAUTHORIZED.
        EXPECT_EQ(get_supported_channels(service.get(), &channels, &count), TARVIK_ERROR);
        EXPECT_EQ(channels, &marker);
        EXPECT_EQ(count, -7);
        // On a malformed channel reply the lower-level call logs nothing; the single line expected
        // further down comes from the handle's getter. The classification call differs, as it logs
        // the bad shape itself.
        EXPECT_EQ(harness::logs::errors(), Lines{});

        harness::logs::clear();
        Handle handle(tarvik_create(1, 3, nullptr));
        EXPECT_EQ(tarvik_get_supported_channels(handle.get(), nullptr), -1);
        EXPECT_EQ(harness::logs::errors(), Lines{"Error getting supported channels: -1"});
    }
}

// A reply and the table it must produce. The length of entries is also the expected count, so a
// case states its size by listing every slot.
struct TableCase {
    // Doubles as the test's name in the suite below, so it must be made of letters and digits
    // without spaces.
    const char *label;
    Classes reply;
    std::vector<const char *> entries; // nullptr where no class is named
};

class ClassificationTables : public Capabilities,
                             public ::testing::WithParamInterface<TableCase> {};

// The table is indexed by id and sized by the largest id, whatever the order
// and number of entries in the reply.
TEST_P(ClassificationTables, AreIndexedByIdAndKept) {
    const TableCase &c = GetParam();
    const int size = static_cast<int>(c.entries.size());
    provider->set_classifications(c.reply);

    // First the lower-level call, whose table belongs to the caller and is released here. The
    // handle's table further down is only borrowed and must not be freed.
    char **raw = nullptr;
    int32_t raw_count = -7;
    ASSERT_EQ(get_object_classifications(service.get(), &raw, &raw_count, 1), 0);
    ASSERT_EQ(raw_count, size);
    for (int i = 0; i < size; ++i) {
        SCOPED_TRACE(i);
        if (c.entries[i])
            EXPECT_STREQ(raw[i], c.entries[i]);
        else
            EXPECT_EQ(raw[i], nullptr);
    }
    release(raw, raw_count);

    Handle handle(tarvik_create(1, 3, nullptr));
    // The lookup reads the table kept on the handle, and nothing has been fetched yet. So even a
    // reply that names id 0 gives nullptr at this point.
    EXPECT_EQ(tarvik_get_object_classification(handle.get(), 0), nullptr);
    const char *const *table = nullptr;
    ASSERT_EQ(tarvik_get_object_classifications(handle.get(), &table), size);
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < size; ++i) {
        SCOPED_TRACE(i);
        if (c.entries[i])
            EXPECT_STREQ(table[i], c.entries[i]);
        else
            EXPECT_EQ(table[i], nullptr);
        // Compares addresses, not text: the lookup returns the very pointer in the kept table, and
        // nullptr for a gap.
        EXPECT_EQ(tarvik_get_object_classification(handle.get(), static_cast<uint32_t>(i)),
                  table[i]);
    }
    // The first index past the end, then two values that turn negative as 32-bit signed numbers
    // (4294967295 becomes -1). A signed comparison with the count would let those through and read
    // before the table.
    for (const uint32_t beyond : {static_cast<uint32_t>(size), 2147483648u, 4294967295u})
        EXPECT_EQ(tarvik_get_object_classification(handle.get(), beyond), nullptr) << beyond;

    // Some cases also have two slots, so the count alone would not reveal a new request; the
    // unchanged address and the number of calls do.
    provider->set_classifications({{0, "other"}, {1, "service"}});
    const char *const *again = nullptr;
    EXPECT_EQ(tarvik_get_object_classifications(handle.get(), &again), size);
    EXPECT_EQ(again, table);
    EXPECT_EQ(tarvik_get_object_classifications(handle.get(), nullptr), size);
    // One request from the lower-level call and one from the handle. The lookups and the repeated
    // getters add none.
    EXPECT_EQ(provider->calls(Method::get_object_classifications), 2);
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

// The size is the largest id plus one: ids 0 and 2 give three slots with a gap at 1, and id 9
// gives ten even though it comes first in the reply. A negative id has no slot and is dropped. For
// a repeated id the later entry wins, so id 2 ends as "truck", not "van".
INSTANTIATE_TEST_SUITE_P(
    Replies, ClassificationTables,
    ::testing::Values(TableCase{"GapBetweenZeroAndTwo",
                                {{0, "person"}, {2, "truck"}},
                                {"person", nullptr, "truck"}},
                      TableCase{"SizedByTheLargestId",
                                {{9, "bicycle"}, {0, "person"}},
                                {"person", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, "bicycle"}},
                      TableCase{"NegativeIdSkipped", {{-1, "ghost"}, {1, "car"}}, {nullptr, "car"}},
                      TableCase{"RepeatedIdKeepsTheLastName",
                                {{2, "van"}, {0, "person"}, {2, "truck"}},
                                {"person", nullptr, "truck"}},
                      TableCase{"WithoutIdZero", {{1, "car"}}, {nullptr, "car"}}),
    [](const ::testing::TestParamInfo<TableCase> &info) { return info.param.label; });

struct NoTableCase {
    const char *label;
    Classes reply;
};

class ClassificationsWithoutTable : public Capabilities,
                                    public ::testing::WithParamInterface<NoTableCase> {};

// No id above 0 builds no table: the query itself does not fail, nothing is
// kept, and the next call asks the service again.
TEST_P(ClassificationsWithoutTable, AreNotKeptAndAskedAgain) {
    provider->set_classifications(GetParam().reply);

    char *marker = nullptr;
    char **raw = &marker;
    int32_t raw_count = -7;
    // Only a non-negative result is required here, not a particular value; what tells the caller
    // that there is no table is the count of 0.
    EXPECT_GE(get_object_classifications(service.get(), &raw, &raw_count, 1), 0);
    EXPECT_EQ(raw_count, 0);
    // The lower-level call leaves the table pointer alone and sets just the count, whereas the
    // handle's getter below writes nullptr to its output.
    EXPECT_EQ(raw, &marker);
    EXPECT_EQ(harness::logs::errors(), Lines{"Failed to get classifications"});

    harness::logs::clear();
    Handle handle(tarvik_create(1, 3, nullptr));
    // A non-null start value, so that the nullptr expected afterwards proves the getter wrote it.
    // After a failed request the same getter leaves the pointer as it was, which is how a caller
    // can tell the two zeros apart.
    const char *const table_marker[] = {"marker"};
    const char *const *table = table_marker;
    EXPECT_EQ(tarvik_get_object_classifications(handle.get(), &table), 0);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(tarvik_get_object_classification(handle.get(), 0), nullptr);
    EXPECT_EQ(harness::logs::errors(), Lines{"Failed to get classifications"});
    EXPECT_EQ(provider->calls(Method::get_object_classifications), 2);

    // The same handle recovers as soon as the reply has an id above 0; this third request is the
    // one whose table is kept for the lookup.
    provider->set_classifications({{0, "person"}, {1, "car"}});
    ASSERT_EQ(tarvik_get_object_classifications(handle.get(), &table), 2);
    EXPECT_STREQ(tarvik_get_object_classification(handle.get(), 1), "car");
    EXPECT_EQ(provider->calls(Method::get_object_classifications), 3);
}

// Id 0 alone does not make a table, although together with a higher id it is a normal entry.
// Negative ids are dropped, which leaves that reply as good as empty.
INSTANTIATE_TEST_SUITE_P(
    Replies, ClassificationsWithoutTable,
    ::testing::Values(NoTableCase{"LoneIdZero", {{0, "person"}}},
                      NoTableCase{"NegativeIdsOnly", {{-1, "ghost"}, {-5, "phantom"}}},
                      NoTableCase{"Empty", {}}),
    [](const ::testing::TestParamInfo<NoTableCase> &info) { return info.param.label; });

// An id sizes the table, so ids beyond any real classification are dropped,
// logged once per reply with the first of them; the rest of the reply counts.
TEST_F(Capabilities, IdsOutOfRangeAreSkippedAndLoggedOnce) {
    // The highest id accepted is 65535, which gives 65536 slots. In the first case 70000,
    // 2147483646 and 65536 are dropped, and the log names 70000 because it comes first in the
    // reply, not because of its size. In the second case nothing usable remains, so the message
    // about the missing table follows the one about the range.
    const struct {
        const char *label;
        Classes reply;
        int32_t count;
        Lines logged;
    } cases[] = {
        {"among valid ids",
         {{1, "car"}, {70000, "huge"}, {65535, "edge"}, {2147483646, "vast"}, {65536, "over"}},
         65536,
         {"Classification id 70000 out of range"}},
        {"alone",
         {{2147483646, "vast"}},
         0,
         {"Classification id 2147483646 out of range", "Failed to get classifications"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        provider->set_classifications(c.reply);
        harness::logs::clear();
        Handle handle(tarvik_create(1, 3, nullptr));
        const char *const *table = nullptr;
        ASSERT_EQ(tarvik_get_object_classifications(handle.get(), &table), c.count);
        EXPECT_EQ(harness::logs::errors(), c.logged);
        // Without a table there is nothing to index, so the checks on slots are skipped.
        if (c.count == 0)
            continue;
        EXPECT_STREQ(table[1], "car");
        EXPECT_STREQ(table[65535], "edge");
        EXPECT_EQ(tarvik_get_object_classification(handle.get(), 65536), nullptr);
        // Counts the slots that are not null: "car" and "edge" alone, so none of the dropped names
        // landed in a slot and the rest of the large table is cleared.
        EXPECT_EQ(std::count_if(table, table + c.count, [](const char *name) { return name; }), 2);
    }
}

// A lookup on a fresh handle is no error: it returns nullptr, sends no request and logs nothing. A
// caller has to fetch the table first to get names.
TEST_F(Capabilities, LookupNeverAsksTheService) {
    Handle handle(tarvik_create(1, 3, nullptr));
    EXPECT_EQ(tarvik_get_object_classification(handle.get(), 0), nullptr);
    EXPECT_EQ(tarvik_get_object_classification(handle.get(), 1), nullptr);
    EXPECT_EQ(provider->calls(Method::get_object_classifications), 0);
    EXPECT_EQ(harness::logs::errors(), Lines{});
}

TEST_F(Capabilities, ServiceErrorOnClassificationsIsLoggedTwiceAndGivesZero) {
    provider->set_fault(Method::get_object_classifications,
                        Fault::error("com.ostrel.Plenvora1.Error.InvalidChannel", "no such radar"));
    Handle handle(tarvik_create(1, 3, nullptr));
    const char *const table_marker[] = {"marker"};
    const char *const *table = table_marker;
    // This getter gives 0 for a failed request as well as for a reply without a table. Here the
    // output keeps its marker, and the log holds the code, -5 for InvalidChannel.
    EXPECT_EQ(tarvik_get_object_classifications(handle.get(), &table), 0);
    EXPECT_EQ(table, table_marker);
    EXPECT_EQ(harness::logs::errors(),
              (Lines{"Failed to GetObjectClassifications at com.ostrel.Plenvora1: "
                     "[com.ostrel.Plenvora1.Error.InvalidChannel] no such radar",
                     "Error getting object classifications: -5"}));
}

TEST_F(Capabilities, ClassificationReplyOfTheWrongShapeIsNotATable) {
    for (const OddReply &reply : odd_replies) {
        SCOPED_TRACE(reply.label);
        provider->set_fault(Method::get_object_classifications, Fault::reply(reply.fill));
        harness::logs::clear();
        char *marker = nullptr;
        char **raw = &marker;
        int32_t raw_count = -7;
        // Unlike the channel query, this call sets the count to 0 on a malformed reply and logs
        // the reason itself; the table pointer stays as it was. The getter below then adds its own
        // line with the code -1.
        EXPECT_EQ(get_object_classifications(service.get(), &raw, &raw_count, 1), -1);
        EXPECT_EQ(raw_count, 0);
        EXPECT_EQ(raw, &marker);
        EXPECT_EQ(harness::logs::errors(), Lines{not_a_table()});

        harness::logs::clear();
        Handle handle(tarvik_create(1, 3, nullptr));
        const char *const table_marker[] = {"marker"};
        const char *const *table = table_marker;
        EXPECT_EQ(tarvik_get_object_classifications(handle.get(), &table), 0);
        EXPECT_EQ(table, table_marker);
        EXPECT_EQ(harness::logs::errors(),
                  (Lines{not_a_table(), "Error getting object classifications: -1"}));
    }
}

TEST_F(Capabilities, NegativeChannelTakesTheServicesOnlyChannel) {
    provider->set_channels({4});
    // A channel of -1 leaves the choice to the library: it asks for the channel list and, when
    // that holds exactly one, uses it for the request.
    Handle handle(tarvik_create(-1, 3, nullptr));
    const char *const *table = nullptr;
    ASSERT_EQ(tarvik_get_object_classifications(handle.get(), &table), 2);
    // The space after the 4 keeps a line with channel 40 from matching.
    EXPECT_TRUE(provider_saw("GetObjectClassifications channel=4 "));
    EXPECT_EQ(harness::logs::errors(), Lines{});

    // The choice stays on the handle: a subscription uses it without asking
    // for the channels again.
    ASSERT_EQ(tarvik_set_on_message_arrived_callback(handle.get(),
                                                     [](void *message, void *) { free(message); }),
              0);
    ASSERT_EQ(tarvik_subscribe(handle.get()), 0);
    EXPECT_EQ(tarvik_unsubscribe(handle.get()), 0);
    ASSERT_EQ(provider->subscribe_calls().size(), 1u);
    EXPECT_EQ(provider->subscribe_calls()[0].channel, 4);
    // One channel query served both the classification request and the subscription.
    EXPECT_EQ(provider->calls(Method::get_supported_channels), 1);
}

TEST_F(Capabilities, ChannelChoiceFailureAsksNoClassifications) {
    // In the failing case the list holds a single channel, which would be a valid choice, so the
    // failure comes from the fault alone.
    const struct {
        const char *label;
        std::vector<int32_t> channels;
        bool query_fails;
        Lines logged;
    } cases[] = {
        {"query fails",
         {4},
         true,
         {"Failed to GetSupportedChannels at com.ostrel.Plenvora1: "
          "[com.ostrel.Plenvora1.Error.UnknownService] down",
          "Error getting supported channels: -3", "Can't get supported channel"}},
        {"no channel",
         {},
         false,
         {"Cannot choose a channel: the service lists 0 channels; name one at creation."}},
        {"two channels",
         {4, 5},
         false,
         {"Cannot choose a channel: the service lists 2 channels; name one at creation."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        provider->set_channels(c.channels);
        // The cases share one provider, so a fault set by an earlier case has to be cleared, or
        // the later ones would fail for the wrong reason.
        if (c.query_fails)
            provider->set_fault(Method::get_supported_channels,
                                Fault::error("com.ostrel.Plenvora1.Error.UnknownService", "down"));
        else
            provider->clear_fault(Method::get_supported_channels);
        harness::logs::clear();
        Handle handle(tarvik_create(-1, 3, nullptr));
        const char *const table_marker[] = {"marker"};
        const char *const *table = table_marker;
        // Here the getter returns -1, not the 0 it gives when the classification request itself
        // fails.
        EXPECT_EQ(tarvik_get_object_classifications(handle.get(), &table), -1);
        EXPECT_EQ(table, table_marker);
        EXPECT_EQ(harness::logs::errors(), c.logged);
        // The provider counts over all the cases, so 0 here means that none up to this one sent a
        // classification request.
        EXPECT_EQ(provider->calls(Method::get_object_classifications), 0);
    }
}

// With no handle the three getters return -1, 0 and nullptr in turn, leave their outputs alone and
// log the same line once each; Lines(3, ...) builds three copies of it.
TEST(NullHandle, GettersFailEachInTheirOwnWay) {
    harness::logs::clear();
    const int32_t marker = 0;
    const int32_t *channels = &marker;
    EXPECT_EQ(tarvik_get_supported_channels(nullptr, &channels), -1);
    EXPECT_EQ(channels, &marker);
    const char *const table_marker[] = {"marker"};
    const char *const *table = table_marker;
    EXPECT_EQ(tarvik_get_object_classifications(nullptr, &table), 0);
    EXPECT_EQ(table, table_marker);
    EXPECT_EQ(tarvik_get_object_classification(nullptr, 0), nullptr);
    EXPECT_EQ(harness::logs::errors(), Lines(3, "Tarvik must not be NULL."));
}

// What a query's outputs hold before it; a failure leaves them so.
const int32_t untouched_list[1] = {42};
const char *const untouched_table[1] = {"untouched"};

// The queries with their code: every error name the service may send gives
// its code and the service's words, for both queries, and leaves the outputs
// alone; the getters still answer with their counts.
TEST_F(Capabilities, QueriesReturnTheCodeOfEveryFailure) {
    // Names are matched exactly: the lower-case "invalidchannel" is not InvalidChannel and falls
    // to the general TARVIK_ERROR, as does a name from an unrelated service. Three names share
    // TARVIK_UNAVAILABLE, among them systemd's own error for a masked unit.
    const struct {
        const char *name;
        int code;
    } names[] = {
        {"com.ostrel.Plenvora1.Error.InvalidSession", TARVIK_INVALID_SESSION},
        {"com.ostrel.Plenvora1.Error.UnknownService", TARVIK_UNAVAILABLE},
        {"com.ostrel.Plenvora1.Error.Timeout", TARVIK_UNAVAILABLE},
        {"org.freedesktop.systemd1.UnitMasked", TARVIK_UNAVAILABLE},
        {"com.ostrel.Plenvora1.Error.InvalidDataFormat", TARVIK_INVALID_DATA_FORMAT},
        {"com.ostrel.Plenvora1.Error.InvalidChannel", TARVIK_INVALID_CHANNEL},
        {"com.ostrel.Plenvora1.Error.Unauthorized", TARVIK_UNAUTHORIZED},
        {"com.ostrel.Plenvora1.Error.InvalidConfiguration", TARVIK_INVALID_CONFIGURATION},
        {"com.ostrel.Plenvora1.Error.invalidchannel", TARVIK_ERROR},
        {"com.example.Radar.Error.Overheated", TARVIK_ERROR},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        // No call limit is given, so each fault lasts for both the query and the getter that
        // follows it on the same handle.
        provider->set_fault(Method::get_supported_channels, Fault::error(n.name, "not now"));
        provider->set_fault(Method::get_object_classifications, Fault::error(n.name, "not now"));
        Handle handle(tarvik_create(1, 3, nullptr));
        const std::string reason = std::string(n.name) + ": not now";

        const int32_t *channels = untouched_list;
        // Shared by both queries below, so the -9 has to survive two failures.
        int count = -9;
        EXPECT_EQ(tarvik_query_supported_channels(handle.get(), &channels, &count), n.code);
        EXPECT_EQ(last_error(handle.get()), reason);
        EXPECT_EQ(channels, untouched_list);
        EXPECT_EQ(count, -9);
        EXPECT_EQ(tarvik_get_supported_channels(handle.get(), &channels), -1);

        const char *const *table = untouched_table;
        EXPECT_EQ(tarvik_query_object_classifications(handle.get(), &table, &count), n.code);
        EXPECT_EQ(last_error(handle.get()), reason);
        EXPECT_EQ(table, untouched_table);
        EXPECT_EQ(count, -9);
        EXPECT_EQ(tarvik_get_object_classifications(handle.get(), &table), 0);
    }
    // A null handle is reported before the null outputs could matter, by a code alone.
    EXPECT_EQ(tarvik_query_supported_channels(nullptr, nullptr, nullptr), TARVIK_ERROR);
    EXPECT_EQ(tarvik_query_object_classifications(nullptr, nullptr, nullptr), TARVIK_ERROR);
}

// A success hands out what the getters keep, an empty answer included, which
// is asked again; a channel that cannot be chosen tells the channel query's
// code, or why the list does not do.
TEST_F(Capabilities, QueriesHandOutTheKeptAnswerOrWhyThereIsNone) {
    provider->set_channels({3, 7});
    provider->set_classifications({{0, "unknown"}, {2, "truck"}});
    Handle handle(tarvik_create(3, 3, nullptr));
    const int32_t *channels = nullptr;
    int count = 0;
    ASSERT_EQ(tarvik_query_supported_channels(handle.get(), &channels, &count), TARVIK_OK);
    // Copies the borrowed list into a vector so that length and content are compared in one step.
    EXPECT_EQ(std::vector<int32_t>(channels, channels + count), (std::vector<int32_t>{3, 7}));
    const int32_t *kept = nullptr;
    EXPECT_EQ(tarvik_get_supported_channels(handle.get(), &kept), 2);
    // Query and getter share one kept list, so they hand out the same address.
    EXPECT_EQ(kept, channels);
    EXPECT_EQ(tarvik_query_supported_channels(handle.get(), nullptr, nullptr), TARVIK_OK);
    // Three calls, one of them with null outputs, cost a single request.
    EXPECT_EQ(provider->calls(Method::get_supported_channels), 1);

    const char *const *table = nullptr;
    ASSERT_EQ(tarvik_query_object_classifications(handle.get(), &table, &count), TARVIK_OK);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(table[0], "unknown");
    EXPECT_EQ(table[1], nullptr);
    EXPECT_STREQ(table[2], "truck");
    EXPECT_STREQ(tarvik_get_object_classification(handle.get(), 2), "truck");
    // Asking about capabilities starts no subscription.
    EXPECT_EQ(provider->subscribe_calls().size(), 0u);

    {
        SCOPED_TRACE("empty answers");
        provider->set_channels({});
        // A lone id 0 builds no table, yet for the query this is a success: TARVIK_OK with a null
        // table and a count of 0.
        provider->set_classifications({{0, "unknown"}});
        Handle empty(tarvik_create(3, 3, nullptr));
        const int32_t *none = untouched_list;
        count = -1;
        EXPECT_EQ(tarvik_query_supported_channels(empty.get(), &none, &count), TARVIK_OK);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(tarvik_query_supported_channels(empty.get(), &none, &count), TARVIK_OK);
        // One request from the first handle and two from this one, since its empty list is not
        // kept.
        EXPECT_EQ(provider->calls(Method::get_supported_channels), 3);
        table = untouched_table;
        count = -1;
        EXPECT_EQ(tarvik_query_object_classifications(empty.get(), &table, &count), TARVIK_OK);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(count, 0);
    }
    {
        SCOPED_TRACE("several channels, none named");
        // The service answered, but with two channels there is no single choice. The code is the
        // general one, and the handle's last error lists the ids so that the caller can name one.
        provider->set_channels({1, 2});
        Handle unnamed(tarvik_create(-1, 3, nullptr));
        EXPECT_EQ(tarvik_query_object_classifications(unnamed.get(), &table, &count), TARVIK_ERROR);
        EXPECT_EQ(
            last_error(unnamed.get()),
            "cannot choose a channel: com.ostrel.Plenvora1 lists 2 channels (1, 2); name one");
    }
    {
        SCOPED_TRACE("the channel query refused");
        // When the channel query itself is refused, its code and words pass through the
        // classification query unchanged, while the getter reduces the same failure to -1.
        provider->set_fault(Method::get_supported_channels,
                            Fault::error("com.ostrel.Plenvora1.Error.Unauthorized", "no"));
        Handle unnamed(tarvik_create(-1, 3, nullptr));
        EXPECT_EQ(tarvik_query_object_classifications(unnamed.get(), &table, &count),
                  TARVIK_UNAUTHORIZED);
        EXPECT_EQ(last_error(unnamed.get()), "com.ostrel.Plenvora1.Error.Unauthorized: no");
        EXPECT_EQ(tarvik_get_object_classifications(unnamed.get(), &table), -1);
    }
}

// The bus name in use, as a string that outlives a switch.
TEST_F(Capabilities, ServiceNameFollowsTheEnvironmentAndTheSwitch) {
    Handle provider_handle(tarvik_create(1, 3, nullptr));
    // Held across the switch below to check that a string handed out earlier stays readable and
    // keeps its old text, while a new call returns the new name.
    const char *name = tarvik_get_service_name(provider_handle.get());
    EXPECT_STREQ(name, "com.ostrel.Plenvora1");
    ASSERT_EQ(tarvik_set_image_transformation_enabled(provider_handle.get(), true), 0);
    EXPECT_STREQ(tarvik_get_service_name(provider_handle.get()), "com.ostrel.Quastel1");
    EXPECT_STREQ(name, "com.ostrel.Plenvora1");

    // Any of these values selects the other service, even the empty one. "00" shows that the value
    // is not read as a number: the exact text "0", tried last, is what leaves the default in
    // place.
    for (const char *value : {"", "1", "00"}) {
        SCOPED_TRACE(value);
        harness::set_environment("RADAR_USE_QUASTEL", value);
        Handle handle(tarvik_create(1, 3, nullptr));
        // The variable is removed before the name is asked for, so the name can only come from
        // what the handle read at creation. It also keeps the setting from reaching later handles.
        harness::set_environment("RADAR_USE_QUASTEL", std::nullopt);
        EXPECT_STREQ(tarvik_get_service_name(handle.get()), "com.ostrel.Quastel1");
    }
    harness::set_environment("RADAR_USE_QUASTEL", "0");
    Handle plain(tarvik_create(1, 3, nullptr));
    harness::set_environment("RADAR_USE_QUASTEL", std::nullopt);
    EXPECT_STREQ(tarvik_get_service_name(plain.get()), "com.ostrel.Plenvora1");
    // A null handle has no name to give, so the result is nullptr.
    EXPECT_EQ(tarvik_get_service_name(nullptr), nullptr);
}

} // namespace
