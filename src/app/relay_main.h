#pragma once

namespace kestal::app {

// RelayMain runs the relay's start-up sequence, serves until SIGINT/SIGTERM and returns the
// process exit status (fatal start-up errors exit the process with status 1 directly).
int RelayMain(int argc, char** argv);

} // namespace kestal::app
