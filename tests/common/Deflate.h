#pragma once

#include <string>
#include <string_view>
#include <zlib.h>

namespace qg::test {

// data compressed in one go at level 6; windowBits as zlib takes them: 15 + 16 gzip, 15
// zlib-wrapped, -15 raw deflate. Empty when zlib fails (no input compresses to nothing).
inline std::string deflated(std::string_view data, int windowBits)
{
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool finished = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    deflateEnd(&z);
    return finished ? out : std::string();
}

} // namespace qg::test
