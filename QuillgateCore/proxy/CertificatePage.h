#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qg::CertificatePage {

// The certificate download page: installation steps for phones and computers, the two download
// links, the root's SHA-256 fingerprint and its expiry in the medium date style of the current
// locale. Both values are inserted as they are (they hold no markup). Any thread.
std::string html(std::string_view fingerprint, std::chrono::system_clock::time_point expires);

// The expiry as shown on the page, e.g. "Dec 18, 2036" in English (United States).
std::string mediumDate(std::chrono::system_clock::time_point when);

} // namespace qg::CertificatePage
