#include "app/run.hpp"

#include <cstdio>

namespace tollgard::app {

int run(int, char**) {
  std::puts("tollgard 0.1.0");
  return 0;
}

}  // namespace tollgard::app
