#include "job_processors/prompt_template.hpp"

#include <array>
#include <chrono>
#include <ctime>

#include "utils/text_utils.hpp"

namespace vantrel::job_processors {

namespace {

// What happens to one placeholder of the template.
enum class Fill {
  Value,     // replaced by its value
  Leftover,  // no value: removed, and its line with it when nothing else stands there
  InPlace,   // no value: removed, its line stays ({{LANGUAGE}})
  Literal,   // stays as it is ({{PROJECT_DIRECTORY}} for a blank directory, unknown names)
};

struct Token {
  Fill fill = Fill::Literal;
  std::string_view text;  // the literal text, or the placeholder itself
  const std::string* value = nullptr;
};

struct Values {
  std::string custom_instructions, model_name, session_name, task_type, project_directory, language, date, files,
      tree;
  bool has_custom = false, has_model = false, has_session = false, has_directory = false, has_language = false,
       has_files = false, has_tree = false;
};

Token classify(std::string_view name, std::string_view placeholder, const Values& v) {
  auto value_or = [&](bool present, const std::string& value, Fill missing) {
    return present ? Token{Fill::Value, placeholder, &value} : Token{missing, placeholder, nullptr};
  };
  if (name == "CUSTOM_INSTRUCTIONS") return value_or(v.has_custom, v.custom_instructions, Fill::Leftover);
  if (name == "MODEL_NAME") return value_or(v.has_model, v.model_name, Fill::Leftover);
  if (name == "SESSION_NAME") return value_or(v.has_session, v.session_name, Fill::Leftover);
  if (name == "TASK_TYPE") return {Fill::Value, placeholder, &v.task_type};
  if (name == "PROJECT_DIRECTORY") return value_or(v.has_directory, v.project_directory, Fill::Literal);
  if (name == "LANGUAGE") return value_or(v.has_language, v.language, Fill::InPlace);
  if (name == "CURRENT_DATE") return {Fill::Value, placeholder, &v.date};
  if (name == "FILE_CONTENTS") return value_or(v.has_files, v.files, Fill::Leftover);
  if (name == "DIRECTORY_TREE") return value_or(v.has_tree, v.tree, Fill::Leftover);
  if (name == "PROJECT_CONTEXT") return {Fill::Leftover, placeholder, nullptr};
  return {Fill::Literal, placeholder, nullptr};
}

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// The template text cut into literal pieces and placeholders, left to right, in one linear scan:
// a placeholder is "{{", a known name (capitals and underscores) and "}}"; the last two of a run
// of opening braces start it, so "{{{NAME}}}" keeps one brace on each side. Each character is
// looked at a bounded number of times: a run of name characters follows one "{{" only.
std::vector<Token> tokenize(std::string_view text, const Values& v) {
  std::vector<Token> out;
  std::size_t literal_from = 0;
  std::size_t i = 0;
  while (i + 1 < text.size()) {
    if (text[i] != '{' || text[i + 1] != '{') {
      ++i;
      continue;
    }
    std::size_t end = i + 2;
    while (end < text.size() && is_name_char(text[end])) ++end;
    const bool closed = end + 1 < text.size() && text[end] == '}' && text[end + 1] == '}';
    Token token{};
    if (closed && end > i + 2) token = classify(text.substr(i + 2, end - i - 2), text.substr(i, end + 2 - i), v);
    if (!closed || token.fill == Fill::Literal) {
      // Not a placeholder here: past the name characters (none of them opens one), or one brace
      // on when a further "{" follows.
      i = end > i + 2 ? end : i + 1;
      continue;
    }
    if (i > literal_from) out.push_back({Fill::Literal, text.substr(literal_from, i - literal_from), nullptr});
    out.push_back(token);
    i = literal_from = end + 2;
  }
  if (literal_from < text.size()) out.push_back({Fill::Literal, text.substr(literal_from), nullptr});
  return out;
}

bool is_blank(std::string_view text) { return utils::trim_unicode_whitespace(text).empty(); }

struct Piece {
  bool value = false;
  std::string text;
};

void append_literal(std::vector<Piece>& out, std::string_view text) {
  if (text.empty()) return;
  if (out.empty() || out.back().value) out.push_back({false, {}});
  out.back().text.append(text);
}

void append_tokens(std::vector<Piece>& out, const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    switch (t.fill) {
      case Fill::Literal:
        append_literal(out, t.text);
        break;
      case Fill::Value:
        if (!t.value->empty()) out.push_back({true, *t.value});
        break;
      case Fill::Leftover:
      case Fill::InPlace:
        break;
    }
  }
}

// The white-space character at text[i] and its length, or 0 when none stands there (an
// ill-formed byte is never white space).
std::size_t white_space_at(std::string_view text, std::size_t i, char32_t& c) {
  const std::size_t size = utils::utf8_char_at(text, i, &c);
  return size != 0 && utils::is_unicode_white_space(c) ? size : 0;
}

std::string today_utc() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string collapse_blank_line_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n') {
      out.push_back(text[i++]);
      continue;
    }
    // The run of white space starting at this line feed, and the line feeds in it.
    std::size_t end = i;
    std::size_t feeds = 0;
    std::size_t last_feed = i;
    while (end < text.size()) {
      char32_t c = 0;
      const std::size_t size = white_space_at(text, end, c);
      if (size == 0) break;
      if (c == U'\n') {
        ++feeds;
        last_feed = end;
      }
      end += size;
    }
    if (feeds >= 3) {
      out += "\n\n";
      i = last_feed + 1;
    } else {
      out.append(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::string build_file_section(const UnifiedPromptContext& context) {
  if (!context.file_contents || context.file_contents->empty()) return {};
  std::string out = "<file_contents>\n";
  for (const auto& [path, text] : *context.file_contents) {
    out += "  <file path=\"";
    out += path;
    out += "\">\n";
    out += text;
    out += "\n  </file>\n";
  }
  out += "</file_contents>";
  return out;
}

std::string build_tree_section(const UnifiedPromptContext& context) {
  if (!context.directory_tree || is_blank(*context.directory_tree)) return {};
  return "<project_structure>\n" + *context.directory_tree + "\n</project_structure>";
}

std::string process_template(std::string_view raw_template, const UnifiedPromptContext& context,
                             std::optional<std::string> today) {
  // Ill-formed bytes of the template become U+FFFD; everything else stays as it is.
  std::string lossy;
  std::string_view template_text = raw_template;
  if (!utils::is_valid_utf8(raw_template)) template_text = lossy = utils::to_utf8_lossy(raw_template);
  Values v;
  if (context.custom_instructions) v.has_custom = true, v.custom_instructions = *context.custom_instructions;
  if (context.model_name) v.has_model = true, v.model_name = *context.model_name;
  if (context.session_name) v.has_session = true, v.session_name = *context.session_name;
  v.task_type = std::string(models::to_string(context.task_type));
  if (!is_blank(context.project_directory)) v.has_directory = true, v.project_directory = context.project_directory;
  if (context.language) v.has_language = true, v.language = *context.language;
  v.date = today ? *today : today_utc();
  v.files = build_file_section(context);
  v.has_files = !v.files.empty();
  v.tree = build_tree_section(context);
  v.has_tree = !v.tree.empty();

  const std::vector<Token> all = tokenize(template_text, v);
  bool any_leftover = false;
  for (const Token& t : all) any_leftover = any_leftover || t.fill == Fill::Leftover;

  std::vector<Piece> pieces;
  if (!any_leftover) {
    append_tokens(pieces, all);
  } else {
    // Line by line: a line with only placeholders that have no value (and white space) is
    // dropped; the lines left are joined with single line feeds.
    bool first = true;
    std::size_t pos = 0;
    while (pos < template_text.size()) {
      std::size_t end = template_text.find('\n', pos);
      std::string_view line =
          template_text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      pos = end == std::string_view::npos ? template_text.size() : end + 1;
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      const std::vector<Token> tokens = tokenize(line, v);
      bool has_leftover = false;
      bool only_blank = true;
      for (const Token& t : tokens) {
        if (t.fill == Fill::Leftover)
          has_leftover = true;
        else if (t.fill == Fill::Value || (t.fill == Fill::Literal && !is_blank(t.text)))
          only_blank = false;
      }
      if (has_leftover && only_blank) continue;
      if (!first) append_literal(pieces, "\n");
      first = false;
      append_tokens(pieces, tokens);
    }
  }

  // The template's own text is tidied; inserted values stay exactly as they are.
  for (Piece& p : pieces)
    if (!p.value) p.text = collapse_blank_line_runs(p.text);
  // Outer white space of the template is trimmed: the start of the first piece and the end of the
  // last one when those are template text.
  if (!pieces.empty() && !pieces.front().value) {
    const std::string& t = pieces.front().text;
    const std::string_view trimmed = utils::trim_unicode_whitespace(t);
    pieces.front().text = trimmed.empty() ? std::string() : t.substr(static_cast<std::size_t>(trimmed.data() - t.data()));
  }
  if (!pieces.empty() && !pieces.back().value) {
    const std::string& t = pieces.back().text;
    const std::string_view trimmed = utils::trim_unicode_whitespace(t);
    pieces.back().text =
        trimmed.empty() ? std::string() : t.substr(0, static_cast<std::size_t>(trimmed.data() - t.data()) + trimmed.size());
  }
  std::string out;
  for (const Piece& p : pieces) out += p.text;
  return out;
}

std::vector<std::string> get_context_sections_used(const UnifiedPromptContext& context) {
  std::vector<std::string> out;
  if (context.file_contents) out.emplace_back("file_contents");
  if (context.directory_tree) out.emplace_back("directory_tree");
  if (context.custom_instructions) out.emplace_back("custom_instructions");
  return out;
}

}  // namespace vantrel::job_processors
