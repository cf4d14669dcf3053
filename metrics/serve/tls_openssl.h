// The TLS context on OpenSSL, for the TLS session.
#pragma once

#include "tls.h"

#include <boost/asio/ssl/context.hpp>

class TlsContext {
  public:
    boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_server};
};
