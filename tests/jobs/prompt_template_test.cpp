// Template filling: one left-to-right pass (inserted text is never filled again), lines of
// placeholders without a value dropped from the template only, blank-line runs, trimming, the
// file and tree sections, the sections a context carries.

#include <gtest/gtest.h>

#include "job_processors/prompt_template.hpp"

namespace vantrel::job_processors {
namespace {

UnifiedPromptContext base() {
  UnifiedPromptContext c;
  c.project_directory = "/home/me/project";
  c.task_type = models::TaskType::TaskRefinement;
  return c;
}

std::string fill(std::string_view tmpl, const UnifiedPromptContext& c) { return process_template(tmpl, c, "2026-01-02"); }

TEST(PromptTemplate, PlaceholdersAndTheirValues) {
  UnifiedPromptContext c = base();
  c.model_name = "openai/gpt-4o";
  c.session_name = "My session";
  c.custom_instructions = "Be brief.";
  c.language = "German";
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  for (const Case& k : {
           Case{"Model {{MODEL_NAME}} in {{SESSION_NAME}}", "Model openai/gpt-4o in My session"},
           Case{"{{TASK_TYPE}} on {{CURRENT_DATE}}", "task_refinement on 2026-01-02"},
           Case{"dir={{PROJECT_DIRECTORY}} lang={{LANGUAGE}}", "dir=/home/me/project lang=German"},
           Case{"{{CUSTOM_INSTRUCTIONS}}{{CUSTOM_INSTRUCTIONS}}", "Be brief.Be brief."},
           Case{"{{UNKNOWN}} and {{MODEL_NAME", "{{UNKNOWN}} and {{MODEL_NAME"},
           Case{"{{{{MODEL_NAME}}}}", "{{openai/gpt-4o}}"},
           // The last two braces of a run open the placeholder, whatever the run's length.
           Case{"x {{{MODEL_NAME}}}", "x {openai/gpt-4o}"},
           Case{"{{{{{SESSION_NAME}}", "{{{My session"},
           Case{"{{ABC{{MODEL_NAME}}", "{{ABCopenai/gpt-4o"},
           Case{"{{}}{{MODEL_NAME}}}}", "{{}}openai/gpt-4o}}"},
           Case{"{{PROJECT_CONTEXT}} stays out", "stays out"},
       }) {
    EXPECT_EQ(fill(k.tmpl, c), k.expected) << k.tmpl;
  }
}

TEST(PromptTemplate, InsertedTextIsNeverFilledAgain) {
  UnifiedPromptContext c = base();
  c.model_name = "{{SESSION_NAME}}";
  c.session_name = "S";
  c.file_contents = FileContents{{"b.txt", "uses {{MODEL_NAME}} and {{FILE_CONTENTS}}\n\n\n\nend  "}, {"a.txt", "{{SESSION_NAME}}"}};
  const std::string out = fill("Model: {{MODEL_NAME}}\n\n{{FILE_CONTENTS}}\nSession {{SESSION_NAME}}", c);
  EXPECT_EQ(out,
            "Model: {{SESSION_NAME}}\n\n"
            "<file_contents>\n"
            "  <file path=\"a.txt\">\n{{SESSION_NAME}}\n  </file>\n"
            "  <file path=\"b.txt\">\nuses {{MODEL_NAME}} and {{FILE_CONTENTS}}\n\n\n\nend  \n  </file>\n"
            "</file_contents>\n"
            "Session S");
}

TEST(PromptTemplate, LinesOfMissingPlaceholdersAreRemovedFromTheTemplateOnly) {
  UnifiedPromptContext c = base();
  EXPECT_EQ(fill("First paragraph.\n\n{{FILE_CONTENTS}}\n\nSecond paragraph.", c), "First paragraph.\n\nSecond paragraph.");
  EXPECT_EQ(fill("First paragraph.\n{{FILE_CONTENTS}}\nSecond paragraph.", c), "First paragraph.\nSecond paragraph.");
  EXPECT_EQ(fill("A\n  {{MODEL_NAME}} {{SESSION_NAME}}  \nB", c), "A\nB");
  EXPECT_EQ(fill("Use {{MODEL_NAME}} here\nB", c), "Use  here\nB");
  // Without a language the placeholder goes in place and its line stays.
  EXPECT_EQ(fill("Language: {{LANGUAGE}}\nNext", c), "Language: \nNext");
  EXPECT_EQ(fill("A\n{{LANGUAGE}}\nB", c), "A\n\nB");
  // A value that is present but empty counts as present: nothing is removed.
  c.custom_instructions = "";
  EXPECT_EQ(fill("A\n{{CUSTOM_INSTRUCTIONS}}\nB", c), "A\n\nB");
  // A blank project directory leaves its placeholder as it is.
  c.project_directory = "  ";
  EXPECT_EQ(fill("in {{PROJECT_DIRECTORY}}", c), "in {{PROJECT_DIRECTORY}}");
  // A value holding a line that is only a missing placeholder keeps it.
  c.session_name = "x\n{{MODEL_NAME}}\ny";
  EXPECT_EQ(fill("{{SESSION_NAME}}\n{{MODEL_NAME}}", c), "x\n{{MODEL_NAME}}\ny");
}

TEST(PromptTemplate, BlankLineRunsLineEndsAndTrimming) {
  UnifiedPromptContext c = base();
  EXPECT_EQ(fill("  \n\nA\n\n\n\nB \n \t\n  \nC\n\n", c), "A\n\nB \n\nC");
  // Carriage returns stay, except inside collapsed runs; once a missing placeholder's line is
  // removed, every line end of the template is a single line feed.
  EXPECT_EQ(fill("A\r\nB\r\n\r\n\r\nC", c), "A\r\nB\r\n\nC");
  EXPECT_EQ(fill("A\r\n{{MODEL_NAME}}\r\nB\r\n", c), "A\nB");
  EXPECT_EQ(collapse_blank_line_runs("x\n\u00a0\n\u3000\ny"), "x\n\ny");
  EXPECT_EQ(collapse_blank_line_runs("x\n \ny"), "x\n \ny");
}

TEST(PromptTemplate, FileAndTreeSections) {
  UnifiedPromptContext c = base();
  c.file_contents = FileContents{};
  c.directory_tree = "  \n ";
  EXPECT_EQ(fill("A\n{{FILE_CONTENTS}}\n{{DIRECTORY_TREE}}\nB", c), "A\nB");
  EXPECT_EQ(get_context_sections_used(c), (std::vector<std::string>{"file_contents", "directory_tree"}));

  c.file_contents = FileContents{{"src/z.rs", "z"}, {"src/a.rs", "a"}};
  c.directory_tree = "src/\n  a.rs";
  c.custom_instructions = "ci";
  EXPECT_EQ(fill("{{DIRECTORY_TREE}}\n{{FILE_CONTENTS}}", c),
            "<project_structure>\nsrc/\n  a.rs\n</project_structure>\n"
            "<file_contents>\n  <file path=\"src/a.rs\">\na\n  </file>\n  <file path=\"src/z.rs\">\nz\n  </file>\n</file_contents>");
  EXPECT_EQ(get_context_sections_used(c),
            (std::vector<std::string>{"file_contents", "directory_tree", "custom_instructions"}));
  EXPECT_EQ(get_context_sections_used(base()), std::vector<std::string>{});
}

// Ill-formed bytes of the template become U+FFFD and nothing else changes: a byte that
// announces a longer character never swallows the line feed after it.
TEST(PromptTemplate, IllFormedBytesBecomeReplacementCharacters) {
  UnifiedPromptContext c = base();
  c.model_name = "M";
  struct Case {
    std::string tmpl, expected;
  };
  const Case cases[] = {
      {"a\xC0\nb", "a\uFFFD\nb"},
      {"a\n\n\xC0\n\nb", "a\n\n\uFFFD\n\nb"},
      {"a\n\n\n\xE2\x80\nb", "a\n\n\uFFFD\nb"},
      {"\xF0\x9F\x98 {{MODEL_NAME}}\xFF", "\uFFFD M\uFFFD"},
      {"x\xC0\n{{SESSION_NAME}}\ny", "x\uFFFD\ny"},
      {"\xED\xA0\x80z", "\uFFFD\uFFFD\uFFFDz"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.tmpl));
    EXPECT_EQ(fill(k.tmpl, c), k.expected);
  }
  EXPECT_EQ(collapse_blank_line_runs("x\n\xC0\n\ny"), "x\n\xC0\n\ny");
}

// A large template of braces and names is filled like a small one (the scan is linear; the
// benchmark measures its speed).
TEST(PromptTemplate, LargeTemplatesOfBracesAreFilled) {
  UnifiedPromptContext c = base();
  c.model_name = "M";
  const std::string braces(1 << 20, '{');
  EXPECT_EQ(fill(braces + "MODEL_NAME}}", c), std::string((1 << 20) - 2, '{') + "M");
  std::string names;
  while (names.size() < (1u << 20)) names += "{{NOT_A_NAME ";
  EXPECT_EQ(fill(names + "{{MODEL_NAME}}", c), names + "M");
}

TEST(PromptTemplate, TheDateIsTodayInUtc) {
  const std::string out = process_template("{{CURRENT_DATE}}", base());
  ASSERT_EQ(out.size(), 10u);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  EXPECT_EQ(out, buf);
}

}  // namespace
}  // namespace vantrel::job_processors
