/*
 * Computes the record hashes field by field, with the larger records building on the hashes of the
 * records they hold. Most combine a fixed list of fields in one call; those with a field that
 * matters only in some cases start from seed 0 and add it conditionally. Equal records must hash
 * alike, so a field that equality ignores must stay out of the hash.
 */
#include "ModelHashing.h"

#include "QuillgateCore/base/Hashing.h"

using qg::hashCombine;

namespace {

// Feeds the clock's raw tick count into the running seed.
void hashTime(std::size_t& seed, const qg::TimePoint& t)
{
    hashCombine(seed, t.time_since_epoch().count());
}

} // namespace

std::size_t std::hash<qg::HTTPHeader>::operator()(const qg::HTTPHeader& v) const noexcept
{
    return qg::hashOf(v.name, v.value);
}

// The list is hashed through its plain vector view, so the result depends on the headers and their
// order.
std::size_t std::hash<qg::HeaderList>::operator()(const qg::HeaderList& v) const noexcept
{
    return qg::hashOf(static_cast<const std::vector<qg::HTTPHeader>&>(v));
}

std::size_t std::hash<qg::CapturedRequest>::operator()(const qg::CapturedRequest& v) const noexcept
{
    return qg::hashOf(v.method, v.scheme, v.host, v.port, v.path, v.headers, v.body);
}

std::size_t
std::hash<qg::CapturedResponse>::operator()(const qg::CapturedResponse& v) const noexcept
{
    return qg::hashOf(v.statusCode, v.reasonPhrase, v.headers, v.body, v.bodyTruncated);
}

std::size_t
std::hash<qg::HTTPTransactionKind>::operator()(const qg::HTTPTransactionKind& v) const noexcept
{
    std::size_t seed = 0;
    hashCombine(seed, v.type);
    // The rule name counts only for a mocked kind; for other kinds the type alone decides the
    // hash.
    if (v.isMocked())
        hashCombine(seed, v.ruleName);
    return seed;
}

std::size_t
std::hash<qg::HTTPTransactionState>::operator()(const qg::HTTPTransactionState& v) const noexcept
{
    std::size_t seed = 0;
    hashCombine(seed, v.type);
    // As with the kind, the message is added only in the state it belongs to.
    if (v.isFailed())
        hashCombine(seed, v.message);
    return seed;
}

std::size_t std::hash<qg::HTTPTransaction>::operator()(const qg::HTTPTransaction& v) const noexcept
{
    std::size_t seed = 0;
    hashCombine(seed, v.id);
    hashTime(seed, v.startedAt);
    // Whether a completion time exists is hashed before the time itself, so a missing time still
    // leaves its mark on the seed.
    hashCombine(seed, v.completedAt.has_value());
    if (v.completedAt)
        hashTime(seed, *v.completedAt);
    hashCombine(seed, v.request);
    hashCombine(seed, v.response);
    hashCombine(seed, v.kind);
    hashCombine(seed, v.state);
    hashCombine(seed, v.clientAddress);
    hashCombine(seed, v.isFocused);
    return seed;
}

std::size_t
std::hash<qg::HTTPTransactionEvent>::operator()(const qg::HTTPTransactionEvent& v) const noexcept
{
    return qg::hashOf(v.type, v.transaction);
}

std::size_t std::hash<qg::ProxyError>::operator()(const qg::ProxyError& v) const noexcept
{
    std::size_t seed = 0;
    hashCombine(seed, v.type);
    // The text enters the hash for this one type only; errors of another type hash alike whatever
    // their text.
    if (v.type == qg::ProxyError::Type::upstreamConnectionFailed)
        hashCombine(seed, v.text);
    return seed;
}

std::size_t
std::hash<qg::ProxyConfiguration>::operator()(const qg::ProxyConfiguration& v) const noexcept
{
    // An unset sessionsMaxBytes is hashed as -1. An explicit -1 would therefore collide with it,
    // which a hash may do, since equality still tells them apart.
    return qg::hashOf(v.port,
                      v.focusHosts,
                      v.interceptScope,
                      v.verifyUpstreamCertificates,
                      v.maxCapturedBodyBytes,
                      v.allowedClients,
                      v.maxRequestBodyBytes,
                      v.requestHeadTimeoutSeconds,
                      v.idleConnectionTimeoutSeconds,
                      v.maxTotalRequestBodyBytes,
                      v.keepTrafficOnDisk,
                      v.sessionsMaxBytes.value_or(-1),
                      v.sessionsMaxAgeDays,
                      v.offerHttp2);
}

std::size_t std::hash<qg::MockRule>::operator()(const qg::MockRule& v) const noexcept
{
    return qg::hashOf(v.id,
                      v.name,
                      v.isEnabled,
                      v.method,
                      v.urlPattern,
                      v.statusCode,
                      v.headers,
                      v.body,
                      v.delayMilliseconds);
}
