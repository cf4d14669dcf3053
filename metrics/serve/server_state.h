// What every connection of one listener shares; used on the listener's
// io_context thread only (the password checks run on their own queue and
// post their results back).
#pragma once

#include "check_queue.h"
#include "free_memory.h"
#include "routes.h"
#include "serving.h"
#include "serving_auth.h"
#include "token_bucket.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

class TlsContext;

enum class CheckResult { Passed, Failed, Gone };

// One connection, as the listener and the checks see it.
class Connection {
  public:
    virtual ~Connection() = default;
    // Closes a connection waiting for a request, to make room for a new one.
    virtual void closeForRoom() = 0;
    virtual void onChecked(CheckResult result) = 0;
};

// Where a finished check posts its result: closed before the io_context
// goes, so a check that outlives the listener posts nothing.
struct CheckOutbox {
    std::mutex lock;
    std::optional<boost::asio::any_io_executor> to;
};

struct ServerState {
    WebLimits limits;
    std::unique_ptr<Routes> routes;
    std::shared_ptr<BasicAuthChecker> auth; // null without users
    std::unique_ptr<CheckQueue> checks;     // once there are users
    std::shared_ptr<TlsContext> tls;        // null for plain HTTP
    std::optional<TokenBucket> rateLimit;   // the web configuration's rate_limit
    // Called by the listeners before a new connection is served.
    std::function<void()> onNewConnection;
    std::shared_ptr<CheckOutbox> outbox = std::make_shared<CheckOutbox>();
    std::size_t connections = 0;
    std::size_t closedSinceTrim = 0; // connections ended since memory was last given back
    bool trimPending = false;
    // Gives the memory back a moment later, once (set by the server).
    std::function<void()> scheduleTrim;
    std::size_t inFlight = 0; // requests read and not yet answered in full
    // Connections waiting for a request, longest waiting first.
    std::list<Connection*> idle;
    // Connections whose password is being checked, by check.
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> checking;
    std::uint64_t lastCheck = 0;

    void connectionOpened() { ++connections; }
    // After a burst (16 connections or more ended), the memory it took is
    // given back a second later: once for the whole burst, never on the
    // path of a scrape.
    void connectionClosed() {
        --connections;
        ++closedSinceTrim;
        if (closedSinceTrim >= 16 && !trimPending && scheduleTrim) {
            trimPending = true;
            scheduleTrim();
        }
    }
    void trimNow() {
        trimPending = false;
        closedSinceTrim = 0;
        releaseFreeMemory();
    }

    // Makes room for one more connection past the cap by closing the one
    // that has waited longest for a request; false when none waits.
    bool makeRoom() {
        if (idle.empty()) {
            return false;
        }
        Connection* oldest = idle.front();
        oldest->closeForRoom();
        return true;
    }
};
