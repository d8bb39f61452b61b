// Server mode: the index threads, the banner line, and the accept loop on
// 127.0.0.1:PORT with one detached thread per connection, at most 256 at
// once: beyond that, or when no thread can be made, a connection gets 503
// {"error": "busy"} at once.
#pragma once

namespace vellumark {

// Runs the server in this process. Returns, without a word, only when the
// port cannot be bound or serving fails.
void serve();

}  // namespace vellumark
