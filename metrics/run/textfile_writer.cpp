/*
 * Takes the path's lock if it is not yet held, then streams the rendered pieces into a temporary
 * file that replaces the target on commit. Failures from either stage go through fail(), whose
 * stored message decides what is logged. The stamp of the last commit later tells remove() whether
 * the file is still its own.
 */
#include "textfile_writer.h"

#include "log.h"

TextfileWriter::Outcome TextfileWriter::write(const Render& render) {
    if (!lock_.held()) {
        const TextfileLock::Result locked = lock_.acquire(path_);
        if (locked != TextfileLock::Result::Held) {
            return fail(lock_.error(), locked == TextfileLock::Result::Busy ? Outcome::Busy
                                       : lock_.lasting()                    ? Outcome::Lasting
                                                                            : Outcome::Failed);
        }
    }
    AtomicTextFile file(path_);
    bool written = file.open();
    if (written) {
        // A failed piece may be ignored here: the file remembers the failure, skips later pieces,
        // and commit() then discards the temporary file and returns false.
        render([&file](std::string_view piece) { (void)file.write(piece); });
        written = file.commit();
    }
    if (!written) {
        return fail(file.error(), file.lasting() ? Outcome::Lasting : Outcome::Failed);
    }
    committed_ = file.committed();
    if (!lastError_.empty()) {
        logMessage(LogLevel::Info, "textfile written again", {{"path", path_}});
        lastError_.clear();
    }
    return Outcome::Written;
}

TextfileWriter::Outcome TextfileWriter::write(std::string_view text) {
    return write([text](const std::function<void(std::string_view)>& sink) { sink(text); });
}

TextfileWriter::Outcome TextfileWriter::fail(const std::string& error, Outcome outcome) {
    // Only the latest message is compared, so failures A, A, B, A are logged three times.
    if (error != lastError_) {
        logMessage(LogLevel::Error, error, {{"path", path_}});
        lastError_ = error;
    }
    return outcome;
}

void TextfileWriter::remove() const {
    if (!committed_) {
        return;
    }
    std::string error;
    switch (removeTextfile(path_, error, committed_)) {
    case Removal::Removed:
        break;
    case Removal::Kept:
        logMessage(LogLevel::Warn, "textfile left as it is: another writer replaced it",
                   {{"path", path_}});
        break;
    case Removal::Failed:
        logMessage(LogLevel::Warn, error, {{"path", path_}});
        break;
    }
}
