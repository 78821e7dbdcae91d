#include "QuillgateCore/model/ProxyError.h"

namespace qg {

std::string ProxyError::description() const
{
    switch (type) {
    case Type::upstreamConnectionFailed:
        return "Could not reach server: " + text;
    case Type::upstreamClosedEarly:
        return "Server closed the connection before the response finished";
    }
    return {};
}

Error ProxyError::error() const
{
    return Error{description(),
                 type == Type::upstreamConnectionFailed ? ErrorKind::upstreamConnectionFailed
                                                        : ErrorKind::upstreamClosedEarly};
}

} // namespace qg
