// A burst of TLS clients against korvane-metrics' listener, as a hostile
// scraper makes it: CLIENTS connections, each with its handshake done, then
// PIPELINE scrapes written at once on every connection and all the answers
// read; then every connection closed. The listener's resident set (VmRSS of
// PID) before, at its peak (VmHWM) and some seconds after the burst.
//
//   bench_tls_burst PORT PID CLIENTS PIPELINE
//
// Prints: before_kib peak_kib after_kib answers answers_200 (past
// --web.max-requests the listener answers 503).
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long statusKib(long pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// Reads one answer: its header, then its Content-Length body; its status,
// 0 when none came.
int readAnswer(SSL* ssl, std::string& pending) {
    char chunk[16384];
    std::size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
            return 0;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = pending.substr(0, end);
    std::size_t length = 0;
    const std::size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    }
    while (pending.size() < end + 4 + length) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
            return 0;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
    }
    pending.erase(0, end + 4 + length);
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_tls_burst PORT PID CLIENTS PIPELINE\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long pid = std::atol(argv[2]);
    const int clients = std::atoi(argv[3]);
    const int pipeline = std::atoi(argv[4]);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const long before = statusKib(pid, "VmRSS");
    struct Client {
        int fd;
        SSL* ssl;
        std::string pending;
    };
    std::vector<Client> open;
    for (int i = 0; i < clients; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) {
            continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            continue;
        }
        open.push_back({fd, ssl, {}});
    }
    std::string requests;
    for (int i = 0; i < pipeline; ++i) {
        requests += "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
    }
    for (Client& c : open) {
        (void)SSL_write(c.ssl, requests.data(), static_cast<int>(requests.size()));
    }
    int answers = 0;
    int ok = 0;
    for (Client& c : open) {
        for (int i = 0; i < pipeline; ++i) {
            const int status = readAnswer(c.ssl, c.pending);
            if (status == 0) {
                break;
            }
            ++answers;
            ok += status == 200 ? 1 : 0;
        }
    }
    const long peak = statusKib(pid, "VmHWM");
    for (Client& c : open) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
        close(c.fd);
    }
    SSL_CTX_free(ctx);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after = statusKib(pid, "VmRSS");
    std::printf("%ld %ld %ld %d %d\n", before, peak, after, answers, ok);
    return answers == clients * pipeline ? 0 : 1;
}
