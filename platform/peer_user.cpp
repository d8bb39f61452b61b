/*
 * Decides whether a loopback TCP client runs as this server's user. On Linux it reads the
 * connection's two addresses. It then asks the kernel's socket diagnostics over netlink for the
 * socket whose source is the client's address and port. Finally it compares that socket's owner
 * with the effective user id. On other systems every peer is accepted.
 */
#include "platform/peer_user.h"

#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "common/unique_fd.h"
#endif

namespace vellumark {

#ifdef __linux__

namespace {

// The owner of the TCP socket whose own end is `remote` and whose far end is
// `local`; no value when the kernel knows no such socket or cannot be asked.
std::optional<uid_t> peer_uid_of(const sockaddr_in& local, const sockaddr_in& remote) {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.is_open()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is accepted, so the match rests on the addresses and ports alone.
  message.request.idiag_states = ~0u;
  // Source and destination are swapped relative to this end: the peer's socket has the client's
  // address as its own and the server's as its far end.
  message.request.id.idiag_sport = remote.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is known, so the kernel matches by address and port only.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t n;
  do {
    n = ::recv(netlink.fd, answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  // An exact lookup answers with the one socket, or with an error.
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // An error reply has type NLMSG_ERROR and fails the type check. A reply too short to hold an
  // inet_diag_msg is refused as well.
  if (static_cast<size_t>(n) < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
      header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
}

}  // namespace

bool peer_is_this_user(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t local_size = sizeof local, remote_size = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  std::optional<uid_t> owner = peer_uid_of(local, remote);
  return owner && *owner == ::geteuid();
}

#else

bool peer_is_this_user(int) { return true; }

#endif

}  // namespace vellumark
