/*
 * Turns the broker options of a command line into Settings. with() adds the options on offer to a
 * program's own table for the parser; take() is then fed each parsed option and stores its value,
 * keeping URLs and the password file's name apart from the rest. settings() comes after the last
 * take(): it combines what was stored, parses the URLs and checks the whole. read_password() is a
 * separate, later step, as it reads a file and fails with another kind of exception.
 */
#include "tarvik_mqtt/broker_options.hpp"

#include "packet.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarvik_mqtt {
namespace {

using tarvik_options::Given;
using tarvik_options::Option;
using tarvik_options::UsageError;
using tarvik_options::Value;

// The broker options after the URL option, which each program names itself.
// A new one is a line here, a branch in take(), and its line in each
// program's help, manual page and completion.
constexpr Option connect_timeout_option{"connect-timeout", 0, Value::required};
constexpr Option max_message_option{"max-message", 0, Value::required};
constexpr Option common_options[] = {
    {"mqtt-version", 0, Value::required},
    {"keepalive", 0, Value::required},
    {"cafile", 0, Value::required},
    {"cert", 0, Value::required},
    {"key", 0, Value::required},
    {"username", 0, Value::required},
    {"password-file", 0, Value::required},
    // Known only to say why it is refused.
    {"password", 0, Value::required},
};

// An empty file name would quietly mean "none given".
std::string file_name(const Given &given) {
    if (given.value.empty())
        throw UsageError("option " + given.spelling + " needs a file name");
    return given.value;
}

} // namespace

BrokerOptions::BrokerOptions(Offer offer) : offer_(offer) {}

std::vector<Option> BrokerOptions::with(std::span<const Option> own) const {
    std::vector<Option> all(own.begin(), own.end());
    all.push_back({offer_.url_option, 0, Value::required, true});
    if (offer_.connect_timeout)
        all.push_back(connect_timeout_option);
    if (offer_.max_message)
        all.push_back(max_message_option);
    all.insert(all.end(), std::begin(common_options), std::end(common_options));
    return all;
}

bool BrokerOptions::take(const Given &given) {
    const std::string_view name = given.name;
    if (name == offer_.url_option) {
        urls_.push_back(given.value);
        return true;
    }
    // An option that this program did not offer is left to the caller, even if its name is known
    // here. Without this test, a program's own option of the same name would be swallowed.
    const bool offered = (offer_.connect_timeout && name == connect_timeout_option.name) ||
                         (offer_.max_message && name == max_message_option.name) ||
                         std::any_of(std::begin(common_options), std::end(common_options),
                                     [&](const Option &option) { return option.name == name; });
    if (!offered)
        return false;
    // Recorded before the value is checked, and only for the first such option; URLs have returned
    // above and do not count.
    if (first_other_.empty())
        first_other_ = given.spelling;
    if (name == "connect-timeout") {
        given_.connect_timeout = std::chrono::seconds(tarvik_options::to_count(given, 1, 3600));
    } else if (name == "max-message") {
        // A larger message cannot come over MQTT.
        max_message_ = tarvik_options::to_count(given, 1, packet::largest_remaining_length);
    } else if (name == "mqtt-version") {
        if (given.value == "5")
            given_.version = Version::v5;
        else if (given.value == "3.1.1")
            given_.version = Version::v3_1_1;
        else
            throw UsageError("invalid " + given.spelling + " '" + given.value +
                             "': 5 or 3.1.1 is needed");
    } else if (name == "keepalive") {
        given_.keepalive_seconds = int(tarvik_options::to_count(given, 1, 65535));
    } else if (name == "cafile") {
        given_.cafile = file_name(given);
    } else if (name == "cert") {
        given_.certfile = file_name(given);
    } else if (name == "key") {
        given_.keyfile = file_name(given);
    } else if (name == "username") {
        given_.username = given.value;
    } else if (name == "password-file") {
        password_file_ = file_name(given);
    } else {
        // Reached by whatever the table offers and no branch above handles, which is "password"
        // alone. An option added to the table without its branch would be refused with this text.
        throw UsageError("a password is never given on the command line, where every user can "
                         "read it; use --password-file");
    }
    return true;
}

Settings BrokerOptions::settings(std::string client_id) const {
    if (urls_.empty())
        throw UsageError("--" + std::string(offer_.url_option) + " is required");
    // Tested here because check() sees only the password itself, which is still empty until
    // read_password() has run.
    if (!password_file_.empty() && given_.username.empty())
        throw UsageError("--password-file needs --username");
    Settings settings = given_;
    settings.client_id = std::move(client_id);
    try {
        // The first URL is the main broker and the others become alternates in the order given: a,
        // b, c gives broker a, then b and c.
        settings.broker = parse_broker_url(urls_.front());
        for (std::size_t i = 1; i < urls_.size(); ++i)
            settings.alternates.push_back(parse_broker_url(urls_[i]));
        check(settings);
    } catch (const std::invalid_argument &error) {
        // Both parse_broker_url() and check() report through std::invalid_argument; turning it
        // into UsageError lets a program treat a bad URL like any other wrong option.
        throw UsageError(error.what());
    }
    return settings;
}

void BrokerOptions::read_password(Settings &settings) const {
    // Without a password file `settings` stays as it is. The password goes only into the caller's
    // copy, so given() does not hold it.
    if (!password_file_.empty())
        settings.password = read_password_file(password_file_);
}

} // namespace tarvik_mqtt
