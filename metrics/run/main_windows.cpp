// Windows: the command line as UTF-16 (wmain), handed on as UTF-8, so that a
// --textfile path outside the ANSI code page is written where it names and
// not at a best-fit look-alike. Started by the service manager, the program
// runs as a service (service_windows.cpp); otherwise as a console program.
#include "nvml_library.h"
#include "program.h"
#include "service_windows.h"
#include "text.h"

#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    restrictLibrarySearch();
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        std::string arg;
        appendUtf8(arg, argv[i]);
        args.push_back(std::move(arg));
    }
    if (const auto status = runAsService(args)) {
        return *status;
    }
    std::vector<char*> pointers;
    pointers.reserve(args.size() + 1);
    for (std::string& arg : args) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    return runMetrics(argc, pointers.data());
}
