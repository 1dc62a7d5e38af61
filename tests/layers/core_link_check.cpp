// Linked with every object of the core and the core's own libraries alone: a core file that calls
// into the window (a widget, an operation of the application class) leaves a symbol this link
// cannot find.
int main() { return 0; }
