// Task refinement's project files: only files inside the session's project folder reach the
// server (absolute entries, "..", and links leading out are refused), each file and the total
// are capped, unreadable files are left out, and the files appear in path order.

#include <gtest/gtest.h>

#include "job_processors/llm_processors.hpp"
#include "job_processors/project_files.hpp"
#include "processor_test_support.hpp"

namespace vantrel::jobs::testing {
namespace {

using fake_server::Reply;
using job_processors::FileContents;
using job_processors::ProjectFileLimits;

// Adds a folder outside the project with a file whose text must never turn up in a result or a
// request, next to two ordinary project files.
class ProjectFiles : public ProcessorHost {
 protected:
  void SetUp() override {
    ProcessorHost::SetUp();
    outside = dir.path() / "outside";
    write_file(outside / "secret.txt", "SECRET");
    write_file(project / "src" / "main.rs", "fn main() {}");
    write_file(project / "README.md", "# Readme");
  }
  // Without explicit limits the defaults of ProjectFileLimits apply; the test of the caps passes
  // its own small ones.
  FileContents read(std::vector<std::string> entries, ProjectFileLimits limits = {}) {
    return run(job_processors::read_project_files(project.string(), std::move(entries), limits));
  }
  fs::path outside;
};

TEST_F(ProjectFiles, OnlyFilesInsideTheProjectAreRead) {
  fs::create_symlink(outside / "secret.txt", project / "link-out.txt");
  fs::create_symlink(outside, project / "dir-out");
  // A relative link target is resolved from the link's own folder, so this one stays inside the
  // project.
  fs::create_symlink("src/main.rs", project / "link-in.rs");
  // The bytes 0xff and 0xfe never occur in UTF-8, so this file is not valid text.
  write_file(project / "bad.bin", std::string("\xff\xfe", 2));
  fs::create_directories(project / "folder");
  // The ways out differ: an absolute path, a leading "..", a ".." after a real folder, a linked
  // file and a linked folder. Entries that are missing, empty, a folder or not text are mixed in;
  // they are left out without failing the read.
  const FileContents files = read({(outside / "secret.txt").string(), (project / "README.md").string(),
                                   "../outside/secret.txt", "src/../../outside/secret.txt", "link-out.txt",
                                   "dir-out/secret.txt", "link-in.rs", "missing.txt", "bad.bin", "folder", "",
                                   "src/main.rs", "README.md", "README.md"});
  // A link is listed under its own name, so the text of main.rs appears twice. README.md was asked
  // for repeatedly but appears once.
  EXPECT_EQ(files, (FileContents{{"README.md", "# Readme"}, {"link-in.rs", "fn main() {}"}, {"src/main.rs", "fn main() {}"}}));
}

TEST_F(ProjectFiles, EachFileAndTheTotalAreCapped) {
  write_file(project / "a.txt", std::string(60, 'a'));
  write_file(project / "b.txt", std::string(60, 'b'));
  write_file(project / "big.txt", std::string(101, 'x'));
  write_file(project / "c.txt", std::string(30, 'c'));
  // The cap for one file, then the cap for the total. At 101 bytes big.txt is one over the first.
  // After the 60 of a.txt, b.txt would make 120, while c.txt makes 90, so a file that does not fit
  // is skipped and reading goes on.
  const ProjectFileLimits limits{100, 110};
  // big.txt is over the file cap; b.txt would take the total past 110; c.txt still fits.
  const FileContents files = read({"a.txt", "big.txt", "b.txt", "c.txt"}, limits);
  // The read after this check allows 120 in total, exactly a.txt plus b.txt, so reaching the cap
  // is still allowed. Counting a.txt twice would leave no room for b.txt.
  EXPECT_EQ(files, (FileContents{{"a.txt", std::string(60, 'a')}, {"c.txt", std::string(30, 'c')}}));
  // A duplicate replaces the earlier text and is counted once.
  EXPECT_EQ(read({"a.txt", "a.txt", "b.txt"}, ProjectFileLimits{100, 120}).size(), 2u);
}

TEST_F(ProjectFiles, TaskRefinementSendsTheContainedFilesInPathOrderAndStoresTheTrimmedAnswer) {
  server.set_fixed("GET", "/api/system-prompts/defaults/task_refinement",
                   Reply::json(200, default_prompt("task_refinement", "Refine.\n\n{{FILE_CONTENTS}}\n\nSession {{SESSION_NAME}}")));
  // The files are listed out of path order, with the outside one between them, so the request
  // shows both the sorting and the refusal.
  insert("r1", "task_refinement",
         task_refinement_metadata("Make it faster", {"src/main.rs", (outside / "secret.txt").string(), "README.md"}));
  server.enqueue("POST", "/api/llm/chat/completions", Reply::json(200, chat_answer("\n  Refined task.  \n")));
  job_processors::TaskRefinementProcessor processor;
  // The processor is called directly, without a queue or a job system, so the checks below look at
  // what it returns and at the request it sent.
  auto result = run(processor.process(job_of("r1"), app.handle()));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->status, models::JobStatus::Completed);
  EXPECT_EQ(std::get<std::string>(*result->response), "Refined task.");
  const Json body = chat_request();
  EXPECT_EQ(body["model"], "anthropic/claude-3");
  // Both placeholders of the prompt template are filled in: the file block, with README.md ahead
  // of src/main.rs, and the session's name.
  EXPECT_EQ(body["messages"][0]["content"][0]["text"],
            "Refine.\n\n<file_contents>\n"
            "  <file path=\"README.md\">\n# Readme\n  </file>\n"
            "  <file path=\"src/main.rs\">\nfn main() {}\n  </file>\n"
            "</file_contents>\n\nSession Refine session");
  // Searches the whole request and not just the system prompt. The match is case-sensitive, so it
  // looks for the file's text and not for its name, secret.txt.
  EXPECT_EQ(body.dump().find("SECRET"), std::string::npos);
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], "<task>\nMake it faster\n</task>");
}

TEST_F(ProjectFiles, TaskRefinementAcceptsOnlyItsOwnTaskType) {
  job_processors::TaskRefinementProcessor processor;
  insert("r1", "task_refinement", task_refinement_metadata("x", {}));
  // Same metadata as r1, so only the task type can be the reason for the refusal.
  insert("r2", "text_improvement", task_refinement_metadata("x", {}));
  insert("t1", "streaming", text_improvement_metadata("x"));
  EXPECT_TRUE(processor.can_handle(job_of("r1")));
  EXPECT_FALSE(processor.can_handle(job_of("r2")));
  // Jobs of type "streaming" belong to text improvement; the generic stream processor turns them
  // down despite its name.
  EXPECT_TRUE(job_processors::TextImprovementProcessor().can_handle(job_of("t1")));
  EXPECT_FALSE(job_processors::GenericLlmStreamProcessor().can_handle(job_of("t1")));
}

}  // namespace
}  // namespace vantrel::jobs::testing
