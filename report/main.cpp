#include "report.h"

#include <cstdio>

int main(int argc, char** argv) {
    Output out(stdout);
    return runKorvane(argc, argv, out);
}
