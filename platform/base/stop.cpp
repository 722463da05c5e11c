// The stop helper: flushes what the program already printed on stdout so it is not lost,
// writes the message and a line break on stderr, and ends the process without running
// destructors or exit handlers (the state that led here is not trusted to unwind).
#include "stop.h"

#include <cstdio>
#include <cstdlib>

namespace sorvane {

void stop(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace sorvane
