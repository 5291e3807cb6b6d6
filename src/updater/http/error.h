// UpdateError and the classification of I/O and HTTP failures.
//
// Every network or local-file failure in the update engine becomes exactly
// one UpdateError: Transient (may pass when tried again), Permanent (will
// not) or Cancelled. The codes ("TimeoutException", "SocketException(111)",
// "Transport(ConnectionFailed) > SocketException(111)", ...) go to the error
// log and telemetry; the messages are what the user reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace launcher::updater {

struct Transient {
  std::string message;
  std::string code;
  bool timed_out = false;
};
struct Permanent {
  std::string message;
  // A local write error (disk full, read-only volume, no permission, quota):
  // fetching the data again cannot help (local_errors.h).
  bool local_write = false;
};
struct Cancelled {};

class UpdateError {
 public:
  UpdateError(Transient t) : v_(std::move(t)) {}  // NOLINT implicit
  UpdateError(Permanent p) : v_(std::move(p)) {}  // NOLINT implicit
  UpdateError(Cancelled c) : v_(c) {}             // NOLINT implicit

  // The variant's message; "iptal edildi" for Cancelled.
  std::string message() const;
  bool is_transient() const { return std::holds_alternative<Transient>(v_); }
  bool is_permanent() const { return std::holds_alternative<Permanent>(v_); }
  bool is_cancelled() const { return std::holds_alternative<Cancelled>(v_); }
  bool timed_out() const { return is_transient() && std::get<Transient>(v_).timed_out; }
  // Null unless the error is of that variant.
  const Transient* transient() const;
  const Permanent* permanent() const;

 private:
  std::variant<Transient, Permanent, Cancelled> v_;
};

// The kinds of I/O error the engine distinguishes (after the names of the
// standard kinds, which appear in codes such as "IOException(UnexpectedEof)").
enum class IoErrorKind {
  TimedOut,
  WouldBlock,
  UnexpectedEof,
  NotFound,
  PermissionDenied,
  InvalidData,
  Interrupted,  // also: the caller's cancel request stopped a read
  Other,
};
std::string_view io_error_kind_name(IoErrorKind kind);

// An I/O error: a kind, the operating-system error number when there is one,
// and the standard description. For errors with an error number the
// description ends in " (os error N)", as the standard text does.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_error;
  std::string description;

  static IoError from_errno(int err);  // kind derived from the number
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(IoErrorKind kind, std::string description);
};

struct ClassifiedIo {
  std::string message;
  std::string code;
  bool timed_out = false;
};

// ("zaman aşımı", "TimeoutException", true) for a time-out; otherwise the
// error text with "SocketException(N)" or "IOException(Kind)".
ClassifiedIo classify_io_error(const IoError& e);
// The description with everything from the first " (os error" removed, trimmed.
std::string io_error_text(const IoError& e);
// Permanent with io_error_text(e): every local file-system failure.
UpdateError file_error(const IoError& e);
UpdateError file_error(const std::error_code& ec);

enum class TransportKind {
  InvalidUrl,
  UnknownScheme,
  Dns,
  InsecureRequestHttpsOnly,
  ConnectionFailed,
  TooManyRedirects,
  BadStatus,
  BadHeader,
  Io,
  InvalidProxyUrl,
  ProxyConnect,
  ProxyUnauthorized,
  HTTP,
};
std::string_view transport_kind_name(TransportKind kind);

// A request that produced no usable response: either an error status (400 and
// above, with the response headers, e.g. for a 416's Content-Range) or a
// transport failure of some kind, with its own text and an optional I/O cause.
struct HttpFailure {
  std::optional<int> status;
  std::vector<std::pair<std::string, std::string>> headers;  // of the error response
  TransportKind kind = TransportKind::HTTP;
  std::string message;  // the transport failure's own descriptive text
  std::optional<IoError> cause;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  // Full text for logs and for "indirme: {}" style messages.
  std::string describe() const;
};

// Statuses below 500 are Permanent except 408 and 429, which are Transient
// like 500 and above.
UpdateError classify_http_error(const HttpFailure& f);

}  // namespace launcher::updater
