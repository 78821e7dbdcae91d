/*
 * Gives ErrorKind values their std::error_code category, through one shared object.
 */
#include "QuillgateCore/base/Result.h"

namespace qg {

namespace {

class Category final : public std::error_category
{
  public:
    const char* name() const noexcept override { return "quillgate"; }

    std::string message(int value) const override
    {
        // There is no default case, so the compiler can point out a kind left without a name; a
        // number outside the enum, such as 0, ends at "unknown".
        switch (static_cast<ErrorKind>(value)) {
        case ErrorKind::other:
            return "other";
        case ErrorKind::file:
            return "file";
        case ErrorKind::crypto:
            return "crypto";
        case ErrorKind::tls:
            return "tls";
        case ErrorKind::configuration:
            return "configuration";
        case ErrorKind::upstreamConnectionFailed:
            return "upstream connection failed";
        case ErrorKind::upstreamClosedEarly:
            return "upstream closed early";
        }
        return "unknown";
    }
};

} // namespace

const std::error_category& errorCategory() noexcept
{
    // Error codes compare categories by address, so every caller must get this same object.
    static const Category category;
    return category;
}

} // namespace qg
