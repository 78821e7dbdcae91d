#include "QuillgateCore/tls/TlsSessionCache.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace qg::tls {

namespace {

void freeCache(void* /*parent*/, void* pointer, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<TlsSessionCache*>(pointer);
}

int cacheIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeCache);
    return index;
}

int keyIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool stillUsable(const SSL_SESSION* session)
{
    const auto now = static_cast<long>(std::time(nullptr));
    return SSL_SESSION_is_resumable(session) == 1 &&
           SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) > now;
}

} // namespace

bool TlsSessionCache::attach(SSL_CTX* context)
{
    if (cacheIndex() < 0 || keyIndex() < 0)
        return false;
    auto* cache = new TlsSessionCache;
    if (SSL_CTX_set_ex_data(context, cacheIndex(), cache) != 1) {
        delete cache;
        return false;
    }
    // The context's own store is for servers; a client finds its sessions by origin here.
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, &TlsSessionCache::onNewSession);
    return true;
}

void TlsSessionCache::prepare(SSL* ssl, const std::string* key)
{
    auto* cache =
        static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cacheIndex()));
    if (!cache || !key || key->empty())
        return;
    SSL_set_ex_data(ssl, keyIndex(), const_cast<std::string*>(key));
    if (SslSessionPtr session = cache->take(*key)) {
        SSL_set_session(
            ssl, session.get()); // a session the server no longer takes means a full handshake
    }
}

int TlsSessionCache::onNewSession(SSL* ssl, SSL_SESSION* session)
{
    auto* cache =
        static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cacheIndex()));
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, keyIndex()));
    if (!cache || !key)
        return 0; // OpenSSL frees the session
    cache->put(*key, SslSessionPtr(session));
    return 1; // the cache holds the reference now
}

void TlsSessionCache::put(const std::string& key, SslSessionPtr session)
{
    // Freed once the lock is released.
    std::deque<SslSessionPtr> dropped;
    {
        std::lock_guard guard(lock_);
        auto found = sessions_.find(key);
        if (found == sessions_.end()) {
            if (origins_.size() >= kOrigins) {
                auto oldest = sessions_.find(origins_.front());
                if (oldest != sessions_.end()) {
                    dropped = std::move(oldest->second);
                    sessions_.erase(oldest);
                }
                origins_.pop_front();
            }
            origins_.push_back(key);
            found = sessions_.emplace(key, std::deque<SslSessionPtr>{}).first;
        }
        auto& kept = found->second;
        kept.push_front(std::move(session));
        while (kept.size() > kSessionsPerOrigin) {
            dropped.push_back(std::move(kept.back()));
            kept.pop_back();
        }
    }
}

SslSessionPtr TlsSessionCache::take(const std::string& key)
{
    // Freed once the lock is released.
    std::deque<SslSessionPtr> expired;
    SslSessionPtr taken;
    {
        std::lock_guard guard(lock_);
        auto found = sessions_.find(key);
        if (found == sessions_.end())
            return nullptr;
        // Each session is offered once: a TLS 1.3 ticket is meant for one connection.
        auto& kept = found->second;
        while (!kept.empty() && !taken) {
            SslSessionPtr session = std::move(kept.front());
            kept.pop_front();
            if (stillUsable(session.get()))
                taken = std::move(session);
            else
                expired.push_back(std::move(session));
        }
    }
    return taken;
}

} // namespace qg::tls
