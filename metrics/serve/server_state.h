// What every connection of one listener shares; used on the listener's
// io_context thread only, but for the checks' pool.
#pragma once

#include "routes.h"
#include "serving.h"
#include "serving_auth.h"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>

struct ServerState {
    WebLimits limits;
    std::unique_ptr<Routes> routes;
    std::unique_ptr<BasicAuthChecker> auth;     // null without users
    boost::asio::thread_pool* checks = nullptr; // where bcrypt runs, off the listener's thread
    std::size_t connections = 0;
};
