// Limits the server sets on its own process at start.
#pragma once

namespace vellumark {

// Raises the soft limit on open descriptors to the hard one, since every
// connection holds one; and, with glibc, keeps malloc to two arenas, since
// one arena per request thread holds freed memory long after a burst of
// requests, and serves every block of 1 MB or more from its own mapping.
void set_process_limits();

}  // namespace vellumark
