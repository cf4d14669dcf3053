// What reading one file under /proc/PID/ costs: for each pid given on
// standard input, reads /proc/PID/FILE once per round (open, one read,
// close), ROUNDS rounds, and prints the median per read in microseconds.
//   proc_read FILE ROUNDS < pids
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: proc_read FILE ROUNDS < pids\n");
        return 2;
    }
    std::vector<std::string> paths;
    for (unsigned long pid = 0; std::scanf("%lu", &pid) == 1;) {
        paths.push_back("/proc/" + std::to_string(pid) + "/" + argv[1]);
    }
    if (paths.empty()) {
        return 2;
    }
    const int rounds = std::atoi(argv[2]);
    std::vector<double> perRead;
    char buffer[16384];
    for (int r = 0; r < rounds; ++r) {
        const auto started = std::chrono::steady_clock::now();
        for (const std::string& path : paths) {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)!read(fd, buffer, sizeof buffer);
                close(fd);
            }
        }
        perRead.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
                .count() /
            static_cast<double>(paths.size()));
    }
    std::sort(perRead.begin(), perRead.end());
    std::printf("%.2f\n", perRead[perRead.size() / 2]);
    return 0;
}
