/*
 * Passes the arguments after the program name to relay::app::Main and exits with its result.
 */
#include <span>

#include "app/entry.h"

int main(int argc, char** argv) {
  return relay::app::Main(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
}
