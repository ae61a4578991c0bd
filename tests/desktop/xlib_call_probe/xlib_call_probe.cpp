// Preloaded into the real program by the desktop suite: notes each XInitThreads and XOpenDisplay
// made in the program, and who made it, then makes it with the real Xlib. One line a call,
// "<pid> <function> <caller>" (the caller is the file name of the object whose code made the
// call: "vantrel", "libgdk-3.so.0", "libX11.so.6" for Xlib's own set-up when it is loaded), is
// appended to the file named by VANTREL_TEST_XLIB_CALLS. The processes the program starts inherit
// the preload and write their own pids.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

struct _XDisplay;

namespace {

void note(const char* function, void* return_address) {
  const char* file = std::getenv("VANTREL_TEST_XLIB_CALLS");
  if (!file || !*file) return;
  std::string caller = "unknown";
  Dl_info info{};
  if (::dladdr(return_address, &info) != 0 && info.dli_fname && *info.dli_fname) {
    const char* slash = std::strrchr(info.dli_fname, '/');
    caller = slash ? slash + 1 : info.dli_fname;
  }
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::to_string(::getpid()) + " " + function + " " + caller + "\n";
  (void)!::write(fd, line.data(), line.size());  // one append: lines of processes never mix
  ::close(fd);
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int XInitThreads() {
  note("XInitThreads", __builtin_return_address(0));
  static auto call = real<int (*)()>("XInitThreads");
  return call ? call() : 0;
}

extern "C" _XDisplay* XOpenDisplay(const char* name) {
  note("XOpenDisplay", __builtin_return_address(0));
  static auto call = real<_XDisplay* (*)(const char*)>("XOpenDisplay");
  return call ? call(name) : nullptr;
}
