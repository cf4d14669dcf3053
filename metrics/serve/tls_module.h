// Between the program and its TLS module (korvane-metrics-tls.so, which
// alone links OpenSSL): the one symbol the module exports, a table of its
// functions. A run that serves no TLS never loads it (tls_module_posix.cpp).
// Program and module are built together; the version and the table's size
// refuse a module of another build.
#pragma once

#include "web_config.h"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

struct ServerState;
class TlsContext;

inline constexpr unsigned kTlsModuleVersion = 1;
inline constexpr const char* kTlsModuleEntry = "korvane_tls_module";

struct TlsModule {
    unsigned version;
    unsigned size; // sizeof(TlsModule) as the module was built
    // The context for config; null with the reason in error.
    std::shared_ptr<TlsContext> (*makeContext)(const TlsConfig& config, std::string& error);
    // The handshake first, with the context as it is now.
    void (*startSession)(ServerState& state, boost::asio::ip::tcp::socket socket,
                         const std::shared_ptr<TlsContext>& tls);
};

extern "C" const TlsModule* korvane_tls_module();
