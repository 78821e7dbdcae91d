#include "QuillgateCore/tls/OpenSslError.h"

#include <openssl/err.h>

namespace qg {

std::string takeOpenSslError()
{
    const unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

std::string withOpenSslReason(std::string_view what)
{
    std::string text(what);
    if (std::string reason = takeOpenSslError(); !reason.empty()) {
        text += ": ";
        text += reason;
    }
    return text;
}

Error cryptoError(std::string_view what)
{
    return Error{withOpenSslReason(what), ErrorKind::crypto};
}

} // namespace qg
