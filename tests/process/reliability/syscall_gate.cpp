/*
 * Holds a child process at a chosen file creation or rename, using a seccomp filter and a thread
 * that answers the kernel's notifications. The child runs install_in_child() before its exec and
 * sends the listener descriptor through a socket pair; adopt() receives it here and starts
 * serve(). For each notification serve() has describe() read the paths, then either answers at
 * once or keeps the id unanswered, which leaves the caller waiting in the kernel. The held call,
 * the passed calls, the failure text and the two closing flags are shared under mutex_, and
 * changed_ wakes the waiters. Other systems get stubs that report failure.
 */
#include "syscall_gate.h"

#if defined(__linux__) && defined(__x86_64__)
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#endif

namespace launcher::test {

namespace fs = std::filesystem;

#if defined(__linux__) && defined(__x86_64__)
namespace {

// One byte with room for one descriptor beside it (SCM_RIGHTS), as sent
// from the child and received here. Plain storage: usable between fork and
// exec.
struct FdMessage {
  // iov and msg point into the object itself, so a copy would refer to the original's storage;
  // copying is deleted for that reason. The one byte is needed because a stream socket carries a
  // descriptor only alongside real data.
  explicit FdMessage(char b) : byte(b), iov{&byte, 1} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
  char byte;
  iovec iov;
  // Aligned for cmsghdr because CMSG_FIRSTHDR hands out a header pointer into this array.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

// Creations and renames go to the gate; everything else runs as usual.
constexpr sock_filter kFilter[] = {
    /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 11, 0),
    /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 10, 0),
    /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 9, 0),
    /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_creat, 8, 0),
    /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
    /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 3, 0),
    /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(__u64)),
    /* 12 */ BPF_STMT(BPF_JMP | BPF_JA, 1),
    /* 13 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 1 * sizeof(__u64)),
    /* 14 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 1, 0),
    /* 15 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 16 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
};

// Jump offsets in the filter count from the following instruction: a rename at 4 jumps 11, to 4 +
// 1 + 11 = 16, the notification. Inserting an instruction means recounting every jump across it.
// openat goes to 11 and open to 13 because their flags are in different arguments; both meet at
// the O_CREAT test in 14.
const sock_fprog kProgram = {static_cast<unsigned short>(sizeof kFilter / sizeof kFilter[0]),
                             const_cast<sock_filter*>(kFilter)};

// A NUL-terminated text from the other process's memory, read page by page
// (a read may not cross into an unmapped page).
std::optional<std::string> read_text(int mem, std::uint64_t address) {
  std::string out;
  constexpr std::uint64_t kPage = 4096;
  while (out.size() < 4096) {
    char chunk[kPage];
    // Reads up to the next page boundary: at address 8180 that is 4096 - 4084 = 12 bytes, then a
    // full page from 8192. A short read is fine too, since the address advances by what was really
    // read.
    const std::uint64_t want = kPage - (address % kPage);
    const ssize_t n = ::pread(mem, chunk, want, static_cast<off_t>(address));
    if (n <= 0) return std::nullopt;
    const void* nul = std::memchr(chunk, '\0', static_cast<std::size_t>(n));
    if (nul != nullptr) {
      out.append(chunk, static_cast<std::size_t>(static_cast<const char*>(nul) - chunk));
      return out;
    }
    out.append(chunk, static_cast<std::size_t>(n));
    address += static_cast<std::uint64_t>(n);
  }
  // No NUL within the limit: reported as unreadable instead of returning a cut-off path.
  return std::nullopt;
}

std::optional<fs::path> link_target(const std::string& link) {
  std::error_code ec;
  fs::path p = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return p;
}

// `name` as the process `pid` sees it relative to `dirfd`, with the links
// among its existing folders resolved.
std::optional<fs::path> resolve(pid_t pid, std::uint64_t dirfd, const std::string& name) {
  std::error_code ec;
  if (!name.empty() && name.front() == '/') {
    const fs::path p = fs::path(name).lexically_normal();
    // Only the parent is resolved. The last part may not exist yet when a file is created, and a
    // rename acts on a link itself, not on its target.
    const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
    return ec ? p : parent / p.filename();
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  // The register holds a 64-bit value but the descriptor is an int. The cast keeps the low half,
  // so AT_FDCWD (-100) is recognised whether or not the caller sign-extended it.
  const std::optional<fs::path> base =
      static_cast<int>(dirfd) == AT_FDCWD
          ? link_target(proc + "/cwd")
          : link_target(proc + "/fd/" + std::to_string(static_cast<int>(dirfd)));
  if (!base) return std::nullopt;
  return (*base / name).lexically_normal();
}

}  // namespace

bool SyscallGate::supported() { return true; }

// A failed socketpair does not throw: the text stays in failure_, and the -1 ends make
// install_in_child() and adopt() return false. Close-on-exec keeps both ends out of the started
// program.
SyscallGate::SyscallGate(Decide decide) : decide_(std::move(decide)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_) != 0) {
    failure_ = std::string("socketpair: ") + std::strerror(errno);
    socket_[0] = socket_[1] = -1;
  }
}

SyscallGate::~SyscallGate() {
  {
    std::unique_lock lock(mutex_);
    // Set under the same lock serve() takes before it decides, so a call is either already in
    // held_ids_ and answered below, or sees the flag and goes on. None can be held after this
    // point.
    letting_go_ = true;
    for (const std::uint64_t id : held_ids_) answer(id);
    held_ids_.clear();
    // Whatever the child started still runs under the filter: answer its
    // calls until the last of them has ended (a bounded wait).
    if (thread_.joinable()) changed_.wait_for(lock, std::chrono::seconds(15), [this] { return gone_; });
  }
  // The thread notices this within one 20 ms poll. It is joined before the descriptors are closed,
  // because it still uses listener_.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (const int fd : {listener_, socket_[0], socket_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// The child gets a pointer to this gate, so the gate has to exist until the child has been
// started.
BeforeExec SyscallGate::before_exec() { return BeforeExec{&SyscallGate::install_in_child, this}; }

// In the child between fork and exec: system calls only.
bool SyscallGate::install_in_child(void* arg) {
  auto* self = static_cast<SyscallGate*>(arg);
  if (self->socket_[1] < 0) return false;
  // Without no_new_privs the kernel refuses a filter from an unprivileged process.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const long fd =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &kProgram);
  if (fd < 0) return false;
  const int listener = static_cast<int>(fd);
  // The filter is already active here. sendmsg and close are not trapped; a trapped call would
  // wait for an answer that nobody can give before adopt().
  FdMessage m('g');
  msghdr& msg = m.msg;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
  // The message in flight keeps its own reference to the descriptor, so the child's copy can be
  // closed right after. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
  const bool sent = ::sendmsg(self->socket_[1], &msg, MSG_NOSIGNAL) == 1;
  ::close(listener);
  return sent;
}

bool SyscallGate::adopt() {
  if (socket_[0] < 0) return false;
  ::close(socket_[1]);
  // With this copy closed, a child that ends without sending shows up as end of file instead of
  // using up the whole poll time.
  socket_[1] = -1;
  pollfd p{socket_[0], POLLIN, 0};
  // The child sends the descriptor before its program starts; a child that
  // could not install the filter ends and closes its end.
  if (::poll(&p, 1, 30'000) <= 0) {
    failure_ = "no filter descriptor from the child";
    return false;
  }
  FdMessage m(0);
  msghdr& msg = m.msg;
  // End of file returns 0 and lands here. MSG_CMSG_CLOEXEC keeps the listener out of programs this
  // process starts later.
  if (::recvmsg(socket_[0], &msg, MSG_CMSG_CLOEXEC) != 1) {
    failure_ = "the child could not install the seccomp filter";
    return false;
  }
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) {
    failure_ = "no filter descriptor from the child";
    return false;
  }
  std::memcpy(&listener_, CMSG_DATA(c), sizeof(int));
  // Started last: serve() reads listener_ without the lock, so it must be set before the thread
  // exists and stay unchanged while it runs.
  thread_ = std::thread([this] { serve(); });
  return true;
}

void SyscallGate::answer(std::uint64_t id) const {
  seccomp_notif_resp resp{};
  resp.id = id;
  // CONTINUE makes the kernel carry out the original call itself; the result fields must then stay
  // zero. No lock is taken here, so the destructor can call this while holding mutex_.
  resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  // ENOENT: the caller is gone (killed) meanwhile; nothing to answer.
  (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

SyscallGate::Described SyscallGate::describe(const void* raw, FileCall& call) const {
  const auto* n = static_cast<const seccomp_notif*>(raw);
  std::uint64_t id = n->id;
  auto still_waiting = [&] { return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0; };
  const int mem = ::open(("/proc/" + std::to_string(n->pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  // A missing mem file usually means a killed caller, so the id is checked before the call counts
  // as unreadable.
  if (mem < 0) return still_waiting() ? Described::Unreadable : Described::CallerGone;
  const auto& a = n->data.args;
  std::optional<fs::path> from;
  std::optional<fs::path> to;
  auto path_at = [&](std::uint64_t dirfd, std::uint64_t address) -> std::optional<fs::path> {
    const std::optional<std::string> text = read_text(mem, address);
    if (!text) return std::nullopt;
    return resolve(n->pid, dirfd, *text);
  };
  const auto cwd = static_cast<std::uint64_t>(static_cast<std::int64_t>(AT_FDCWD));
  switch (n->data.nr) {
    case __NR_openat:
      call.kind = FileCall::Kind::Create;
      from = path_at(a[0], a[1]);
      break;
    case __NR_open:
    case __NR_creat:
      call.kind = FileCall::Kind::Create;
      from = path_at(cwd, a[0]);
      break;
    case __NR_rename:
      call.kind = FileCall::Kind::Rename;
      from = path_at(cwd, a[0]);
      to = path_at(cwd, a[1]);
      break;
    default:  // renameat, renameat2
      call.kind = FileCall::Kind::Rename;
      from = path_at(a[0], a[1]);
      to = path_at(a[2], a[3]);
      break;
  }
  ::close(mem);
  // The paths count only when read while the caller still waited in this
  // very call (its memory could have been another process's otherwise).
  if (!still_waiting()) return Described::CallerGone;
  if (!from || (call.kind == FileCall::Kind::Rename && !to)) return Described::Unreadable;
  call.path = *from;
  if (to) call.to = *to;
  return Described::Ok;
}

void SyscallGate::serve() {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    std::lock_guard lock(mutex_);
    failure_ = "seccomp notification sizes unknown";
    gone_ = true;
    changed_.notify_all();
    return;
  }
  // The running kernel's notification may be larger than the one in the headers, so the buffer
  // takes the larger size.
  std::vector<char> buf(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    const int r = ::poll(&p, 1, 20);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
      // Every process under the filter has ended.
      std::lock_guard lock(mutex_);
      gone_ = true;
      changed_.notify_all();
      break;
    }
    // The kernel rejects a receive buffer that is not zeroed.
    std::memset(buf.data(), 0, buf.size());
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, buf.data()) != 0) continue;  // caller gone
    const std::uint64_t id = reinterpret_cast<const seccomp_notif*>(buf.data())->id;
    FileCall call;
    const Described d = describe(buf.data(), call);
    std::unique_lock lock(mutex_);
    // A call that cannot be judged would shift every count after it: the
    // test hears of it rather than land somewhere else.
    if (d == Described::Unreadable && failure_.empty())
      failure_ = "the paths of a call (system call " +
                 std::to_string(reinterpret_cast<const seccomp_notif*>(buf.data())->data.nr) +
                 ") could not be read";
    if (d != Described::Ok || letting_go_) {
      lock.unlock();
      answer(id);
      continue;
    }
    // decide_ runs with mutex_ locked, so it must not call held(), passed(), failure() or
    // wait_held(), which would deadlock. Once a call is held, decide_ is not asked again.
    if (held_ || decide_(call)) {
      // held_ keeps the first call, the one that was chosen; later ones add only their ids.
      if (!held_) held_ = call;
      held_ids_.push_back(id);
      changed_.notify_all();
      continue;
    }
    // Recorded before the answer, so passed() already lists the call when the child moves on.
    passed_.push_back(call);
    lock.unlock();
    answer(id);
  }
}

bool SyscallGate::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return held_.has_value() || gone_; });
  // held_ is not cleared once set, so this stays true after the held child has been killed.
  return held_.has_value();
}

#else

bool SyscallGate::supported() { return false; }
SyscallGate::SyscallGate(Decide decide) : decide_(std::move(decide)) { failure_ = "not on this system"; }
// The casts mark private fields that the stubs do not otherwise use.
SyscallGate::~SyscallGate() { (void)socket_, (void)listener_, (void)letting_go_, (void)gone_; }
BeforeExec SyscallGate::before_exec() { return {}; }
bool SyscallGate::install_in_child(void*) { return false; }
bool SyscallGate::adopt() { return false; }
void SyscallGate::serve() {}
SyscallGate::Described SyscallGate::describe(const void*, FileCall&) const { return Described::Unreadable; }
void SyscallGate::answer(std::uint64_t) const {}
bool SyscallGate::wait_held(std::chrono::milliseconds) { return false; }

#endif

std::optional<FileCall> SyscallGate::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

// Returns a copy, since serve() may append from its thread at the same time.
std::vector<FileCall> SyscallGate::passed() const {
  std::lock_guard lock(mutex_);
  return passed_;
}

std::string SyscallGate::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace launcher::test
