#pragma once

namespace qg::detail {

// Opens the pipe that carries a child's output, both ends close-on-exec so that a child
// started by another thread never inherits them. Returns 0 or an errno value.
int openChildOutputPipe(int fds[2]);

} // namespace qg::detail
