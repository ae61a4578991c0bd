#pragma once
// A stored page state ("state_v1") with a history of a given size, written as the page writes it
// (the same members in the same order), for the benchmarks that measure how costs grow with what
// a user keeps. Deterministic: the same counts give the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::bench {

struct HistorySize {
  std::size_t transcripts = 0;
  std::size_t recordings = 0;
};

namespace detail {

inline constexpr std::string_view kWords[] = {
    "the", "meeting", "notes", "for", "tomorrow", "please", "send", "draft", "review", "budget",
    "client", "update", "quickly", "project", "timeline", "and", "with", "design", "call", "team",
};

// About 40 to 80 words of text, varied by the item's index.
inline std::string sentence(std::size_t index) {
  std::string text;
  const std::size_t words = 40 + (index * 7) % 41;
  for (std::size_t w = 0; w < words; ++w) {
    if (w) text += ' ';
    text += kWords[(index * 31 + w * 17) % std::size(kWords)];
  }
  text += '.';
  return text;
}

}  // namespace detail

// Times go back from `newest_ms` one minute an item, newest first, as the page keeps its lists.
inline std::string seeded_state_text(HistorySize size, std::int64_t newest_ms = 1'790'000'000'000) {
  std::string out;
  out.reserve(64 + size.transcripts * 700 + size.recordings * 900);
  out += R"({"version":4,"recordings":[)";
  for (std::size_t i = 0; i < size.recordings; ++i) {
    const auto created = newest_ms - static_cast<std::int64_t>(i) * 60'000;
    if (i) out += ',';
    out += R"({"path":"/home/user/.local/share/vantrel/recordings/recording-)" + std::to_string(created) +
           R"(.mp4","durationMs":)" + std::to_string(30'000 + (i % 50) * 1'000) +
           R"(,"frameRate":5,"fileSizeBytes":)" + std::to_string(2'000'000 + (i % 97) * 10'000) +
           R"(,"createdAt":)" + std::to_string(created) + R"(,"attempts":[{"id":"attempt-)" +
           std::to_string(i) + R"(","createdAt":)" + std::to_string(created + 5'000) +
           R"(,"prompt":"Summarise what happens on screen","status":"done","result":{"summary":")" +
           detail::sentence(i + 1) + R"("}}],"goal":"Find the bug"})";
  }
  out += R"(],"selectedPath":null,"autoProcessOnStop":true,)"
         R"("preferences":{"recordAudio":true,"frameRate":5,"videoQualityMode":"balanced"},)"
         R"("activeView":"studio","voiceItems":[)";
  for (std::size_t i = 0; i < size.transcripts; ++i) {
    const auto created = newest_ms - static_cast<std::int64_t>(i) * 60'000;
    if (i) out += ',';
    out += R"({"id":"voice-)" + std::to_string(created) + '-' + std::to_string(i) +
           R"(","createdAt":)" + std::to_string(created) + R"(,"durationMs":)" +
           std::to_string(4'000 + (i % 30) * 500) + R"(,"text":")" + detail::sentence(i) +
           R"(","languageCode":"en","pasted":)" + (i % 3 ? "true" : "false");
    if (i % 4 == 0) out += R"(,"refinedText":")" + detail::sentence(i + 2) + '"';
    out += '}';
  }
  out += R"(],"selectedVoiceId":null,)"
         R"("voicePreferences":{"languageCode":"en","vocabularyHints":"Vantrel, FFmpeg",)"
         R"("transcriptionModel":"google/gemini-3-flash-preview-transcribe",)"
         R"("refinementModel":"openai/gpt-5.2-2025-12-11","autoPaste":true},)"
         R"("shortcutPreferences":{"videoShortcut":"Control+Shift+R","voiceShortcut":"Control+Shift+D"}})";
  return out;
}

}  // namespace vantrel::bench
