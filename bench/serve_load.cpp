// Scrapes an HTTP /metrics endpoint from CLIENTS kept-alive connections at
// once, as many Prometheus servers would, and watches the serving process
// from outside:
//
//   bench_serve_load [--tls] [--gzip] PORT PID CLIENTS SCRAPES SECONDS
//
// Every connection is made (with its TLS handshake under --tls) before the
// clock starts. Then each connection sends GET /metrics, reads the whole
// answer (Content-Length or chunked) and sends the next, until SCRAPES
// answers have been asked for in all or SECONDS have passed; the answers in
// flight then are read to their end, so that the server's CPU time counts
// only answers that were sent in full. --gzip asks for gzip and checks that
// the answers are gzip. SCRAPES counts whole 200 answers asked for; an
// answer other than 200 (node_exporter and
// korvane-metrics both answer 503 past --web.max-requests) is counted as
// refused, and its connection waits 50 ms before it asks again, as a
// scraper would not hammer; an answer that closes its connection
// (korvane-metrics' 503 does) is followed by a new one. Every read has a
// deadline of 300 s (node_exporter, pinned to one CPU, takes minutes for 40
// answers of several MB at once) and the whole run one of SECONDS + 600 s,
// past which the connections are shut.
//
// PID's peak resident set is reset at the start (clear_refs, so VmHWM is this
// run's) and its VmRSS sampled every 100 ms. Prints one line:
//
//   scrapes N refused N failed N seconds S cpu_s C bytes_per_scrape B
//   rss_kib R hwm_kib H
//
// C being PID's utime + stime (/proc/PID/stat) over the run, R the median of
// the VmRSS samples, H VmHWM at the end. Exits 1 when no scrape succeeded or
// a connection failed.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of pid, in clock ticks; -1 when it cannot be read.
long long cpuTicks(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long sum = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index >= 14) {
            sum += std::strtoll(field.c_str(), nullptr, 10);
        }
    }
    return sum;
}

long statusKib(long pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':') {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

// One kept-alive connection, plain or TLS, read through a buffer of its own.
class Connection {
  public:
    Connection(int port, SSL_CTX* tls) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        const int one = 1;
        (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval deadline{300, 0};
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        (void)setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
        if (tls != nullptr) {
            ssl_ = SSL_new(tls);
            SSL_set_fd(ssl_, fd_);
            if (SSL_connect(ssl_) != 1) {
                return;
            }
        }
        ready_ = true;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    [[nodiscard]] bool ready() const { return ready_; }
    void shut() const {
        if (fd_ >= 0) {
            (void)shutdown(fd_, SHUT_RDWR);
        }
    }

    bool send(std::string_view text) {
        while (!text.empty()) {
            const long n = ssl_ != nullptr
                               ? SSL_write(ssl_, text.data(), static_cast<int>(text.size()))
                               : write(fd_, text.data(), text.size());
            if (n <= 0) {
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One line without its CRLF; false at the end of the stream.
    bool line(std::string& out) {
        out.clear();
        for (;;) {
            const auto* end =
                static_cast<const char*>(std::memchr(buffer_ + at_, '\n', have_ - at_));
            if (end != nullptr) {
                out.append(buffer_ + at_, static_cast<std::size_t>(end - (buffer_ + at_)));
                at_ = static_cast<std::size_t>(end - buffer_) + 1;
                if (!out.empty() && out.back() == '\r') {
                    out.pop_back();
                }
                return true;
            }
            out.append(buffer_ + at_, have_ - at_);
            if (out.size() > 65536 || !fill()) {
                return false;
            }
        }
    }

    // Reads and drops n bytes.
    bool skip(std::size_t n) {
        while (n > 0) {
            if (at_ == have_ && !fill()) {
                return false;
            }
            const std::size_t take = std::min(n, have_ - at_);
            at_ += take;
            n -= take;
        }
        return true;
    }

  private:
    bool fill() {
        at_ = 0;
        const long n = ssl_ != nullptr ? SSL_read(ssl_, buffer_, sizeof buffer_)
                                       : read(fd_, buffer_, sizeof buffer_);
        have_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        return n > 0;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ready_ = false;
    char buffer_[65536];
    std::size_t at_ = 0;
    std::size_t have_ = 0;
};

struct Answer {
    int status = 0; // 0: the connection failed
    std::size_t bytes = 0;
    bool gzip = false;
    bool closing = false; // Connection: close
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Reads an answer's status line and header; false when the connection
// failed. length is -1 without Content-Length.
bool readHead(Connection& c, Answer& answer, long long& length, bool& chunked) {
    std::string line;
    if (!c.line(line) || line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) {
        return false;
    }
    answer.status = static_cast<int>(std::strtol(line.c_str() + 9, nullptr, 10));
    while (c.line(line) && !line.empty()) {
        if (startsWithNoCase(line, "content-length:")) {
            length = std::strtoll(line.c_str() + 15, nullptr, 10);
        } else if (startsWithNoCase(line, "transfer-encoding:")) {
            chunked = line.find("chunked") != std::string::npos;
        } else if (startsWithNoCase(line, "content-encoding:")) {
            answer.gzip = line.find("gzip") != std::string::npos;
        } else if (startsWithNoCase(line, "connection:")) {
            answer.closing = line.find("close") != std::string::npos;
        }
    }
    return line.empty();
}

// Reads a chunked body to its end (trailers included): its size, or -1 on a
// failure.
long long readChunks(Connection& c) {
    std::string line;
    long long bytes = 0;
    for (;;) {
        if (!c.line(line)) {
            return -1;
        }
        const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
            while (c.line(line) && !line.empty()) { // trailers
            }
            return bytes;
        }
        if (!c.skip(size) || !c.line(line)) {
            return -1;
        }
        bytes += static_cast<long long>(size);
    }
}

// Reads one answer to its end: the body by Content-Length or by chunks; an
// answer that only the end of the stream would end is not served here.
Answer readAnswer(Connection& c) {
    Answer answer;
    long long length = -1;
    bool chunked = false;
    if (!readHead(c, answer, length, chunked)) {
        return {};
    }
    if (chunked) {
        length = readChunks(c);
    } else if (length >= 0 && !c.skip(static_cast<std::size_t>(length))) {
        length = -1;
    }
    if (length < 0) {
        return {};
    }
    answer.bytes = static_cast<std::size_t>(length);
    return answer;
}

struct Options {
    bool tls = false;
    bool gzip = false;
    int port = 0;
    long pid = 0;
    int clients = 0;
    long scrapes = 0;
    double seconds = 0;
};

// The command line; false (after a message) when it is not one.
bool parse(int argc, char** argv, Options& options) {
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const std::string_view flag = argv[first];
        if (flag == "--tls") {
            options.tls = true;
        } else if (flag == "--gzip") {
            options.gzip = true;
        } else {
            break;
        }
    }
    if (argc - first != 5) {
        (void)std::fprintf(
            stderr, "usage: bench_serve_load [--tls] [--gzip] PORT PID CLIENTS SCRAPES SECONDS\n");
        return false;
    }
    const auto number = [&](int i) { return std::strtol(argv[first + i], nullptr, 10); };
    options.port = static_cast<int>(number(0));
    options.pid = number(1);
    options.clients = static_cast<int>(number(2));
    options.scrapes = number(3);
    options.seconds = std::strtod(argv[first + 4], nullptr);
    if (options.port <= 0 || options.pid <= 0 || options.clients <= 0 || options.scrapes <= 0 ||
        options.seconds <= 0) {
        (void)std::fprintf(stderr, "bench_serve_load: every number must be positive\n");
        return false;
    }
    return true;
}

// What the connections did, counted across their threads.
struct Tally {
    std::atomic<long> asked{0}; // 200 answers asked for, or in flight
    std::atomic<long> served{0};
    std::atomic<long> refused{0};
    std::atomic<long> failed{0};
    std::atomic<long> notGzip{0};
    std::atomic<unsigned long long> bytes{0};
};

// The load itself: one thread per connection, each asking for the next answer
// once it has read the last, while the main thread samples PID's resident
// set; returns those samples.
class Load {
  public:
    Load(const Options& options, SSL_CTX* context) : options_(options), context_(context) {
        request_ = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "User-Agent: Prometheus/2.42.0\r\n"
                   "Accept: text/plain;version=0.0.4;q=1,*/*;q=0.1\r\n"
                   "X-Prometheus-Scrape-Timeout-Seconds: 10\r\n";
        if (options.gzip) {
            request_ += "Accept-Encoding: gzip\r\n";
        }
        request_ += "\r\n";
    }

    // Every connection made; false (after a message) when one failed.
    bool connect() {
        for (int i = 0; i < options_.clients; ++i) {
            connections_.push_back(std::make_unique<Connection>(options_.port, context_));
            if (!connections_.back()->ready()) {
                (void)std::fprintf(stderr, "bench_serve_load: connection %d to port %d failed\n", i,
                                   options_.port);
                return false;
            }
        }
        return true;
    }

    std::vector<long> run(Clock::time_point stopAsking, Clock::time_point hardStop) {
        stopAsking_ = stopAsking;
        running_ = static_cast<int>(connections_.size());
        std::vector<std::thread> threads;
        threads.reserve(connections_.size());
        for (auto& connection : connections_) {
            threads.emplace_back([this, &connection] { scrape(connection); });
        }
        std::vector<long> rss;
        {
            std::unique_lock lock(mutex_);
            while (running_ > 0) {
                const long kib = statusKib(options_.pid, "VmRSS");
                if (kib > 0) {
                    rss.push_back(kib);
                }
                if (Clock::now() > hardStop) {
                    for (auto& connection : connections_) {
                        connection->shut();
                    }
                    done_.wait(lock, [&] { return running_ == 0; });
                    break;
                }
                done_.wait_for(lock, std::chrono::milliseconds(100), [&] { return running_ == 0; });
            }
        }
        for (std::thread& t : threads) {
            t.join();
        }
        connections_.clear();
        return rss;
    }

    [[nodiscard]] const Tally& tally() const { return tally_; }

  private:
    void scrape(std::unique_ptr<Connection>& c) {
        while (Clock::now() < stopAsking_ && tally_.asked.fetch_add(1) < options_.scrapes) {
            const Answer answer = c->send(request_) ? readAnswer(*c) : Answer{};
            if (answer.status == 0) {
                ++tally_.failed;
                break;
            }
            if (answer.status != 200) {
                ++tally_.refused;
                --tally_.asked; // not an answer: asked for again
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else {
                ++tally_.served;
                tally_.bytes += answer.bytes;
                tally_.notGzip += options_.gzip && !answer.gzip ? 1 : 0;
            }
            if (answer.closing && !reconnect(c)) {
                ++tally_.failed;
                break;
            }
        }
        if (--running_ == 0) {
            const std::lock_guard lock(mutex_);
            done_.notify_all();
        }
    }

    bool reconnect(std::unique_ptr<Connection>& c) {
        auto fresh = std::make_unique<Connection>(options_.port, context_);
        if (!fresh->ready()) {
            return false;
        }
        const std::lock_guard lock(mutex_); // the main thread may be shutting them
        c = std::move(fresh);
        return true;
    }

    const Options& options_;
    SSL_CTX* context_;
    std::string request_;
    std::vector<std::unique_ptr<Connection>> connections_;
    Tally tally_;
    Clock::time_point stopAsking_;
    std::atomic<int> running_{0};
    std::mutex mutex_;
    std::condition_variable done_;
};

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        return 2;
    }
    SSL_CTX* context = nullptr;
    if (options.tls) {
        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    Load load(options, context);
    if (!load.connect()) {
        return 1;
    }
    // The peak resident set from here on (Linux >= 4.0; root or the owner).
    {
        std::ofstream clear("/proc/" + std::to_string(options.pid) + "/clear_refs");
        clear << "5\n";
    }
    const long long cpuBefore = cpuTicks(options.pid);
    const auto started = Clock::now();
    const auto stopAsking = started + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options.seconds));
    std::vector<long> rss = load.run(stopAsking, stopAsking + std::chrono::seconds(600));
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const long long cpuAfter = cpuTicks(options.pid);
    const long hwm = statusKib(options.pid, "VmHWM");
    if (context != nullptr) {
        SSL_CTX_free(context);
    }
    std::sort(rss.begin(), rss.end());
    const Tally& tally = load.tally();
    const long served = tally.served;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    (void)std::printf(
        "scrapes %ld refused %ld failed %ld seconds %.3f cpu_s %.3f bytes_per_scrape %.0f "
        "rss_kib %ld hwm_kib %ld\n",
        served, tally.refused.load(), tally.failed.load(), elapsed,
        cpuBefore < 0 || cpuAfter < 0 ? -1.0 : static_cast<double>(cpuAfter - cpuBefore) / tick,
        served > 0 ? static_cast<double>(tally.bytes.load()) / static_cast<double>(served) : 0.0,
        rss.empty() ? -1L : rss[rss.size() / 2], hwm);
    if (tally.notGzip > 0) {
        (void)std::fprintf(stderr, "bench_serve_load: %ld answers were not gzip\n",
                           tally.notGzip.load());
        return 1;
    }
    return served > 0 && tally.failed == 0 ? 0 : 1;
}
