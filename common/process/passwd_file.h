// User names from a passwd file in the format of /etc/passwd, for a program
// that runs in a container with the node's root mounted (--path.rootfs):
// the container's own NSS knows the image's users, not the node's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The name of uid in the text of a passwd file: the first field of the
// first line whose third field is uid in decimal. Comment lines, NIS
// compat lines ("+", "-") and lines without seven fields are skipped.
// Nothing when no line names uid, or its name is empty.
std::optional<std::string_view> passwdUserName(std::string_view passwd, std::uint32_t uid);

// Where user names come from: the system's NSS (an empty root, the
// default), or PATH/etc/passwd. Set once at start, before any lookup.
void setUserNamesRoot(std::string path);
const std::string& userNamesRoot();
