// One textfile write with its complaint, for the one-shot run and the long
// run alike: the text is written through AtomicTextFile, and a failure is
// said on standard error once per distinct reason (a long run retries at
// every interval and would otherwise repeat itself).
#pragma once

#include "textfile.h"

#include <functional>
#include <string>
#include <string_view>

class TextfileWriter {
  public:
    // Hands every piece of the text to the sink it is given.
    using Render = std::function<void(const std::function<void(std::string_view)>& sink)>;

    explicit TextfileWriter(std::string path) : path_(std::move(path)) {}

    // Writes the text render makes; false when it could not be written.
    bool write(const Render& render);
    bool write(std::string_view text);

    // Whether a write ever succeeded.
    bool everWritten() const { return everWritten_; }

    // Removes the file, so that no stale figures are served as live once
    // the program has stopped; a failure is said.
    void remove() const;

  private:
    std::string path_;
    bool everWritten_ = false;
    std::string lastError_;
};
