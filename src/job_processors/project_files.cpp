/*
 * Reads a job's listed files into a map from entry to text, within a per-file and a total byte
 * limit. Each entry is checked as text, resolved through the opened project root, then opened and
 * read through a descriptor. A file that fails at any step is logged and skipped, so the result
 * may be smaller than the list, or empty, but is never an error.
 */
#include "job_processors/project_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "utils/beneath.hpp"
#include "utils/text_utils.hpp"

namespace vantrel::job_processors {

namespace {

const log::Logger* logger() { return log::get("app::jobs::processors::task_refinement_processor"); }

// Used for log messages only; the files themselves are opened through the resolved root.
std::string joined(const std::string& project, const std::string& entry) {
  if (project.empty() || project.ends_with('/')) return project + entry;
  return project + "/" + entry;
}

// Compares whole components, so "a/../b" is caught while "a..b" passes. The loop ends because a
// last component sets pos to size + 1.
bool has_parent_component(std::string_view entry) {
  std::size_t pos = 0;
  while (pos <= entry.size()) {
    std::size_t end = entry.find('/', pos);
    if (end == std::string_view::npos) end = entry.size();
    if (entry.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

// Reads at most limit + 1 bytes of the resolved file; the errno or the text.
struct ReadOutcome {
  std::string text;
  std::string problem;     // empty when the read succeeded
  bool too_large = false;  // the file has more bytes than the limit
};

ReadOutcome read_resolved(const utils::ResolvedPath& resolved, std::size_t limit) {
  ReadOutcome out;
  if (resolved.name.empty()) {
    out.problem = "is a directory";
    return out;
  }
  // O_NOFOLLOW makes the open fail if the resolved name has become a link since. O_NONBLOCK keeps
  // the open of a FIFO from waiting for a writer, so the type check below can reject it.
  utils::UniqueFd fd(::openat(resolved.dir.get(), resolved.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    out.problem = std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.problem = std::strerror(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.problem = S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file";
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    out.problem = fmt::format("is {} bytes, more than the {} bytes a file may have", st.st_size, limit);
    out.too_large = true;
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.problem = std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<std::size_t>(n));
    // The size from fstat can be out of date by now, so growth during the read is checked again.
    if (out.text.size() > limit) {
      out.problem = fmt::format("grew past the {} bytes a file may have", limit);
      out.too_large = true;
      return out;
    }
  }
  // The text stays filled when this check fails; callers must test problem, not text.
  if (!utils::is_valid_utf8(out.text)) out.problem = "stream did not contain valid UTF-8";
  return out;
}

FileContents read_all(const std::string& project, const std::vector<std::string>& entries, ProjectFileLimits limits) {
  FileContents files;
  if (entries.empty()) return files;
  auto root = utils::ProjectRoot::open(project);
  if (!root) {
    for (const auto& entry : entries)
      logger()->warn("Failed to read file {}: {}", joined(project, entry), root.error().display());
    return files;
  }
  std::size_t total = 0;
  for (const std::string& entry : entries) {
    const std::string path = joined(project, entry);
    if (entry.empty() || entry.starts_with('/') || has_parent_component(entry)) {
      logger()->warn("Refusing file {} of the job: only paths inside the project folder are sent", entry);
      continue;
    }
    auto resolved = root->resolve(entry, utils::FinalLink::Follow);
    if (!resolved) {
      logger()->warn("Refusing file {} of the job: {}", entry, resolved.error().display());
      continue;
    }
    // A duplicate entry replaces the text read before, so its bytes no longer count.
    std::size_t replaced = 0;
    if (auto it = files.find(entry); it != files.end()) replaced = it->second.size();
    // This cannot underflow, because no accepted file is larger than the room left. With 3.5 MiB
    // of the default 4 MiB used, room is 0.5 MiB, and that replaces the 1 MiB file limit in the
    // call below.
    const std::size_t room = limits.max_total_bytes - (total - replaced);
    ReadOutcome read = read_resolved(*resolved, std::min(limits.max_file_bytes, room));
    if (!read.problem.empty()) {
      // When room is the smaller limit, the total was what stopped the file, and the message says
      // so.
      if (read.too_large && room < limits.max_file_bytes)
        logger()->warn("Failed to read file {}: the files of the job would exceed {} bytes together", path,
                       limits.max_total_bytes);
      else
        logger()->warn("Failed to read file {}: {}", path, read.problem);
      continue;
    }
    // Reached only after a good read: a duplicate that fails leaves the earlier text and the total
    // as they were.
    total = total - replaced + read.text.size();
    files[entry] = std::move(read.text);
  }
  return files;
}

}  // namespace

runtime::Task<FileContents> read_project_files(std::string project_directory, std::vector<std::string> entries,
                                               ProjectFileLimits limits) {
  // The lambda owns copies of its inputs, and the file calls, which can block, run through
  // runtime::blocking.
  auto work = [project_directory, entries, limits]() { return read_all(project_directory, entries, limits); };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace vantrel::job_processors
