// Where the program finds its TLS module, and which file it accepts: the
// rules, apart from the system calls that take the facts
// (tls_module_posix.cpp). The module is found by one path fixed relative to
// the program's own file, never through a search path, the current folder
// or LD_LIBRARY_PATH.
#pragma once

#include <string>

inline constexpr const char* kTlsModuleName = "korvane-metrics-tls.so";

// program/../lib/korvane/korvane-metrics-tls.so, lexically normal:
// /usr/lib/korvane/... for /usr/bin/korvane-metrics, and the build tree's
// lib/korvane/ for the programs one folder below its top.
std::string tlsModulePath(const std::string& program);

// What the owner and the mode of the module file or its folder say.
struct FileFacts {
    bool regular = false; // a regular file (a folder, for the folder)
    unsigned owner = 0;   // user id
    unsigned mode = 0;    // permission bits
};

// Why the module is refused, or "" when it is taken: each of file and
// folder owned by root or by the running user (self), and writable by
// neither its group nor others.
std::string tlsModuleRefusal(const FileFacts& file, const FileFacts& folder, unsigned self);
