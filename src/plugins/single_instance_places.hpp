#pragma once
// The places of the single instance: the folders it uses (judged through their descriptors:
// this user's, writable by nobody else, the ones made here never reached through a link) and
// the address file "<data folder>/instance.json", in which the running instance says where it
// listens. The client (single_instance_hand_over) reads it, the primary writes it.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "plugins/single_instance.hpp"
#include "utils/unique_fd.hpp"

namespace vantrel::plugins::instance {

// An open folder, with the path it is shown by.
struct Folder {
  std::string path;
  utils::UniqueFd fd;
};

std::string uid_text(uid_t uid);

// A folder named by the user's environment (or the caller), judged; a link to it is followed.
Result<Folder> open_folder(std::string path);

// The socket's folder: `given`, else $XDG_RUNTIME_DIR, else (also when the runtime folder is
// refused: another user's folder left behind by su, or a shared one like /tmp; one warning says
// why) "<cache>/<identifier>/instance", made 0700 when missing.
Result<Folder> instance_folder(const std::string& given, const std::string& identifier);

// The data folder, made as the database's start makes it when missing: the folders above it as
// usual, the folder itself 0700. It is the user's own; a link to it is followed, as everywhere.
Result<Folder> open_data_folder(const std::string& path);

// Why the file open at `fd` may not be trusted as this user's own; empty when it may.
std::string judge_own_file(int fd);

// The address of `path`, reached through the open folder `folder_fd` when the path is longer
// than an address holds; false when even that is too long.
bool address_of(const std::string& path, int folder_fd, const std::string& name, sockaddr_un& addr);

// Where the holder of the lock listens, as it wrote in the data folder.
struct Listener {
  std::string path;
  utils::UniqueFd folder;  // the judged folder of the socket; the address may go through it
  sockaddr_un addr{};
  std::string problem;  // why it cannot be reached from here; empty: it may be
};

// The listener named by the address file: none while the file is missing or does not read as
// whole (its holder has not listened yet); an error when the file is not one this start may
// trust. Only reads; keys other than "socket" (files of earlier releases hold a "pid") are
// ignored.
Result<std::optional<Listener>> read_listener(const Folder& data);

// Replaces the address file in the data folder open at `data_fd` (shown as `data_path`) with
// `socket_path`, whole (written beside it, then renamed). Only the holder of the lock calls it.
Status write_listener(int data_fd, const std::string& data_path, const std::string& socket_path);

// Whether the address file in the data folder open at `data_fd` is this user's and names
// `socket_path`; false when it is gone, unreadable, or holds anything else (a sync tool's copy,
// garbage).
bool names_listener(int data_fd, const std::string& socket_path);

}  // namespace vantrel::plugins::instance
