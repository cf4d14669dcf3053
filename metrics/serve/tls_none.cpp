// A build without a TLS library: every TLS configuration is refused, so no
// TLS session is ever started.
#include "session.h"
#include "tls.h"

class TlsContext {};

std::shared_ptr<TlsContext> makeTlsContext(const TlsConfig& /*config*/, std::string& error) {
    error = "this build has no TLS";
    return nullptr;
}

void startTlsSession(ServerState& /*state*/, boost::asio::ip::tcp::socket /*socket*/,
                     const std::shared_ptr<TlsContext>& /*tls*/) {}
