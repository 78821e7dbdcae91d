#pragma once

#include <string>

namespace qg {

// The user's home folder: $HOME when set, else the password database's entry for this user;
// empty when neither knows one. Callable from any thread.
std::string userHomeDirectory();

} // namespace qg
