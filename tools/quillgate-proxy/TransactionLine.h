#pragma once

#include "QuillgateCore/model/Models.h"

#include <string>

namespace qg::cli {

// The one-line human form of a finished transaction, for the default output:
//   200 GET http://shop.test/cart 12.5 ms 512 B
//   201 GET http://shop.test/cart 0.3 ms 15 B mock "Cart"
//   completed CONNECT https://bank.test 1830.2 ms 0 B
//   failed GET http://down.test/ 3.0 ms 0 B: Could not reach server: Connection refused
// The first field is the response status when there is a response, else the state. The size
// is the captured response body ("(truncated)" when the capture limit cut it). Appended to
// `lines` with its newline, so that a batch of lines is made in one string.
void appendTransactionLine(std::string& lines, const HTTPTransaction& transaction);

} // namespace qg::cli
