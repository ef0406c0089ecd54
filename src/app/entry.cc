/*
 * Forwards argc and argv to agent_main, whose result becomes the exit status.
 */
#include "app/main.h"

int main(int argc, char** argv) { return tolvex::agent_main(argc, argv); }
