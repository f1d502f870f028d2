/*
 * Builds the program, registers its commands and returns the run's exit status; an exception
 * escaping these steps is printed and gives 1.
 */
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "ravik/cli/app.h"
#include "ravik/cli/commands.h"

int main(int argc, char** argv) {
  try {
    auto program = ravik::cli::make_program();
    ravik::cli::register_all(*program);
    return ravik::cli::run(*program, argc, argv, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Error: unexpected failure" << std::endl;
  }
  return 1;
}
