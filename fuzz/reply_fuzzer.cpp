// Fuzzes the replies that the bus calls parse: the simulated provider, on a
// private dbus-daemon started once per process, answers GetSupportedChannels,
// GetObjectClassifications or SubscribeSocket with a body of fuzzed types and
// values, and the result of get_supported_channels(),
// get_object_classifications() or subscribe_socket() is checked against what
// the reply held. Every run must leave memory and descriptors as it found them.
//
// Input:
//   [0]        the method, modulo 3: GetSupportedChannels,
//              GetObjectClassifications, SubscribeSocket
//   [1]        the number of reply arguments, modulo 5
//   the rest   each argument's type, then its value (see next_type() and
//              next_value()); bytes past the end read as 0
#include "fuzz_support.hpp"
#include "private_bus.hpp"
#include "process.hpp"
#include "syslog_capture.hpp"
#include <tarvik_posix/descriptor.hpp>

#include <tarvik.h>
#include <tarvik_sim/provider.hpp>

#include <systemd/sd-bus.h>

#include <sanitizer/allocator_interface.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using tarvik_sim::Fault;
using tarvik_sim::Method;

// One complete D-Bus type: a basic type code, 'a' (members: the element),
// 'e' (a dict entry, only as an array's element; members: key and value),
// 'r' (a struct; members: its fields) or 'v'.
struct Type {
    char code = 'i';
    std::vector<Type> members;
};

std::string signature(const Type &type) {
    std::string text;
    for (const Type &member : type.members)
        text += signature(member);
    switch (type.code) {
    case 'a':
        return "a" + text;
    case 'e':
        return "{" + text + "}";
    case 'r':
        return "(" + text + ")";
    default:
        return std::string(1, type.code);
    }
}

struct Value {
    uint64_t number = 0;      // the numeric types, in the low bits
    std::string text;         // s, o, g
    int fd = -1;              // h: an end of a socket pair the plan owns; -1: none left
    ino_t inode = 0;          // h: the socket's inode
    std::vector<Type> inner;  // v: the type it holds
    std::vector<Value> items; // a: elements; e: key and value; r: fields; v: its value
};

// A reply to send: its arguments, and the sockets whose ends it passes.
struct Plan {
    Method method = Method::get_supported_channels;
    std::vector<Type> types;
    std::vector<Value> values;
    std::vector<tarvik_posix::Descriptor> sockets;

    std::string first_signature() const { return types.empty() ? "" : signature(types[0]); }
};

constexpr char basic_codes[] = "iusbynqxtdogh";
constexpr int basic_count = sizeof basic_codes - 1;
constexpr int max_depth = 3;
constexpr std::size_t max_elements = 8;
// Below the bus daemon's limit of descriptors per message, which would end
// the provider's connection.
constexpr std::size_t max_descriptors = 8;

class Decoder {
  public:
    Decoder(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    uint8_t next() { return offset_ < size_ ? data_[offset_++] : 0; }

    uint64_t next_bytes(int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i)
            value = value << 8 | next();
        return value;
    }

    // A basic type, an array, an array of dict entries, a struct of one to
    // three fields, a variant, or, as shortcuts to the shapes the methods
    // promise, ai and a{is}. Containers below max_depth become int32.
    Type next_type(int depth) {
        const int choice = next() % (basic_count + 6);
        if (choice < basic_count)
            return Type{basic_codes[choice], {}};
        if (depth >= max_depth)
            return Type{'i', {}};
        switch (choice - basic_count) {
        case 0:
            return Type{'a', {next_type(depth + 1)}};
        case 1: {
            Type key{basic_codes[next() % basic_count], {}};
            return Type{'a', {Type{'e', {key, next_type(depth + 1)}}}};
        }
        case 2: {
            Type fields{'r', {}};
            const int count = 1 + next() % 3;
            for (int i = 0; i < count; ++i)
                fields.members.push_back(next_type(depth + 1));
            return fields;
        }
        case 3:
            return Type{'v', {}};
        case 4:
            return Type{'a', {Type{'i', {}}}};
        default:
            return Type{'a', {Type{'e', {Type{'i', {}}, Type{'s', {}}}}}};
        }
    }

    Value next_value(const Type &type, int depth, Plan &plan) {
        Value value;
        switch (type.code) {
        case 'y':
            value.number = next();
            break;
        case 'b':
            value.number = next() & 1;
            break;
        case 'n':
        case 'q':
            value.number = next_bytes(2);
            break;
        case 'i':
        case 'u':
            value.number = next_bytes(4);
            break;
        case 'x':
        case 't':
        case 'd':
            value.number = next_bytes(8);
            break;
        case 's':
        case 'o':
        case 'g':
            value.text = next_text(type.code);
            break;
        case 'h':
            add_socket(value, plan);
            break;
        case 'a': {
            const std::size_t count = next() % max_elements;
            for (std::size_t i = 0; i < count; ++i)
                value.items.push_back(next_value(type.members[0], depth + 1, plan));
            break;
        }
        case 'v':
            value.inner.push_back(next_type(depth + 1));
            value.items.push_back(next_value(value.inner[0], depth + 1, plan));
            break;
        default:
            for (const Type &member : type.members)
                value.items.push_back(next_value(member, depth + 1, plan));
            break;
        }
        return value;
    }

  private:
    // Up to 15 bytes. With the top bit of the length byte set they go raw
    // (cut at a NUL, as a C string is): mostly invalid UTF-8, object paths
    // and signatures, which make the append fail. Otherwise they are mapped
    // to a valid string, object path or signature.
    std::string next_text(char code) {
        const uint8_t head = next();
        std::string text;
        for (int i = 0; i < (head & 15); ++i)
            text.push_back(static_cast<char>(next()));
        if (head & 0x80) {
            text.resize(std::strlen(text.c_str()));
            return text;
        }
        for (char &c : text)
            c = code == 'g' ? "iusy"[static_cast<uint8_t>(c) % 4]
                            : static_cast<char>('a' + static_cast<uint8_t>(c) % 26);
        return code == 'o' ? "/" + text : text;
    }

    void add_socket(Value &value, Plan &plan) {
        if (plan.sockets.size() / 2 >= max_descriptors)
            return;
        int pair[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair: %s",
                   strerror(errno));
        plan.sockets.emplace_back(pair[0]);
        plan.sockets.emplace_back(pair[1]);
        struct stat status {};
        FUZZ_CHECK(fstat(pair[0], &status) == 0, "fstat: %s", strerror(errno));
        value.fd = pair[0];
        value.inode = status.st_ino;
    }

    const uint8_t *data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

Plan decode(const uint8_t *data, std::size_t size) {
    static constexpr Method methods[] = {Method::get_supported_channels,
                                         Method::get_object_classifications,
                                         Method::subscribe_socket};
    Decoder decoder(data, size);
    Plan plan;
    plan.method = methods[decoder.next() % 3];
    const int count = decoder.next() % 5;
    for (int i = 0; i < count; ++i) {
        plan.types.push_back(decoder.next_type(0));
        plan.values.push_back(decoder.next_value(plan.types.back(), 0, plan));
    }
    return plan;
}

int append(sd_bus_message *reply, const Type &type, const Value &value) {
    const auto basic = [&](const void *pointer) {
        return sd_bus_message_append_basic(reply, type.code, pointer);
    };
    switch (type.code) {
    case 'y': {
        const auto byte = static_cast<uint8_t>(value.number);
        return basic(&byte);
    }
    case 'b': {
        const int truth = static_cast<int>(value.number);
        return basic(&truth);
    }
    case 'n':
    case 'q': {
        const auto half = static_cast<uint16_t>(value.number);
        return basic(&half);
    }
    case 'i':
    case 'u': {
        const auto word = static_cast<uint32_t>(value.number);
        return basic(&word);
    }
    case 'x':
    case 't':
    case 'd':
        return basic(&value.number);
    case 's':
    case 'o':
    case 'g':
        return basic(value.text.c_str());
    case 'h':
        return value.fd < 0 ? -EMFILE : basic(&value.fd);
    default:
        break;
    }
    const bool variant = type.code == 'v';
    std::string contents = variant ? signature(value.inner[0]) : "";
    for (const Type &member : type.members)
        contents += signature(member);
    int r = sd_bus_message_open_container(reply, type.code, contents.c_str());
    for (std::size_t i = 0; r >= 0 && i < value.items.size(); ++i) {
        const Type &item_type = variant            ? value.inner[0]
                                : type.code == 'a' ? type.members[0]
                                                   : type.members[i];
        r = append(reply, item_type, value.items[i]);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

// What the provider's thread reports of the reply it built.
struct Exchange {
    std::mutex mutex;
    std::optional<int> filled;

    // Whether the reply carried the plan's body, rather than the error that
    // a failed append turns it into. Asked once the call has returned.
    bool body_sent() {
        std::lock_guard guard(mutex);
        const std::vector<std::string> log = harness::logs::errors();
        FUZZ_CHECK(filled.has_value(), "the provider was not asked; the library logged \"%s\"",
                   log.empty() ? "" : log.back().c_str());
        return *filled >= 0;
    }
};

// The provider's Fault::reply: appends the plan's arguments to the reply.
int fill(sd_bus_message *reply, const Plan &plan, Exchange &exchange) {
    int r = 0;
    for (std::size_t i = 0; r >= 0 && i < plan.types.size(); ++i)
        r = append(reply, plan.types[i], plan.values[i]);
    std::lock_guard guard(exchange.mutex);
    exchange.filled = r;
    return r;
}

// Each call starts from an empty log and an exchange that has seen no reply.
template <typename Call>
int make_call(Exchange &exchange, Call call) {
    harness::logs::clear();
    {
        std::lock_guard guard(exchange.mutex);
        exchange.filled.reset();
    }
    return call();
}

struct World {
    harness::PrivateBus bus;
    tarvik_sim::Provider provider;
    endpoint service;

    World() : provider(config()), service(plenvora_endpoint()) {}
    ~World() {
        free(service.destination);
        free(service.object_path);
        free(service.interface);
    }
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    static tarvik_sim::Config config() {
        tarvik_sim::Config config;
        config.stream.enabled = false;
        return config;
    }
};

std::unique_ptr<World> world;

void check_channels(const Plan &plan, Exchange &exchange) {
    int32_t marker = 0;
    int32_t *channels = &marker;
    int32_t count = -7;
    const int r = make_call(
        exchange, [&] { return get_supported_channels(&world->service, &channels, &count); });
    const bool body_sent = exchange.body_sent();
    if (body_sent && plan.first_signature() == "ai") {
        const std::vector<Value> &items = plan.values[0].items;
        FUZZ_CHECK(r == TARVIK_OK, "an int32 array gave %d", r);
        FUZZ_CHECK(channels != &marker && count == static_cast<int32_t>(items.size()),
                   "%d channels for %zu", count, items.size());
        FUZZ_CHECK(items.empty() || __sanitizer_get_allocated_size(channels) == items.size() * 4,
                   "%zu bytes for %zu channels", __sanitizer_get_allocated_size(channels),
                   items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            FUZZ_CHECK(channels[i] == static_cast<int32_t>(items[i].number),
                       "channel %zu is %d, sent %d", i, channels[i],
                       static_cast<int32_t>(items[i].number));
        free(channels);
        return;
    }
    FUZZ_CHECK(r < 0, "a reply \"%s\" gave %d", plan.first_signature().c_str(), r);
    FUZZ_CHECK(body_sent || r == TARVIK_ERROR, "an unknown error name gave %d", r);
    FUZZ_CHECK(channels == &marker && count == -7, "outputs changed on failure %d", r);
}

void check_classifications(const Plan &plan, Exchange &exchange) {
    char *marker = nullptr;
    char **table = &marker;
    int32_t count = -7;
    const int r = make_call(
        exchange, [&] { return get_object_classifications(&world->service, &table, &count, 1); });
    const bool body_sent = exchange.body_sent();
    if (!body_sent) {
        FUZZ_CHECK(r == TARVIK_ERROR, "an unknown error name gave %d", r);
        FUZZ_CHECK(table == &marker && (count == -7 || count == 0),
                   "outputs changed on an error reply");
        return;
    }
    FUZZ_CHECK(count >= 0, "count %d after an answer", count);
    if (plan.first_signature() != "a{is}") {
        FUZZ_CHECK(r == TARVIK_ERROR && count == 0 && table == &marker,
                   "a reply \"%s\" gave %d with %d entries", plan.first_signature().c_str(), r,
                   count);
        return;
    }
    // The last name of each id; the largest id sizes the table. Ids above
    // 65535 are skipped, so no reply sizes a table beyond 65536 entries.
    std::map<int32_t, std::string> names;
    int32_t largest = 0;
    for (const Value &entry : plan.values[0].items) {
        const auto id = static_cast<int32_t>(entry.items[0].number);
        if (id > 65535)
            continue;
        largest = std::max(largest, id);
        if (id >= 0)
            names[id] = entry.items[1].text;
    }
    if (largest == 0) {
        FUZZ_CHECK(r >= 0 && count == 0 && table == &marker,
                   "no id above 0 gave %d with %d entries", r, count);
        return;
    }
    FUZZ_CHECK(r >= 0, "a table with largest id %d gave %d", largest, r);
    FUZZ_CHECK(table != &marker && count == largest + 1, "%d entries for largest id %d", count,
               largest);
    const std::size_t allocated = __sanitizer_get_allocated_size(table);
    FUZZ_CHECK(allocated == static_cast<std::size_t>(count) * sizeof(char *),
               "%zu bytes for %d entries", allocated, count);
    // As many entries named as classes sent, each in its place: no others.
    std::size_t named = 0;
    for (int32_t id = 0; id < count; ++id)
        named += table[id] != nullptr;
    FUZZ_CHECK(named == names.size(), "%zu entries named for %zu classes", named, names.size());
    for (const auto &[id, name] : names) {
        FUZZ_CHECK(table[id] && name == table[id], "entry %d is \"%s\", sent \"%s\"", id,
                   table[id] ? table[id] : "(null)", name.c_str());
        free(table[id]);
    }
    free(table);
}

void check_subscription(const Plan &plan, Exchange &exchange) {
    int fd = -7;
    int session = -7;
    const int r = make_call(exchange, [&] {
        return subscribe_socket(&world->service, &fd, &session, 3, 1, 1, 0, 1, 0);
    });
    const bool body_sent = exchange.body_sent();
    const bool fd_then_int =
        plan.types.size() >= 2 && plan.types[0].code == 'h' && plan.types[1].code == 'i';
    if (!(body_sent && fd_then_int)) {
        FUZZ_CHECK(r == TARVIK_ERROR, "a reply \"%s\" gave %d", plan.first_signature().c_str(), r);
        FUZZ_CHECK(fd == -7 && session == -7, "outputs changed on failure");
        return;
    }
    FUZZ_CHECK(r == TARVIK_OK, "a descriptor and an int32 gave %d", r);
    FUZZ_CHECK(session == static_cast<int32_t>(plan.values[1].number), "session %d, sent %d",
               session, static_cast<int32_t>(plan.values[1].number));
    FUZZ_CHECK(fd >= 3 && (fcntl(fd, F_GETFD) & FD_CLOEXEC), "descriptor %d", fd);
    struct stat status {};
    FUZZ_CHECK(fstat(fd, &status) == 0 && status.st_ino == plan.values[0].inode,
               "descriptor %d is not the socket sent", fd);
    close(fd);
}

// The provider drops its reply, and the descriptors in it, just after
// sending it, so the count may lag behind the call for a moment.
bool descriptors_return_to(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (harness::open_fd_count() != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    try {
        world = std::make_unique<World>();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "reply_fuzzer: no private bus or provider: %s\n", error.what());
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const int descriptors = harness::open_fd_count();
    {
        const Plan plan = decode(data, size);
        Exchange exchange;
        const auto answer = [&](sd_bus_message *reply) { return fill(reply, plan, exchange); };
        world->provider.set_fault(plan.method, Fault::reply(answer));
        switch (plan.method) {
        case Method::get_supported_channels:
            check_channels(plan, exchange);
            break;
        case Method::get_object_classifications:
            check_classifications(plan, exchange);
            break;
        default:
            check_subscription(plan, exchange);
            break;
        }
        world->provider.clear_fault(plan.method);
    }
    harness::logs::clear();
    FUZZ_CHECK(descriptors_return_to(descriptors), "descriptors: %d before, %d after", descriptors,
               harness::open_fd_count());
    return 0;
}
