/*
 * Program entry point: passes the arguments to runMain and returns its result.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return agent::app::runMain(argc, argv); }
