#pragma once
// Transcription of an audio clip through the maker's server: the checks, the multipart upload to
// "/api/audio/transcriptions" at the address of the server client in its slot, one token renewal
// and resend after a 401, and the transcript of the answer.

#include <cstdint>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "framework/app_handle.hpp"
#include "runtime/task.hpp"

namespace vantrel::dictation {

struct TranscriptionRequest {
  std::string audio;  // the whole file
  std::int64_t duration_ms = 0;
  std::string mime_type;  // only logged; the type sent comes from the file name
  std::string filename;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<float> temperature;
  std::optional<std::string> model;
};

inline constexpr std::size_t kMinAudioBytes = 1024;
inline constexpr std::size_t kMaxPromptChars = 1000;

// The transcript (the answer's "text", unchanged; empty when the answer has none).
runtime::Task<Result<std::string>> transcribe_audio(framework::AppHandle app, TranscriptionRequest request);

// The MIME type of an audio file name (ValidationError for a missing or unknown extension).
Result<std::string> get_mime_type_from_filename(std::string_view filename);

}  // namespace vantrel::dictation
