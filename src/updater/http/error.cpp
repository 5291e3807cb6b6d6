// UpdateError, IoError and the classification of I/O and HTTP failures.
//
// Owns the mapping from an I/O error or a failed exchange to the one
// UpdateError the engine reports: the user's text, the exception-style code
// for logs and telemetry, and whether a retry makes sense. Relies only on
// platform::errno_text for the system's description of an error number and
// on the shared text helpers (platform/text.h).
#include "updater/http/error.h"

#include <cerrno>

#include "platform/os.h"
#include "platform/text.h"

namespace launcher::updater {
namespace {

// Maps an errno value to the coarse kind that classify_io_error branches on. Numbers without a
// case of their own become Other; from_errno still keeps the number itself.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
#if EAGAIN != EWOULDBLOCK
    // Where the two constants are equal, a second label with the same value would not compile, so
    // the EAGAIN label alone covers both.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EINTR:
      return IoErrorKind::Interrupted;
    default:
      return IoErrorKind::Other;
  }
}

}  // namespace

// The cancelled state carries no text of its own, so whatever is neither Transient nor Permanent
// gets the fixed wording at the end.
std::string UpdateError::message() const {
  if (const auto* t = std::get_if<Transient>(&v_)) return t->message;
  if (const auto* p = std::get_if<Permanent>(&v_)) return p->message;
  return "iptal edildi";
}

// Null when the error holds another alternative. The pointer refers into this object, so it must
// not outlive it or an assignment to it.
const Transient* UpdateError::transient() const { return std::get_if<Transient>(&v_); }
const Permanent* UpdateError::permanent() const { return std::get_if<Permanent>(&v_); }

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Other:
      break;
  }
  return "Other";
}

// The " (os error N)" tail added here is what io_error_text cuts off again; change the two
// together.
IoError IoError::from_errno(int err) {
  IoError e;
  e.kind = kind_of_errno(err);
  e.os_error = err;
  e.description = platform::errno_text(err) + " (os error " + std::to_string(err) + ")";
  return e;
}

// Only values of these two categories are read as errno numbers. Any other category keeps just its
// message, and the result carries no os_error.
IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return from_errno(ec.value());
  }
  return custom(IoErrorKind::Other, ec.message());
}

IoError IoError::custom(IoErrorKind kind, std::string description) {
  IoError e;
  e.kind = kind;
  e.description = std::move(description);
  return e;
}

// Reduces a description to the user's text: "X (os error 13)" becomes "X". A description without
// the tail is only trimmed.
std::string io_error_text(const IoError& e) {
  std::string_view text(e.description);
  const auto tail = text.find(" (os error");
  if (tail != std::string_view::npos) text = text.substr(0, tail);
  return std::string(platform::trim_ascii_space(text));
}

ClassifiedIo classify_io_error(const IoError& e) {
  // Tested before os_error, so an ETIMEDOUT that carries its number is still reported as a
  // time-out and not as a SocketException. WouldBlock counts too, since a socket with a receive or
  // send time-out reports its expiry that way.
  if (e.kind == IoErrorKind::TimedOut || e.kind == IoErrorKind::WouldBlock) {
    return {"zaman aşımı", "TimeoutException", true};
  }
  if (e.os_error) {
    return {io_error_text(e), "SocketException(" + std::to_string(*e.os_error) + ")", false};
  }
  // No system number here, so the kind names the code, as in "IOException(UnexpectedEof)".
  return {io_error_text(e), "IOException(" + std::string(io_error_kind_name(e.kind)) + ")", false};
}

// File errors bypass classify_io_error: even a TimedOut or WouldBlock kind ends up Permanent, with
// the system's text.
UpdateError file_error(const IoError& e) { return Permanent{io_error_text(e)}; }

UpdateError file_error(const std::error_code& ec) { return file_error(IoError::from_error_code(ec)); }

std::string_view transport_kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::InvalidUrl:
      return "InvalidUrl";
    case TransportKind::UnknownScheme:
      return "UnknownScheme";
    case TransportKind::Dns:
      return "Dns";
    case TransportKind::InsecureRequestHttpsOnly:
      return "InsecureRequestHttpsOnly";
    case TransportKind::ConnectionFailed:
      return "ConnectionFailed";
    case TransportKind::TooManyRedirects:
      return "TooManyRedirects";
    case TransportKind::BadStatus:
      return "BadStatus";
    case TransportKind::BadHeader:
      return "BadHeader";
    case TransportKind::Io:
      return "Io";
    case TransportKind::InvalidProxyUrl:
      return "InvalidProxyUrl";
    case TransportKind::ProxyConnect:
      return "ProxyConnect";
    case TransportKind::ProxyUnauthorized:
      return "ProxyUnauthorized";
    case TransportKind::HTTP:
      break;
  }
  return "HTTP";
}

// Names compare without regard to ASCII case. When a header is repeated, the first one in list
// order wins.
std::optional<std::string> HttpFailure::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string HttpFailure::describe() const {
  if (status) return "HTTP " + std::to_string(*status);
  std::string text = message.empty() ? std::string(transport_kind_name(kind)) : message;
  // A cause that merely repeats the message is left out, which avoids "x: x". With an empty
  // message the kind name leads, as in "Dns: <cause>".
  if (cause && !cause->description.empty() && cause->description != message) {
    text += ": " + cause->description;
  }
  return text;
}

// The order of the tests decides: a status outranks a cause, and a cause outranks the kind.
UpdateError classify_http_error(const HttpFailure& f) {
  if (f.status) {
    const int s = *f.status;
    // 408 and 429 are the server pacing the client (a CDN limiting parallel
    // requests, an idle connection it dropped): asking again later helps.
    if (s < 500 && s != 408 && s != 429) return Permanent{"HTTP " + std::to_string(s)};
    // Reached by 408, 429 and everything from 500 up. The last field stays false even for 408, so
    // a server's answer is never marked as a time-out.
    return Transient{"HTTP " + std::to_string(s),
                     "HttpRequestException(HttpStatus " + std::to_string(s) + ")", false};
  }
  const std::string kind(transport_kind_name(f.kind));
  if (f.cause) {
    ClassifiedIo c = classify_io_error(*f.cause);
    // An Io failure caused by ETIMEDOUT gives the code "Transport(Io) > TimeoutException" with the
    // time-out flag set. Any failure with a cause is Transient, whatever its kind.
    return Transient{std::move(c.message), "Transport(" + kind + ") > " + c.code, c.timed_out};
  }
  // A refused downgrade from https to http is not cured by asking again.
  if (f.kind == TransportKind::InvalidUrl || f.kind == TransportKind::UnknownScheme ||
      f.kind == TransportKind::InsecureRequestHttpsOnly) {
    // With status and cause already ruled out, describe() yields the message, or the kind name
    // when that is empty.
    return Permanent{f.describe()};
  }
  return Transient{f.message.empty() ? kind : f.message, "Transport(" + kind + ")", false};
}

}  // namespace launcher::updater
