#pragma once

#include "QuillgateCore/base/Result.h"

#include <string>
#include <string_view>

namespace qg {

// The text of the earliest error in this thread's OpenSSL error queue, or empty when there is
// none. The earliest entry is the cause; the later ones are the calls that passed it up. Empties
// the queue, so a later failure never reports a stale reason. Any thread (the queue is per
// thread).
std::string takeOpenSslError();

// `what`, then ": " and the reason when OpenSSL left one (see takeOpenSslError).
std::string withOpenSslReason(std::string_view what);

// A failure to build a key, certificate or TLS context: withOpenSslReason(what), kind crypto.
Error cryptoError(std::string_view what);

} // namespace qg
