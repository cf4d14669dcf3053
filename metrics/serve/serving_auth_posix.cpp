// bcrypt through glibc's libcrypt (crypt_r); the digests and the secret
// without libcrypto, which only the TLS module loads.
#include "serving_auth.h"
#include "serving_parts.h"
#include "sha256.h"

#include <crypt.h>
#include <sys/random.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace {

constexpr std::size_t kCacheEntries = 64;

// The user and a digest of the password keyed with the process's own secret,
// so that a digest, should it ever leak, does not allow a fast search.
std::string cacheKey(const std::string& secret, const std::string& user,
                     const std::string& password) {
    const std::string keyed = secret + user + '\0' + password;
    const auto digest = sha256(keyed);
    return user + '\0' + std::string(digest.begin(), digest.end());
}

// A bcrypt hash's cost, "$2b$NN$...", 0 where it cannot be read.
int costOf(const std::string& hash) {
    int cost = 0;
    if (hash.size() > 7) {
        (void)std::from_chars(hash.data() + 4, hash.data() + 6, cost);
    }
    return cost;
}

} // namespace

struct BasicAuthChecker::State {
    std::map<std::string, std::string> users;
    std::string dummyHash;
    std::string secret;
    std::mutex lock; // of verified: remembered runs on another thread than check
    std::set<std::string> verified;
    crypt_data data{}; // check's alone
    // How long a check against the costliest hash takes, measured at the
    // first check: every check takes at least as long.
    std::chrono::steady_clock::duration floor{};
    bool measured = false;

    bool matches(const std::string& password, const std::string& hash) {
        const char* computed = crypt_r(password.c_str(), hash.c_str(), &data);
        return computed != nullptr && equalConstantTime(computed, hash);
    }
};

BasicAuthChecker::BasicAuthChecker(std::map<std::string, std::string> users)
    : state_(std::make_unique<State>()) {
    state_->users = std::move(users);
    for (const auto& [user, hash] : state_->users) {
        if (costOf(hash) >= costOf(state_->dummyHash)) {
            state_->dummyHash = hash;
        }
    }
    char secret[32];
    if (getrandom(secret, sizeof secret, 0) == static_cast<ssize_t>(sizeof secret)) {
        state_->secret.assign(secret, sizeof secret);
    }
}

bool BasicAuthChecker::remembered(const std::string& user, const std::string& password) {
    if (!state_->users.contains(user)) {
        return false;
    }
    const std::string key = cacheKey(state_->secret, user, password);
    const std::lock_guard<std::mutex> hold(state_->lock);
    return state_->verified.contains(key);
}

BasicAuthChecker::~BasicAuthChecker() = default;

bool BasicAuthChecker::check(const std::string& user, const std::string& password) {
    using Clock = std::chrono::steady_clock;
    if (remembered(user, password)) {
        return true;
    }
    State& st = *state_;
    if (!st.measured) {
        const auto began = Clock::now();
        (void)st.matches("", st.dummyHash);
        st.floor = Clock::now() - began;
        st.measured = true;
    }
    const auto began = Clock::now();
    auto found = st.users.find(user);
    // crypt reads a C string: a NUL would cut the password short there, so
    // a password (or user) with one never matches.
    const bool nul =
        user.find('\0') != std::string::npos || password.find('\0') != std::string::npos;
    const bool known = found != st.users.end() && !nul;
    const bool match = st.matches(password, known ? found->second : st.dummyHash) && known;
    // An unknown user costs the costliest hash, a cheaper hash is padded to
    // it: the time taken tells neither which users exist nor their costs.
    const auto spent = Clock::now() - began;
    if (spent < st.floor) {
        std::this_thread::sleep_for(st.floor - spent);
    }
    if (!match) {
        return false;
    }
    const std::lock_guard<std::mutex> hold(st.lock);
    if (st.verified.size() >= kCacheEntries) {
        st.verified.clear();
    }
    st.verified.insert(cacheKey(st.secret, user, password));
    return true;
}
