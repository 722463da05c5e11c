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
