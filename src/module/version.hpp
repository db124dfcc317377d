#pragma once

#include <cstddef>

namespace kv {

// "3.11" from a version string such as "3.11.7 (main, ...)": the major and
// minor numbers in full. Writes at most size - 1 characters and a terminator.
void major_minor(const char* version, char* out, size_t size);

// Warns with RuntimeWarning when the running interpreter's major.minor is not
// the one the module was built for. -1 when the warning became an error.
int check_version();

}  // namespace kv
