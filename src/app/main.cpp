#include "app/relay_main.h"

int main(int argc, char** argv) {
  return kestal::app::RelayMain(argc, argv);
}
