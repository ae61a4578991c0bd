// Revealing a file: the desktop's file manager is asked over D-Bus to show it selected in its
// folder; without one the folder is opened. A private bus (its own dbus-daemon) and a fake
// org.freedesktop.FileManager1 stand in for the desktop.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "local_commands/settings_pane_opener.hpp"
#include "platform/opener.hpp"
#include "temp_tree.hpp"

// POSIX leaves it to the program to declare this; it passes the test's own environment on to the
// daemon.
extern char** environ;

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kHang = 30s;  // only guards against a hang

// A bus of the test's own, with no services to start on demand: dbus-daemon prints its address
// once it listens.
class PrivateBus {
 public:
  // Writes the configuration into the tree, starts the daemon with its standard output on a pipe
  // and reads the address from there. On a failure the address stays empty, which the fixture's
  // SetUp checks.
  explicit PrivateBus(const TempTree& tree) {
    const std::string config = tree.file("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + tree.dir("bus") + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the daemon; the copy made as
    // descriptor 1 lacks that flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = "/usr/bin/dbus-daemon";
    std::vector<std::string> args{program, "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn call
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The pid is not specified after a failed spawn, so it is reset; the read loop and the
    // destructor both test for a positive pid.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's writing end is closed by now. A daemon that exits without printing therefore
    // ends the loop by end of file instead of blocking it.
    std::string line;
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    address_ = line;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting for the child reaps it, so no zombie process is left.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// GDBus checks incoming calls against this description, and on_call unpacks the same argument
// types, so the two must change together.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startupId" direction="in"/></method>
  </interface>
</node>)";

// A file manager on the bus that records what it was asked to show.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    // A context of its own lets the manager's thread serve calls while the test thread is blocked
    // inside reveal_path.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex ready_mutex;
    std::condition_variable ready_cv;
    bool ready = false;
    thread_ = std::thread([&, address] {
      // Must come before the object is registered: GDBus delivers an object's calls in the context
      // that was the thread's default at registration.
      g_main_context_push_thread_default(context_);
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (bus_) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable{&FakeFileManager::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        // The registration holds its own reference to the interface description, so this one can
        // go.
        g_dbus_node_info_unref(info);
        // The name is requested only after the object is registered, so a caller that finds the
        // name also finds the object.
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned) {
          guint32 code = 0;
          g_variant_get(owned, "(u)", &code);
          // Reply code 1 means this connection became the primary owner; 3, for a name that is
          // already taken, leaves owns_ false.
          owns_ = code == 1;
          g_variant_unref(owned);
        }
      }
      {
        // Notified under the lock: the constructor, and these locals, end only after it.
        std::lock_guard lock(ready_mutex);
        ready = true;
        ready_cv.notify_all();
      }
      g_main_loop_run(loop_);
      if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(ready_mutex);
    // The predicate covers a notification sent before the wait began. The thread sets owns_ before
    // ready, so owns_name() can read it without a lock once the constructor returns.
    ready_cv.wait(lock, [&] { return ready; });
  }
  ~FakeFileManager() {
    // Quit from inside the loop, so that a loop not yet running quits as soon as it runs.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    // The context keeps its own reference to the attached source.
    g_source_unref(quit);
    // The thread uses the loop and the context until it ends, so both are released only after the
    // join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool owns_name() const { return owns_; }
  // Waits for at least n recorded calls in total, not n new ones; false means the time ran out.
  bool wait_for_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kHang, [&] { return calls_.size() >= n; });
  }
  // Returns a copy, since the manager's thread may append while the caller reads.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Runs on the manager's thread. It records the call before replying, so a caller that waits for
  // the reply finds it already in calls_.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    std::vector<std::string> uris;
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
    }
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(uris));
    }
    self->cv_.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool owns_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> calls_;
};

// Undoes the URI's percent escapes, for example "%20" to a space; text that is not a valid file
// URI gives an empty path.
std::string path_of_uri(const std::string& uri) {
  gchar* p = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  std::string out = p ? p : "";
  g_free(p);
  return out;
}

// A stand-in for xdg-open that writes its arguments to a file.
struct RecordingProgram {
  explicit RecordingProgram(TempTree& tree) {
    log = tree.path("opened.txt");
    // The script writes to a ".part" file and then renames it, so once the log exists it is
    // complete. Each argument takes one line.
    program = tree.program("bin/open-folder", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + log + ".part\" && mv \"" +
                                                  log + ".part\" \"" + log + "\"\n");
  }
  // The arguments of its run, once it has written them.
  std::string wait_for_run() const {
    auto deadline = std::chrono::steady_clock::now() + kHang;
    while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return TempTree::read(log);
  }
  std::string log, program;
};

// The order of the members matters: the bus keeps its files in the tree, and the variable takes
// its address from the bus. Destruction runs the other way round.
class Reveal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // The name holds characters that test the escaping: a bare "#" would start a fragment and cut
    // the path short.
    file = tree.file("My Folder/a, b's #1.txt", "x");
  }
  TempTree tree;
  PrivateBus bus{tree};
  ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  std::string file;
};

TEST_F(Reveal, FileManagerIsAskedToShowTheFile) {
  FakeFileManager manager(bus.address());
  ASSERT_TRUE(manager.owns_name());
  RecordingProgram fallback(tree);
  local_commands::SpawnSettingsPaneOpener opener(fallback.program);
  auto shown = opener.reveal_path(file);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_TRUE(manager.wait_for_calls(1));
  auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_TRUE(calls[0][0].starts_with("file:///")) << calls[0][0];
  EXPECT_EQ(path_of_uri(calls[0][0]), file);
  // A relative path is taken against the current directory.
  auto cwd = std::filesystem::current_path();
  // The directory is changed for this one call and put back before the assertions, which could
  // leave the test early.
  std::filesystem::current_path(tree.path("My Folder"));
  auto relative = opener.reveal_path("a, b's #1.txt");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  ASSERT_TRUE(manager.wait_for_calls(2));
  EXPECT_EQ(path_of_uri(manager.calls()[1].at(0)), file);
}

TEST_F(Reveal, WithoutFileManagerTheFolderIsOpened) {
  // Confirms the starting point: the bus runs, but nobody on it shows files.
  ASSERT_FALSE(platform::show_items_in_file_manager({file}));
  RecordingProgram fallback(tree);
  local_commands::SpawnSettingsPaneOpener opener(fallback.program);
  ASSERT_TRUE(opener.reveal_path(file));
  // The program gets one argument, the folder and not the file; the line break comes from the
  // script.
  EXPECT_EQ(fallback.wait_for_run(), tree.path("My Folder") + "\n");
}

TEST_F(Reveal, WithoutSessionBusTheFolderIsOpened) {
  // The fixture's bus still runs, but the address now names a socket that does not exist, so
  // connecting fails.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tree.path("no-bus-here"));
  RecordingProgram fallback(tree);
  local_commands::SpawnSettingsPaneOpener opener(fallback.program);
  ASSERT_TRUE(opener.reveal_path(file));
  EXPECT_EQ(fallback.wait_for_run(), tree.path("My Folder") + "\n");
}

}  // namespace
}  // namespace vantrel::test
