#include <unistd.h>

#include "session/session_driver.h"

// One client connection on standard input and output; the command line is
// ignored.
int main() { orvendal::RunSession(STDIN_FILENO, STDOUT_FILENO); }
