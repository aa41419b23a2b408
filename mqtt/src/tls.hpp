// The TLS context that a connection hands libmosquitto. libmosquitto is
// given one of the addresses of the broker's name to connect to, and would
// check the broker's certificate against that address and send it as the
// server name; with this context OpenSSL checks the certificate against the
// name given instead, and that name goes to the server. Used on the
// connection's thread only.
#pragma once

#include "tarvik_mqtt/settings.hpp"

#include <openssl/types.h>

#include <memory>
#include <string>

namespace tarvik_mqtt {

class TlsContext {
  public:
    // Loads the settings' files (see load_files()); throws
    // std::runtime_error.
    explicit TlsContext(const Settings &settings);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    SSL_CTX *get() const { return context_.get(); }

    // Reads the CA file (or the system's CAs), the client certificate and its
    // key again, so that each connect uses the files as they are now, a
    // renewed certificate included. Throws std::runtime_error with the file's
    // name and OpenSSL's reason.
    void load_files();

    // The broker's host as the settings give it, a name or an address: what
    // the certificate of the next handshakes must carry and the server name
    // they send. Throws std::runtime_error.
    void expect(const std::string &host);

    // Why the broker's certificate did not verify in the last handshake, as
    // OpenSSL says it ("hostname mismatch"), and forgets it; "" when it did.
    std::string take_verify_failure();

  private:
    struct Free {
        void operator()(SSL_CTX *context) const;
    };
    static void on_state(const SSL *tls, int where, int);
    static int on_verify(int verified, X509_STORE_CTX *store);

    std::string cafile_;
    std::string certfile_;
    std::string keyfile_;
    std::string host_;
    std::string verify_failure_;
    std::unique_ptr<SSL_CTX, Free> context_;
};

} // namespace tarvik_mqtt
