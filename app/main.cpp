// The desktop program: everything it does starts here.
#include "app/startup.hpp"

int main() { return tn::app::run_program({}); }
