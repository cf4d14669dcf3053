/*
 * Turns a listen address into listening sockets appended to the caller's vector. An empty host
 * goes to bindEveryAddress, which may open one socket or two; a literal address or a resolved name
 * gives one. Both ways end in listenOn, which reports through an error_code that its callers turn
 * into a message naming the configured text.
 */
#include "bind.h"

#include <boost/asio/ip/v6_only.hpp>

#include <optional>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

#if defined(BOOST_ASIO_WINDOWS)
// On Windows SO_REUSEADDR would let this socket share a port already bound.
constexpr bool kReuseAddress = false;
#else
// Elsewhere this lets a restarted server bind again while old connections on the port are still in
// TIME_WAIT.
constexpr bool kReuseAddress = true;
#endif

// The first failing step leaves ec set and skips the rest, so out grows only by a socket that is
// already listening. The options come before bind because they affect how the address is claimed.
bool listenOn(asio::io_context& ioc, const tcp::endpoint& endpoint, std::optional<bool> v6Only,
              std::vector<tcp::acceptor>& out, error_code& ec) {
    tcp::acceptor acceptor(ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && v6Only) {
        acceptor.set_option(asio::ip::v6_only(*v6Only), ec);
    }
    if (!ec && kReuseAddress) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return false;
    }
    out.push_back(std::move(acceptor));
    return true;
}

// Every address: one dual-stack socket where the system allows it, else
// IPv4 and IPv6 apart (IPv4 alone on a host without IPv6).
bool bindEveryAddress(asio::io_context& ioc, const std::string& text, unsigned short port,
                      std::vector<tcp::acceptor>& out, std::string& error) {
    error_code ec;
    if (listenOn(ioc, {asio::ip::address_v6::any(), port}, false, out, ec)) {
        return true;
    }
    if (!listenOn(ioc, {asio::ip::address_v4::any(), port}, std::nullopt, out, ec)) {
        error = "cannot listen on " + text + ": " + ec.message();
        return false;
    }
    // The same port for IPv6 as the OS chose for IPv4.
    const unsigned short chosen = out.back().local_endpoint(ec).port();
    // IPv6-only, because the IPv4 socket already holds this port and a dual-stack one would clash
    // with it. With port 0, if IPv4 was given 50000, IPv6 asks for 50000 too.
    if (!listenOn(ioc, {asio::ip::address_v6::any(), chosen}, true, out, ec) &&
        ec != asio::error::address_family_not_supported) {
        error = "cannot listen on " + text + " (IPv6): " + ec.message();
        return false;
    }
    return true;
}

} // namespace

bool bindListenAddress(asio::io_context& ioc, const std::string& text, const ListenAddress& address,
                       std::vector<tcp::acceptor>& out, std::string& error) {
    if (address.host.empty()) {
        return bindEveryAddress(ioc, text, address.port, out, error);
    }
    error_code ec;
    asio::ip::address ip = asio::ip::make_address(address.host, ec);
    if (ec) {
        tcp::resolver resolver(ioc);
        auto results = resolver.resolve(address.host, "", ec);
        if (ec || results.empty()) {
            error = "cannot resolve the listen address " + text + ": " +
                    (ec ? ec.message() : std::string("no address"));
            return false;
        }
        // The first IPv4 address, else the first: one listener per name.
        ip = results.begin()->endpoint().address();
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4()) {
                ip = entry.endpoint().address();
                break;
            }
        }
    }
    std::optional<bool> v6Only;
    if (ip.is_v6()) {
        // Keeps a host of "::" from also taking IPv4 traffic; only an empty host asks for both
        // families.
        v6Only = true;
    }
    if (!listenOn(ioc, {ip, address.port}, v6Only, out, ec)) {
        error = "cannot listen on " + text + ": " + ec.message();
        return false;
    }
    return true;
}

std::string describe(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    std::string host = address.to_string();
    if (address.is_v6()) {
        // Brackets keep the port apart from the address's own colons: ::1 with port 9100 gives
        // [::1]:9100.
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(endpoint.port());
}
