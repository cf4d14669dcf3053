// delay: waits the whole number of seconds given as the first argument,
// silently, and exits 0.
#include "delay.h"

int main(int argc, char** argv) {
    return runDelay(argc, argv);
}
