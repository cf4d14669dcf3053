// The listener's lifecycle: the web configuration read (and read again when
// it changes), every address bound or the sockets systemd passed taken, one
// io_context thread serving them until stop.
#include "bind.h"
#include "listener.h"
#include "server_state.h"
#include "serving.h"
#include "systemd_sockets.h"
#include "tls.h"
#include "web_config.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A password check still running at the stop is left behind after this.
constexpr std::chrono::milliseconds kCheckGrace{1000};

// A web configuration read and made ready to serve.
struct Loaded {
    WebConfig config;
    std::shared_ptr<BasicAuthChecker> auth;
    std::shared_ptr<TlsContext> tls;
    std::string stamp;
};

class BeastServer final : public MetricsServer {
  public:
    ~BeastServer() override;
    bool start(const WebOptions& options, ExpositionSource source, PageSource pages,
               std::string& error);
    std::vector<std::string> boundAddresses() const override { return bound_; }
    bool tls() const override { return tlsAtStart_; }
    void reload() override;
    void stop() override;

  private:
    bool load(Loaded& loaded, std::string& error) const;
    void apply(Loaded& loaded);
    bool bindAll(const WebOptions& options, std::string& error);
    bool takePassed(std::string& error);
    void onNewConnection();
    void reloadNow(bool changedOnly);
    void say(LogLevel level, const std::string& text) const;
    void run();

    WebOptions options_;
    std::function<void(LogLevel, const std::string&)> log_;
    // Declared before the io_context: connections, destroyed with it, use it.
    ServerState state_;
    bool tlsAtStart_ = false;
    std::string stamp_; // of the configuration in use, or of the last one refused
    WebConfig inUse_;   // the configuration served
    std::chrono::steady_clock::time_point lastLook_{};
    std::unique_ptr<asio::io_context> ioc_ = std::make_unique<asio::io_context>(1);
    std::optional<asio::steady_timer> trim_; // gone before the io_context
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::vector<std::string> bound_;
    std::thread thread_;
};

BeastServer::~BeastServer() {
    // Joining the serving thread can throw; a destructor must not.
    try {
        stop();
    } catch (...) {
    }
}

bool BeastServer::start(const WebOptions& options, ExpositionSource source, PageSource pages,
                        std::string& error) {
    options_ = options;
    state_.limits = options.limits;
    const std::string path = options.telemetryPath.empty() ? "/metrics" : options.telemetryPath;
    if (!isPlainPath(path)) {
        error = "--web.telemetry-path \"" + path +
                "\" is not a plain absolute path (a '/' then no spaces, '?', '#' or '%')";
        return false;
    }
    Loaded loaded;
    if (!load(loaded, error)) {
        return false;
    }
    state_.routes = std::make_unique<Routes>(path, std::move(source), loaded.config.headers);
    state_.routes->setPages(std::move(pages));
    tlsAtStart_ = loaded.tls != nullptr;
    apply(loaded);
    state_.onNewConnection = [this] { onNewConnection(); };
    trim_.emplace(*ioc_);
    state_.scheduleTrim = [this] {
        trim_->expires_after(std::chrono::seconds(1));
        trim_->async_wait([this](const boost::system::error_code& ec) {
            if (!ec) {
                state_.trimNow();
            }
        });
    };
    if (!(options.systemdSocket ? takePassed(error) : bindAll(options, error))) {
        return false;
    }
    {
        const std::lock_guard<std::mutex> hold(state_.outbox->lock);
        state_.outbox->to = ioc_->get_executor();
    }
    for (auto& listener : listeners_) {
        listener->accept();
    }
    log_ = options.log;
    thread_ = std::thread([this] { run(); });
    return true;
}

bool BeastServer::load(Loaded& loaded, std::string& error) const {
    if (options_.configFile.empty()) {
        return true;
    }
    if (!readWebConfig(options_.configFile, loaded.config, error)) {
        return false;
    }
    loaded.stamp = webConfigStamp(options_.configFile, loaded.config);
    if (!loaded.config.basicAuthUsers.empty()) {
        loaded.auth = std::make_shared<BasicAuthChecker>(loaded.config.basicAuthUsers);
    }
    if (loaded.config.tls) {
        loaded.tls = makeTlsContext(*loaded.config.tls, error);
        if (!loaded.tls) {
            return false;
        }
    }
    return true;
}

void BeastServer::apply(Loaded& loaded) {
    state_.routes->setHeaders(loaded.config.headers);
    // The same users keep their checker, and with it the passwords it
    // remembers (a rotated certificate costs no scraper a check).
    if (!state_.auth || loaded.config.basicAuthUsers != inUse_.basicAuthUsers) {
        state_.auth = std::move(loaded.auth);
    }
    state_.tls = std::move(loaded.tls);
    state_.rateLimit.reset();
    if (loaded.config.rateLimit.interval.count() > 0) {
        state_.rateLimit.emplace(loaded.config.rateLimit.interval, loaded.config.rateLimit.burst,
                                 std::chrono::steady_clock::now());
    }
    if (state_.auth && !state_.checks) {
        state_.checks = std::make_unique<CheckQueue>(state_.limits.maxPendingChecks);
    }
    stamp_ = loaded.stamp;
    inUse_ = std::move(loaded.config);
}

bool BeastServer::bindAll(const WebOptions& options, std::string& error) {
    if (options.listenAddresses.empty()) {
        error = "no listen address";
        return false;
    }
    for (const std::string& text : options.listenAddresses) {
        auto address = parseListenAddress(text, error);
        std::vector<tcp::acceptor> acceptors;
        if (!address || !bindListenAddress(*ioc_, text, *address, acceptors, error)) {
            return false;
        }
        for (tcp::acceptor& acceptor : acceptors) {
            boost::system::error_code ec;
            bound_.push_back(describe(acceptor.local_endpoint(ec)));
            listeners_.push_back(std::make_shared<Listener>(state_, std::move(acceptor)));
        }
    }
    return true;
}

bool BeastServer::takePassed(std::string& error) {
    std::vector<PassedSocket> passed;
    if (!systemdSockets(passed, error)) {
        return false;
    }
    for (const PassedSocket& socket : passed) {
        tcp::acceptor acceptor(*ioc_);
        boost::system::error_code ec;
        acceptor.assign(socket.v6 ? tcp::v6() : tcp::v4(), socket.handle, ec);
        if (ec) {
            error = "--web.systemd-socket: " + ec.message();
            return false;
        }
        bound_.push_back(describe(acceptor.local_endpoint(ec)));
        listeners_.push_back(std::make_shared<Listener>(state_, std::move(acceptor)));
    }
    return true;
}

void BeastServer::say(LogLevel level, const std::string& text) const {
    if (log_) {
        log_(level, text);
    }
}

// On the io_context thread, before a new connection is served: the files
// looked at, at most once a reloadCheckMs.
void BeastServer::onNewConnection() {
    if (options_.configFile.empty()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook_ < std::chrono::milliseconds(state_.limits.reloadCheckMs)) {
        return;
    }
    lastLook_ = now;
    reloadNow(true);
}

void BeastServer::reloadNow(bool changedOnly) {
    if (options_.configFile.empty()) {
        return;
    }
    WebConfig current;
    std::string ignored;
    // The files the configuration in use names, or the ones the new text
    // names: a changed certificate path is seen through the file's change.
    (void)readWebConfig(options_.configFile, current, ignored);
    const std::string stamp = webConfigStamp(options_.configFile, current);
    if (changedOnly && stamp == stamp_) {
        return;
    }
    Loaded loaded;
    std::string error;
    if (!load(loaded, error)) {
        stamp_ = stamp; // said once, until the files change again
        say(LogLevel::Warn, "web configuration not reloaded, the one in use kept: " + error);
        return;
    }
    // Nothing a reload does may open the door: taking authentication or TLS
    // away is for a restart, which reads the file as it is.
    if (const std::string dropped = reloadWouldDrop(inUse_, loaded.config); !dropped.empty()) {
        stamp_ = stamp;
        say(LogLevel::Warn, "web configuration not reloaded, the one in use kept: " + dropped +
                                " (that needs a restart)");
        return;
    }
    if ((loaded.tls != nullptr) != tlsAtStart_) {
        stamp_ = stamp;
        say(LogLevel::Warn,
            "web configuration not reloaded, the one in use kept: switching from plain HTTP to "
            "TLS needs a restart");
        return;
    }
    apply(loaded);
    say(LogLevel::Info, "web configuration reloaded from " + options_.configFile);
}

void BeastServer::reload() {
    if (ioc_) {
        asio::post(*ioc_, [this] { reloadNow(false); });
    }
}

void BeastServer::run() {
    for (;;) {
        try {
            ioc_->run();
            return;
        } catch (const std::exception&) {
            // A failed allocation in one handler: the others go on.
        }
    }
}

void BeastServer::stop() {
    if (!ioc_) {
        return;
    }
    ioc_->stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    // A check still running posts nothing from now on; one that does not
    // end within the grace is left to end on its own (it holds nothing of
    // the listener's).
    {
        const std::lock_guard<std::mutex> hold(state_.outbox->lock);
        state_.outbox->to.reset();
    }
    if (state_.checks) {
        state_.checks->stop(kCheckGrace);
    }
    state_.checking.clear();
    for (auto& listener : listeners_) {
        listener->close();
    }
    listeners_.clear();
    state_.scheduleTrim = nullptr;
    trim_.reset();
    // Destroys every pending operation, and with them every connection.
    ioc_.reset();
}

} // namespace

std::unique_ptr<MetricsServer> startMetricsServer(const WebOptions& options,
                                                  ExpositionSource source, std::string& error,
                                                  PageSource pages) {
    auto server = std::make_unique<BeastServer>();
    if (!server->start(options, std::move(source), std::move(pages), error)) {
        return nullptr;
    }
    return server;
}
