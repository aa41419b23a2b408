// The broker options that tarvik-bridge and tarvik-sim --from-mqtt share, in
// one table and read in one place: the broker URLs, the TLS files, the
// credentials, the timeouts, the keep-alive and the largest message. Each
// program names its URL option and says which of the others it offers; the
// values are checked with the same rules and refused with the same words in
// both.
//
//   tarvik_mqtt::BrokerOptions broker({"broker"});
//   const auto known = broker.with(own_options);
//   for (const Given &given : tarvik_options::parse(argc, argv, known).options)
//       if (!broker.take(given)) ... the program's own ...
//   tarvik_mqtt::Settings settings = broker.settings("client-id");
//   broker.read_password(settings); // after the usage checks: its own status
#pragma once

#include "tarvik_mqtt/settings.hpp"
#include <tarvik_options/options.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_mqtt {

class BrokerOptions {
  public:
    struct Offer {
        // The long name of the repeatable URL option, a string literal:
        // each one given is a broker of the list, in order.
        std::string_view url_option;
        bool connect_timeout = true; // --connect-timeout S
        bool max_message = false;    // --max-message BYTES
    };
    // The largest message when --max-message is not given.
    static constexpr std::size_t default_max_message = std::size_t{1} << 20;

    explicit BrokerOptions(Offer offer);

    // `own` followed by the broker options offered, for tarvik_options::parse().
    std::vector<tarvik_options::Option> with(std::span<const tarvik_options::Option> own) const;

    // Reads `given` when it is one of the broker options; false for any
    // other. Throws tarvik_options::UsageError for a value that is refused.
    bool take(const tarvik_options::Given &given);

    // The URLs as given, in order.
    const std::vector<std::string> &urls() const { return urls_; }
    // The spelling of the first broker option other than a URL that was
    // given, or "" when none was: for a program that offers them only with
    // a URL.
    const std::string &first_other() const { return first_other_; }
    std::size_t max_message() const { return max_message_; }

    // The settings of every option given, with `client_id`, the URLs parsed
    // and check()ed; the password is not read yet. Throws
    // tarvik_options::UsageError, saying what is wrong.
    Settings settings(std::string client_id) const;

    // The options given, without the URLs and unchecked, and the password
    // file: for a program whose URL option also takes another protocol's
    // URLs (tarvik-bridge's nats://).
    const Settings &given() const { return given_; }
    const std::string &password_file() const { return password_file_; }

    // Puts the password of --password-file, when one was given, into
    // `settings`. Throws std::runtime_error as read_password_file() does.
    void read_password(Settings &settings) const;

  private:
    Offer offer_;
    std::vector<std::string> urls_;
    std::string first_other_;
    Settings given_;
    std::string password_file_;
    std::size_t max_message_ = default_max_message;
};

} // namespace tarvik_mqtt
