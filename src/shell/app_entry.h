#pragma once

namespace helmwise {

// The windowed application: single-instance preflight, then the window.
int run_application(int argc, char** argv);

}  // namespace helmwise
