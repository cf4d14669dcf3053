// The TLS context of the web configuration: tls_openssl.cpp where OpenSSL is
// linked, tls_none.cpp (which refuses every TLS configuration) elsewhere.
#pragma once

#include "web_config.h"

#include <memory>
#include <string>

class TlsContext;

// The context for config; null with the reason in error.
std::shared_ptr<TlsContext> makeTlsContext(const TlsConfig& config, std::string& error);
