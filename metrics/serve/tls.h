// The TLS context of the web configuration. On Linux it comes from the TLS
// module, loaded on the first TLS configuration (tls_module_posix.cpp);
// elsewhere every TLS configuration is refused (tls_none.cpp).
#pragma once

#include "web_config.h"

#include <memory>
#include <string>

class TlsContext;

// The context for config; null with the reason in error (a TLS module that
// cannot be loaded among them).
std::shared_ptr<TlsContext> makeTlsContext(const TlsConfig& config, std::string& error);
