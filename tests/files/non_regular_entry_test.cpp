// Writing over or appending to an entry that is not a regular file (a pipe, a socket, a device
// node): the entry stays as it is and the write answers an error at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "dispatch.hpp"
#include "temp_tree.hpp"
#include "utils/beneath.hpp"
#include "utils/file_lock_manager.hpp"
#include "utils/fs_utils.hpp"

using namespace vantrel;
using test::Answer;
using test::TempTree;
namespace fs = std::filesystem;

namespace {

// Makes the entry at `path`; false when this user cannot make one of that kind.
struct Kind {
  const char* name;
  mode_t type;
  std::function<bool(const std::string&)> make;
};

bool make_fifo(const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }

// A bound unix socket; the descriptor stays open for the test's life.
bool make_socket(const std::string& p) {
  sockaddr_un addr{};
  if (p.size() >= sizeof addr.sun_path) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  p.copy(addr.sun_path, p.size());
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A character device with the numbers of /dev/null (needs CAP_MKNOD).
bool make_device(const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) == 0; }

const Kind kKinds[] = {
    {"fifo", S_IFIFO, make_fifo},
    {"socket", S_IFSOCK, make_socket},
    {"device", S_IFCHR, make_device},
};

bool make_directory(const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }

// The kinds an append may meet, with the reason its error gives.
struct AppendKind {
  Kind kind;
  const char* reason;
};
const AppendKind kAppendKinds[] = {
    {kKinds[0], "not a regular file"},
    {kKinds[1], "not a regular file"},
    {kKinds[2], "not a regular file"},
    {{"folder", S_IFDIR, make_directory}, "Is a directory"},
};

// Lets a writer that waits for a reader of the pipe at `p` go on: opens the reading end and
// takes what comes until the last writer has closed.
void drain_pipe(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

mode_t type_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

class SpecialEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!utils::file_lock_manager()) (void)utils::set_file_lock_manager(utils::FileLockManager::create());
    data_home.emplace("XDG_DATA_HOME", tree.dir("xdg"));
    project = tree.dir("p");
  }
  Answer call(std::string name, nlohmann::json args) { return host->invoke(name, std::move(args)); }

  TempTree tree;
  std::optional<vantrel::test_support::ScopedEnv> data_home;  // XDG_DATA_HOME beneath the tree
  std::string project;
  std::unique_ptr<test::FileCommandHost> host = std::make_unique<test::FileCommandHost>();
};

TEST_F(SpecialEntries, ReplaceRefusesAndKeepsTheEntry) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string at = project + "/" + k.name;
    if (!k.make(at)) {
      ASSERT_STRNE(k.name, "fifo");
      continue;  // no socket path this long, or no right to make device nodes
    }
    for (bool walk : {false, true}) {
      SCOPED_TRACE(walk ? "component walk" : "openat2");
      utils::set_force_component_walk(walk);
      auto root = utils::ProjectRoot::open(project);
      ASSERT_TRUE(root);
      auto r = root->resolve(k.name, utils::FinalLink::Follow);
      ASSERT_TRUE(r);
      EXPECT_EQ(utils::replace_file_at(*r, "text"), utils::kNotRegularFile);
      utils::set_force_component_walk(false);
      EXPECT_EQ(type_of(at), k.type);
    }
    EXPECT_EQ(utils::write_error_text(utils::kNotRegularFile), "not a regular file");
  }
  // No temporary file is left behind.
  for (auto& e : fs::directory_iterator(project)) EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// Through the command, by every route a path takes: inside a project, a plain path, and a link
// that leads to the entry.
TEST_F(SpecialEntries, WriteCommandAnswersAnErrorAndKeepsTheEntry) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string at = project + "/" + k.name;
    if (!k.make(at)) {
      ASSERT_STRNE(k.name, "fifo");
      continue;
    }
    const std::string link = std::string(k.name) + "-link";
    fs::create_symlink(k.name, project + "/" + link);
    struct Route {
      nlohmann::json args;
      std::string shown;  // the path the message quotes
    };
    const Route routes[] = {
        {{{"path", k.name}, {"content", "x"}, {"projectDirectory", project}}, k.name},
        {{{"path", link}, {"content", "x"}, {"projectDirectory", project}}, link},
        {{{"path", at}, {"content", "x"}}, at},
        {{{"path", project + "/" + link}, {"content", "x"}}, project + "/" + link},
    };
    for (const auto& route : routes) {
      SCOPED_TRACE(route.args.dump());
      auto a = call("write_file_content_command", route.args);
      EXPECT_FALSE(a.ok);
      ASSERT_TRUE(a.value.is_object()) << a.value.dump();
      EXPECT_EQ(a.value["code"], "FILE_SYSTEM_ERROR");
      EXPECT_EQ(a.value["message"].get<std::string>(),
                "File system error: Failed to write file: File system error: Failed to write file " + route.shown +
                    ": not a regular file");
      EXPECT_EQ(type_of(at), k.type);
      EXPECT_EQ(type_of(project + "/" + link), static_cast<mode_t>(S_IFLNK));
    }
  }
  // Nothing but the entries and their links: no temporary file is left behind.
  for (auto& e : fs::directory_iterator(project)) {
    SCOPED_TRACE(e.path().string());
    EXPECT_FALSE(e.path().filename().string().starts_with("."));
  }
}

// The two append routes, a recording chunk and a log line, into each kind of entry in the data
// folder: the answer comes at once (no wait for a pipe's reader), is the error, and the entry is
// left as it was (nothing written into a device).
TEST_F(SpecialEntries, AppendCommandsAnswerAnErrorAtOnceAndKeepTheEntry) {
  const std::string data = tree.dir("xdg/com.vantrel/rec");
  std::ptrdiff_t made = 0;
  for (const auto& [k, reason] : kAppendKinds) {
    SCOPED_TRACE(k.name);
    const std::string at = data + "/" + k.name;
    if (!k.make(at)) {
      ASSERT_STRNE(k.name, "fifo");
      ASSERT_STRNE(k.name, "folder");
      continue;
    }
    ++made;
    struct Route {
      const char* command;
      std::function<Answer()> call;
      std::string code, message;
    };
    const Route routes[] = {
        {"append_binary_file_raw_command",
         [&] {
           return host->invoke("append_binary_file_raw_command", nlohmann::json::object(),
                               framework::Headers{{"x-file-path", at}}, std::vector<std::uint8_t>{1, 2, 3});
         },
         "FILE_SYSTEM_ERROR",
         "File system error: Failed to append to binary file: File system error: Failed to open file " + at + ": " +
             reason},
        {"append_to_log_file", [&] { return call("append_to_log_file", {{"relPath", std::string("rec/") + k.name}, {"content", "line"}}); },
         "IO_ERROR", std::string("IO error: open(append): ") + reason},
    };
    for (const auto& route : routes) {
      SCOPED_TRACE(route.command);
      Answer a = route.call();
      if (!a.answered) {
        drain_pipe(at);  // a writer still waits for a reader: free it (the host has failed the test)
        continue;
      }
      EXPECT_EQ(type_of(at), k.type);
      if (k.type == S_IFDIR) {
        EXPECT_TRUE(fs::is_empty(at));
      }
      EXPECT_FALSE(a.ok) << a.value.dump();
      EXPECT_EQ(a.value.is_object() ? a.value["code"] : nullptr, route.code) << a.value.dump();
      EXPECT_EQ(a.value.is_object() ? a.value["message"] : nullptr, route.message);
    }
  }
  // Nothing was made beside the entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), made);
}

}  // namespace
