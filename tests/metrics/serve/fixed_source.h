// An exposition source for the listener's tests: a fixed text (null: none
// yet), in Text, its gzip made once.
#pragma once

#include "gzip.h"
#include "serving.h"

#include <memory>
#include <string>

inline ExpositionSource fixedSource(std::shared_ptr<const std::string> text) {
    std::shared_ptr<const std::string> zipped = text ? gzipped(*text) : nullptr;
    return [text, zipped](ExpositionFormat, bool gzip) -> std::optional<ServedExposition> {
        if (!text) {
            return std::nullopt;
        }
        if (gzip && zipped) {
            return ServedExposition{ExpositionFormat::Text, true, {zipped}};
        }
        return ServedExposition{ExpositionFormat::Text, false, {text}};
    };
}
