#pragma once

#include <cstddef>
#include <string>

namespace qg::test {

// Runs a command line through the shell and returns its standard output; the exit status goes
// to *status (-1 when it did not exit normally). Only for driving real clients (curl, openssl)
// against loopback in tests.
std::string runCommand(const std::string& command, int* status = nullptr);

// The number of open sockets of this process.
std::size_t openSocketCount();

// This process's resident memory in bytes.
std::size_t residentBytes();

} // namespace qg::test
