/*
 * Runs the file commands by name through a FileCommandHost, with JSON arguments or with headers
 * and raw bytes, and checks both the answer and what is on disk afterwards. Each test gets its own
 * temporary tree, which also holds the application's data folder, and its own host; the file lock
 * manager is shared by the whole process. Refusals are compared by code and message, and in many
 * cases the test also proves that nothing was created or changed by the refused call. Several
 * tests end by checking that no file lock is still held.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include "dispatch.hpp"
#include "headless/small_disk.hpp"
#include "runtime/runtime.hpp"
#include "temp_tree.hpp"
#include "utils/file_lock_manager.hpp"
#include "utils/fs_utils.hpp"
#include "utils/path_text.hpp"

using namespace vantrel;
using test::Answer;
using test::TempTree;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so files and host never carry over from one test
// to the next.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager is global and may have been installed by an earlier test, so it is created only
    // when none is there.
    if (!utils::file_lock_manager()) (void)utils::set_file_lock_manager(utils::FileLockManager::create());
    // Has to be set before the first command runs; otherwise the application's data would go to
    // the real data folder of whoever runs the tests.
    data_home.emplace("XDG_DATA_HOME", tree.dir("xdg"));
    // Only the name is worked out here. The folder does not exist until a command makes it, which
    // is why some tests first call get_app_data_directory_command.
    data = tree.path("xdg/com.vantrel");
    project = tree.dir("proj");
  }
  Answer call(std::string name, Json args = Json::object()) { return host->invoke(name, std::move(args)); }
  // The full form of call(): `headers` travel beside the arguments, and `raw`, when given, makes
  // the call carry bytes in place of JSON arguments.
  Answer invoke(const std::string& name, Json args, framework::Headers headers = {},
                std::optional<std::vector<std::uint8_t>> raw = std::nullopt) {
    return host->invoke(name, std::move(args), std::move(headers), std::move(raw));
  }
  // A command's own failure is an object with "code" and "message", while some failures are plain
  // strings. Those give "" here, so a comparison with an expected code fails. An object without
  // "code" must not be passed.
  static std::string code(const Answer& a) { return a.value.is_object() ? a.value["code"].get<std::string>() : ""; }
  // Reads both failure forms; a value that is neither an object nor a string, such as null, gives
  // "".
  static std::string message(const Answer& a) {
    return a.value.is_object() ? a.value["message"].get<std::string>() : a.value.is_string() ? a.value.get<std::string>() : "";
  }

  // Members are destroyed in reverse order, so the host goes first, then the environment setting,
  // and the tree that both refer to goes last.
  TempTree tree;
  std::optional<vantrel::test_support::ScopedEnv> data_home;  // XDG_DATA_HOME beneath the tree
  std::string data, project;
  // Built with the fixture, before SetUp() sets XDG_DATA_HOME, so the tests rely on the commands
  // reading the variable when they are called.
  std::unique_ptr<test::FileCommandHost> host = std::make_unique<test::FileCommandHost>();
};

TEST_F(Commands, PathRowsAnswerInTheirForms) {
  // A null in a row means that the command must fail for that path. The extension has no such
  // case: it is "" when there is none.
  struct Row {
    const char* path;
    Json dirname, basename, extname;
  };
  // "/" has neither a parent nor a name. "a/.." has the parent "a" but no name, as its last part
  // is "..", yet asking for its extension still succeeds.
  const Row rows[] = {{"/a/b/c.txt", "/a/b", "c.txt", ".txt"}, {"/", nullptr, nullptr, ""}, {"a/..", "a", nullptr, ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto d = call("path_dirname_command", {{"path", r.path}});
    auto b = call("path_basename_command", {{"path", r.path}});
    auto e = call("path_extname_command", {{"path", r.path}});
    EXPECT_EQ(d.ok, !r.dirname.is_null());
    if (d.ok) EXPECT_EQ(d.value, r.dirname);
    else EXPECT_EQ(d.value["message"], "Validation error: Path has no parent directory");
    EXPECT_EQ(b.ok, !r.basename.is_null());
    if (b.ok) EXPECT_EQ(b.value, r.basename);
    else EXPECT_EQ(b.value["code"], "VALIDATION_ERROR");
    EXPECT_EQ(e.value, r.extname);
  }
  // An absolute piece throws away what came before it: "/usr" and "local" are dropped at "/etc",
  // and "hosts" is added to that.
  EXPECT_EQ(call("path_join_command", {{"paths", {"/usr", "local", "/etc", "hosts"}}}).value, "/etc/hosts");
  // Arguments that do not fit the command are answered with a plain string, not with an object
  // that has a code.
  auto missing = call("path_join_command");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `paths` for command `path_join_command`: command path_join_command missing required key paths");
  // Null does not satisfy a required argument, while an unknown extra key, as in the call after
  // it, is ignored.
  auto null_required = call("path_is_absolute_command", {{"path", nullptr}});
  EXPECT_FALSE(null_required.ok);
  EXPECT_TRUE(null_required.value.is_string());
  EXPECT_EQ(call("path_is_absolute_command", {{"path", "/x"}, {"extra", 1}}).value, true);
  // The three characters "../" come out as two underscores, so the result can no longer climb to a
  // parent folder.
  EXPECT_EQ(call("sanitize_filename_command", {{"name", "../etc"}}).value, "__etc");
  // The root already ends in a slash, so asking for a trailing one must not give "//".
  EXPECT_EQ(call("normalize_path_command", {{"path", "/"}, {"addTrailingSlash", true}}).value, "/");
  // Null for an optional argument counts as not given, so no slash is added.
  EXPECT_EQ(call("normalize_path_command", {{"path", project}, {"addTrailingSlash", nullptr}}).value, project);
  // Normalizing looks at the disk: a path that does not exist is an error, not just tidied text.
  auto bad = call("normalize_path_command", {{"path", tree.path("nope")}});
  EXPECT_EQ(code(bad), "FILE_SYSTEM_ERROR");
  EXPECT_TRUE(call("get_home_directory_command").value.is_string());
  // A bytes payload has no keys, so even the first argument cannot be found, and the message says
  // so.
  auto bytes = invoke("path_dirname_command", Json::object(), {}, std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(bytes.value, "invalid args `path` for command `path_dirname_command`: command path_dirname_command expected "
                         "a value for key path but the IPC call used a bytes payload");
  // Command names are matched with their case, so a capital P makes the name unknown.
  EXPECT_EQ(invoke("Path_join_command", Json::object()).value, "Command Path_join_command not found");
  // The number of registered commands; adding or removing one means changing this number too.
  EXPECT_EQ(host->size(), 29u);
}

TEST_F(Commands, DirectoryRows) {
  auto app = call("get_app_data_directory_command");
  EXPECT_EQ(app.value, data);
  EXPECT_TRUE(fs::is_directory(data));
  // The folder is put inside the tree, so the command does not touch the real runtime folder.
  // Asking twice has to give the same path.
  test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", tree.dir("run"));
  auto t1 = call("get_temp_dir_command");
  auto t2 = call("get_temp_dir_command");
  EXPECT_EQ(t1.value, tree.path("run/com.vantrel/temp"));
  EXPECT_EQ(t1.value, t2.value);
  auto space = call("get_disk_space_command", {{"path", project}});
  ASSERT_TRUE(space.ok);
  EXPECT_TRUE(space.value["availableBytes"].is_number_unsigned());
  auto none = call("get_disk_space_command", {{"path", tree.path("nope")}});
  // rfind(text, 0) looks only at position 0, so a result of 0 means "starts with". The end of the
  // message is the system's own reason and is left open. The tests below use the same form.
  EXPECT_EQ(message(none).rfind("File system error: Failed to get available disk space for " + tree.path("nope") + ": ", 0), 0u);
}

TEST_F(Commands, WriteReadDelete) {
  // Without a project: missing folders are created.
  auto deep = tree.path("free/x/y/f.txt");
  EXPECT_TRUE(call("write_file_content_command", {{"path", deep}, {"content", "hello"}}).ok);
  EXPECT_EQ(TempTree::read(deep), "hello");
  // Empty content is a real write: the five bytes of "hello" have to go, leaving a file of size 0.
  EXPECT_TRUE(call("write_file_content_command", {{"path", deep}, {"content", ""}}).ok);
  EXPECT_EQ(fs::file_size(deep), 0u);
  // With a project: relative paths are taken against it; a missing folder is refused.
  EXPECT_TRUE(call("write_file_content_command", {{"path", "a.txt"}, {"content", "A"}, {"projectDirectory", project}}).ok);
  EXPECT_EQ(TempTree::read(project + "/a.txt"), "A");
  // Unlike the write without a project above, this one must not create "n". The message names the
  // path as the caller gave it, not the resolved one.
  auto refused = call("write_file_content_command", {{"path", "n/b.txt"}, {"content", "B"}, {"projectDirectory", project}});
  EXPECT_EQ(code(refused), "SECURITY_ERROR");
  EXPECT_EQ(message(refused).rfind("Security error: Invalid path: Invalid path: Cannot validate path 'n/b.txt'", 0), 0u);
  auto read = call("read_file_content_command", {{"path", "a.txt"}, {"projectDirectory", project}, {"encoding", "utf-8"}});
  EXPECT_EQ(read.value, (nlohmann::ordered_json{{"content", "A"}}));
  // These two bytes are not valid UTF-8, so the read has to fail instead of returning altered
  // text.
  tree.file("proj/bad.bin", "\xFF\xFE");
  auto invalid = call("read_file_content_command", {{"path", "bad.bin"}, {"projectDirectory", project}});
  EXPECT_EQ(message(invalid).rfind("File system error: Failed to read file: ", 0), 0u);
  auto no_project = call("read_file_content_command", {{"path", "a.txt"}, {"projectDirectory", tree.path("nope")}});
  EXPECT_EQ(message(no_project).rfind("Security error: Invalid path: ", 0), 0u);
  tree.file("outside.txt", "keep");
  // The link lies inside the project but leads out of it. The write must be refused, and the
  // target is read back to prove that it was not written through the link.
  tree.link("proj/out", tree.path("outside.txt"));
  EXPECT_EQ(code(call("write_file_content_command", {{"path", "out"}, {"content", "evil"}, {"projectDirectory", project}})),
            "SECURITY_ERROR");
  EXPECT_EQ(TempTree::read(tree.path("outside.txt")), "keep");

  // Delete: missing is fine, a folder is refused, a link is removed without its target.
  EXPECT_EQ(call("delete_file_command", {{"path", "missing.txt"}, {"projectDirectory", project}}).value, nullptr);
  tree.dir("proj/sub");
  auto dir = call("delete_file_command", {{"path", "sub"}, {"projectDirectory", project}});
  // The inner error keeps its own prefix inside the outer one, and the path appears as it was
  // given, "sub".
  EXPECT_EQ(message(dir), "File system error: Failed to delete file: File system error: Path is a directory, not a file: sub");
  EXPECT_TRUE(call("delete_file_command", {{"path", "out"}, {"projectDirectory", project}}).ok);
  EXPECT_FALSE(fs::is_symlink(project + "/out"));
  EXPECT_EQ(TempTree::read(tree.path("outside.txt")), "keep");
  tree.link("proj/dangling", "nothing");
  EXPECT_TRUE(call("delete_file_command", {{"path", "dangling"}, {"projectDirectory", project}}).ok);
  EXPECT_TRUE(call("delete_file_command", {{"path", "a.txt"}, {"projectDirectory", project}}).ok);
  EXPECT_FALSE(fs::exists(project + "/a.txt"));

  // "sub" is still there after the refused delete, so this checks that creating an existing folder
  // succeeds. A plain file in that place is an error.
  EXPECT_TRUE(call("create_directory_command", {{"path", "sub"}, {"projectDirectory", project}}).ok);
  tree.file("proj/plain.txt");
  EXPECT_EQ(code(call("create_directory_command", {{"path", "plain.txt"}, {"projectDirectory", project}})), "FILE_SYSTEM_ERROR");
  // The refused calls above must have given back their locks just as the successful ones did.
  EXPECT_EQ(utils::file_lock_manager()->active_count(), 0u);
}

TEST_F(Commands, Move) {
  tree.file("proj/x.txt", "X");
  tree.file("proj/d/inner.txt", "I");
  tree.file("proj/target/old.txt", "old");
  // A null `overwrite` stands for "not specified". `with_project` leaves the key out altogether,
  // which differs from passing an empty folder.
  auto move = [&](const char* s, const char* d, Json overwrite = nullptr, bool with_project = true) {
    Json args{{"sourcePath", s}, {"destinationPath", d}, {"overwrite", overwrite}};
    if (with_project) args["projectDirectory"] = project;
    return call("move_file_command", args);
  };
  // "x.txt" exists, so the missing project alone is what stops the move.
  EXPECT_EQ(message(move("x.txt", "y.txt", nullptr, false)), "Validation error: Project directory is required for move operations");
  EXPECT_EQ(code(move("none.txt", "y.txt")), "FILE_SYSTEM_ERROR");
  EXPECT_NE(message(move("none.txt", "y.txt")).find("Source path does not exist: none.txt"), std::string::npos);
  // x -> x finishes: refused without overwrite, a no-op with it.
  EXPECT_NE(message(move("x.txt", "x.txt")).find("overwrite is not specified"), std::string::npos);
  // The same file spelled in another way: the command has to recognise it, since clearing the
  // destination first would destroy the source.
  EXPECT_TRUE(move("x.txt", "./x.txt", true).ok);
  EXPECT_EQ(TempTree::read(project + "/x.txt"), "X");
  // dir -> dir/sub is refused, and so is overwriting a folder that holds the source.
  EXPECT_NE(message(move("d", "d/sub")).find("into itself"), std::string::npos);
  // "d" holds "inner.txt", so replacing "d" would delete the very file that is to be moved there.
  EXPECT_NE(message(move("d/inner.txt", "d", true)).find("contains the source"), std::string::npos);
  EXPECT_NE(message(move("x.txt", "newdir/x.txt")).find("parent directory does not exist"), std::string::npos);
  // Under a new name in a folder that exists, the move succeeds; from here on "d" holds
  // "inner.txt" and "x2.txt".
  EXPECT_TRUE(move("x.txt", "d/x2.txt").ok);
  EXPECT_EQ(TempTree::read(project + "/d/x2.txt"), "X");
  EXPECT_NE(message(move("d/x2.txt", "d/inner.txt")).find("overwrite is not specified"), std::string::npos);
  EXPECT_TRUE(move("d", "target", true).ok);  // replaces the folder
  EXPECT_EQ(TempTree::read(project + "/target/inner.txt"), "I");
  // An overwritten folder is replaced, not merged, so its former content must be gone.
  EXPECT_FALSE(fs::exists(project + "/target/old.txt"));
  EXPECT_FALSE(fs::exists(project + "/d"));
  // "x.txt" went into "d" and "d" became "target", so "target" is the single entry left in the
  // project.
  EXPECT_EQ(std::distance(fs::directory_iterator(project), fs::directory_iterator()), 1);  // no backup left
  EXPECT_EQ(code(move("../escape.txt", "y.txt")), "FILE_SYSTEM_ERROR");
  // A -> B and B -> A at once both finish.
  tree.file("proj/A/f", "a");
  tree.file("proj/B/g", "b");
  // Each thread takes its source from the folder that the other writes to. Should the two wait for
  // each other's locks, join() would hang. The counter records only that both calls returned;
  // their results are not checked.
  std::atomic<int> done{0};
  std::thread t1([&] { move("A/f", "B/f"); ++done; });
  std::thread t2([&] { move("B/g", "A/g"); ++done; });
  t1.join();
  t2.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(utils::file_lock_manager()->active_count(), 0u);
}

TEST_F(Commands, AppendChunks) {
  std::string target = data + "/videos/rec.webm";
  // The target path travels in the x-file-path header because the body holds nothing but the
  // chunk's bytes.
  auto append = [&](const std::string& header, std::vector<std::uint8_t> body) {
    return invoke("append_binary_file_raw_command", Json::object(), framework::Headers{{"x-file-path", header}},
                  std::move(body));
  };
  (void)call("get_app_data_directory_command");
  // Three chunks of four equal bytes each, so the content read back shows both their order and
  // that none was lost.
  for (std::uint8_t chunk : {1, 2, 3}) EXPECT_TRUE(append(target, std::vector<std::uint8_t>(4, chunk)).ok);
  EXPECT_EQ(TempTree::read(target), std::string("\1\1\1\1\2\2\2\2\3\3\3\3"));
  // An empty chunk is accepted as a success, not refused as a missing body.
  EXPECT_TRUE(append(target, {}).ok);
  // Concurrent appends: each chunk lands whole.
  std::string par = data + "/videos/par.bin";
  std::vector<std::thread> threads;
  // Each thread writes 1000 bytes of its own letter, 'a' to 'h', into the same file.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { append(par, std::vector<std::uint8_t>(1000, static_cast<std::uint8_t>('a' + i))); });
  for (auto& t : threads) t.join();
  std::string all = TempTree::read(par);
  ASSERT_EQ(all.size(), 8000u);
  // The threads may land in any order, so only each block of 1000 is checked for holding a single
  // letter. Mixed letters in a block would mean that two appends had interleaved.
  for (std::size_t i = 0; i < all.size(); i += 1000) EXPECT_EQ(all.substr(i, 1000), std::string(1000, all[i]));
  // Non-ASCII folder names travel percent-encoded.
  EXPECT_TRUE(append(data + "/videos/caf%C3%A9.mp4", {7}).ok);
  // "%C3%A9" in the header has become the two bytes C3 A9 in the file name on disk.
  EXPECT_EQ(TempTree::read(data + "/videos/caf\xC3\xA9.mp4"), "\7");
  // A project's output folder is allowed; anything else is not.
  tree.dir("proj/.vantrel/videos");
  EXPECT_TRUE(append(project + "/.vantrel/videos/r.mp4", {1}).ok);
  auto outside = append(tree.path("elsewhere.bin"), {1});
  EXPECT_EQ(code(outside), "FILE_SYSTEM_ERROR");
  EXPECT_FALSE(fs::exists(tree.path("elsewhere.bin")));
  // Begins with an allowed folder, but the two ".." lead to "xdg/escape.bin", outside the data
  // folder, so comparing the start of the text would not be enough.
  EXPECT_FALSE(append(data + "/videos/../../escape.bin", {1}).ok);
  // Here the path has no ".." at all; the way out is a link inside the allowed folder.
  tree.link("xdg/com.vantrel/videos/leak", tree.dir("leak"));
  EXPECT_FALSE(append(data + "/videos/leak/x.bin", {1}).ok);
  EXPECT_FALSE(fs::exists(tree.path("leak/x.bin")));
  // Header first, then the body form.
  auto no_header = invoke("append_binary_file_raw_command", Json::object());
  // This call lacks both the header and a raw body; the answer names the header, which shows which
  // check comes first.
  EXPECT_EQ(message(no_header), "Validation error: Missing x-file-path header");
  // Raw non-ASCII bytes in the header count as no header, which is why such names have to be
  // percent-encoded.
  auto accented = append("/tmp/caf\xC3\xA9", {1});
  EXPECT_EQ(message(accented), "Validation error: Missing x-file-path header");
  auto json_body = invoke("append_binary_file_raw_command", Json::object(), framework::Headers{{"x-file-path", target}});
  EXPECT_EQ(message(json_body), "Validation error: Expected raw binary body");
}

// A chunk that meets a full disk is refused and taken back whole: the user reads why, and the
// file holds exactly the chunks appended before it, readable as they were.
TEST_F(Commands, AnAppendOnAFullDiskIsTakenBackWhole) {
  (void)call("get_app_data_directory_command");
  // The small file system is mounted at the "videos" folder, so the appends below meet its limit
  // and not that of the real disk.
  vantrel::test_support::SmallDisk disk(data + "/videos", "64k");
  // Mounting may not be possible where the tests run; the test is then skipped with the reason
  // instead of failing.
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const std::string target = data + "/videos/rec.webm";
  auto append = [&](std::uint8_t fill) {
    return invoke("append_binary_file_raw_command", Json::object(), framework::Headers{{"x-file-path", target}},
                  std::vector<std::uint8_t>(20'000, fill));
  };
  std::string written;
  Answer refused;
  // Three chunks are 60,000 bytes and a fourth would make 80,000, more than 64 KB holds, so the
  // refusal comes by the fourth at the latest. The bound of 15 chunks only keeps the loop from
  // running on if nothing is refused.
  for (std::uint8_t chunk = 1; chunk < 16; ++chunk) {
    Answer r = append(chunk);
    if (!r.ok) {
      refused = r;
      break;
    }
    written += std::string(20'000, static_cast<char>(chunk));
  }
  ASSERT_FALSE(refused.ok) << "a 64 KB file system took every chunk";
  // At least one chunk must have been stored, or the comparison below would say nothing about
  // keeping earlier data.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(code(refused), "FILE_SYSTEM_ERROR");
  EXPECT_NE(message(refused).find("No space left on device"), std::string::npos) << message(refused);
  // Bytes of the refused chunk that still fitted on the disk must be gone: the file ends at the
  // last accepted chunk.
  EXPECT_EQ(TempTree::read(target), written);
  EXPECT_EQ(fs::file_size(target), written.size());
}

TEST_F(Commands, UniqueFilePaths) {
  auto create = [&](Json args) { return call("create_unique_filepath_command", args); };
  // The answer is a full path; the patterns below describe the file name alone.
  auto name_of = [](const Answer& a) { return fs::path(a.value.get<std::string>()).filename().string(); };
  auto plain = create({{"requestId", "abcd1234xyz"}, {"sessionName", "demo"}, {"extension", ""}});
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_EQ(fs::path(plain.value.get<std::string>()).parent_path(), fs::path(data) / "output_files");
  // The time is the moment of the call, so only its shape is matched, as in 2024-01-31_08-05-09.
  const std::string stamp_re = "[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}";
  struct Row {
    Json args;
    std::string pattern;
  };
  // The id is cut to 8 bytes: "abcd1234xyz" gives "abcd1234", and five two-byte letters give four.
  // An empty id drops out together with its underscore. The "$" is removed from the session name,
  // and an empty name becomes "unnamed". The extension follows a dot exactly as given, so ""
  // leaves a trailing dot and ".mp4" gives two dots.
  const Row rows[] = {
      {{{"requestId", "abcd1234xyz"}, {"sessionName", "demo"}, {"extension", ""}}, stamp_re + "_demo_abcd1234\\."},
      {{{"requestId", "abc"}, {"sessionName", "demo"}, {"extension", ".mp4"}}, stamp_re + "_demo_abc\\.\\.mp4"},
      {{{"requestId", ""}, {"sessionName", "demo$"}, {"extension", "webm"}}, stamp_re + "_demo\\.webm"},
      {{{"requestId", ""}, {"sessionName", ""}, {"extension", "mp4"}}, stamp_re + "_unnamed\\.mp4"},
      {{{"requestId", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}, {"sessionName", "s"}, {"extension", "x"}},
       stamp_re + "_s_(\xC3\xA9){4}\\.x"},
  };
  for (const auto& r : rows) {
    auto a = create(r.args);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(std::regex_match(name_of(a), std::regex(r.pattern))) << name_of(a);
  }
  // Taken names get a six-digit suffix.
  Json args{{"requestId", "screen-recording-1"}, {"sessionName", "screen-recordings"}, {"extension", "mp4"},
            {"targetDirName", "videos"}};
  auto first = create(args);
  EXPECT_EQ(fs::path(first.value.get<std::string>()).parent_path(), fs::path(data) / "videos");
  // The test puts a file under the name it was given, so that the same request meets a taken name.
  tree.file("xdg/com.vantrel/videos/" + name_of(first));
  auto second = create(args);
  // "screen-recording-1" is cut to "screen-r", and the six digits that follow it are hexadecimal.
  EXPECT_TRUE(std::regex_match(name_of(second), std::regex(stamp_re + "_screen-recordings_screen-r_[0-9a-f]{6}\\.mp4")))
      << name_of(second);
  // Project folders.
  auto in_project = create({{"requestId", "r"}, {"sessionName", "s"}, {"extension", "txt"}, {"projectDirectory", project}});
  EXPECT_EQ(fs::path(in_project.value.get<std::string>()).parent_path(), fs::path(project) / ".vantrel/output_files");
  // The next two answers fix the order of the checks: a relative folder that is missing is
  // reported as missing, while ".", which exists, gets as far as the check for an absolute path.
  EXPECT_EQ(message(create({{"requestId", "r"}, {"sessionName", "s"}, {"extension", "t"}, {"projectDirectory", "nope-rel"}})),
            "File system error: Project directory does not exist: nope-rel");
  EXPECT_EQ(message(create({{"requestId", "r"}, {"sessionName", "s"}, {"extension", "t"}, {"projectDirectory", "."}})),
            "Validation error: Project directory must be an absolute path: .");
  // A file passes both of those checks, as it exists and its path is absolute; the failure comes
  // when the output path is made beneath it.
  auto file_project = tree.file("plainfile");
  EXPECT_EQ(message(create({{"requestId", "r"}, {"sessionName", "s"}, {"extension", "t"}, {"projectDirectory", file_project}}))
                .rfind("File system error: Failed to create unique file path: ", 0), 0u);
  // Unsafe pieces are refused.
  EXPECT_EQ(code(create({{"requestId", "r"}, {"sessionName", "s"}, {"extension", "t"}, {"targetDirName", "../x"}})),
            "VALIDATION_ERROR");
  // Joining an absolute name to the data folder would replace that folder, so it is refused just
  // like a name with "..".
  EXPECT_EQ(code(create({{"requestId", "r"}, {"sessionName", "s"}, {"extension", "t"}, {"targetDirName", "/etc"}})),
            "VALIDATION_ERROR");
  // A slash in the extension would turn the end of the file name into another folder level.
  EXPECT_EQ(code(create({{"requestId", "r"}, {"sessionName", "s"}, {"extension", "a/b"}})), "VALIDATION_ERROR");
}

// The temporary folder lies in a folder of this user alone, is 0700 at both levels, and is judged
// through descriptors opened without following links.
TEST_F(Commands, TempFolderIsPrivateToTheUser) {
  // lstat does not follow links, so a link in the place of a folder would show its own mode and
  // owner.
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  };
  {
    test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", tree.dir("run"));
    // A second candidate for temporary files; the check further down that it stays empty proves
    // that the runtime folder is preferred and nothing is left here.
    test::ScopedEnv tmp("TMPDIR", tree.dir("shared-tmp"));
    auto t = call("get_temp_dir_command");
    ASSERT_TRUE(t.ok) << t.value.dump();
    EXPECT_EQ(t.value, tree.path("run/com.vantrel/temp"));
    for (const char* level : {"run/com.vantrel", "run/com.vantrel/temp"}) {
      auto st = mode_of(tree.path(level));
      // The mask also takes in the set-id and sticky bits, so the mode has to be exactly 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << level;
      EXPECT_EQ(st.st_uid, ::geteuid()) << level;
    }
    EXPECT_TRUE(fs::is_empty(tree.path("shared-tmp")));
    // A folder of ours left with a wider mode is narrowed again.
    ::chmod(tree.path("run/com.vantrel").c_str(), 0777);
    // The same command that creates the folder also repairs it: the mode was just widened to 0777
    // and must be back at 0700 after the call.
    EXPECT_TRUE(call("get_temp_dir_command").ok);
    EXPECT_EQ(mode_of(tree.path("run/com.vantrel")).st_mode & 07777, 0700u);
  }
  {
    // Without a runtime folder: the user's cache folder.
    test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
    // path() only names the folder, so the command has to create the cache folder itself as well
    // as the two levels beneath it.
    test::ScopedEnv cache("XDG_CACHE_HOME", tree.path("cache"));
    auto t = call("get_temp_dir_command");
    ASSERT_TRUE(t.ok) << t.value.dump();
    EXPECT_EQ(t.value, tree.path("cache/com.vantrel/temp"));
    EXPECT_EQ(mode_of(tree.path("cache/com.vantrel/temp")).st_mode & 07777, 0700u);
  }
  // Levels prepared by someone else are refused, and nothing is made through them.
  struct Case {
    // `prepare` gets the folder that will serve as XDG_RUNTIME_DIR and plants the obstacle in it
    // before the command runs. `needs_root` marks a case that gives a folder to another user,
    // which takes root rights.
    const char* name;
    std::function<void(const std::string& base)> prepare;
    bool needs_root;
  };
  // The links in the cases below lead here, so a file or folder appearing in it would show that
  // the command had followed one.
  const std::string elsewhere = tree.dir("elsewhere");
  const Case cases[] = {
      {"app folder is a link", [&](const std::string& b) { fs::create_symlink(elsewhere, b + "/com.vantrel"); }, false},
      {"temp folder is a link",
       [&](const std::string& b) {
         fs::create_directory(b + "/com.vantrel");
         fs::create_symlink(elsewhere, b + "/com.vantrel/temp");
       },
       false},
      {"app folder is a file", [&](const std::string& b) { std::ofstream(b + "/com.vantrel") << "x"; }, false},
      {"app folder of another user",
       [&](const std::string& b) {
         fs::create_directory(b + "/com.vantrel");
         ASSERT_EQ(::chown((b + "/com.vantrel").c_str(), 65534, 65534), 0);
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the chown in `prepare` would fail, so the case is passed over; the other cases
    // still run.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each case gets a numbered folder of its own, so that one obstacle cannot affect the next
    // case.
    const std::string base = tree.dir("bases/" + std::to_string(n++));
    c.prepare(base);
    test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", base);
    auto t = call("get_temp_dir_command");
    EXPECT_EQ(code(t), "FILE_SYSTEM_ERROR");
    // The message gives the full path the command wanted, whichever level was refused; the reason
    // after it is left open.
    EXPECT_EQ(message(t).rfind("File system error: Failed to create application temp directory " + base +
                                   "/com.vantrel/temp: ",
                               0),
              0u)
        << message(t);
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// The read command reads regular files only, never blocks on a pipe, and stops at its size cap.
TEST_F(Commands, ReadTakesRegularFilesUpToTheCap) {
  tree.file("proj/small.txt", "small");
  // A pipe with no writer: an ordinary open for reading would wait here without end.
  ASSERT_EQ(::mkfifo((project + "/pipe").c_str(), 0600), 0);
  {
    int fd = ::open((project + "/huge.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One byte above the cap, 33,554,433 bytes, is the smallest size that must be refused.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(utils::kMaxReadFileBytes) + 1), 0);  // sparse: no disk used
    ::close(fd);
  }
  struct Case {
    std::string path;
    bool with_project;
    std::string failure;  // empty: read
  };
  // The pipe and the device can be opened but are not regular files, while a folder fails with the
  // system's own text. The last two cases give absolute paths without a project, so the rule has
  // to hold on that way too.
  const Case cases[] = {
      {"small.txt", true, ""},
      {"pipe", true, "not a regular file"},
      {"huge.txt", true, "the file is larger than 33554432 bytes"},
      {"/dev/null", false, "not a regular file"},
      {project, false, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Json args{{"path", c.path}};
    if (c.with_project) args["projectDirectory"] = project;
    auto r = call("read_file_content_command", args);
    // Whatever happened, a reader stuck on the pipe is released.
    int unblock = ::open((project + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    // With no reader on the pipe the non-blocking open fails, so there is a descriptor to close
    // only if something still had it open.
    if (unblock >= 0) ::close(unblock);
    if (c.failure.empty()) {
      EXPECT_EQ(r.value, (nlohmann::ordered_json{{"content", "small"}}));
      continue;
    }
    EXPECT_EQ(code(r), "FILE_SYSTEM_ERROR");
    // The whole message is compared, with the path as the caller gave it: relative in the project
    // cases and absolute in the others.
    EXPECT_EQ(message(r), "File system error: Failed to read file: File system error: Failed to read file " + c.path + ": " +
                              c.failure);
  }
}

// A write never replaces a file the user may not write, and a file with other hard links is
// rewritten in place so that every name sees the new content.
TEST_F(Commands, WriteKeepsReadOnlyFilesAndHardLinks) {
  // Both ways of writing, a relative path in a project and an absolute one without, have to keep
  // the same promises.
  for (bool with_project : {true, false}) {
    SCOPED_TRACE(with_project ? "with a project" : "without a project");
    const std::string dir = with_project ? project : tree.dir("plain");
    auto write = [&](const std::string& name, const std::string& content) {
      Json args{{"path", with_project ? name : dir + "/" + name}, {"content", content}};
      if (with_project) args["projectDirectory"] = project;
      return call("write_file_content_command", args);
    };
    // TempTree::file() takes a path relative to the tree's root, so the absolute folder is
    // converted back first.
    tree.file(fs::relative(dir + "/ro.txt", tree.root()).string(), "keep");
    ::chmod((dir + "/ro.txt").c_str(), 0444);
    auto refused = write("ro.txt", "changed");
    EXPECT_EQ(code(refused), "FILE_SYSTEM_ERROR");
    EXPECT_NE(message(refused).find("Failed to write file " + (with_project ? std::string("ro.txt") : dir + "/ro.txt") +
                                    ": Permission denied"),
              std::string::npos)
        << message(refused);
    EXPECT_EQ(TempTree::read(dir + "/ro.txt"), "keep");
    // The refused write must not have loosened the mode on its way either.
    EXPECT_EQ(fs::status(dir + "/ro.txt").permissions() & fs::perms::all, fs::perms(0444));

    tree.file(fs::relative(dir + "/a.txt", tree.root()).string(), "one");
    // Two names for one file. Writing a new file and renaming it over "a.txt" would leave "b.txt"
    // with the old content.
    fs::create_hard_link(dir + "/a.txt", dir + "/b.txt");
    const auto inode = [](const std::string& p) {
      struct stat st {};
      ::stat(p.c_str(), &st);
      return st.st_ino;
    };
    // Kept to show after both writes that the file is still the same one and was not replaced.
    const auto before = inode(dir + "/a.txt");
    ASSERT_TRUE(write("a.txt", "two, longer").ok);
    EXPECT_EQ(TempTree::read(dir + "/a.txt"), "two, longer");
    EXPECT_EQ(TempTree::read(dir + "/b.txt"), "two, longer");
    ASSERT_TRUE(write("b.txt", "3").ok);  // shorter: the old tail is gone
    EXPECT_EQ(TempTree::read(dir + "/a.txt"), "3");
    EXPECT_EQ(inode(dir + "/a.txt"), before);
    EXPECT_EQ(fs::hard_link_count(dir + "/a.txt"), 2u);
  }
  EXPECT_EQ(utils::file_lock_manager()->active_count(), 0u);
}

// A chunk goes into a project's output folder only when the project directory exists; nothing
// above ".vantrel" is ever created.
TEST_F(Commands, AppendCreatesNothingAboveAProjectsOutputFolder) {
  (void)call("get_app_data_directory_command");
  // Serves below as a "project directory" that exists but is a file.
  tree.file("proj/plain.txt", "p");
  tree.dir("proj2");
  // The project folder is real, but its ".vantrel" is a link leading out of it.
  tree.link("proj2/.vantrel", tree.dir("outside"));
  // `failure` is a piece of the expected message; `untouched` names the first thing that a
  // careless call would have created, and is empty where nothing is checked.
  struct Case {
    std::string path;
    std::string failure;   // empty: appended
    std::string untouched; // must not exist afterwards
  };
  // The project directory is the folder directly above ".vantrel". Folders below ".vantrel" are
  // created as needed, as "videos/new" shows, but a missing "sub/x" above it is refused even
  // though the outer project exists. A path ending in ".vantrel" itself names no file inside the
  // output folder.
  const Case cases[] = {
      {project + "/.vantrel/videos/new/r.mp4", "", ""},
      {project + "/.vantrel/r.mp4", "", ""},
      {tree.path("missing/deeper/.vantrel/r.mp4"), "Project directory does not exist: " + tree.path("missing/deeper"),
       tree.path("missing")},
      {project + "/plain.txt/.vantrel/r.mp4", "Project directory does not exist: ", ""},
      {tree.path("proj2/.vantrel/r.mp4"), "Failed to create directory", tree.path("outside/r.mp4")},
      {project + "/.vantrel", "Path is outside the recording output folders", ""},
      {project + "/sub/x/.vantrel/r.mp4", "Project directory does not exist: " + project + "/sub/x", project + "/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = invoke("append_binary_file_raw_command", Json::object(), framework::Headers{{"x-file-path", c.path}},
                    std::vector<std::uint8_t>{1, 2});
    if (c.failure.empty()) {
      EXPECT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(TempTree::read(c.path), "\1\2");
    } else {
      EXPECT_EQ(code(r), "FILE_SYSTEM_ERROR");
      EXPECT_EQ(message(r).rfind("File system error: Failed to append to binary file: ", 0), 0u);
      // The common start was checked just before, so the specific reason may stand anywhere in the
      // text after it.
      EXPECT_NE(message(r).find(c.failure), std::string::npos) << message(r);
    }
    if (!c.untouched.empty()) {
      // symlink_status() does not follow links, so even a dangling link left at that place would
      // count as existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.untouched))) << c.untouched;
    }
  }
  EXPECT_TRUE(fs::is_empty(tree.path("outside")));
}

// Folders are made level after level, and a path deeper than the bound is refused before
// anything is made (a 100 KB path of 50,000 levels used to recurse once a level).
TEST_F(Commands, DeepFolderPathsAreRefusedBeforeAnythingIsMade) {
  (void)call("get_app_data_directory_command");
  // Gives n nested folders as text: levels(3) is "d/d/d/".
  auto levels = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "d/";
    return out;
  };
  const std::string base = tree.dir("deep");
  // path_components() counts the root as well, so a folder such as "/tmp/t/deep" has four parts
  // and a depth of 3.
  const std::size_t base_depth = utils::path_components(base).size() - 1;  // without the root
  // The bound counts from the root, so the levels that the temporary folder itself uses are taken
  // off.
  const std::size_t allowed = utils::kMaxDirectoryDepth - base_depth;
  struct Case {
    std::string command;
    Json args;
    bool ok;
  };
  // The first two cases stand on either side of the bound: exactly `allowed` levels succeed and
  // one more fails. In the last case the file name takes the final place, so `allowed` - 1 folders
  // go before it.
  const Case cases[] = {
      {"create_directory_command", {{"path", base + "/" + levels(allowed)}}, true},
      {"create_directory_command", {{"path", base + "/" + levels(allowed + 1)}}, false},
      {"create_directory_command", {{"path", base + "/" + levels(50000)}}, false},
      {"write_file_content_command", {{"path", base + "/" + levels(50000) + "f.txt"}, {"content", "x"}}, false},
      {"write_file_content_command", {{"path", base + "/" + levels(allowed - 1) + "f.txt"}, {"content", "x"}}, true},
  };
  for (const auto& c : cases) {
    // The length is traced instead of the path, as the longest paths here are over 100,000
    // characters; the answer printed on a failure is cut for the same reason.
    SCOPED_TRACE(c.command + " " + std::to_string(c.args["path"].get<std::string>().size()));
    auto r = call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << r.value.dump().substr(0, 300);
    if (!c.ok) {
      EXPECT_EQ(code(r), "FILE_SYSTEM_ERROR");
      EXPECT_NE(message(r).find("File name too long"), std::string::npos);
    }
  }
  // Clears away what the accepted cases made, so that the final check starts from an empty folder.
  fs::remove_all(base + "/d");
  // The append command has to keep the bound too. Its 300 levels come on top of the depth of the
  // data folder and must stay above the limit for this check to mean anything.
  auto deep_append = invoke("append_binary_file_raw_command", Json::object(),
                            framework::Headers{{"x-file-path", data + "/videos/" + levels(300) + "r.bin"}},
                            std::vector<std::uint8_t>{1});
  EXPECT_NE(message(deep_append).find("File name too long"), std::string::npos) << message(deep_append);
  // Not even the first level was made, so the depth is checked before the first folder is created.
  EXPECT_FALSE(fs::exists(data + "/videos/d"));
  EXPECT_FALSE(fs::exists(base + "/d"));
}

TEST_F(Commands, Discovery) {
  // Each file holds the same five bytes, so differences in the listing can come only from names
  // and places.
  for (const char* f : {"src/main.rs", "a-b", "a/b", ".env", ".gitignore", ".github/workflows/x.yml", "node_modules/x.js",
                        "Node_Modules/y.js", "build", "pkg.egg-info/z", "egg-info", "photo.JPG", "archive.tar.gz",
                        "notes.", "data.tif", "Makefile"})
    tree.file(std::string("proj/") + f, "12345");
  // Links to a file and to a folder, both with targets inside the project; neither may show up in
  // the listing.
  tree.link("proj/link_file", project + "/Makefile");
  tree.link("proj/link_dir", project + "/src");
  auto listed = call("list_project_files_command", {{"projectDirectory", project}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  std::vector<std::string> paths;
  for (const auto& f : listed.value) paths.push_back(f["path"]);
  // Names starting with a dot, "node_modules", "build" and the "pkg.egg-info" folder are left out.
  // The match keeps case, so "Node_Modules" stays, and so does the bare name "egg-info". Sorting
  // goes folder by folder: "a/b" precedes "a-b" because "a" is shorter than "a-b", though "-"
  // sorts before "/" as a character.
  EXPECT_EQ(paths, (std::vector<std::string>{"Makefile", "Node_Modules/y.js", "a/b", "a-b", "archive.tar.gz", "data.tif",
                                              "egg-info", "notes.", "photo.JPG", "src/main.rs"}));
  for (const auto& f : listed.value) {
    // The content is the same everywhere, so the extension decides, without regard to case: "JPG"
    // counts as binary. "data.tif" does not.
    bool binary = f["path"] == "photo.JPG" || f["path"] == "archive.tar.gz";
    EXPECT_EQ(f["isBinary"], binary) << f.dump();
    EXPECT_EQ(f["size"], 5);
  }
  // Checks the order of the keys in the text, "path" before "name", which a comparison of the
  // values would not show.
  EXPECT_EQ(listed.value[0].dump().substr(0, 25), R"({"path":"Makefile","name")");
  auto not_dir = call("list_project_files_command", {{"projectDirectory", project + "/Makefile"}});
  // This command fails with a plain string, not with an object of code and message, so the value
  // itself is compared.
  EXPECT_EQ(not_dir.value, "File system error: Path is not a directory: " + project + "/Makefile");
  auto missing = call("list_project_files_command", {{"projectDirectory", tree.path("nope")}});
  EXPECT_TRUE(missing.value.get<std::string>().starts_with("Failed to resolve project directory path '"));
  // Five requests must give five rows in the same order: a relative path, an absolute one, a
  // missing file, a folder and a repeat of the first.
  auto meta = call("get_files_metadata_command",
                   {{"filePaths", {"src/main.rs", project + "/a/b", "missing.png", "src", "src/main.rs"}}, {"projectDirectory", project}});
  ASSERT_TRUE(meta.ok);
  ASSERT_EQ(meta.value.size(), 5u);
  // The absolute path of a file in the project comes back relative to it.
  EXPECT_EQ(meta.value[1]["path"], "a/b");
  // A missing file does not fail the call; it gets its row, with null for size and time.
  EXPECT_EQ(meta.value[2], (nlohmann::ordered_json{{"path", "missing.png"}, {"name", "missing.png"}, {"size", nullptr},
                                                   {"modifiedAt", nullptr}, {"isBinary", false}}));
  // A folder has no size in the answer but does have a modification time.
  EXPECT_TRUE(meta.value[3]["size"].is_null());
  EXPECT_TRUE(meta.value[3]["modifiedAt"].is_number_integer());
  EXPECT_EQ(meta.value[4], meta.value[0]);
}

TEST_F(Commands, LogFile) {
  // `rel` is taken against the application's data folder, which the first call below has to create
  // along with "logs/deep".
  auto line = [&](const std::string& rel, const std::string& content) {
    return call("append_to_log_file", {{"relPath", rel}, {"content", content}});
  };
  EXPECT_TRUE(line("logs/deep/app.log", "A").ok);
  EXPECT_TRUE(line("logs/deep/app.log", "B").ok);
  EXPECT_TRUE(line("logs/deep/app.log", "").ok);
  // Each call adds its content and a line break, so the empty third call leaves an empty line.
  EXPECT_EQ(TempTree::read(data + "/logs/deep/app.log"), "A\nB\n\n");
  // An absolute path, a direct climb, and a climb through "logs", which exists by now. The last
  // two would both end at "xdg/x.log", so one check below covers them.
  for (std::string bad : {tree.path("abs.log"), std::string("../x.log"), std::string("logs/../../x.log")}) {
    SCOPED_TRACE(bad);
    auto r = line(bad, "no");
    EXPECT_EQ(code(r), "INVALID_PATH_ERROR");
  }
  EXPECT_FALSE(fs::exists(tree.path("abs.log")));
  EXPECT_FALSE(fs::exists(tree.path("xdg/x.log")));
  // A link inside the data folder: the relative path looks harmless as text, so the refusal has to
  // come from where it really leads.
  tree.link("xdg/com.vantrel/out", tree.dir("logs-outside"));
  EXPECT_EQ(code(line("out/x.log", "no")), "INVALID_PATH_ERROR");
  EXPECT_FALSE(fs::exists(tree.path("logs-outside/x.log")));
  // An object is the wrong type for "metadata", which gives the plain string of a failed argument;
  // leaving the key out, as in the next call, is accepted.
  auto mistyped = call("log_client_error", {{"level", "ERROR"}, {"errorType", "T"}, {"message", "m"}, {"metadata", Json::object()}});
  EXPECT_TRUE(mistyped.value.is_string());
  EXPECT_EQ(call("log_client_error", {{"level", "ERROR"}, {"errorType", "T"}, {"message", "m"}}).value, nullptr);
}

}  // namespace
