// The entry names of a folder, for the kubelet's log folders
// (kubelet_names.h). Linux only: no kubelet runs on the Windows hosts this
// program serves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// At most `most` names of path's entries ("." and ".." left out), in no
// order; nothing when it cannot be listed, with error the reason.
std::optional<std::vector<std::string>> listFolder(const std::string& path, std::size_t most,
                                                   std::string& error);
