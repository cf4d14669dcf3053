// Slow readers over a real link: the program in a network namespace of the
// test's own, reached over a veth pair (loopback's buffers and timing hide
// what a link shows), 40 clients that ask for /metrics and never read. The
// health page still answers within a second, the readers are cut at the
// write stall time, and the memory stays bounded whatever the exposition's
// size. Needs root and ip(8); skipped without them.
#include "background_child.h"
#include "metrics_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";

// Link-local addresses of the pair, seen by nothing past it: a /30 of
// 169.254.1.0 to 169.254.250.255 chosen by the process ID, so that runs at
// the same time (two checkouts on one machine) take different ones.
std::string pairAddress(unsigned int host) {
    const unsigned int at = 256 + static_cast<unsigned int>(getpid()) % 16000 * 4;
    return "169.254." + std::to_string(at / 256) + "." + std::to_string(at % 256 + host);
}

bool ip(const std::vector<std::string>& args) {
    return runChild(kIp, args).exitCode == 0;
}

// A namespace and a veth pair named for this process, removed at the end.
class Link {
  public:
    Link()
        : ns_("korvane-scrape-" + std::to_string(getpid())),
          host_("kvs" + std::to_string(getpid() % 100000) + "h") {
        const std::string peer = "kvs" + std::to_string(getpid() % 100000) + "n";
        ok_ = ip({"netns", "add", ns_}) &&
              ip({"link", "add", host_, "type", "veth", "peer", "name", peer, "netns", ns_}) &&
              ip({"addr", "add", pairAddress(1) + "/30", "dev", host_}) &&
              ip({"link", "set", host_, "up"}) &&
              ip({"-n", ns_, "addr", "add", pairAddress(2) + "/30", "dev", peer}) &&
              ip({"-n", ns_, "link", "set", peer, "up"}) &&
              ip({"-n", ns_, "link", "set", "lo", "up"});
    }
    ~Link() {
        ip({"link", "del", host_}); // its peer goes with it
        ip({"netns", "del", ns_});
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    bool ok() const { return ok_; }
    const std::string& ns() const { return ns_; }

  private:
    std::string ns_;
    std::string host_;
    bool ok_ = false;
};

// A TCP connection to the program; -1 when it cannot be made. With a small
// receive buffer, the answer stops at once when its reader does not read.
int connectTo(unsigned short port, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, pairAddress(2).c_str(), &address.sin_addr);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The status of GET path, read within a second; 0 for none.
int statusWithinASecond(unsigned short port, const std::string& path) {
    const auto began = std::chrono::steady_clock::now();
    const int fd = connectTo(port);
    if (fd < 0 || !sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n")) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    std::string got;
    char chunk[512];
    while (got.size() < 12 && std::chrono::steady_clock::now() - began < 1s) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return got.size() >= 12 && got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
}

// A field of /proc/PID/status in kB.
long statusKb(long pid, const std::string& field) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = text.find(field + ":");
    return at == std::string::npos ? -1 : std::stol(text.substr(at + field.size() + 1));
}

// The port the program says it serves on, in its standard error; 0 when
// it says none within 20 s.
unsigned short servingPort(const fs::path& err) {
    const std::string mark = std::string("serving http://") + pairAddress(2) + ":";
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        const std::string text = readFile(err);
        if (const std::size_t at = text.find(mark); at != std::string::npos) {
            return static_cast<unsigned short>(std::stoi(text.substr(at + mark.size())));
        }
    }
    return 0;
}

// Whether the program has cut a connection: what its buffer holds, then the
// end (or a reset). One it had not cut would be sent the rest now, and stay
// open.
bool wasCut(int fd) {
    char chunk[65536];
    ssize_t n = 1;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1 && (n = recv(fd, chunk, sizeof chunk, 0)) <= 0) {
            break;
        }
    }
    return n <= 0;
}

std::string scenario(int processesPerGpu) {
    std::string s = "count 0 4\n";
    for (int d = 0; d < 4; ++d) {
        s += "device " + std::to_string(d) + " memory 0 16106127360 15728640000 377487360\n";
        s += "device " + std::to_string(d) + " compute-processes " +
             std::to_string(processesPerGpu) + " " + std::to_string(3'000'000 + d * 100'000) +
             " 268435456\n";
    }
    return s;
}

TEST(SlowReaders, HealthAnswersAndMemoryStaysBoundedOverAVethPair) {
    if (geteuid() != 0 || access(kIp, X_OK) != 0) {
        GTEST_SKIP() << "needs root and ip(8)";
    }
    Link link;
    if (!link.ok()) {
        GTEST_SKIP() << "no network namespace or veth pair could be made here";
    }
    constexpr int kReaders = 40;
    // GPU processes per GPU, 4 GPUs: about 85 KB, 1.6 MB and 6.4 MB of
    // exposition.
    for (const int perGpu : {25, 500, 2000}) {
        SCOPED_TRACE(std::to_string(perGpu) + " processes per GPU");
        const fs::path folder = freshFolder("slow-readers-" + std::to_string(perGpu));
        std::ofstream(folder / "scenario", std::ios::binary) << scenario(perGpu);
        BackgroundChild child(
            kIp,
            {"netns", "exec", link.ns(), METRICS_PROGRAM, "--web.listen-address",
             pairAddress(2) + ":0", "--poll-interval", "1s"},
            Environment{{"NVML_STANDIN_SCENARIO", (folder / "scenario").string()}},
            (folder / "out").string(), (folder / "err").string());
        const unsigned short port = servingPort(folder / "err");
        ASSERT_NE(port, 0) << readFile(folder / "err");
        // One whole scrape first: the exposition's size, and the memory of a
        // program that has served it.
        const auto one =
            runChild("/usr/bin/curl",
                     {"-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{size_download}",
                      "http://" + pairAddress(2) + ":" + std::to_string(port) + "/metrics"});
        ASSERT_EQ(one.exitCode, 0) << one.err;
        const long exposition = std::stol(one.out);
        const long before = statusKb(child.pid(), "VmRSS");

        std::vector<int> readers;
        const auto asked = std::chrono::steady_clock::now();
        for (int i = 0; i < kReaders; ++i) {
            const int fd = connectTo(port, 4096);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
            readers.push_back(fd);
        }
        std::this_thread::sleep_for(2s); // their answers written until the buffers fill
        int healthy = 0;
        for (int probe = 0; probe < 8; ++probe) {
            healthy += statusWithinASecond(port, "/-/healthy") == 200 ? 1 : 0;
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_EQ(healthy, 8) << "health probes answered 200 within a second, of 8";
        const long peak = statusKb(child.pid(), "VmHWM");
        // Past the write stall time (10 s) a reader that took nothing is
        // cut.
        std::this_thread::sleep_until(asked + 13s);
        int cut = 0;
        for (const int fd : readers) {
            cut += wasCut(fd) ? 1 : 0;
        }
        for (const int fd : readers) {
            close(fd);
        }
        std::cout << "exposition " << exposition << " bytes: RSS " << before << " kB before "
                  << kReaders << " readers that never read, peak " << peak << " kB, " << cut
                  << " cut\n";
        RecordProperty("peak_kb_" + std::to_string(exposition), std::to_string(peak));
        EXPECT_EQ(cut, kReaders) << "readers that took nothing were kept";
        // Shared buffers: a few generations of the exposition and its gzip
        // at most, not one copy per reader (40 copies of 6 MB were 240 MB).
        EXPECT_LT(peak, before + 4 * exposition / 1024 + 32L * 1024);
        child.requestStop();
        EXPECT_NE(child.wait(30s), -1);
    }
}

} // namespace
