#include "QuillgateCore/tls/TlsEngine.h"

#include "QuillgateCore/tls/OpenSslError.h"
#include "QuillgateCore/tls/ServerContext.h"
#include "QuillgateCore/tls/TlsSessionCache.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <utility>

namespace qg::tls {

namespace {

} // namespace

bool isIpv4Literal(const std::string& host)
{
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isIpLiteral(const std::string& host)
{
    in6_addr address6{};
    return isIpv4Literal(host) || inet_pton(AF_INET6, host.c_str(), &address6) == 1;
}

TlsEngine::TlsEngine(SslPtr ssl, BioPtr in, BioPtr out)
    : ssl_(std::move(ssl)), in_(in.release()), out_(out.release())
{
    // An empty input buffer means "wait for more", not end of stream.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Many servers end a body that runs to the close without close_notify; the HTTP framing
    // decides whether the message was complete.
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TlsEngine::~TlsEngine() = default;

Result<std::unique_ptr<TlsEngine>> TlsEngine::client(SSL_CTX* context,
                                                     const std::string& host,
                                                     bool verifyHost,
                                                     std::string sessionKey)
{
    auto made = make(context);
    if (!made)
        return made.error();
    std::unique_ptr<TlsEngine> engine = std::move(made).value();
    SSL* ssl = engine->ssl_.get();
    SSL_set_connect_state(ssl);
    const bool literal = isIpLiteral(host);
    if (!literal && !host.empty() && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        return Error{"TLS server name could not be set: " + takeOpenSslError(), ErrorKind::tls};
    }
    if (verifyHost) {
        int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                         : SSL_set1_host(ssl, host.c_str());
        if (ok != 1) {
            return Error{"TLS host check could not be set: " + takeOpenSslError(), ErrorKind::tls};
        }
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    }
    engine->sessionKey_ = std::move(sessionKey);
    TlsSessionCache::prepare(ssl, &engine->sessionKey_);
    return engine;
}

Result<std::unique_ptr<TlsEngine>> TlsEngine::make(SSL_CTX* context)
{
    ERR_clear_error();
    SslPtr ssl(SSL_new(context));
    if (!ssl)
        return Error{"TLS session could not be made: " + takeOpenSslError(), ErrorKind::tls};
    BioPtr in(BIO_new(BIO_s_mem()));
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!in || !out)
        return Error{"TLS session could not be made: " + takeOpenSslError(), ErrorKind::tls};
    return std::unique_ptr<TlsEngine>(new TlsEngine(std::move(ssl), std::move(in), std::move(out)));
}

Result<std::unique_ptr<TlsEngine>> TlsEngine::server(SSL_CTX* context, bool offerHttp2)
{
    auto made = make(context);
    if (made) {
        SSL* ssl = made.value()->ssl_.get();
        SSL_set_accept_state(ssl);
        // The engine lives on the heap and owns the SSL: the pointer outlives every call.
        SSL_set_msg_callback(ssl, &TlsEngine::onMessage);
        SSL_set_msg_callback_arg(ssl, made.value().get());
        setHttp2Offered(ssl, offerHttp2);
    }
    return made;
}

void TlsEngine::onMessage(
    int written, int, int contentType, const void* data, std::size_t length, SSL*, void* engine)
{
    auto* self = static_cast<TlsEngine*>(engine);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (written && contentType == SSL3_RT_HANDSHAKE && length > 0 &&
        bytes[0] == SSL3_MT_CERTIFICATE)
        self->certificateSent_ = true;
    else if (!written && contentType == SSL3_RT_ALERT && length >= 2)
        self->peerAlert_ = bytes[1];
}

bool TlsEngine::clientRefusedCertificate() const
{
    if (!failed_ || handshakeComplete_ || !certificateSent_)
        return false;
    switch (peerAlert_) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
        return true;
    case -1:
    case SSL_AD_CLOSE_NOTIFY:
    case SSL_AD_USER_CANCELLED:
        return transportEnded_;
    default:
        return false; // a protocol or version failure, not the certificate
    }
}

void TlsEngine::feed(std::string_view cipher)
{
    if (!cipher.empty()) {
        BIO_write(in_, cipher.data(), static_cast<int>(cipher.size()));
    }
}

void TlsEngine::feedEnd()
{
    transportEnded_ = true;
    BIO_set_mem_eof_return(in_, 0);
}

void TlsEngine::write(std::string_view plain)
{
    pendingWrite_.append(plain);
}

void TlsEngine::shutdown()
{
    shutdownWanted_ = true;
}

std::string TlsEngine::lastError(int ret)
{
    const int code = SSL_get_error(ssl_.get(), ret);
    std::string text = takeOpenSslError();
    if (code == SSL_ERROR_SSL) {
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK && text.find("certificate verify failed") != std::string::npos) {
            text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        }
        return text.empty() ? "TLS protocol error" : text;
    }
    if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
        return text.empty() ? "TLS connection ended unexpectedly" : text;
    }
    return text.empty() ? "TLS error " + std::to_string(code) : text;
}

Status TlsEngine::flushWrites()
{
    if (!handshakeComplete_) {
        return Ok{};
    }
    while (!pendingWrite_.empty()) {
        ERR_clear_error();
        const int n =
            SSL_write(ssl_.get(), pendingWrite_.data(), static_cast<int>(pendingWrite_.size()));
        if (n <= 0) {
            const int code = SSL_get_error(ssl_.get(), n);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                return Ok{};
            }
            return Error{lastError(n)};
        }
        pendingWrite_.erase(0, static_cast<std::size_t>(n));
    }
    if (shutdownWanted_ && !shutdownSent_) {
        shutdownSent_ = true;
        SSL_shutdown(ssl_.get());
    }
    return Ok{};
}

Status TlsEngine::process(std::string& plain)
{
    if (failed_) {
        return Error{failure_};
    }
    auto fail = [this](std::string text) -> Status {
        failed_ = true;
        failure_ = std::move(text);
        return Error{failure_};
    };
    if (!handshakeComplete_) {
        ERR_clear_error();
        const int ret = SSL_do_handshake(ssl_.get());
        if (ret == 1) {
            handshakeComplete_ = true;
        } else {
            const int code = SSL_get_error(ssl_.get(), ret);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                return Ok{};
            }
            return fail(lastError(ret));
        }
    }
    char buffer[16384];
    while (!peerClosed_) {
        ERR_clear_error();
        const int n = SSL_read(ssl_.get(), buffer, sizeof(buffer));
        if (n > 0) {
            plain.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        const int code = SSL_get_error(ssl_.get(), n);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            break;
        }
        if (code == SSL_ERROR_ZERO_RETURN) {
            peerClosed_ = true;
            break;
        }
        return fail(lastError(n));
    }
    if (Status status = flushWrites(); !status) {
        return fail(status.error().message);
    }
    return Ok{};
}

std::string TlsEngine::takeOutput()
{
    std::string out;
    const std::size_t pending = BIO_ctrl_pending(out_);
    if (pending > 0) {
        out.resize(pending);
        const int n = BIO_read(out_, out.data(), static_cast<int>(pending));
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return out;
}

bool TlsEngine::hasOutput() const
{
    return BIO_ctrl_pending(out_) > 0;
}

std::string TlsEngine::selectedProtocol() const
{
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &data, &length);
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

} // namespace qg::tls

namespace qg::tls {

std::string TlsEngine::serverName() const
{
    const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
    return name ? std::string(name) : std::string();
}

} // namespace qg::tls
