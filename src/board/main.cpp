// main: the Pellomar executable. Everything else is in the modules, so that
// the tests drive exactly the code that runs on the board.
#include "board/logger_main.h"

int main(int argc, char** argv) {
    return logger_main(argc, argv);
}
