#pragma once
// The project files a task-refinement job sends to the model, read beneath the session's project
// folder. An entry that is absolute, holds "..", or resolves (through links) outside the folder
// is refused; so is a file over the per-file cap, or one that would take the total over its
// cap. Every refused or unreadable file is logged and left out; the job goes on without it.

#include <cstddef>
#include <string>
#include <vector>

#include "job_processors/prompt_template.hpp"
#include "runtime/task.hpp"

namespace vantrel::job_processors {

struct ProjectFileLimits {
  std::size_t max_file_bytes = 1024 * 1024;       // 1 MiB a file
  std::size_t max_total_bytes = 4 * 1024 * 1024;  // 4 MiB together
};

// The readable files by the entry as written; a later duplicate replaces the earlier text.
runtime::Task<FileContents> read_project_files(std::string project_directory, std::vector<std::string> entries,
                                               ProjectFileLimits limits = {});

}  // namespace vantrel::job_processors
