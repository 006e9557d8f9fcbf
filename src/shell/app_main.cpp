// quorvex: the windowed program.
#include "shell/app.hpp"

int main(int argc, char** argv) { quorvex::shell::run_app(quorvex::shell::parse_app_args(argc, argv)); }
