// The web configuration's rate_limit: a bucket of burst tokens, one more
// every interval; a request takes one or is answered 429.
#pragma once

#include <algorithm>
#include <chrono>

class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(std::chrono::nanoseconds interval, long long burst, Clock::time_point now)
        : interval_(interval), burst_(burst), tokens_(static_cast<double>(burst)), last_(now) {}

    bool take(Clock::time_point now) {
        if (now > last_) {
            const double gained = std::chrono::duration<double>(now - last_).count() /
                                  std::chrono::duration<double>(interval_).count();
            tokens_ = std::min(static_cast<double>(burst_), tokens_ + gained);
            last_ = now;
        }
        if (tokens_ < 1) {
            return false;
        }
        tokens_ -= 1;
        return true;
    }

  private:
    std::chrono::nanoseconds interval_;
    long long burst_;
    double tokens_;
    Clock::time_point last_;
};
