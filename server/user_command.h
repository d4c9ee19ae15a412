// `kwserver user add|remove|list|passwd`: account management on the database file.
#pragma once

#include "server/config.h"

namespace kw::server {

// Returns the process exit code; messages go to standard error, the list to standard output.
int runUserCommand(const UserCommand& command);

} // namespace kw::server
