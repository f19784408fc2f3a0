// Converts a PX file to CSV: cubeflat-convert INPUT.px OUTPUT.csv [--codes]
#include <cstring>
#include <exception>
#include <iostream>

#include "cubeflat/cubeflat.h"

int main(int argc, char** argv) {
  // Any fourth argument other than --codes counts as a usage error, so usage errors exit with 2
  // and failed conversions with 1.
  if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--codes") != 0)) {
    std::cerr << "usage: cubeflat-convert INPUT.px OUTPUT.csv [--codes]\n";
    return 2;
  }
  try {
    // Here argc == 4 means --codes was given, because line checks above reject any other fourth
    // argument.
    cubeflat::convert(argv[1], argv[2], argc == 4, true, false, {});
  } catch (const std::exception& e) {
    std::cerr << "cubeflat-convert: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
