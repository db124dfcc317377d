#pragma once

#include <cctype>
#include <cstddef>

namespace kv {

// "3.11" from a version string such as "3.11.7 (main, ...)": the major and
// minor numbers in full. Writes at most size - 1 characters and a terminator.
inline void major_minor(const char* version, char* out, size_t size) {
    size_t n = 0;
    int dots = 0;
    for (const char* c = version; *c && n + 1 < size; ++c) {
        if (*c == '.' && ++dots == 2) break;
        if (*c != '.' && !std::isdigit(static_cast<unsigned char>(*c))) break;
        out[n++] = *c;
    }
    out[n] = '\0';
}

// Warns with RuntimeWarning when the running interpreter's major.minor is not
// the one the module was built for. -1 when the warning became an error.
int check_version();

}  // namespace kv
