// bcrypt through glibc's libcrypt (crypt_r), digests through OpenSSL.
#include "serving_auth.h"
#include "serving_parts.h"

#include <crypt.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <mutex>
#include <set>

namespace {

constexpr std::size_t kCacheEntries = 64;

// The user and a digest of the password keyed with the process's own secret,
// so that a digest, should it ever leak, does not allow a fast search.
std::string cacheKey(const std::string& secret, const std::string& user,
                     const std::string& password) {
    const std::string keyed = secret + user + '\0' + password;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    return user + '\0' + std::string(reinterpret_cast<const char*>(digest), sizeof digest);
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
};

BasicAuthChecker::BasicAuthChecker(std::map<std::string, std::string> users)
    : state_(std::make_unique<State>()) {
    state_->users = std::move(users);
    for (const auto& [user, hash] : state_->users) {
        if (costOf(hash) >= costOf(state_->dummyHash)) {
            state_->dummyHash = hash;
        }
    }
    unsigned char secret[32];
    if (RAND_bytes(secret, sizeof secret) == 1) {
        state_->secret.assign(reinterpret_cast<const char*>(secret), sizeof secret);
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
    if (remembered(user, password)) {
        return true;
    }
    auto found = state_->users.find(user);
    bool known = found != state_->users.end();
    const std::string& hash = known ? found->second : state_->dummyHash;
    const char* computed = crypt_r(password.c_str(), hash.c_str(), &state_->data);
    bool match = computed != nullptr && equalConstantTime(computed, hash);
    if (!known || !match) {
        return false;
    }
    const std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->verified.size() >= kCacheEntries) {
        state_->verified.clear();
    }
    state_->verified.insert(cacheKey(state_->secret, user, password));
    return true;
}
