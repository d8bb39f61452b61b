// Server mode: the index threads, the banner line, and the event loop on
// 127.0.0.1:PORT. The loop accepts connections, closes another user's at
// once, and reads request heads without a thread each; a request whose head
// is in is served on a detached thread of its own, at most 256 at once:
// beyond that, or when no thread can be made, it gets 503 {"error": "busy"}
// at once.
#pragma once

#include <functional>

namespace vellumark {

// How serving ended, when it did.
enum class ServeEnd {
  failed,          // serving failed after it began
  already_served,  // another Vellumark holds the port (said on standard error)
  port_unusable,   // another program holds it, or it cannot be bound (said)
};

// Binds the port first, so that a second server starts no pass on the cache
// the first one keeps; then starts the index threads, prints the banner,
// calls `on_serving` and serves in this process. Returns only when the port
// cannot be had or serving fails.
ServeEnd serve(const std::function<void()>& on_serving = {});

}  // namespace vellumark
