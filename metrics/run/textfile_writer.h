// One textfile write with its complaint, for the one-shot run and the long
// run alike. The writer holds the textfile's lock from its first write to
// its end, writes through AtomicTextFile, and logs a failure once per
// distinct reason (a long run retries at every interval and would otherwise
// repeat itself), and the first write after failures.
#pragma once

#include "textfile.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class TextfileWriter {
  public:
    // Hands every piece of the text to the sink it is given.
    using Render = std::function<void(const std::function<void(std::string_view)>& sink)>;
    enum class Outcome {
        Written,
        Failed,  // may pass: a missing folder, a full disk, a permission
        Lasting, // lasts while the host stays so: no regular file at the
                 // path, a folder that is none
        Busy,    // another writer holds the lock: lasts while it runs
    };

    explicit TextfileWriter(std::string path) : path_(std::move(path)) {}

    Outcome write(const Render& render);
    Outcome write(std::string_view text);

    // Removes the file if it is still the one this writer last put in place
    // (another's, or one never written by this writer, stays), so that no
    // stale figures are served as live once the program has stopped; a
    // failure is logged. The lock is released when the writer goes.
    void remove() const;

  private:
    Outcome fail(const std::string& error, Outcome outcome);

    std::string path_;
    TextfileLock lock_;
    std::optional<FileStamp> committed_;
    std::string lastError_;
};
