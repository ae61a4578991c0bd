#include "utils/fs_utils.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include "runtime/runtime.hpp"
#include "utils/offload.hpp"
#include "utils/file_lock_manager.hpp"
#include "utils/path_text.hpp"
#include "utils/path_utils.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::utils {
namespace {

std::string err_text(int err) { return std::generic_category().message(err); }

}  // namespace

runtime::Task<bool> path_exists(std::string path) {
  auto awaited = co_await utils::offload([&] {
    struct stat st {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
  });
  co_return std::move(awaited);
}

int make_directories(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return EINVAL;
  if (path.size() >= PATH_MAX) return ENAMETOOLONG;
  const auto comps = path_components(path);
  std::size_t depth = 0;
  for (const auto& c : comps)
    if (c.kind == ComponentKind::Normal || c.kind == ComponentKind::ParentDir) ++depth;
  if (depth > kMaxDirectoryDepth) return ENAMETOOLONG;
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  // One level after the other, from the top: each prefix either is a directory already or is
  // made now.
  for (const auto& c : comps) {
    if (c.kind != ComponentKind::Normal && c.kind != ComponentKind::ParentDir) continue;
    const std::string prefix = p.substr(0, c.offset + c.text.size());
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return EEXIST;
      continue;
    }
    if (errno != ENOENT) return errno;
    if (::mkdir(prefix.c_str(), 0777) != 0) {
      int e = errno;
      if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return e;
    }
  }
  return 0;
}

int make_private_directory(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (int e = make_directories(path.substr(0, slash)); e != 0) return e;
  }
  if (::mkdir(std::string(path).c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

runtime::Task<Status> create_directory(std::string path) {
  int e = co_await utils::offload([&] { return make_directories(path); });
  if (e != 0) co_return fail(AppError::FileSystemError("Failed to create directory " + path + ": " + err_text(e)));
  co_return Status{};
}

Result<std::string> get_home_directory() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) home = h;
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return fail(AppError::FileSystemError("Could not determine home directory"));
  auto canon = normalize_path(home);
  if (!canon) return fail(canon.error());
  return to_utf8_lossy(*canon);
}

Status ensure_path_within_project(std::string_view project, std::string_view path) {
  auto root = ProjectRoot::open(project);
  if (!root) return fail(root.error());
  auto resolved = root->resolve(path, FinalLink::Follow);
  if (!resolved) return fail(resolved.error());
  return {};
}

SysResult<struct stat> stat_at(const ResolvedPath& p, bool follow_links) {
  struct stat st {};
  const char* name = p.name.empty() ? "" : p.name.c_str();
  int flags = (follow_links ? 0 : AT_SYMLINK_NOFOLLOW) | (p.name.empty() ? AT_EMPTY_PATH : 0);
  if (::fstatat(p.dir.get(), name, &st, flags) != 0) return std::unexpected(errno);
  return st;
}

SysResult<std::string> read_file_at(const ResolvedPath& p, std::size_t max_bytes) {
  if (p.name.empty()) return std::unexpected(EISDIR);
  // Non-blocking, so that opening a pipe cannot wait for a writer; only regular files are read.
  UniqueFd fd(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegularFile);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(EFBIG);
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string write_error_text(int err) {
  if (err == kNotRegularFile) return "not a regular file";
  return err_text(err);
}

std::string read_error_text(int err, std::size_t max_bytes) {
  if (err == kNotRegularFile) return "not a regular file";
  if (err == EFBIG) return "the file is larger than " + std::to_string(max_bytes) + " bytes";
  return err_text(err);
}

std::string temporary_sibling_name(std::string_view name) {
  unsigned char rnd[8];
  randombytes_buf(rnd, sizeof rnd);
  static constexpr char hex[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : rnd) {
    suffix += hex[b >> 4];
    suffix += hex[b & 15];
  }
  std::string prefix(name.substr(0, 64));
  return "." + prefix + ".vantrel-" + suffix;
}

namespace {
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Rewrites the file itself (the same inode), so that every other name of it sees the new content.
int rewrite_in_place(const ResolvedPath& p, const struct stat& old, std::string_view content) {
  UniqueFd fd(::openat(p.dir.get(), p.name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno;
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return errno;
  if (now.st_dev != old.st_dev || now.st_ino != old.st_ino || !S_ISREG(now.st_mode)) return EAGAIN;  // replaced meanwhile
  if (::ftruncate(fd.get(), 0) != 0) return errno;
  if (int e = write_all(fd.get(), content); e != 0) return e;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}
}  // namespace

// Between the check of the entry and the rename there is a window in which the entry (or the
// temporary file) can be swapped: for a pipe, a device, a link, a directory, a file with other
// links. That is acceptable: p.dir is a descriptor of the folder held since the path was resolved,
// so a swap of a folder above it changes nothing, and only someone who may change the entries of
// that very folder can make the swap (in a sticky folder such as /tmp another user can neither
// swap an entry of ours nor have the rename replace one of theirs: the kernel refuses it with
// EPERM). Such an actor can already replace or remove the file without us. The rename only
// replaces the name: it never opens what it replaces, never writes through a link and never
// leaves the folder (a directory makes it fail and the temporary file is removed).
int replace_file_at(const ResolvedPath& p, std::string_view content) {
  if (p.name.empty()) return EISDIR;
  struct stat old {};
  bool had_old = ::fstatat(p.dir.get(), p.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (had_old && S_ISDIR(old.st_mode)) return EISDIR;
  // A pipe, a socket or a device is never swapped for a regular file of the same name.
  if (had_old && !S_ISREG(old.st_mode)) return kNotRegularFile;
  if (had_old) {
    // Replacing needs only the folder's permission; a file the user may not write (or one that
    // nobody may write) keeps its content.
    if ((old.st_mode & 0222) == 0 || ::faccessat(p.dir.get(), p.name.c_str(), W_OK, AT_EACCESS) != 0) return EACCES;
    // A rename would cut the file's other hard links off the new content.
    if (old.st_nlink > 1) return rewrite_in_place(p, old, content);
  }
  std::string tmp = temporary_sibling_name(p.name);
  UniqueFd fd(::openat(p.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return errno;
  int e = write_all(fd.get(), content);
  if (e == 0 && had_old) (void)::fchmod(fd.get(), old.st_mode & 07777);
  if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
  fd.reset();
  if (e == 0 && ::renameat(p.dir.get(), tmp.c_str(), p.dir.get(), p.name.c_str()) != 0) e = errno;
  if (e != 0) ::unlinkat(p.dir.get(), tmp.c_str(), 0);
  return e;
}

int remove_file_at(const ResolvedPath& p) {
  if (p.name.empty()) return EISDIR;
  return ::unlinkat(p.dir.get(), p.name.c_str(), 0) == 0 ? 0 : errno;
}

int remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return e;
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = 0;
  for (const auto& n : names) {
    if (int r = remove_tree_at(::dirfd(d), n); r != 0 && e == 0) e = r;
  }
  ::closedir(d);
  if (e != 0) return e;
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int make_directory_at(const ResolvedPath& p) {
  if (p.name.empty()) return 0;  // the path names an existing directory
  if (::mkdirat(p.dir.get(), p.name.c_str(), 0777) == 0) return 0;
  int e = errno;
  struct stat st {};
  if (e == EEXIST && ::fstatat(p.dir.get(), p.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

int append_file_at(int dir_fd, const std::string& name, std::string_view bytes, char* step) {
  *step = 'o';
  // A pipe, a socket or a device is refused before it is opened (opening a device can act on
  // it); a link is left to O_NOFOLLOW below, which answers ELOOP.
  struct stat old {};
  if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return EISDIR;
    if (!S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) return kNotRegularFile;
  }
  // Non-blocking, so that an entry swapped for a pipe after that check cannot hold the open
  // until a reader comes; what was opened is judged again through the descriptor.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                       0666));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  *step = 'w';
  // An append that fails part-way (a full disk) is taken back whole: the file ends where it
  // ended before, so what was written stays readable and a later append follows it without a
  // hole of half a piece. The caller's write lock keeps other appends out meanwhile.
  const int failed = write_all(fd.get(), bytes);
  if (failed != 0) {
    int cut = 0;
    do cut = ::ftruncate(fd.get(), st.st_size);
    while (cut != 0 && errno == EINTR);
  }
  return failed;
}

Result<RecordingTarget> recording_target(std::string_view path, std::string_view app_data_root) {
  auto refuse = [&] {
    return fail(AppError::SecurityError("Path is outside the recording output folders: " + std::string(path)));
  };
  if (path.empty() || path.find('\0') != std::string_view::npos) return refuse();
  std::string absolute(path);
  if (!path_is_absolute(absolute)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return refuse();
    absolute = path_join(cwd, absolute);
  }
  auto comps = path_components(absolute);
  if (comps.empty() || comps.back().kind != ComponentKind::Normal) return refuse();
  for (const auto& c : comps)
    if (c.kind == ComponentKind::ParentDir) return refuse();
  const std::string lexical = path_lexical_form(absolute);
  std::vector<std::string> roots{path_lexical_form(app_data_root)};
  if (auto real = normalize_path(app_data_root); real) roots.push_back(*real);
  for (const auto& root : roots) {
    if (auto rest = path_strip_prefix(lexical, root); rest && !rest->empty())
      return RecordingTarget{root, *rest, false};
  }
  // A project's output folder: the first ".vantrel" component, directly inside the project
  // directory (which must be more than the file-system root), with the file somewhere below it.
  for (std::size_t i = 2; i + 1 < comps.size(); ++i) {
    if (comps[i].kind != ComponentKind::Normal || comps[i].text != ".vantrel") continue;
    std::string project = path_lexical_form(absolute.substr(0, comps[i].offset));
    auto rest = path_strip_prefix(lexical, project);
    if (!rest || rest->empty()) return refuse();
    return RecordingTarget{project, *rest, true};
  }
  return refuse();
}

runtime::Task<Status> append_bytes_to_file(std::string path, std::string_view bytes, std::string app_data_root) {
  auto target = recording_target(path, app_data_root);
  if (!target) co_return fail(target.error());
  auto manager = file_lock_manager();
  if (!manager) co_return fail(AppError::InternalError("FileLockManager not initialized"));
  auto guard = co_await manager->acquire(path, LockMode::Write);
  if (!guard) co_return fail(guard.error());
  auto parent_text = path_parent(path).value_or("");
  auto awaited = co_await utils::offload([&]() -> Status {
    // The folder the file must stay beneath is opened first (a project directory is never
    // created here); every level below it is opened or made beneath that descriptor, so no link
    // leads out of it.
    auto root = ProjectRoot::open(target->root);
    if (!root) {
      if (target->in_project)
        return fail(AppError::FileSystemError("Project directory does not exist: " + target->root));
      return fail(AppError::FileSystemError("Failed to create directory " + parent_text + ": " + root.error().message()));
    }
    auto comps = path_components(target->relative);
    std::string name(comps.back().text);
    std::string dir_rel = target->relative.substr(0, comps.back().offset);
    auto dir = root->open_directory(dir_rel, true);
    if (!dir) return fail(AppError::FileSystemError("Failed to create directory " + parent_text + ": " + err_text(dir.error())));
    char step = 'o';
    if (int e = append_file_at(dir->get(), name, bytes, &step); e != 0) {
      if (step == 'o') return fail(AppError::FileSystemError("Failed to open file " + path + ": " + write_error_text(e)));
      return fail(AppError::FileSystemError("Failed to write to file " + path + ": " + err_text(e)));
    }
    return {};
  });
  co_return std::move(awaited);
}

}  // namespace vantrel::utils
