#include "textfile_writer.h"

#include "log.h"

bool TextfileWriter::write(const Render& render) {
    AtomicTextFile file(path_);
    bool written = file.open();
    if (written) {
        render([&file](std::string_view piece) { (void)file.write(piece); });
        written = file.commit();
    }
    if (written) {
        everWritten_ = true;
        lastError_.clear();
        return true;
    }
    if (file.error() != lastError_) {
        logMessage(LogLevel::Error, file.error(), {{"path", path_}});
        lastError_ = file.error();
    }
    return false;
}

bool TextfileWriter::write(std::string_view text) {
    return write([text](const std::function<void(std::string_view)>& sink) { sink(text); });
}

void TextfileWriter::remove() const {
    std::string error;
    if (!removeTextfile(path_, error)) {
        logMessage(LogLevel::Warn, error, {{"path", path_}});
    }
}
