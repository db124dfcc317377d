// Source positions of failures: each step of a body has a fixed line, and a
// failing step adds one traceback entry "kavelin.py", line, name to the
// pending exception, in front of the entries already there.
#pragma once

namespace kv {

// Requires the exception to be set; leaves it set. When the entry cannot be
// made, that exception stands without it (an error raised while making the
// entry is dropped). name must be a static string: the table of code objects
// keeps the pointer for the life of the process.
void add_traceback(const char* name, int line);

}  // namespace kv
