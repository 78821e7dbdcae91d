#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qg {

// Where the proxy may open connections in one run: a list of host patterns in the focus list's
// language (HostPattern). An empty list allows every host. Checked before any name lookup, so
// a refused host is never resolved or contacted; mock answers need no connection and are not
// subject to it. A plain value, fixed for a server run and read from any thread.
class HostAllowList
{
  public:
    HostAllowList() = default;
    explicit HostAllowList(std::vector<std::string> patterns);

    bool allowsEveryHost() const noexcept { return patterns_.empty(); }
    // Some pattern matches the host (a CONNECT target or a request's host, without port).
    bool allows(std::string_view host) const;
    const std::vector<std::string>& patterns() const noexcept { return patterns_; }

    // The plain-text answer and the transaction's failure text for a refused host.
    static std::string refusalText(std::string_view host);

    bool operator==(const HostAllowList&) const = default;

  private:
    std::vector<std::string> patterns_;
};

} // namespace qg
