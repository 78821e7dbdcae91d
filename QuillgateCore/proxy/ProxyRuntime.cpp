#include "QuillgateCore/proxy/ProxyRuntime.h"

#include "QuillgateCore/tls/OpenSslError.h"
#include "QuillgateCore/tls/OpenSslHandles.h"
#include "QuillgateCore/tls/TlsSessionCache.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <string>

namespace qg {

namespace {

// The default certificate bundle and hashed directory (SSL_CERT_FILE and SSL_CERT_DIR honoured),
// as OpenSSL 1.1 set them up; a missing file or directory simply adds nothing.
bool addSystemTrust(X509_STORE* store)
{
    X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (!file || !directory)
        return false;
    X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
    ERR_clear_error();
    return true;
}

// The limits of a runtime made without start options (tests): the state's configuration now,
// or the defaults without a state.
StartOptions limitsOf(const std::shared_ptr<ProxyState>& state, HostAllowList hostAllowList)
{
    StartOptions options;
    if (state) {
        const auto configuration = state->configurationSnapshot();
        options.maxRequestBodyBytes = configuration->maxRequestBodyBytes;
        options.maxTotalRequestBodyBytes = configuration->maxTotalRequestBodyBytes;
        options.requestHeadTimeout = std::chrono::seconds(configuration->requestHeadTimeoutSeconds);
        options.idleConnectionTimeout =
            std::chrono::seconds(configuration->idleConnectionTimeoutSeconds);
    }
    options.hostAllowList = std::move(hostAllowList);
    return options;
}

} // namespace

ProxyRuntime::ProxyRuntime(std::shared_ptr<ProxyState> state,
                           std::shared_ptr<CertificateAuthority> certificateAuthority,
                           std::shared_ptr<EventSink> events,
                           HostAllowList hostAllowList)
    // state is copied, not moved: the limits are read from it in the same call.
    : ProxyRuntime(state,
                   std::move(certificateAuthority),
                   std::move(events),
                   limitsOf(state, std::move(hostAllowList)))
{
}

ProxyRuntime::ProxyRuntime(std::shared_ptr<ProxyState> state,
                           std::shared_ptr<CertificateAuthority> certificateAuthority,
                           std::shared_ptr<EventSink> events,
                           const StartOptions& options)
    : state_(std::move(state)), certificateAuthority_(std::move(certificateAuthority)),
      events_(std::move(events)), hostAllowList_(options.hostAllowList),
      maxRequestBodyBytes_(options.maxRequestBodyBytes),
      requestHeadTimeout_(options.requestHeadTimeout),
      idleConnectionTimeout_(options.idleConnectionTimeout),
      maxTotalRequestBodyBytes_(options.maxTotalRequestBodyBytes)
{
}

bool ProxyRuntime::holdRequestBodyBytes(std::int64_t n) noexcept
{
    std::int64_t held = heldRequestBodyBytes_.load(std::memory_order_relaxed);
    do {
        if (n > maxTotalRequestBodyBytes_ - held)
            return false;
    } while (
        !heldRequestBodyBytes_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
}

void ProxyRuntime::releaseRequestBodyBytes(std::int64_t n) noexcept
{
    heldRequestBodyBytes_.fetch_sub(n, std::memory_order_relaxed);
}

Result<std::shared_ptr<SSL_CTX>> ProxyRuntime::clientTLSContext(bool verify, bool offerHttp2)
{
    std::lock_guard guard(lock_);
    auto& slot = clientContexts_[(verify ? 1 : 0) + (offerHttp2 ? 2 : 0)];
    if (slot)
        return slot;

    ERR_clear_error();
    std::shared_ptr<SSL_CTX> context = SslCtxPtr(SSL_CTX_new(TLS_client_method()));
    if (!context)
        return Error{withOpenSslReason("could not create a TLS client context")};
    // Trust for the verifying context only: without verification there is nothing to check
    // against. And the system's roots through the bundle and the hashed directory only:
    // SSL_CTX_set_default_verify_paths also adds OpenSSL 3's store lookup, which reads the
    // whole certificate directory for every issuer it does not find in memory, on every
    // handshake (an intermediate or a self-signed origin: two directory scans per connection).
    if (verify && !addSystemTrust(SSL_CTX_get_cert_store(context.get())))
        return Error{withOpenSslReason("could not load the system's trusted certificates")};
    SSL_CTX_set_verify(context.get(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // Without it every connection repeats the full handshake; with it, a connection to an origin
    // seen before resumes. Resumption is an optimisation only: failing to set it up is no error.
    tls::TlsSessionCache::attach(context.get());
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    static const unsigned char kAlpnWithH2[] = {
        2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // Unlike the rest of OpenSSL, this call returns 0 on success.
    if ((offerHttp2 ? SSL_CTX_set_alpn_protos(context.get(), kAlpnWithH2, sizeof kAlpnWithH2)
                    : SSL_CTX_set_alpn_protos(context.get(), kAlpn, sizeof kAlpn)) != 0)
        return Error{withOpenSslReason("could not set the TLS application protocols")};
    slot = context;
    return context;
}

} // namespace qg
