#pragma once

#include "ProxyCommandLine.h"

namespace qg::cli {

// --replay FILE [--to HOST]: sends every request of a HAR file again and prints one line per
// request, in file order: "METHOD URL: OLD -> NEW, body same|changed|not compared", or the
// reason no answer came. Returns the exit status: 0 when every request got an answer, 1 when
// one did not or the file cannot be read. Runs on the calling thread; no proxy is started.
int replayHar(const ProxyOptions& options);

} // namespace qg::cli
