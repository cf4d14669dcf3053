// Linux: a child process that leads a session of its own under a name of the
// test's choosing and waits, for tests that look processes up in /proc.
#pragma once

#include <csignal>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// The name of this process's user, or its number where it has no name.
inline std::string ownUser() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : std::to_string(getuid());
}

class SessionChild {
  public:
    // Starts the child; started() tells whether it is up under its name.
    explicit SessionChild(const char* name) {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            prctl(PR_SET_NAME, name, 0, 0, 0);
            const char byte = 1;
            if (write(ready[1], &byte, 1) != 1) {
                _exit(1); // the parent sees no byte and the test fails
            }
            for (;;) {
                pause();
            }
        }
        close(ready[1]);
        char byte = 0;
        started_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    SessionChild(const SessionChild&) = delete;
    SessionChild& operator=(const SessionChild&) = delete;
    ~SessionChild() { reap(); }

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

    // Ends the child and waits for it, so that its ID is gone from /proc.
    void reap() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    bool started_ = false;
};
