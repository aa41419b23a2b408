#include "tls.hpp"

#include <tarvik_posix/error_text.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace tarvik_mqtt {
namespace {

// Where the system keeps its CA certificates, besides OpenSSL's defaults.
constexpr const char *system_ca_path = "/etc/ssl/certs";

// The first reason that OpenSSL queued (the most precise one: "No such file
// or directory" before "system lib"); clears the queue.
std::string openssl_reason() {
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first != 0 && ERR_SYSTEM_ERROR(first))
        return tarvik_posix::error_text(ERR_GET_REASON(first));
    const char *reason = first ? ERR_reason_error_string(first) : nullptr;
    return reason ? reason : "unknown reason";
}

[[noreturn]] void refuse_file(const char *what, const std::string &path) {
    throw std::runtime_error("cannot load the " + std::string(what) + " " + path + ": " +
                             openssl_reason());
}

TlsContext *owner_of(const SSL *tls) {
    return static_cast<TlsContext *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(tls)));
}

} // namespace

void TlsContext::Free::operator()(SSL_CTX *context) const {
    SSL_CTX_free(context);
}

TlsContext::TlsContext(const Settings &settings)
    : cafile_(settings.cafile), certfile_(settings.certfile), keyfile_(settings.keyfile),
      context_(SSL_CTX_new(TLS_client_method())) {
    if (!context_)
        throw std::runtime_error("cannot set up TLS: " + openssl_reason());
    SSL_CTX *context = context_.get();
    SSL_CTX_set_app_data(context, this);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A connection that idles gives its buffers back.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    // The certificate and the name are both verified; there is deliberately
    // no way to turn either off.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, on_verify);
    SSL_CTX_set_info_callback(context, on_state);
    load_files();
}

TlsContext::~TlsContext() = default;

// Adding a CA that the store holds already changes nothing, so each load
// adds what the files gained.
void TlsContext::load_files() {
    SSL_CTX *context = context_.get();
    if (!cafile_.empty()) {
        if (SSL_CTX_load_verify_locations(context, cafile_.c_str(), nullptr) != 1)
            refuse_file("CA file", cafile_);
    } else if (SSL_CTX_set_default_verify_paths(context) != 1 ||
               SSL_CTX_load_verify_locations(context, nullptr, system_ca_path) != 1) {
        throw std::runtime_error("cannot load the system's CA certificates: " + openssl_reason());
    }
    if (certfile_.empty())
        return;
    if (SSL_CTX_use_certificate_chain_file(context, certfile_.c_str()) != 1)
        refuse_file("client certificate", certfile_);
    if (SSL_CTX_use_PrivateKey_file(context, keyfile_.c_str(), SSL_FILETYPE_PEM) != 1)
        refuse_file("client key", keyfile_);
    if (SSL_CTX_check_private_key(context) != 1)
        throw std::runtime_error("the client key " + keyfile_ + " is not the one of " + certfile_);
}

void TlsContext::expect(const std::string &host) {
    host_ = host;
    X509_VERIFY_PARAM *checks = SSL_CTX_get0_param(context_.get());
    // Each replaces what the broker before set.
    const bool set = is_address(host)
                         ? X509_VERIFY_PARAM_set1_host(checks, nullptr, 0) == 1 &&
                               X509_VERIFY_PARAM_set1_ip_asc(checks, host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_ip(checks, nullptr, 0) == 1 &&
                               X509_VERIFY_PARAM_set1_host(checks, host.c_str(), host.size()) == 1;
    if (!set)
        throw std::runtime_error("cannot check the broker's certificate against " + host + ": " +
                                 openssl_reason());
    X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
}

std::string TlsContext::take_verify_failure() {
    std::string failure;
    failure.swap(verify_failure_);
    return failure;
}

// libmosquitto sends the address it was given as the server name, set right
// after it makes the connection's TLS state from this context; the handshake
// has not begun then, and the name given goes out instead. OpenSSL hands the
// state to this callback as const only.
void TlsContext::on_state(const SSL *tls, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_START) == 0)
        return;
    TlsContext *owner = owner_of(tls);
    owner->verify_failure_.clear();
    SSL_set_tlsext_host_name(const_cast<SSL *>(tls), owner->host_.c_str());
}

int TlsContext::on_verify(int verified, X509_STORE_CTX *store) {
    if (verified)
        return verified;
    const auto *tls = static_cast<const SSL *>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TlsContext *owner = owner_of(tls);
    // The first error is the cause; no exception may cross OpenSSL.
    try {
        if (owner->verify_failure_.empty())
            owner->verify_failure_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    } catch (const std::bad_alloc &) {
    }
    return verified;
}

} // namespace tarvik_mqtt
