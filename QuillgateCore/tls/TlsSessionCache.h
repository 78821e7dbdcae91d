#pragma once

#include "QuillgateCore/tls/OpenSslHandles.h"

#include <deque>
#include <mutex>
#include <openssl/ssl.h>
#include <string>
#include <unordered_map>

namespace qg::tls {

// The TLS sessions origin servers offer, kept per origin so that the next connection to it
// resumes instead of repeating the full handshake (no certificate to parse and check again).
// A cache belongs to one client context and lives as long as it; any thread may use it.
class TlsSessionCache
{
  public:
    static constexpr std::size_t kSessionsPerOrigin = 4;
    static constexpr std::size_t kOrigins = 512;

    // Makes the client context keep the sessions its connections are given.
    static bool attach(SSL_CTX* context);
    // Before a client handshake: offers a kept session for key (host:port), and files the
    // sessions this connection is given under key. key must outlive ssl.
    static void prepare(SSL* ssl, const std::string* key);

  private:
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
    void put(const std::string& key, SslSessionPtr session);
    SslSessionPtr take(const std::string& key);

    std::mutex lock_;
    std::unordered_map<std::string, std::deque<SslSessionPtr>> sessions_; // newest first
    std::deque<std::string> origins_;                                     // oldest first
};

} // namespace qg::tls
