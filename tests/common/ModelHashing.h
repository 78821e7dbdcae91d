/*
 * Declares std::hash specialisations so that these records work as keys in the standard unordered
 * containers without a hasher being named. Include it before the first use of such a container
 * with one of these keys, because a specialisation must be declared before anything would
 * instantiate the primary template.
 */
#pragma once

#include "QuillgateCore/model/Models.h"

#include <cstddef>
#include <functional>

// Hashes of the records, for the suites that keep them in unordered containers or check that
// equal records hash alike; the product never hashes a record.
template <> struct std::hash<qg::HTTPHeader>
{
    std::size_t operator()(const qg::HTTPHeader& v) const noexcept;
};
template <> struct std::hash<qg::HeaderList>
{
    std::size_t operator()(const qg::HeaderList& v) const noexcept;
};
template <> struct std::hash<qg::CapturedRequest>
{
    std::size_t operator()(const qg::CapturedRequest& v) const noexcept;
};
template <> struct std::hash<qg::CapturedResponse>
{
    std::size_t operator()(const qg::CapturedResponse& v) const noexcept;
};
// Kind and state have their own hashes so that the transaction's hash can combine them as single
// values.
template <> struct std::hash<qg::HTTPTransactionKind>
{
    std::size_t operator()(const qg::HTTPTransactionKind& v) const noexcept;
};
template <> struct std::hash<qg::HTTPTransactionState>
{
    std::size_t operator()(const qg::HTTPTransactionState& v) const noexcept;
};
// Builds on the request, response, kind and state hashes above, so a change to one of those
// changes this one too.
template <> struct std::hash<qg::HTTPTransaction>
{
    std::size_t operator()(const qg::HTTPTransaction& v) const noexcept;
};
template <> struct std::hash<qg::HTTPTransactionEvent>
{
    std::size_t operator()(const qg::HTTPTransactionEvent& v) const noexcept;
};
template <> struct std::hash<qg::ProxyError>
{
    std::size_t operator()(const qg::ProxyError& v) const noexcept;
};
template <> struct std::hash<qg::ProxyConfiguration>
{
    std::size_t operator()(const qg::ProxyConfiguration& v) const noexcept;
};
template <> struct std::hash<qg::MockRule>
{
    std::size_t operator()(const qg::MockRule& v) const noexcept;
};
