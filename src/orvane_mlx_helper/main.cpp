/*
 * Builds the linked-in model runtime, which outlives runProgram, and returns the program's status.
 */
#include "orvane_mlx_helper/OrvaneMLXHelper.hpp"
#include "orvane_mlx_helper/HelperModelRuntime.hpp"

int main(int argc, char** argv) {
  orvane_mlx_helper::HelperModelRuntime runtime;
  return orvane_mlx_helper::runProgram(std::vector<std::string>(argv + 1, argv + argc), runtime);
}
