/*
 * Parses the command line, then runs the application; its result is the exit code.
 */
#include "corvane/main/run.hpp"

int main(int argc, char** argv) { return corvane::app::run(argc, argv, corvane::app::parse_command_line(argc, argv)); }
