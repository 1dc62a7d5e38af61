#pragma once

namespace varnolde {

// The program: builds the window and the application object and runs the main loop. Returns the
// process's exit status (non-zero when start-up failed).
int main_gui();

}
