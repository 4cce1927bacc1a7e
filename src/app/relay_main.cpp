#include "app/relay_main.h"

namespace kestal::app {

int RelayMain(int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace kestal::app
