// The listener's lifecycle: the web configuration read, every address bound,
// one io_context thread serving them until stop.
#include "bind.h"
#include "listener.h"
#include "server_state.h"
#include "serving.h"
#include "tls.h"
#include "web_config.h"

#include <boost/asio/io_context.hpp>

#include <thread>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class BeastServer final : public MetricsServer {
  public:
    ~BeastServer() override;
    bool start(const WebOptions& options, ExpositionSource source, PageSource pages,
               std::string& error);
    std::vector<std::string> boundAddresses() const override { return bound_; }
    void stop() override;

  private:
    bool configure(const WebOptions& options, ExpositionSource source, PageSource pages,
                   std::string& error);
    bool bindAll(const WebOptions& options, std::string& error);
    void run();

    // Declared before the io_context: connections, destroyed with it, use it.
    ServerState state_;
    std::shared_ptr<TlsContext> tls_; // null for plain HTTP
    std::unique_ptr<asio::io_context> ioc_ = std::make_unique<asio::io_context>(1);
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::vector<std::string> bound_;
    std::thread thread_;
    std::unique_ptr<asio::thread_pool> checks_; // with users only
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
    if (!configure(options, std::move(source), std::move(pages), error) ||
        !bindAll(options, error)) {
        return false;
    }
    for (auto& listener : listeners_) {
        listener->accept();
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

bool BeastServer::configure(const WebOptions& options, ExpositionSource source, PageSource pages,
                            std::string& error) {
    state_.limits = options.limits;
    WebConfig config;
    if (!options.configFile.empty() && !readWebConfig(options.configFile, config, error)) {
        return false;
    }
    state_.routes =
        std::make_unique<Routes>(options.telemetryPath, std::move(source), config.headers);
    state_.routes->setPages(std::move(pages));
    if (!config.basicAuthUsers.empty()) {
        state_.auth = std::make_unique<BasicAuthChecker>(config.basicAuthUsers);
        checks_ = std::make_unique<asio::thread_pool>(1);
        state_.checks = checks_.get();
    }
    if (config.tls) {
        tls_ = makeTlsContext(*config.tls, error);
        if (!tls_) {
            return false;
        }
    }
    return true;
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
            listeners_.push_back(std::make_shared<Listener>(state_, std::move(acceptor), tls_));
        }
    }
    return true;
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
    // A check still running posts its answer to the stopped context, and
    // checks not yet begun hold their connections: all of it gone before
    // the context is.
    if (checks_) {
        checks_->stop();
        checks_->join();
        checks_.reset();
        state_.checks = nullptr;
    }
    for (auto& listener : listeners_) {
        listener->close();
    }
    listeners_.clear();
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
