// The seccomp program of the command sandbox. A Unix socket of the desktop
// (the session bus, ssh-agent, gpg-agent, a display server) can be reached
// from a folder that is only readable, and one in the abstract namespace from
// anywhere that shares the network, so the sandbox refuses to make any Unix
// socket at all. io_uring is refused too, since it makes and connects
// sockets without the system calls the program looks at.
#include <AgentKit/shell/CommandSandbox.hpp>

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <vector>

namespace AgentKit {

namespace {

// The numbers of the 32-bit x86 system calls, which a 64-bit program can
// still make; their header cannot be included beside the 64-bit one.
constexpr unsigned i386Socketcall = 102;
constexpr unsigned i386Socket = 359;
constexpr unsigned i386IoUringSetup = 425;
constexpr unsigned x86_64Socket = 41;
constexpr unsigned x86_64IoUringSetup = 425;
constexpr unsigned x32Bit = 0x40000000;

// A small program with named jump targets, resolved when it is written out;
// every jump goes forward, as seccomp requires.
class Program {
 public:
  enum Label { x86_64Calls, i386Calls, i386Numbers, domainCheck, allowed, refused, labelCount };

  void load(std::size_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset)), -1, -1); }
  // To `yes` when the loaded word is `value`, else to `no` (the next
  // instruction when none is given).
  void jumpIfEqual(unsigned value, Label yes, int no = -1) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0), yes, no);
  }
  void jumpIfAtLeast(unsigned value, Label yes) { add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 0), yes, -1); }
  void mark(Label label) { labels_[label] = code_.size(); }
  void ret(unsigned action) { add(BPF_STMT(BPF_RET | BPF_K, action), -1, -1); }

  std::string bytes() const {
    std::vector<sock_filter> out;
    for (std::size_t i = 0; i < code_.size(); ++i) {
      sock_filter f = code_[i].filter;
      auto offset = [&](int label) { return label < 0 ? 0 : static_cast<unsigned char>(labels_[label] - i - 1); };
      f.jt = offset(code_[i].yes);
      f.jf = offset(code_[i].no);
      out.push_back(f);
    }
    return {reinterpret_cast<const char*>(out.data()), out.size() * sizeof(sock_filter)};
  }

 private:
  struct Op {
    sock_filter filter;
    int yes, no;
  };
  void add(sock_filter filter, int yes, int no) { code_.push_back({filter, yes, no}); }
  std::vector<Op> code_;
  std::size_t labels_[labelCount] = {};
};

}  // namespace

std::string CommandSandbox::socketFilter() {
  constexpr std::size_t arch = offsetof(seccomp_data, arch);
  constexpr std::size_t number = offsetof(seccomp_data, nr);
  // The low half of the first argument (the socket's domain) on a
  // little-endian machine.
  constexpr std::size_t domain = offsetof(seccomp_data, args);
  using L = Program::Label;
  Program p;
  p.load(arch);
  p.jumpIfEqual(AUDIT_ARCH_X86_64, L::x86_64Calls, L::i386Calls);

  p.mark(L::x86_64Calls);
  p.load(number);
  p.jumpIfAtLeast(x32Bit, L::refused);  // the x32 calls, which nothing here uses
  p.jumpIfEqual(x86_64IoUringSetup, L::refused);
  p.jumpIfEqual(x86_64Socket, L::domainCheck, L::allowed);

  // The architecture is still loaded here. A 32-bit program's socketcall
  // hides its arguments in memory, so all of them are refused.
  p.mark(L::i386Calls);
  p.jumpIfEqual(AUDIT_ARCH_I386, L::i386Numbers, L::allowed);
  p.mark(L::i386Numbers);
  p.load(number);
  p.jumpIfEqual(i386Socketcall, L::refused);
  p.jumpIfEqual(i386IoUringSetup, L::refused);
  p.jumpIfEqual(i386Socket, L::domainCheck, L::allowed);

  p.mark(L::domainCheck);
  p.load(domain);
  p.jumpIfEqual(AF_UNIX, L::refused, L::allowed);

  p.mark(L::allowed);
  p.ret(SECCOMP_RET_ALLOW);
  p.mark(L::refused);
  p.ret(SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  return p.bytes();
}

}  // namespace AgentKit
