// TimedResolver: host-name lookups that cannot hang a request.
//
// Each lookup copies its host and port, starts a detached lookup thread
// (platform::spawn_thread) that runs the blocking lookup and hands the answer
// over a one-shot channel (a promise owned jointly by both sides), and waits
// for it until the cut-off. A late answer lands in the channel after the
// waiter has gone and is dropped with it. Relies on the POSIX getaddrinfo for
// the system lookup.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>

#include "platform/thread.h"
#include "updater/http/http_client.h"

namespace launcher::updater {
namespace {

using Addresses = Result<std::vector<std::string>, IoError>;

IoError dns_timeout() { return IoError::custom(IoErrorKind::TimedOut, "DNS"); }
IoError cancelled_error() { return IoError::custom(IoErrorKind::Interrupted, "cancelled"); }

}  // namespace

Addresses Resolver::resolve_until(const std::string& host, std::uint16_t port, const std::function<bool()>&,
                                  std::optional<std::chrono::steady_clock::time_point>) {
  return resolve(host, port);
}

TimedResolver::TimedResolver(std::chrono::milliseconds timeout) : TimedResolver(timeout, &system_lookup) {}

TimedResolver::TimedResolver(std::chrono::milliseconds timeout, Lookup lookup)
    : timeout_(timeout), lookup_(lookup ? std::move(lookup) : Lookup(&system_lookup)) {}

Addresses TimedResolver::resolve(const std::string& host, std::uint16_t port) {
  return resolve_until(host, port, {}, std::nullopt);
}

Addresses TimedResolver::resolve_until(const std::string& host, std::uint16_t port,
                                       const std::function<bool()>& cancelled,
                                       std::optional<std::chrono::steady_clock::time_point> give_up) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto end = started + timeout_;
  if (give_up && *give_up < end) end = *give_up;

  auto channel = std::make_shared<std::promise<Addresses>>();
  std::future<Addresses> answer = channel->get_future();
  auto spawned = platform::spawn_thread("dns-lookup", [channel, lookup = lookup_, host_copy = host, port] {
    Addresses result = lookup(host_copy, port);
    channel->set_value(std::move(result));
  });
  if (!spawned) {
    IoError e = IoError::from_errno(spawned.error());
    e.kind = IoErrorKind::Other;  // no thread for the lookup is not a time-out
    return err(std::move(e));
  }
  spawned->detach();

  for (;;) {
    const auto now = Clock::now();
    if (cancelled && cancelled()) return err(cancelled_error());
    if (now >= end) return err(dns_timeout());
    const auto slice = std::min<Clock::duration>(end - now, std::chrono::milliseconds(50));
    if (answer.wait_for(slice) == std::future_status::ready) break;
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The lookup thread crashed before answering.
    return err(IoError::custom(IoErrorKind::Other, "failed to lookup address information"));
  }
}

Addresses TimedResolver::system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM && errno != 0) return err(IoError::from_errno(errno));
    return err(IoError::custom(IoErrorKind::Other,
                               std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    std::string addr(text);
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  if (out.empty()) {
    return err(IoError::custom(IoErrorKind::Other, "failed to lookup address information: no addresses"));
  }
  return out;
}

}  // namespace launcher::updater
