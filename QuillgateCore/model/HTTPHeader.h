#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

// One header line, name and value exactly as received or typed.
struct HTTPHeader
{
    std::string name;
    std::string value;

    friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;
};

// Headers in wire order; duplicates are kept. Name look-ups ignore letter case (full Unicode
// lower-casing, as in host patterns; ASCII names take a fast path).
class HeaderList : public std::vector<HTTPHeader>
{
  public:
    using std::vector<HTTPHeader>::vector;
    HeaderList() = default;
    HeaderList(std::vector<HTTPHeader> headers) : std::vector<HTTPHeader>(std::move(headers)) {}

    // The value of the first header with that name, or nothing.
    std::optional<std::string> first(std::string_view named) const;
    // A copy without any header of that name; the others keep their order.
    HeaderList removingAll(std::string_view named) const;

    friend bool operator==(const HeaderList&, const HeaderList&) = default;
};

} // namespace qg
