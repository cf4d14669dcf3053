#include <cstdio>

int main() {
    std::puts("korvane-metrics: not built yet");
    return 1;
}
