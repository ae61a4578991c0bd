/*
 * Opens paths relative to a root descriptor and reports failures as errno values, which
 * ProjectRoot::resolve turns into messages for the user. open_beneath is the common entry: it uses
 * the kernel's openat2 or, where that is missing or switched off, walk_beneath. resolve first
 * reduces its input to a path relative to the root and then opens it through open_beneath, so the
 * text comparison alone never decides what is opened. open_directory uses the same entry to find
 * the deepest existing level before creating the rest. The choice between kernel and walk is kept
 * in two process-wide atomics.
 */
#include "utils/beneath.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utils/path_text.hpp"

namespace vantrel::utils {
namespace {

std::atomic<bool> g_force_walk{false};
// Threads that see 0 at the same time may each probe and store their own answer; no lock is needed
// for that.
std::atomic<int> g_openat2_state{0};  // 0 unknown, 1 works, -1 missing

std::string err_text(int err) { return std::generic_category().message(err); }

int sys_openat2(int dirfd, const char* path, int flags, unsigned long long resolve) {
  // Zeroed because the kernel rejects a non-zero mode when no file is being created. The size
  // passed below tells it which form of the structure it gets.
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags) | O_CLOEXEC;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// The walk that stands in for openat2(RESOLVE_BENEATH): one component at a time with O_NOFOLLOW,
// ".." popping a stack of directories that never goes below the root, relative links spliced
// into the remaining components, absolute links refused.
// One component still to walk; `dir` when the path went on after it ("/", "/."), so that it
// must turn out a directory, as the kernel requires.
struct Step {
  std::string name;
  bool dir = false;
};

// The components of `path` as steps; "." is left out (it marks the step before as a directory).
std::vector<Step> steps_of(std::string_view path) {
  std::vector<Step> out;
  for (const auto& c : path_components(path)) {
    if (c.kind == ComponentKind::CurDir || c.kind == ComponentKind::Root) continue;
    // Text left after the component means at least a slash followed it: in "a/b/" the step b ends
    // at 3 of 4 characters and must be a directory, in "a/b" it need not be.
    out.push_back({std::string(c.text), c.offset + c.text.size() < path.size()});
  }
  return out;
}

SysResult<UniqueFd> walk_beneath(int root_fd, std::string_view relative, int flags) {
  if (path_is_absolute(relative)) return std::unexpected(EXDEV);
  std::vector<UniqueFd> stack;
  // The root is duplicated so that the stack owns all its descriptors and the caller's stays open.
  // An empty path has no steps and returns this duplicate.
  stack.emplace_back(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!stack.back()) return std::unexpected(errno);
  std::deque<Step> pending;
  for (auto& step : steps_of(relative)) pending.push_back(std::move(step));
  const bool want_dir = (flags & O_DIRECTORY) != 0;
  int links = 0;
  while (!pending.empty()) {
    Step step = std::move(pending.front());
    pending.pop_front();
    const std::string& comp = step.name;
    if (comp == "..") {
      // One entry left means the walk stands at the root. For "a/../.." the first ".." pops a and
      // the second is refused here.
      if (stack.size() == 1) return std::unexpected(EXDEV);
      stack.pop_back();
      continue;
    }
    const bool last = pending.empty();
    const int top = stack.back().get();
    struct stat st {};
    if (::fstatat(top, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) {
      // The same counter also covers the retries below, so a directory that keeps changing cannot
      // hold the loop forever.
      if (++links > 40) return std::unexpected(ELOOP);
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(top, comp.c_str(), buf, sizeof buf);
      if (n < 0) return std::unexpected(errno);
      // readlinkat adds no terminating NUL, so the length has to come from its return value.
      std::string target(buf, static_cast<std::size_t>(n));
      if (target.empty()) return std::unexpected(ENOENT);
      if (path_is_absolute(target)) return std::unexpected(EXDEV);
      auto parts = steps_of(target);
      // A link followed by "/" or "/." must lead to a directory (a target of "." names the
      // folder the link is in, a directory already).
      if (step.dir && !parts.empty()) parts.back().dir = true;
      // Pushed in reverse to keep their order. With "a/l/c" and l pointing to "../x", the steps
      // left are "..", "x", "c"; the stack still ends at a, the folder holding the link, which is
      // where a relative target starts.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(std::move(*it));
      continue;
    }
    // Everything before the last step must be a directory, since the next look-up happens inside
    // it.
    const bool dir_needed = !last || want_dir || step.dir;
    if (dir_needed && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    UniqueFd next(::openat(top, comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (dir_needed ? O_DIRECTORY : 0)));
    if (!next) {
      int e = errno;
      if (e == ENOTDIR) {  // swapped for a link since the look-up: examine it again
        pending.push_front(std::move(step));
        if (++links > 40) return std::unexpected(ELOOP);
        continue;
      }
      return std::unexpected(e);
    }
    struct stat now {};
    // O_PATH with O_NOFOLLOW opens a link as itself instead of failing, so a final component
    // swapped for a link after the look-up is noticed only here.
    if (::fstat(next.get(), &now) == 0 && S_ISLNK(now.st_mode)) {
      pending.push_front(std::move(step));
      if (++links > 40) return std::unexpected(ELOOP);
      continue;
    }
    stack.push_back(std::move(next));
  }
  return std::move(stack.back());
}

}  // namespace

void set_force_component_walk(bool on) noexcept { g_force_walk = on; }

bool openat2_supported() noexcept {
  if (g_openat2_state == 0) {
    // RESOLVE_BENEATH refuses the absolute path "/" with EXDEV, and that refusal already shows
    // that the call exists. Only ENOSYS (no such call) and EPERM (blocked, as by a sandbox filter)
    // select the walk.
    int fd = sys_openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY, RESOLVE_BENEATH);
    if (fd >= 0) {
      ::close(fd);
      g_openat2_state = 1;
    } else {
      g_openat2_state = (errno == ENOSYS || errno == EPERM) ? -1 : 1;
    }
  }
  return g_openat2_state == 1;
}

SysResult<UniqueFd> open_beneath(int root_fd, std::string_view relative, int flags) {
  // c_str() would end at the NUL, so "a\0b" would open "a" instead.
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  if (g_force_walk || !openat2_supported()) return walk_beneath(root_fd, relative, flags);
  // The kernel answers an empty path with ENOENT, whereas here it means the root itself, as in the
  // walk.
  std::string rel = relative.empty() ? std::string(".") : std::string(relative);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = sys_openat2(root_fd, rel.c_str(), flags | O_PATH, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return UniqueFd(fd);
    // EAGAIN means that a rename or mount elsewhere kept the kernel from being sure that ".."
    // stayed beneath the root. A repeat usually succeeds, and the number of tries is bounded.
    if (errno != EAGAIN) return std::unexpected(errno);
  }
  return std::unexpected(EAGAIN);
}

SysResult<std::string> fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n < 0) return std::unexpected(errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<ProjectRoot> ProjectRoot::open(std::string_view project) {
  auto invalid = [&](int err) {
    return fail(AppError::InvalidPath("Invalid project directory " + std::string(project) + ": " + err_text(err)));
  };
  if (project.find('\0') != std::string_view::npos) return invalid(EINVAL);
  std::string p(project);
  UniqueFd fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return invalid(errno);
  // Read back from the open descriptor instead of resolving the text a second time, so the
  // descriptor and the canonical path describe the same directory.
  auto real = fd_path(fd.get());
  if (!real) return invalid(real.error());
  ProjectRoot root;
  root.fd_ = std::move(fd);
  root.canonical_ = std::move(*real);
  return root;
}

Result<ResolvedPath> ProjectRoot::resolve(std::string_view path, FinalLink final_link) const {
  const std::string shown(path);
  auto outside = [&] { return fail(AppError::InvalidPath("Path '" + shown + "' is outside the project directory")); };
  auto no_parent_dir = [&] {
    return fail(AppError::InvalidPath("Cannot validate path '" + shown +
                                      "' - parent directory does not exist or is inaccessible"));
  };
  if (path.find('\0') != std::string_view::npos) return fail(AppError::InvalidPath("Path contains a NUL character"));

  // The path relative to the root. An absolute path is taken lexically when it is spelled
  // beneath the root; otherwise through the real location of its parent (a link outside that
  // points in is accepted, since what it reaches lies inside).
  std::string relative;
  if (path_is_absolute(path)) {
    if (auto rest = path_strip_prefix(path_lexical_form(path), canonical_)) {
      relative = *rest;
    } else {
      auto name = path_file_name(path);
      auto parent = path_parent(path);
      // Only the parent has to exist, so that a file still to be created can be resolved. If
      // /tmp/in links to /work/app/src and the root is /work/app, "/tmp/in/a.txt" is probed as
      // "/tmp/in" and becomes "src/a.txt".
      std::string probe = name ? (parent ? *parent : std::string()) : shown;
      if (name && !parent) return fail(AppError::InvalidPath("Cannot validate path '" + shown + "' - no parent directory"));
      if (!name && path_lexical_form(path) == "/") {
        if (canonical_ != "/") return outside();
        relative.clear();
      } else {
        char buf[PATH_MAX];
        if (::realpath(probe.c_str(), buf) == nullptr) return no_parent_dir();
        auto rest = path_strip_prefix(buf, canonical_);
        if (!rest) return outside();
        relative = name ? path_join(*rest, *name) : *rest;
        // With a leading slash the path would count as absolute, and open_beneath would refuse it
        // with EXDEV.
        if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
      }
    }
  } else {
    relative = shown;
  }

  // Each followed link starts a new round with its real location, because that place may have
  // changed since it was read. After eight rounds the path is refused.
  for (int depth = 0; depth < 8; ++depth) {
    auto comps = path_components(relative);
    std::string parent_rel = relative;
    std::string name;
    if (!comps.empty() && comps.back().kind == ComponentKind::Normal) {
      name = std::string(comps.back().text);
      // "src/a.txt" splits into "src/" and "a.txt". A path that is empty or ends in ".." keeps an
      // empty name and is opened whole as a directory.
      parent_rel = relative.substr(0, comps.back().offset);
    }
    auto dir = open_beneath(fd_.get(), parent_rel, O_DIRECTORY);
    if (!dir) {
      if (dir.error() == EXDEV || dir.error() == ELOOP) return outside();
      return no_parent_dir();
    }
    if (!name.empty()) {
      struct stat st {};
      // A failed look-up is no error: a missing final component is returned by name, ready to be
      // created. With FinalLink::Keep a link is returned the same way, unfollowed.
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
          final_link == FinalLink::Follow) {
        auto target = open_beneath(fd_.get(), relative, 0);
        if (!target) {
          if (target.error() == ENOENT) return fail(AppError::InvalidPath("Path '" + shown + "' is a dangling symbolic link"));
          if (target.error() == EXDEV || target.error() == ELOOP) return outside();
          return no_parent_dir();
        }
        auto real = fd_path(target->get());
        if (!real) return no_parent_dir();
        auto rest = path_strip_prefix(*real, canonical_);
        if (!rest) return outside();
        // If cur links to releases/2, the next round opens "releases/" and looks at "2", so the
        // result names the target and not the link.
        relative = *rest;
        continue;
      }
    }
    ResolvedPath out;
    auto real_dir = fd_path(dir->get());
    // Built from the directory's real location, so different spellings of one file give the same
    // text.
    out.absolute = real_dir ? (name.empty() ? *real_dir : path_join(*real_dir, name)) : path_join(canonical_, relative);
    out.dir = std::move(*dir);
    out.name = std::move(name);
    return out;
  }
  return outside();
}

SysResult<UniqueFd> ProjectRoot::open_directory(std::string_view relative, bool create) const {
  auto dir = open_beneath(fd_.get(), relative, O_DIRECTORY);
  // Creation starts only when something is missing; a refusal such as EXDEV is passed on
  // unchanged.
  if (dir || dir.error() != ENOENT || !create) return dir;
  std::vector<PathComponent> comps;
  for (const auto& c : path_components(relative))
    if (c.kind != ComponentKind::CurDir) comps.push_back(c);
  if (comps.size() > kMaxDirectoryDepth) return std::unexpected(ENAMETOOLONG);
  auto prefix = [&](std::size_t n) {
    return n == 0 ? std::string() : std::string(relative.substr(0, comps[n - 1].offset + comps[n - 1].text.size()));
  };
  // The deepest level that exists, then the missing ones made one after the other beneath it.
  std::size_t have = comps.size();
  UniqueFd base;
  while (true) {
    // The full path has just failed, so the search starts one level up. For "a/b/c" where only a
    // exists, "a/b" fails, "a" opens with have at 1, and the loop below makes b and then c.
    if (have > 0) --have;
    auto found = open_beneath(fd_.get(), prefix(have), O_DIRECTORY);
    if (found) {
      base = std::move(*found);
      break;
    }
    if (found.error() != ENOENT || have == 0) return found;
  }
  for (std::size_t i = have; i < comps.size(); ++i) {
    if (comps[i].kind != ComponentKind::Normal) return std::unexpected(ENOENT);  // ".." of a missing level
    const std::string name(comps[i].text);
    // EEXIST is accepted because another process may have made the level meanwhile. The openat
    // below then checks that it is a real directory, and a link there ends as ELOOP instead of
    // being followed.
    if (::mkdirat(base.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    UniqueFd made(::openat(base.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) return std::unexpected(errno == ENOTDIR ? ELOOP : errno);
    base = std::move(made);
  }
  return base;
}

SysResult<ResolvedPath> locate_plain(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  auto comps = path_components(path);
  std::string dir_text(path);
  std::string name;
  if (!comps.empty() && comps.back().kind == ComponentKind::Normal) {
    name = std::string(comps.back().text);
    dir_text = std::string(path.substr(0, comps.back().offset));
  }
  // A bare name such as "notes.txt" leaves no directory text, which stands for the current
  // directory.
  if (dir_text.empty()) dir_text = ".";
  UniqueFd dir(::open(dir_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  ResolvedPath out;
  auto real = fd_path(dir.get());
  out.absolute = real ? (name.empty() ? *real : path_join(*real, name)) : std::string(path);
  out.dir = std::move(dir);
  out.name = std::move(name);
  return out;
}

}  // namespace vantrel::utils
