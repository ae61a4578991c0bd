// The program's real command rows against the command list the page is written for: every one of
// the 74 commands with its mode, its error form, its JSON arguments in the order they are taken
// (key, type, optional) and its injected state objects. A row that differs, a row that is not in
// the list and a listed command without a row all fail here.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/command_dispatch.hpp"
#include "headless/headless_app.hpp"

namespace vantrel::commands {
namespace {

// Short names for the cells of the list below. The constant text is an error form; the word text
// inside an argument string is a JSON type.
constexpr Mode sync = Mode::sync;
constexpr Mode async = Mode::async;
constexpr ErrorForm serializable = ErrorForm::serializable;
constexpr ErrorForm text = ErrorForm::text;
constexpr ErrorForm none = ErrorForm::none;

// One row of the expected list. The views point at string literals, so they stay valid for the
// whole run and can serve as map keys in the tests.
struct Listed {
  std::string_view name;
  Mode mode;
  ErrorForm errors;
  // The JSON arguments in the order they are taken: "key type" separated by ", "; a trailing "?"
  // on the type marks an optional argument.
  std::string_view args;
  // The injected state objects by field ("appState", "tokenManager", "billingClient") and
  // "request" for the command that takes the whole request. The application handle is not listed.
  std::string_view injected;
};

// clang-format off
const std::vector<Listed> kCommandList = {
    // Sign-in and tokens.
    {"bootstrap_local_test_auth_token", async, serializable, "token text?", "appState tokenManager"},
    {"check_auth_status_and_exchange_token", async, serializable, "pollingId text", "appState tokenManager"},
    {"get_app_jwt", async, serializable, "", "tokenManager"},
    {"get_user_info_with_app_jwt", async, serializable, "", ""},
    {"logout_auth0", async, serializable, "", "appState tokenManager"},
    {"refresh_app_jwt_auth0", async, serializable, "", "appState tokenManager"},
    {"set_app_jwt", async, serializable, "token text?", "tokenManager"},
    {"start_auth0_login_flow", async, serializable, "providerHint text?", "appState"},
    // Dictation, shortcuts and video analysis.
    {"clear_native_shortcuts_command", async, text, "", ""},
    {"configure_native_shortcuts_command", async, text,
     "videoShortcut text, voiceShortcut text, requestAccessibilityPermission bool?", ""},
    {"is_native_modifier_shortcut_registered_command", async, text, "shortcut text", ""},
    {"register_native_modifier_shortcut_command", async, text, "shortcut text, requestAccessibilityPermission bool?", ""},
    {"remux_video_command", async, text, "path text", ""},
    {"start_native_dictation_command", async, text, "language text?, prompt text?, model text?", ""},
    {"set_dictation_listening_command", async, text, "listening bool", ""},
    {"stop_native_dictation_command", async, text, "", ""},
    {"stop_screen_recording", sync, text, "", ""},
    {"transcribe_audio_command", async, serializable,
     "audioData bytes, durationMs int64, mimeType text, filename text, language text?, prompt text?, "
     "temperature float32?, model text?", ""},
    {"unregister_native_modifier_shortcut_command", async, text, "shortcut text", ""},
    {"vantrel_analyze_video_command", async, text,
     "videoPath text, prompt text, durationMs int64, framerate uint32, model text?, temperature float32?, "
     "systemPrompt text?", "appState tokenManager"},
    {"vantrel_refine_text_command", async, text,
     "text text, instruction text?, model text?, temperature float32?, maxTokens uint32?", "appState tokenManager"},
    {"vantrel_set_clipboard_text_command", async, text, "text text", ""},
    {"vantrel_try_paste_command", async, text, "", ""},
    // Runtime AI configuration.
    {"fetch_runtime_ai_config", async, serializable, "", ""},
    {"get_default_task_configurations", async, serializable, "", ""},
    {"get_providers_with_models", async, serializable, "", ""},
    // Files, settings and logging.
    {"append_binary_file_raw_command", async, serializable, "", "request"},
    {"append_to_log_file", async, serializable, "relPath text, content text", ""},
    {"create_directory_command", async, serializable, "path text, projectDirectory text?", ""},
    {"create_unique_filepath_command", async, serializable,
     "requestId text, sessionName text, extension text, projectDirectory text?, targetDirName text?", ""},
    {"delete_file_command", async, serializable, "path text, projectDirectory text?", ""},
    {"get_app_data_directory_command", async, serializable, "", ""},
    {"get_disk_space_command", async, serializable, "path text", ""},
    {"get_files_metadata_command", async, text, "filePaths texts, projectDirectory text?", ""},
    {"get_home_directory_command", async, text, "", ""},
    {"get_key_value_command", async, serializable, "key text", ""},
    {"get_state_head_command", async, serializable, "", "request"},
    {"get_state_items_command", async, serializable, "", "request"},
    {"get_temp_dir_command", async, serializable, "", ""},
    {"is_onboarding_completed_command", async, serializable, "", "appState"},
    {"list_project_files_command", async, text, "projectDirectory text", ""},
    {"log_client_error", async, serializable,
     "level text, errorType text, message text, context text?, stack text?, metadata text?, appVersion text?, "
     "platform text?", ""},
    {"move_file_command", async, serializable,
     "sourcePath text, destinationPath text, projectDirectory text?, overwrite bool?", ""},
    {"normalize_path_command", async, serializable, "path text, addTrailingSlash bool?", ""},
    {"open_system_settings_section_command", async, serializable, "section text", ""},
    {"path_basename_command", sync, serializable, "path text", ""},
    {"path_dirname_command", sync, serializable, "path text", ""},
    {"path_extname_command", sync, serializable, "path text", ""},
    {"path_is_absolute_command", sync, none, "path text", ""},
    {"path_join_command", sync, serializable, "paths texts", ""},
    {"read_file_content_command", async, serializable, "path text, projectDirectory text?, encoding text?", ""},
    {"sanitize_filename_command", sync, none, "name text", ""},
    {"set_key_value_command", async, serializable, "key text, value text", ""},
    {"set_onboarding_completed_command", async, serializable, "", "appState"},
    {"write_file_content_command", async, serializable, "path text, content text, projectDirectory text?", ""},
    // Billing, consent and region.
    {"create_billing_portal_session_command", async, serializable, "", "billingClient"},
    {"create_credit_purchase_checkout_session_command", async, serializable, "amount float64", "billingClient"},
    {"detect_user_region_command", async, text, "", ""},
    {"download_invoice_pdf_command", async, serializable, "invoiceId text, pdfUrl text", "billingClient"},
    {"get_auto_top_off_settings_command", async, serializable, "", "billingClient"},
    {"get_available_regions_command", async, none, "", "appState"},
    {"get_billing_dashboard_data_command", async, serializable, "", "billingClient"},
    {"get_checkout_session_status_command", async, serializable, "sessionId text", "billingClient"},
    {"get_credit_details_command", async, serializable, "", "billingClient"},
    {"get_credit_history_command", async, serializable, "limit int32?, offset int32?, search text?", "billingClient"},
    {"get_credit_purchase_fee_tiers_command", async, serializable, "", "billingClient"},
    {"get_detailed_usage_with_summary_command", async, serializable, "startDate text, endDate text", "billingClient"},
    {"get_payment_methods_command", async, serializable, "", "billingClient"},
    {"get_selected_server_url_command", async, serializable, "", "appState"},
    {"list_invoices_command", async, serializable, "limit int32?, startingAfter text?", "billingClient"},
    {"reveal_file_in_explorer_command", async, serializable, "filePath text", ""},
    {"set_selected_server_url_command", async, serializable, "url text", "appState"},
    {"update_auto_top_off_settings_command", async, serializable, "request UpdateAutoTopOffRequest", "billingClient"},
    {"verify_consent_command", async, serializable, "region text", ""},
};
// clang-format on

// The commands whose rows are not built yet. A feature that adds a row removes its name here; a
// listed name that has a row fails the test below.
const std::set<std::string_view> kNotYetBuilt = {};

// The type of each injected state object, by field.
const std::map<std::string_view, std::string_view> kStateTypes = {
    {"appState", "AppState"},
    {"tokenManager", "TokenManager"},
    {"billingClient", "BillingClient"},
};

const char* mode_name(Mode m) { return m == Mode::sync ? "sync" : "async"; }
const char* form_name(ErrorForm e) {
  switch (e) {
    case ErrorForm::serializable: return "SerializableError";
    case ErrorForm::text: return "text";
    case ErrorForm::none: return "none";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point here when one is added.
  return "?";
}

// Cuts s at each occurrence of by: "appState tokenManager" cut at a space gives two items. Empty
// text gives no items rather than one empty item, which is what a command without injected state
// needs. A separator at the very end adds no empty item, but two in a row would.
std::vector<std::string> split(std::string_view s, std::string_view by) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto at = s.find(by);
    // When the separator is not found, at is npos and substr takes the whole rest, so the last
    // item needs no code of its own.
    out.emplace_back(s.substr(0, at));
    // Leaving here matters: npos plus a separator of length 1 wraps to 0, so remove_prefix would
    // drop nothing and the loop would not end.
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + by.size());
  }
  return out;
}

// A row's JSON arguments, written as the list writes them.
std::string written_args(const CommandRow& row) {
  // Keeps the JSON parameters in row order and skips the application handle, states and request.
  // An optional parameter with key token and type text becomes "token text?". The order is part of
  // the comparison, because the first failing argument in that order is the one a caller hears
  // about.
  std::vector<std::string> parts;
  for (const auto& p : row.params)
    if (p.kind == ParamInfo::Kind::json) parts.push_back(p.key + " " + p.type + (p.optional ? "?" : ""));
  std::string out;
  // The separator goes in front of an item once there is text before it, so two parts give "path
  // text, content text" with nothing trailing, and a row without JSON arguments gives an empty
  // string.
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

// A row's injected state fields and request, sorted, each state field with its type.
std::vector<std::string> written_injected(const CommandRow& row) {
  // Parameters of the json and app_handle kinds are left out here: the former are compared by
  // written_args, the latter is not part of the list.
  std::vector<std::string> out;
  for (const auto& p : row.params) {
    if (p.kind == ParamInfo::Kind::state) out.push_back(p.key + ":" + p.type);
    if (p.kind == ParamInfo::Kind::request) out.push_back("request");
  }
  // The list does not record where an injected object stands among the parameters, so both sides
  // are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the listed side in the form written_injected gives: "appState tokenManager" becomes
// appState:AppState and tokenManager:TokenManager.
std::vector<std::string> expected_injected(const Listed& listed) {
  std::vector<std::string> out;
  for (const auto& field : split(listed.injected, " ")) {
    auto type = kStateTypes.find(field);
    // The word request has no entry in kStateTypes and stays bare, just as written_injected writes
    // it. A misspelt field would stay bare too; the test of the list itself reports that case by
    // name.
    out.push_back(type == kStateTypes.end() ? field : field + ":" + std::string(type->second));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Turns a list into one line, so that a failed comparison prints both sides whole.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// Checks the list alone, without looking at a real row. The totals cross-check each other: 7 sync
// and 67 async make 74, and so do 53, 18 and 3 for the error forms. Adding, removing or changing a
// command means adjusting these numbers together with the list.
TEST(CommandList, ListsTheSeventyOneCommandsWithTheirModesAndErrorForms) {
  std::set<std::string_view> names;
  std::map<Mode, int> modes;
  std::map<ErrorForm, int> forms;
  for (const auto& c : kCommandList) {
    // insert reports false for a name already in the set, so a second entry is reported here with
    // its name, and the set's size then falls short of the total below.
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " is listed twice";
    // operator[] creates a missing count as zero, so no counter needs setting up.
    ++modes[c.mode];
    ++forms[c.errors];
    for (const auto& field : split(c.injected, " "))
      EXPECT_TRUE(field == "request" || kStateTypes.contains(field)) << c.name << ": " << field;
  }
  EXPECT_EQ(names.size(), 74u);
  EXPECT_EQ(modes[Mode::sync], 7);
  EXPECT_EQ(modes[Mode::async], 67);
  EXPECT_EQ(forms[ErrorForm::serializable], 53);
  EXPECT_EQ(forms[ErrorForm::text], 18);
  EXPECT_EQ(forms[ErrorForm::none], 3);
  // With an empty kNotYetBuilt this loop has nothing to do. Once a name is put there, it must be
  // spelt as in the list, or the exemption would apply to no listed command.
  for (auto name : kNotYetBuilt) EXPECT_TRUE(names.contains(name)) << name << " is not a command of the list";
}

// Works in both directions: first each real row is looked up in the list, then each listed command
// is looked up among the rows found. Differences are reported with EXPECT, so one run shows the
// mismatches of many rows at once.
TEST(CommandList, EveryRealRowHasItsListedShape) {
  std::map<std::string_view, const Listed*> listed;
  // Holds pointers into kCommandList, which is constant and outlives the test, so they cannot
  // dangle.
  for (const auto& c : kCommandList) listed[c.name] = &c;

  const auto rows = all_command_rows();
  std::set<std::string> built;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    built.insert(row.name);
    auto it = listed.find(row.name);
    if (it == listed.end()) {
      ADD_FAILURE() << "row " << row.name << " is not a command of the list";
      // There is no listed entry to compare with, and reading it->second at the end iterator would
      // be undefined, so the loop moves on to the next row.
      continue;
    }
    const Listed& want = *it->second;
    EXPECT_FALSE(kNotYetBuilt.contains(want.name)) << row.name << " has a row: remove it from kNotYetBuilt";
    // Comparing the names rather than the enumerators makes a failure print words such as sync and
    // async.
    EXPECT_STREQ(mode_name(row.mode), mode_name(want.mode));
    EXPECT_STREQ(form_name(row.errors), form_name(want.errors));
    EXPECT_EQ(written_args(row), want.args);
    EXPECT_EQ(joined(written_injected(row)), joined(expected_injected(want)));
  }
  for (const auto& c : kCommandList) {
    if (kNotYetBuilt.contains(c.name)) continue;
    EXPECT_TRUE(built.contains(std::string(c.name))) << c.name << " has no row and is not listed in kNotYetBuilt";
  }
  // Catches what the lookups above cannot. Two rows with one listed name and shape would pass
  // them, since built is a set, but would make 75 rows against 74 entries.
  EXPECT_EQ(rows.size() + kNotYetBuilt.size(), kCommandList.size());
}

// A record argument, as the billing request records are.
struct TopOffRecord {
  // Gives the type the reader that a record argument is decoded with. The test below only
  // describes the row and does not invoke it, so the returned value plays no part.
  static Result<TopOffRecord> from_json(const runtime::json::Value&, std::string_view) { return TopOffRecord{}; }
};
struct SomeState {};

// The written types of the argument kinds that the rows above compare, including those whose
// commands are still listed in kNotYetBuilt.
TEST(CommandList, RowsDescribeArgumentTypesAsTheListWritesThem) {
  using namespace rows;
  // The parameters and the body's arguments must agree one for one and in order: here twelve of
  // each. A state arrives as a shared_ptr and the request as a CommandRequest. The body exists to
  // satisfy the signature and is not run.
  auto described = row<Mode::async, ErrorForm::none>(
      "described",
      params(app_handle(), arg<std::vector<std::uint8_t>>("bytes"), arg<std::int64_t>("i64"),
             arg<std::optional<std::uint32_t>>("u32"), arg<std::optional<std::int32_t>>("i32"),
             arg<std::optional<float>>("f32"), arg<double>("f64"), arg<std::vector<std::string>>("texts"),
             arg<TopOffRecord>("request"), arg<std::optional<bool>>("flag"), state<SomeState>("someState"),
             request()),
      [](framework::AppHandle, std::vector<std::uint8_t>, std::int64_t, std::optional<std::uint32_t>,
         std::optional<std::int32_t>, std::optional<float>, double, std::vector<std::string>, TopOffRecord,
         std::optional<bool>, std::shared_ptr<SomeState>, CommandRequest) -> runtime::Task<int> { co_return 0; });
  // The JSON argument with the key request appears here with its record type, while the injected
  // request does not. The handle and the state are left out as well.
  EXPECT_EQ(written_args(described),
            "bytes bytes, i64 int64, u32 uint32?, i32 int32?, f32 float32?, f64 float64, texts texts, "
            "request TopOffRecord, flag bool?");
  // The row takes someState before the request; they come out the other way round because
  // written_injected sorts them. The type is written without its namespaces.
  EXPECT_EQ(joined(written_injected(described)), "request someState:SomeState");
}

// An injected state object that is not registered is refused before the body runs, with the
// framework's text naming the field, the command and the state type.
TEST(CommandList, RealRowsWithoutTheirStateAreRefusedWithTheFrameworksText) {
  // This test registers no state of its own: the builder gets the command table and no manage()
  // call from here, which is the situation the cases below depend on. The table has to be
  // installed before the builder is moved into the app.
  framework::Builder builder;
  ASSERT_TRUE(install_command_table(builder));
  test_support::HeadlessApp app(std::move(builder));
  ASSERT_TRUE(app.ready());
  struct Case {
    std::string command, field, type;
  };
  // The refusal names the state type with its namespaces, unlike the short type names in
  // kStateTypes, so the full names are spelled out here.
  const std::vector<Case> cases = {
      {"get_app_jwt", "tokenManager", "vantrel::auth::TokenManager"},
      {"is_onboarding_completed_command", "appState", "vantrel::app_state::AppState"},
      {"set_selected_server_url_command", "appState", "vantrel::app_state::AppState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The url is sent with each command because set_selected_server_url_command requires it;
    // without it the answer could be about the missing argument instead of the missing state. The
    // other two commands take no JSON arguments, and extra members are ignored.
    auto r = app.invoke(c.command, {{"url", "http://127.0.0.1:9"}});
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_text(), "state not managed for field `" + c.field + "` on command `" + c.command + "`: `" +
                                  c.type + "` must be registered with manage() before the command can run");
  }
}

}  // namespace
}  // namespace vantrel::commands
