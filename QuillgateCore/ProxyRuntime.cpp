#include "ProxyRuntime.h"

#include <openssl/err.h>
#include <string>

namespace qg {

namespace {

std::string openSSLErrorText(std::string_view what)
{
    std::string text(what);
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

} // namespace

ProxyRuntime::ProxyRuntime(std::shared_ptr<ProxyState> state,
                           std::shared_ptr<CertificateAuthority> certificateAuthority,
                           std::shared_ptr<EventSink> events,
                           HostAllowList hostAllowList)
    : state_(std::move(state)), certificateAuthority_(std::move(certificateAuthority)),
      events_(std::move(events)), hostAllowList_(std::move(hostAllowList))
{
}

Result<std::shared_ptr<SSL_CTX>> ProxyRuntime::clientTLSContext(bool verify)
{
    std::lock_guard guard(lock_);
    auto& slot = clientContexts_[verify ? 1 : 0];
    if (slot)
        return slot;

    ERR_clear_error();
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context)
        return Error{openSSLErrorText("could not create a TLS client context")};
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
        return Error{openSSLErrorText("could not load the system's trusted certificates")};
    SSL_CTX_set_verify(context.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // Unlike the rest of OpenSSL, this call returns 0 on success.
    if (SSL_CTX_set_alpn_protos(context.get(), kAlpn, sizeof kAlpn) != 0)
        return Error{openSSLErrorText("could not set the TLS application protocols")};
    slot = context;
    return context;
}

} // namespace qg
