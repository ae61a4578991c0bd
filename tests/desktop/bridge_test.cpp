// The page bridge on the GTK backend with a real web view under Xvfb: JSON invocations and
// replies, raw-body invocations, refused senders, events between pages and the native side,
// the page and asset schemes, the policy, and the "hud" window's definition and placement.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_harness.hpp"

namespace vantrel::desktop_test {
namespace {

using nlohmann::json;

// run() hands the harness to the body, which steers the page with eval and reads what the page
// reports by name. An ASSERT inside the body leaves only that lambda, so the result is checked
// again after it.
TEST(DesktopBridge, PageInvokesCommandsAndRawBodiesReachThemUnchanged) {
  Harness h;
  auto result = h.run([](Harness& h) {
    // Scripts use the page's T helper, so the test waits until the page has reported before it
    // sends one.
    auto loaded = h.reports->wait("loaded-main");
    ASSERT_TRUE(loaded) << "the test page never reported";
    EXPECT_EQ((*loaded)["origin"], "vantrel://localhost");
    EXPECT_EQ((*loaded)["keyLength"], 64);

    // U+2028 is legal in a JSON string but was a line end inside older script literals, so it
    // shows whether the text survives both directions. An unknown command rejects the promise with
    // a plain string, not an object.
    h.eval("main", "T.invoke('echo_command', {a: 1, text: 'h\\u2028i'}).then(v => T.report('echo', v));"
                   "T.invoke('no_such_command').catch(e => T.report('unknown', e));");
    auto echo = h.reports->wait("echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["a"], 1);
    EXPECT_EQ((*echo)["text"], "h\u2028i");
    auto unknown = h.reports->wait("unknown");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, "Command no_such_command not found");

    // 3 MB in one POST, with the caller's header, and an empty one; a wrong key gets 403 and runs
    // nothing.
    h.eval("main", R"JS(
      (async () => {
        const n = 3 * 1024 * 1024 + 17, body = new Uint8Array(n);
        for (let i = 0; i < n; i++) body[i] = (i * 31 + 7) & 0xff;
        const b = window.__VANTREL__;
        const send = (key) => fetch(b.ipcBase + encodeURIComponent('raw_check_command'), {method: 'POST',
          headers: {'x-file-path': '/tmp/clip.part', 'Content-Type': 'application/octet-stream',
                    'Vantrel-Invoke-Key': key}, body});
        try {
          const ok = await send(b.invokeKey);
          T.report('raw', {status: ok.status, value: await ok.json()});
          const none = await fetch(b.ipcBase + 'raw_check_command', {method: 'POST',
            headers: {'Vantrel-Invoke-Key': b.invokeKey}, body: new Uint8Array(0)});
          T.report('raw-empty', {status: none.status, value: await none.json()});
          const bad = await send('0'.repeat(64));
          T.report('raw-wrong-key', {status: bad.status});
        } catch (e) { T.report('raw', {error: String(e)}); }
      })();
    )JS");
    // The script's catch reports under the same name, so a failed fetch ends this wait with an
    // error text instead of a timeout, and dump() shows it below.
    auto raw = h.reports->wait("raw");
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)["status"], 200) << raw->dump();
    EXPECT_EQ((*raw)["value"]["length"], 3 * 1024 * 1024 + 17);
    // Byte i is (i * 31 + 7) & 0xff, which starts 7, 38, 69, so a lost or shifted byte breaks the
    // pattern.
    EXPECT_EQ((*raw)["value"]["pattern"], true);
    EXPECT_EQ((*raw)["value"]["path"], "/tmp/clip.part");
    // The key header serves the bridge alone; the command must not find it among the headers it
    // receives, while x-file-path does come through.
    EXPECT_EQ((*raw)["value"]["keySeen"], false);
    EXPECT_EQ((*raw)["value"]["window"], "main");
    auto empty = h.reports->wait("raw-empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["status"], 200) << empty->dump();
    EXPECT_EQ((*empty)["value"]["length"], 0);
    // The wrong key has 64 characters like a real one, so the refusal rests on the value and not
    // on the length.
    auto wrong = h.reports->wait("raw-wrong-key");
    ASSERT_TRUE(wrong);
    EXPECT_EQ((*wrong)["status"], 403);
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 0);
}

// Long messages are read away from the loop; every message, and a raw request sent after one,
// still reaches the commands in the order the page sent it. A text answer of a raw invocation is
// the body itself, unescaped; a text of megabytes is handed to the page's bridge in pieces before
// the answer, which names it and has no body; a long answer that is not UTF-8 text stays the
// body, byte for byte.
TEST(DesktopBridge, LongMessagesKeepTheirPlaceAndTextAnswersComeAsData) {
  Harness h;
  auto result = h.run([](Harness& h) {
    ASSERT_TRUE(h.reports->wait("loaded-main")) << "the test page never reported";
    h.eval("main", R"JS(
      (async () => {
        const long = 'x\u2028"'.repeat(200000);
        const calls = [];
        for (let n = 0; n < 12; n++) calls.push(T.invoke('arrival_command', n % 3 === 1 ? {n, long} : {n}));
        T.report('arrivals', await Promise.all(calls));
        const b = window.__VANTREL__;
        const send = (body) => fetch(b.ipcBase + 'raw_text_command', {method: 'POST', headers: {'Vantrel-Invoke-Key': b.invokeKey}, body});
        // A raw request sent after a long message waits for it.
        const behind = [T.invoke('arrival_command', {n: 12, long}),
                        fetch(b.ipcBase + 'arrival_command', {method: 'POST', headers: {'Vantrel-Invoke-Key': b.invokeKey}, body: '{}'}).then((r) => r.json())];
        T.report('raw-behind', await Promise.all(behind));
        const answer = async (text) => {
          const res = await send(text);
          const handed = res.headers.get('X-Vantrel-Handed-Text');
          const body = await res.text();
          const kept = T.texts[handed];
          delete T.texts[handed];
          const back = handed === null ? body : kept && kept.text;
          return {status: res.status, type: res.headers.get('Content-Type'), handed: handed !== null, body: body.length,
                  pieces: kept ? kept.pieces : 0, same: back === text, left: Object.keys(T.texts).length};
        };
        const short = '{"version":4,"voiceItems":[{"text":"caf\u00e9 \\"q\\" \u2028"}]}';
        T.report('text-answers', {short: await answer(short), long: await answer(short.repeat(30000)),
                                  longer: await answer(short.repeat(100000))});
        const bytes = new Uint8Array(1100000).fill(0x61);
        bytes[5] = 0xff;
        const res = await send(bytes);
        const back = new Uint8Array(await res.arrayBuffer());
        T.report('bytes-answer', {status: res.status, handed: res.headers.get('X-Vantrel-Handed-Text'),
                                  same: back.length === bytes.length && back.every((v, i) => v === bytes[i])});
      })().catch(e => T.report('arrivals', String(e)));
    )JS");
    // The calls with n = 1, 4, 7 and 10 carry about a megabyte each, the others next to nothing.
    // Each answer is the arrival number, and Promise.all keeps the order of the calls, so a short
    // call overtaking the first long one would give 1, 3, 2 at the front.
    auto arrivals = h.reports->wait("arrivals");
    ASSERT_TRUE(arrivals);
    EXPECT_EQ(*arrivals, json({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // The count goes on from 12: the long message has to get 13 and the raw request behind it 14,
    // although the two take different routes.
    auto behind = h.reports->wait("raw-behind");
    ASSERT_TRUE(behind);
    EXPECT_EQ(*behind, json({13, 14}));
    // The page compares the text it ends up with, from the body or from the pieces, with what it
    // sent. It takes its own entry out of T.texts first, so left is 0 unless something was stored
    // that no answer named.
    auto texts = h.reports->wait("text-answers");
    ASSERT_TRUE(texts);
    for (const char* kind : {"short", "long", "longer"}) {
      const json& answer = (*texts)[kind];
      EXPECT_EQ(answer["status"], 200) << kind << ": " << answer.dump();
      EXPECT_EQ(answer["type"], "text/plain; charset=utf-8") << kind;
      EXPECT_EQ(answer["same"], true) << kind << ": " << answer.dump();
      EXPECT_EQ(answer["left"], 0) << kind;
    }
    EXPECT_EQ((*texts)["short"]["handed"], false);
    // The short text is 55 bytes in UTF-8, so 30000 copies make 1.65 MB and 100000 make 5.5 MB.
    // Both arrive through the bridge, and the body of the response is empty.
    for (const char* kind : {"long", "longer"}) {
      EXPECT_EQ((*texts)[kind]["handed"], true) << kind;
      EXPECT_EQ((*texts)[kind]["body"], 0) << kind;
    }
    // 5.5 MB of two- and three-byte characters among others: cut into pieces, none inside one.
    EXPECT_GE((*texts)["longer"]["pieces"], 2);
    // A byte of 0xff cannot occur in UTF-8, so this one byte turns 1100000 letters into an answer
    // that is not text. The page compares all the bytes, which would catch a replacement character
    // in its place.
    auto bytes = h.reports->wait("bytes-answer");
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)["status"], 200) << bytes->dump();
    EXPECT_EQ((*bytes)["handed"], nullptr) << bytes->dump();
    EXPECT_EQ((*bytes)["same"], true) << bytes->dump();
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 0);
}

// A command still running when its page is loaded again answers nobody: the next page numbers
// its calls from 1 again, so it would take the gone page's answer for its own, and it would keep
// the pieces of a long text answer that nothing of it asked for.
TEST(DesktopBridge, AnswersOfAPageThatIsGoneReachNoOtherPage) {
  Harness h;
  auto result = h.run([](Harness& h) {
    ASSERT_TRUE(h.reports->wait("loaded-main")) << "the test page never reported";
    // T.next is read before the call, so id is the number that call is given.
    h.eval("main", "const id = T.next; T.invoke('hold_command'); T.report('held-id', id);");
    auto id = h.reports->wait("held-id");
    ASSERT_TRUE(id);
    // The reload may come only after the command has started, or there would be no running command
    // to answer. The index counts from 0, so this is the first one held.
    ASSERT_TRUE(h.reports->wait_nth("held", 0));
    // The same command through the raw route, whose answer is tied to a request instead of a call
    // number.
    h.eval("main", "const b = window.__VANTREL__; fetch(b.ipcBase + 'hold_command', "
                   "{method: 'POST', headers: {'Vantrel-Invoke-Key': b.invokeKey}, body: '{}'});");
    ASSERT_TRUE(h.reports->wait_nth("held", 1));
    h.eval("main", "location.reload();");
    ASSERT_TRUE(h.reports->wait_nth("loaded-main", 1)) << "the page did not load again";

    // The new page waits on a call with the number the gone page's call had.
    h.eval("main", "T.next = " + id->dump() + "; T.invoke('hold_command').then((v) => T.report('answer', v));");
    ASSERT_TRUE(h.reports->wait_nth("held", 2));
    const std::string long_text(3 << 20, 'g');
    // The two answers for the gone page are released first, so one that went astray would settle
    // the new page's call before its own answer came.
    ASSERT_TRUE(h.held->answer(0, "for the gone page"));
    ASSERT_TRUE(h.held->answer(1, long_text));
    ASSERT_TRUE(h.held->answer(2, "for this page"));
    auto answer = h.reports->wait("answer");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "for this page");

    // The gone page's long answer went out before this one: this page holds only its own.
    h.eval("main", R"JS(
      const b = window.__VANTREL__;
      fetch(b.ipcBase + 'raw_text_command', {method: 'POST', headers: {'Vantrel-Invoke-Key': b.invokeKey},
                                             body: 'h'.repeat(3 << 20)})
        .then((res) => {
          const handed = res.headers.get('X-Vantrel-Handed-Text');
          const own = T.texts[handed];
          delete T.texts[handed];
          T.report('kept', {own: own ? own.text.length : 0, others: Object.keys(T.texts).length});
        })
        .catch((e) => T.report('kept', String(e)));
    )JS");
    auto kept = h.reports->wait("kept");
    ASSERT_TRUE(kept);
    // own is the full 3145728 characters, and others counts what is left after that entry is
    // deleted, so the 3 MB of g would show here.
    EXPECT_EQ(*kept, json({{"own", 3 << 20}, {"others", 0}}));
  });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 0);
}

TEST(DesktopBridge, WrongKeyAndSubFrameGetNoAnswer) {
  Harness h;
  auto result = h.run([](Harness& h) {
    ASSERT_TRUE(h.reports->wait("loaded-main"));
    // A message with another key is dropped; a later good call is answered, so the bad one was
    // handled (in order) and left without an answer.
    h.eval("main", R"JS(
      T.invoke('report_command', {name: 'wrong-key', value: true}, 'f'.repeat(64)).then(() => T.report('wrong-key-answered', true));
      T.invoke('echo_command', {}).then(() => T.report('after-wrong', {pending: Object.keys(T.pending).length,
        subframeTried: !!window.subframeTried, subframeSawBridge: !!window.subframeSawBridge}));
    )JS");
    // The helper drops a call from T.pending once it is answered, so the 1 left is the call with
    // the wrong key.
    auto after = h.reports->wait("after-wrong");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["pending"], 1);
    // The frame must have tried, or not seeing the bridge would prove nothing.
    EXPECT_EQ((*after)["subframeTried"], true);
    EXPECT_EQ((*after)["subframeSawBridge"], false);
    // Nothing signals that something will not come, so late reports get a moment before their
    // absence is checked. A wrong-key report would mean that report_command had run.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(h.reports->has("wrong-key"));
    EXPECT_FALSE(h.reports->has("wrong-key-answered"));
    EXPECT_FALSE(h.reports->has("subframe"));
  });
  ASSERT_TRUE(result) << result.error().message();
}

// Standard error into a file while it lives (the bridge writes its refusals there).
class CapturedStderr {
 public:
  // Redirects descriptor 2 rather than the stderr stream, so output that other libraries write
  // straight to the descriptor is caught too. The flush sends earlier text to the old target
  // first.
  explicit CapturedStderr(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Restores standard error and returns the lines that begin with `prefix`.
  std::vector<std::string> lines_starting(const std::string& prefix) {
    // Pending text has to reach the file before it is read, and restore() flushes it. The capture
    // is over after this call.
    restore();
    std::vector<std::string> out;
    std::istringstream in(read_file(file_));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

 private:
  void restore() {
    // A negative saved_ means already restored, so the destructor does nothing after
    // lines_starting().
    if (saved_ < 0) return;
    // Flushed while descriptor 2 still points at the file, or the buffered lines would go to the
    // old target.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(DesktopBridge, MalformedAndDeeplyNestedMessagesAreRefusedWithOneLineEach) {
  Harness h;
  auto native = std::make_shared<Reports>();
  // The listener lives on the native side and may run after this lambda has returned, so it shares
  // ownership of the reports.
  h.builder.setup([native](const framework::AppHandle& app) -> Status {
    app.listen("nested", [native](const framework::Event& e) { native->add("nested", json::parse(e.payload)); });
    return {};
  });
  CapturedStderr captured(h.temp / "stderr.txt");
  auto result = h.run([&](Harness& h) {
    ASSERT_TRUE(h.reports->wait("loaded-main"));
    // Each of these reached the host's message handler and was refused there; none is answered.
    h.eval("main", R"JS(
      const b = window.__VANTREL__, key = b.invokeKey;
      const send = (m) => b.postMessage(typeof m === 'string' ? m : JSON.stringify(m));
      const deep = (n) => '['.repeat(n) + ']'.repeat(n);
      send({kind: 5});
      send({kind: 'invoke', id: 901, key, cmd: 'plugin:event|listen', payload: {event: 5, handler: 3}});
      send({kind: 'invoke', id: 902, key, cmd: 'plugin:event|listen', payload: {event: 'ping', handler: 'x'}});
      send({kind: 'invoke', id: 'x', key, cmd: 'echo_command'});
      send({kind: 'invoke', id: 903, key: 5, cmd: 'echo_command'});
      send({kind: 'invoke', id: 904, key, cmd: ['echo_command']});
      send('not json');
      send('{"kind":"invoke","kind":"invoke","id":905,"cmd":"echo_command","key":"' + key + '"}');
      send('{"kind":"invoke","id":906,"key":"' + key + '","cmd":"plugin:event|emit","payload":{"event":"nested","payload":' +
           deep(70000) + '}}');
      send('{"kind":"invoke","id":907,"key":"' + key + '","cmd":"echo_command","payload":{"a":' + deep(200) + '}}');
      // Nesting within the bound still goes through, and the bridge still answers.
      T.invoke('plugin:event|emit', {event: 'nested', payload: JSON.parse(deep(100))})
        .then(() => T.invoke('echo_command', {after: true}))
        .then(v => T.report('after-refusals', {value: v, pending: Object.keys(T.pending).length}));
    )JS");
    // Messages are handled in the order sent, so this answer also means that the ten before it
    // have been dealt with. They went out through postMessage directly and not through T.invoke.
    auto after = h.reports->wait("after-refusals");
    ASSERT_TRUE(after) << "the bridge stopped answering";
    EXPECT_EQ((*after)["value"]["after"], true);
    auto nested = native->wait("nested");
    ASSERT_TRUE(nested) << "the nested event within the bound did not arrive";
    int depth = 0;
    // Counts the arrays that hold something. deep(100) nests 100 and the innermost is empty, which
    // gives 99.
    for (const json* v = &*nested; v->is_array() && !v->empty(); v = &(*v)[0]) ++depth;
    EXPECT_EQ(depth, 99);
  });
  auto refused = captured.lines_starting("IPC message refused");
  ASSERT_TRUE(result) << result.error().message();
  // One line for each refused send() in the script, so a case added there raises this number. The
  // lambda runs only on failure and prints the lines that were found.
  EXPECT_EQ(refused.size(), 10u) << [&] {
    std::string all;
    for (const auto& l : refused) all += l + "\n";
    return all;
  }();
}

TEST(DesktopBridge, PagesAndPolicyAndLocalFiles) {
  auto scope = std::filesystem::temp_directory_path() / ("vantrel-scope-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scope);
  { std::ofstream(scope / "clip.bin") << "0123456789"; }
  auto outside = std::filesystem::temp_directory_path() / ("vantrel-outside-" + std::to_string(::getpid()) + ".bin");
  { std::ofstream(outside) << "secret"; }
  struct Cleanup {  // also when an assertion ends the test early
    std::filesystem::path scope, outside;
    ~Cleanup() {
      // The error_code overloads report a failure without throwing, which a destructor must not
      // do.
      std::error_code ec;
      std::filesystem::remove_all(scope, ec);
      std::filesystem::remove(outside, ec);
    }
  } cleanup{scope, outside};
  // Declared after cleanup, so the harness is gone before the files are removed. Files under scope
  // are the ones its asset scheme may serve.
  Harness h(scope);
  auto result = h.run([&](Harness& h) {
    auto loaded = h.reports->wait("loaded-main");
    ASSERT_TRUE(loaded);
    // Two signs are needed, the missing effect and the reported violation, so a script that failed
    // to run for another reason would not pass.
    EXPECT_EQ((*loaded)["inline"], false) << "the inline script ran despite the policy";
    auto violation = h.reports->wait("csp-violation");
    ASSERT_TRUE(violation) << "no policy violation was reported for the inline script";
    EXPECT_NE((*violation)["directive"].get<std::string>().find("script-src"), std::string::npos);
    EXPECT_FALSE(h.reports->has("inline"));

    std::string inside = (scope / "clip.bin").string();
    h.eval("main", "(async () => {"
                   "const page = await fetch('/unknown'); const text = await page.text();"
                   "T.report('unknown-path', {status: page.status, isPage: text.includes('bridge-test-page'),"
                   "  policy: page.headers.get('content-security-policy')});"
                   "const b = window.__VANTREL__;"
                   "const out = await fetch(b.assetBase + encodeURIComponent('" + outside.string() + "'));"
                   "T.report('asset-outside', {status: out.status});"
                   "const part = await fetch(b.assetBase + encodeURIComponent('" + inside + "'), {headers: {Range: 'bytes=2-5'}});"
                   "T.report('asset-range', {status: part.status, body: await part.text(), range: part.headers.get('content-range')});"
                   "})().catch(e => T.report('asset-error', String(e)));");
    // A path that names no file is answered with the page itself, so the status is 200 and not
    // 404, and the policy header comes with it.
    auto page = h.reports->wait("unknown-path");
    ASSERT_TRUE(page) << (h.reports->has("asset-error") ? h.reports->wait("asset-error")->dump() : "");
    EXPECT_EQ((*page)["status"], 200);
    EXPECT_EQ((*page)["isPage"], true);
    EXPECT_NE((*page)["policy"].get<std::string>().find("'sha256-"), std::string::npos);
    // This file exists, so 403 means it was refused for its place and not because it was missing.
    auto out = h.reports->wait("asset-outside");
    ASSERT_TRUE(out) << (h.reports->has("asset-error") ? h.reports->wait("asset-error")->dump() : "");
    EXPECT_EQ((*out)["status"], 403);
    auto part = h.reports->wait("asset-range");
    // A range includes both ends: bytes 2 to 5 of the ten digits are 2345, and the header gives
    // the full size after the slash.
    ASSERT_TRUE(part);
    EXPECT_EQ((*part)["status"], 206);
    EXPECT_EQ((*part)["body"], "2345");
    EXPECT_EQ((*part)["range"], "bytes 2-5/10");
  });
  ASSERT_TRUE(result) << result.error().message();
}

TEST(DesktopBridge, HudWindowEventsAndPlacement) {
  Harness h;
  auto native_pings = std::make_shared<Reports>();
  h.builder.setup([native_pings](const framework::AppHandle& app) -> Status {
    app.listen("ping", [native_pings](const framework::Event& e) { native_pings->add("ping", json::parse(e.payload)); });
    return {};
  });
  auto result = h.run([&](Harness& h) {
    ASSERT_TRUE(h.reports->wait("loaded-main"));
    h.eval("main", R"JS(
      T.invoke('plugin:webview|create_webview_window', {options: {label: 'hud', url: 'index.html#hud',
          width: 300, height: 80, transparent: true, decorations: false, alwaysOnTop: true,
          skipTaskbar: true, focus: false, resizable: false}})
        .then(() => T.invoke('plugin:window|get_all_windows'))
        .then(labels => T.report('created', labels))
        .catch(e => T.report('created', {error: e}));
    )JS");
    // Labels come in the order of creation. The catch reports under the same name, so a failure
    // shows its error instead of a timeout.
    auto created = h.reports->wait("created");
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, json::array({"main", "hud"}));
    // The wait also matters for the ping below, which the hud can report only once its page has
    // loaded.
    auto hud = h.reports->wait("loaded-hud");
    ASSERT_TRUE(hud);
    EXPECT_EQ((*hud)["hash"], "#hud");

    // A second window with a taken label is refused.
    h.eval("main", "T.invoke('plugin:webview|create_webview_window', {options: {label: 'hud'}})"
                   ".then(() => T.report('dup', 'created'), e => T.report('dup', e));");
    auto dup = h.reports->wait("dup");
    ASSERT_TRUE(dup);
    EXPECT_NE(dup->get<std::string>().find("already exists"), std::string::npos);

    // The page places the hud at the bottom right of the work area, 20 logical pixels in.
    h.eval("main", R"JS(
      T.invoke('plugin:window|current_monitor', {label: 'hud'}).then(m => {
        const s = m.scaleFactor, w = m.workArea;
        const x = Math.round((w.position.x + w.size.width) / s - 300 - 20);
        const y = Math.round((w.position.y + w.size.height) / s - 80 - 20);
        return T.invoke('plugin:window|set_position', {label: 'hud', value: {Logical: {x, y}}})
          .then(() => T.report('placed', {x, y, monitor: m}));
      }).catch(e => T.report('placed', {error: e}));
    )JS");
    // The monitor's values are physical pixels and become logical ones when divided by the scale
    // factor. A work area of 1920 by 1080 at the origin with scale 1 gives x = 1920 - 300 - 20 =
    // 1600 and y = 1080 - 80 - 20 = 980.
    auto placed = h.reports->wait("placed");
    ASSERT_TRUE(placed);
    ASSERT_FALSE(placed->contains("error")) << placed->dump();
    EXPECT_GT((*placed)["monitor"]["size"]["width"].get<int>(), 0);
    // The window manager moves the window when it gets to it.
    std::optional<framework::gtk::WindowSnapshot> snap;
    // Looks again every 50 ms until the position matches or the guard time is over. The last
    // snapshot is kept, so a window that never gets there fails below with the position it had.
    for (auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      snap = h.backend->snapshot("hud");
      if (snap && snap->x == (*placed)["x"] && snap->y == (*placed)["y"]) break;
    }
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->x, (*placed)["x"].get<int>());
    EXPECT_EQ(snap->y, (*placed)["y"].get<int>());
    // These mirror the options given at creation: transparent asks for an RGBA visual, and focus:
    // false keeps the window from taking the focus when it is shown.
    EXPECT_FALSE(snap->decorated);
    EXPECT_TRUE(snap->keep_above);
    EXPECT_TRUE(snap->skip_taskbar);
    EXPECT_TRUE(snap->rgba_visual);
    EXPECT_FALSE(snap->focus_on_map);
    EXPECT_EQ(snap->width, 300);
    EXPECT_EQ(snap->height, 80);

    // A page's emit reaches the other window's listener, its own, and the native listener.
    h.eval("main", "T.invoke('plugin:event|emit', {event: 'ping', payload: {n: 7}});");
    auto at_hud = h.reports->wait("got-ping-hud");
    ASSERT_TRUE(at_hud);
    EXPECT_EQ((*at_hud)["payload"]["n"], 7);
    EXPECT_EQ((*at_hud)["event"], "ping");
    EXPECT_TRUE(h.reports->wait("got-ping-main"));
    // Events reach the native side as JSON text, which the listener parsed before storing it.
    auto native = native_pings->wait("ping");
    ASSERT_TRUE(native);
    EXPECT_EQ((*native)["n"], 7);

    h.eval("main", "T.invoke('plugin:window|hide', {label: 'nope'}).catch(e => T.report('hide-unknown', e));");
    auto unknown = h.reports->wait("hide-unknown");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, "window not found");
  });
  ASSERT_TRUE(result) << result.error().message();
}

}  // namespace
}  // namespace vantrel::desktop_test
