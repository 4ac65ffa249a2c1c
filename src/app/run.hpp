#pragma once

namespace tollgard::app {

// The whole process: command line, configuration, logging, server. Returns the exit status.
int run(int argc, char** argv);

}  // namespace tollgard::app
