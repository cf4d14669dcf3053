// Scrapes an HTTP /metrics endpoint the way Prometheus does, one GET after
// another on one kept-alive connection, and prints what they took:
//   scrape HOST PORT COUNT [PID]
// prints "scrapes N seconds S per_second R p50_ms A p99_ms B bytes N
// cpu_us C": with PID, C is that process's CPU time (user + system, from
// /proc/PID/stat) over the scrapes, per scrape.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// utime + stime of pid, in clock ticks; 0 when it cannot be read.
long long cpuTicks(const char* pid) {
    std::ifstream in(std::string("/proc/") + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::atoll(field.c_str());
        } else if (index == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return utime + stime;
}

// Reads one answer: its header and Content-Length body; the body's size, or
// -1 on a failure.
long readAnswer(int fd, std::string& pending) {
    char chunk[65536];
    std::size_t headerEnd = std::string::npos;
    while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return -1;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string header = pending.substr(0, headerEnd);
    if (header.rfind("HTTP/1.1 200", 0) != 0) {
        return -1;
    }
    const std::size_t at = header.find("Content-Length: ");
    if (at == std::string::npos) {
        return -1;
    }
    const std::size_t length = std::strtoul(header.c_str() + at + 16, nullptr, 10);
    const std::size_t whole = headerEnd + 4 + length;
    while (pending.size() < whole) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return -1;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
    }
    pending.erase(0, whole);
    return static_cast<long>(length);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: scrape HOST PORT COUNT [PID]\n");
        return 2;
    }
    const int count = std::atoi(argv[3]);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (fd < 0 || inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("scrape: connect");
        return 1;
    }
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{10, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: bench\r\nUser-Agent: Prometheus/2.42.0\r\n"
        "Accept: text/plain;version=0.0.4\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n";
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    std::string pending;
    long bytes = 0;
    const long long cpuBefore = argc > 4 ? cpuTicks(argv[4]) : 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            std::perror("scrape: write");
            return 1;
        }
        bytes = readAnswer(fd, pending);
        if (bytes < 0) {
            std::fprintf(stderr, "scrape: no answer to scrape %d\n", i);
            return 1;
        }
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long long cpuAfter = argc > 4 ? cpuTicks(argv[4]) : 0;
    close(fd);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies[std::min(
            latencies.size() - 1,
            static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    const double tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("scrapes %d seconds %.3f per_second %.1f p50_ms %.3f p99_ms %.3f bytes %ld "
                "cpu_us %.1f\n",
                count, seconds, count / seconds, at(0.50), at(0.99), bytes,
                static_cast<double>(cpuAfter - cpuBefore) * tick / count);
    return 0;
}
