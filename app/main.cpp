/*
 * Hands main_gui's result to the system as the exit status.
 */
#include "app/main_gui.h"

int main() { return varnolde::main_gui(); }
