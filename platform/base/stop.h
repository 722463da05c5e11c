// Stopping the program on a broken invariant: the message and a line break go to stderr
// and the process ends with a non-zero status. Used for failures that leave nothing sound
// to go on with (a missing kernel, a corrupt embedded table); everything a user can cause
// is a `Result` instead.
#pragma once

#include <string_view>

namespace sorvane {

[[noreturn]] void stop(std::string_view message);

}  // namespace sorvane
