#include "nvml_library.h"
#include "report.h"

#include <cstdio>

int main(int argc, char** argv) {
    restrictLibrarySearch();
    Output out(stdout);
    return runKorvane(argc, argv, out);
}
