#pragma once
// Path arithmetic on text, with the component rules the page relies on: "/" is the only
// separator, runs of separators count as one, a trailing separator is ignored, "." is dropped
// except as the first component of a relative path, and ".." is kept as a component of its own.
// Nothing here touches the file system.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::utils {

enum class ComponentKind { Root, CurDir, ParentDir, Normal };

struct PathComponent {
  ComponentKind kind;
  std::string_view text;  // "/" for the root
  std::size_t offset;     // where the component starts in the path text
};

std::vector<PathComponent> path_components(std::string_view path);

bool path_is_absolute(std::string_view path) noexcept;
// The parent: none for an empty path or the root alone; "" for a single relative name.
std::optional<std::string> path_parent(std::string_view path);
// The final component when it is an ordinary name.
std::optional<std::string> path_file_name(std::string_view path);
// The text after the last "." of the final name; none without a dot or with only a leading one.
std::optional<std::string> path_extension(std::string_view path);
// Appends each element in order: an absolute element replaces what came before, otherwise a "/"
// is inserted when the text so far is non-empty and does not end in "/". Nothing is normalised.
std::string path_join(const std::vector<std::string>& parts);
std::string path_join(std::string_view a, std::string_view b);

// The path written from its components ("/a//b/./c/" -> "/a/b/c"); ".." stays.
std::string path_lexical_form(std::string_view path);
// True when `path` equals `prefix` or lies beneath it, compared component by component
// ("/p/ab" is not beneath "/p/a").
bool path_starts_with(std::string_view path, std::string_view prefix);
// The components of `path` after those of `prefix`, joined with "/" ("" when equal); none when
// `path` does not start with `prefix`.
std::optional<std::string> path_strip_prefix(std::string_view path, std::string_view prefix);

}  // namespace vantrel::utils
