/*
 * Narrows where libraries are looked for before runMetrics can open any; its status becomes the
 * exit code.
 */
#include "nvml_library.h"
#include "program.h"

int main(int argc, char** argv) {
    restrictLibrarySearch();
    return runMetrics(argc, argv);
}
