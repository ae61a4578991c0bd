#pragma once
// Command-table rows of dictation: transcribe_audio_command, start_native_dictation_command,
// stop_native_dictation_command, vantrel_set_clipboard_text_command, vantrel_try_paste_command,
// stop_screen_recording and vantrel_refine_text_command.
//
// The clipboard and paste commands use the platform::Clipboard registered in the state store
// (the desktop host registers one through dictation::install), else platform::fallback_clipboard();
// the paste goes only into the window that was in front when the dictation stopped
// (dictation::paste_transcript).

#include <vector>

#include "commands/command_rows.hpp"

namespace vantrel::commands {
std::vector<CommandRow> dictation_command_rows();
}  // namespace vantrel::commands
