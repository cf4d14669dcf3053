// A child for the child-process tests. Prints each argument in brackets on a
// line of its own. With CHILD_ECHO_VAR set, writes the value of the variable
// it names to standard error; with CHILD_ECHO_FLOOD=N, then writes N bytes to
// each stream, in turns; exits with the status in CHILD_ECHO_EXIT (default 0).
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long numberFrom(const char* variable) {
    const char* text = std::getenv(variable);
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::printf("[%s]\n", argv[i]);
    }
    (void)std::fflush(stdout);
    if (const char* name = std::getenv("CHILD_ECHO_VAR")) {
        const char* value = std::getenv(name);
        (void)std::fputs(value != nullptr ? value : "(unset)", stderr);
        (void)std::fflush(stderr);
    }
    const std::string chunk(4096, 'x');
    for (long left = numberFrom("CHILD_ECHO_FLOOD"); left > 0;) {
        const std::size_t n = left < 4096 ? static_cast<std::size_t>(left) : chunk.size();
        (void)std::fwrite(chunk.data(), 1, n, stdout);
        (void)std::fflush(stdout);
        (void)std::fwrite(chunk.data(), 1, n, stderr);
        (void)std::fflush(stderr);
        left -= static_cast<long>(n);
    }
    return static_cast<int>(numberFrom("CHILD_ECHO_EXIT"));
}
