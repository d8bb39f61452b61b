// Who is at the other end of a loopback TCP connection. The port on
// 127.0.0.1 is open to every user of the machine, so the server serves only
// connections whose peer socket belongs to its own user.
//
// Linux: the kernel's socket table (socket diagnostics over netlink) names
// the owner of the peer's socket. macOS exposes no owner of another
// process's TCP socket, so there every peer counts as the server's own user.
#pragma once

namespace vellumark {

// True when the socket at the other end of the connection `fd`, accepted
// by this server on 127.0.0.1, belongs to this process's effective user. A
// peer that cannot be looked up is refused (false) where the system can
// look peers up.
bool peer_is_this_user(int fd);

}  // namespace vellumark
