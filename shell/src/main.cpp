#include "kelto/shell/shell.h"

int main() {
  // Runs until the window is closed or an exit is requested; the process
  // then ends with the loop's exit code.
  kelto::shell::build_shell()->run_and_exit();
}
