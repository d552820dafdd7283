// The real shell in this process under the test session's X server: windows load a
// small page of our own over the page scheme, and the page's interface is driven
// with scripts evaluated in the real web view.
#include "shell/shell.hpp"
#include "src/program/app_context.hpp"
#include "src/program/commands.hpp"
#include "base/fs.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tray_watcher.hpp"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

using namespace voxkite;
using namespace std::chrono_literals;
using shell::Json;

namespace {

// Pages are keyed by absolute path, slash included, though windows ask for "index.html" without
// one. The module script sets window.moduleRan, which open() waits for, so a window counts as
// loaded once this script file has been served and run. The "out" link is there for the opener
// test.
const std::map<std::string, shell::PageAsset> kPage = {
    {"/index.html",
     {"text/html",
      "<!doctype html><html lang=\"en\"><head><title>t</title><link rel=\"stylesheet\" href=\"/assets/app.css\">"
      "<script type=\"module\" src=\"/assets/app.js\"></script></head>"
      "<body><div id=\"root\"></div><div id=\"strip\" data-voxkite-drag-region style=\"height:30px\"></div>"
      "<a id=\"out\" href=\"https://example.invalid/privacy\" target=\"_blank\">privacy</a></body></html>"}},
    {"/assets/app.js", {"text/javascript", "window.moduleRan = true;"}},
    // Listens while the document is still being parsed, as a page's start-up code does
    // (from a file of its own: the page runs no inline script).
    {"/early.html",
     {"text/html",
      "<!doctype html><html lang=\"en\"><head><title>t</title><script src=\"/assets/early.js\"></script></head>"
      "<body></body></html>"}},
    {"/assets/early.js",
     {"text/javascript", "window.early = []; window.__VOXKITE__.listen('test:early', e => window.early.push(e.payload));"}},
    {"/assets/app.css", {"text/css", "body{margin:0;background:#1c1a1a}"}},
};

// Answers from kPage and turns an unknown path into an error, which the page sees as a 404 in the
// content-type test. The map has no entry for "/", so serving the index there is up to the shell.
shell::AssetResolver test_page() {
  return [](std::string_view path) -> std::expected<shell::PageAsset, std::string> {
    auto it = kPage.find(std::string(path));
    if (it == kPage.end()) return std::unexpected("no page file " + std::string(path));
    return it->second;
  };
}

// Pumps the default main context until `done` or the time limit. The limit only bounds
// a failure: on a loaded machine a web process took more than 20 s to load its page.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
  // A steady clock keeps the limit right if the system time is changed during a run.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tested before the clock, so one that already holds succeeds without running
    // the loop at all. A condition that returns false every time makes a plain timed wait during
    // which the loop still runs; several tests use it that way.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration must not block: some conditions change outside GLib, such as a child process
    // ending or a file growing, and no loop event would wake a blocked call for them. The short
    // sleep is taken when nothing was dispatched, so waiting does not spin a core.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Counts the save_settings calls that reached the command body. A call refused while its arguments
// are decoded leaves the count alone, which is how tests tell the two kinds of refusal apart.
// Atomic, so the count holds whichever thread runs the command.
struct CountingState {
  std::atomic<int> calls{0};
};

// Builds small commands with predictable answers, so a test checks how calls are dispatched and
// decoded rather than what the program's commands do. The argument names declared here are the
// keys the page must send, and they appear word for word in the expected error texts.
std::shared_ptr<commands::CommandTable> test_commands() {
  using namespace commands;
  auto t = std::make_shared<CommandTable>();
  // The order of the declared arguments matters: the first one that fails is the one reported.
  // With {hotkey: "x", push_to_talk_hotkey: "AltRight"} three keys are missing, and the error
  // names recordingMode because it is declared before the other two.
  t->add(define("save_settings",
                with(AppHandle{}, State<CountingState>{}, Text{"hotkey"}, Text{"recordingMode"},
                     Flag{"copyInsteadOfPaste"}, Text{"inputDevice"}),
                [](shell::App&, CountingState& state, const std::string& hotkey, const std::string&,
                   bool copy_instead_of_paste, const std::string&) -> Outcome {
                  // Counted before the hotkey is checked, so a call rejected for an empty hotkey
                  // still counts as having arrived.
                  state.calls++;
                  if (hotkey.empty()) return std::unexpected(std::string("Enter a hotkey before saving."));
                  // The hotkey and the flag are echoed to show that they arrived decoded, while
                  // recording_mode is fixed: a call sending "toggle" is answered with "both".
                  return Json{{"hotkey", hotkey}, {"recording_mode", "both"},
                              {"copy_instead_of_paste", copy_instead_of_paste}};
                }));
  // A null answer reaches the page as a successful call whose value is JSON null, which is what
  // ok("null") expects.
  t->add(define("update_set_auto_install", with(AppHandle{}, Flag{"enabled"}),
                [](shell::App&, bool) -> Outcome { return nullptr; }));
  // Fails for every code it is given, so its message in a test proves that the argument was
  // decoded and the body ran.
  t->add(define("auth_exchange_handoff", with(AppHandle{}, Text{"code"}), [](shell::App&, const std::string&) -> Outcome {
    return std::unexpected(std::string("Could not finish Google sign-in. Try again from the app."));
  }));
  t->add(define(
      "wait_browser", with(),
      []() -> Outcome {
        // Long enough for another call to be answered meanwhile. The sleep needs Runs::Worker
        // below: on the main thread it would stop the loop that answers the other calls.
        std::this_thread::sleep_for(300ms);
        return Json("code-from-browser");
      },
      Runs::Worker));
  t->add(command_layer_commands());
  return t;
}

// Runs one application per test on the test's own thread. A test calls start(), then open() for
// each window, then script() or invoke(), which send JavaScript to the page and pump the main loop
// until the answer comes back. start() is left to the test rather than SetUp because tests need
// different builders, and some must change the environment first.
class ShellTest : public ::testing::Test {
 protected:
  // Points the environment at the test's folder before anything is started, since the application
  // is built later, in start().
  void SetUp() override {
    // Every test gets its own runtime, data and config folders (the single-instance
    // socket and the scheme registration live there).
    setenv("XDG_RUNTIME_DIR", (dirs / "").c_str(), 1);
    // The temporary folder itself serves as the runtime folder and exists already; the data and
    // config folders below it have to be made.
    std::filesystem::create_directories(dirs / "data");
    setenv("XDG_DATA_HOME", (dirs / "data").c_str(), 1);
    std::filesystem::create_directories(dirs / "config");
    setenv("XDG_CONFIG_HOME", (dirs / "config").c_str(), 1);
  }

  // Takes the builder by value so a test can switch on features such as the opener or deep links
  // before the shared handlers are added here. The identifier can be replaced because the
  // second-launch test has to meet a real launch of the program.
  shell::App& start(shell::Builder builder = {}, std::string identifier = "com.voxkite.test") {
    auto context = build_app_context(test_page());
    context.identifier = std::move(identifier);
    // Drops the windows the program's context would bring, so the ones present are those a test
    // opens. Labels are unique, so a "main" created at start would make open("main") fail.
    context.windows.clear();
    table = test_commands();
    builder.invoke_handler(commands::invoke_handler(table, commands::thread_per_call_executor("voxkite-command")))
        .on_window_event([this](shell::Window& w, shell::WindowEvent& e) {
          std::lock_guard lock(mutex);
          // Written as label and numeric kind: "main:0" is a close request for main, "preview:1"
          // the destruction of preview. Tests search for these strings, so reordering the enum's
          // values breaks them.
          events.push_back(w.label() + ":" + std::to_string(int(e.kind())));
          // A close request for main is refused and the window hidden instead. Other labels fall
          // through, so their windows really close.
          if (w.label() == "main" && e.kind() == shell::WindowEventKind::CloseRequested) {
            e.prevent_close();
            (void)w.hide();
          }
        });
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    application = std::move(*built);
    EXPECT_TRUE(application->start());
    // The state save_settings asks for has to exist before a page can call it; start() returns
    // before any window is opened, so no call can come earlier.
    application->handle().emplace<CountingState>();
    return application->handle();
  }

  // Returns null if the window could not be created, so callers check the pointer before using it.
  // A page that does not load is recorded as a failure, but the window is still returned.
  shell::Window* open(const std::string& label) {
    auto w = application->handle().create_window({.label = label, .url = "index.html", .title = "VoxKite", .width = 400, .height = 300});
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (!w) return nullptr;
    // The answer is JSON text, hence the comparison with the string "true". Each try pumps the
    // loop again inside script(), so the outer limit is looked at between tries.
    EXPECT_TRUE(pump_until([&] { return script(*w, "return document.readyState === 'complete' && !!window.moduleRan") == "true"; }))
        << "page did not load in " << label;
    return *w;
  }

  // Runs an async function body in the page and returns the JSON of its value.
  std::string script(shell::Window* w, const std::string& body) {
    // Empty means no answer yet, which an empty answer text could not be told from.
    std::optional<std::string> out;
    // The answer is delivered while the main loop runs, so it has to be awaited by pumping; simply
    // blocking here would keep it from arriving. A script that throws comes back as text beginning
    // with EXCEPTION.
    w->eval_with_result(body, [&](std::expected<std::string, std::string> r) { out = r ? *r : "EXCEPTION " + r.error(); });
    // TIMEOUT without quotes is not valid JSON, so it cannot be mistaken for a value the page
    // returned.
    if (!pump_until([&] { return out.has_value(); })) return "TIMEOUT";
    return *out;
  }
  // The answer of invoke(name, args) as {"ok":v} or {"err":v,"type":typeof v}.
  // The page serialises the answer itself: values handed across to this process
  // do not keep the key order of their objects.
  std::string invoke(shell::Window* w, const std::string& name, const std::string& args_js) {
    // The name is quoted as a JSON string, so spaces and odd characters survive, but the arguments
    // are pasted in as JavaScript source. That lets a case pass undefined or a Uint8Array, which
    // JSON could not express. The typeof in the rejection shows whether the page got a plain
    // string or an Error object.
    std::string text = script(w, "try { return JSON.stringify(['ok', await window.__VOXKITE__.invoke(" +
                                     json::dump_compact(Json(name)) + ", " + args_js +
                                     ")]); } catch (e) { return JSON.stringify(['err', e, typeof e]); }");
    // The page returned a string that itself holds JSON, so the text is encoded twice; one parse
    // takes off the outer layer and leaves, for example, ["ok",null]. Anything that is not a
    // string, such as TIMEOUT, is returned as it is and shows up in the failed comparison.
    auto decoded = json::parse_value(text);
    return decoded && decoded->is_string() ? decoded->get<std::string>() : text;
  }

  // Declared before the application and therefore destroyed after it, so the folders are still
  // there while the application shuts down.
  test::TempDir dirs;
  std::shared_ptr<commands::CommandTable> table;
  std::unique_ptr<shell::Application> application;
  // Guards events, which the window event handler fills and the tests read.
  std::mutex mutex;
  std::vector<std::string> events;
};

// A rejection whose value is a plain string.
std::string err(const std::string& text) { return "[\"err\"," + json::dump_compact(Json(text)) + ",\"string\"]"; }
// Takes text that is already JSON, unlike err(), which quotes plain text. It must be compact and
// keep the key order of the answer, because the comparison is made on the strings.
std::string ok(const std::string& json_text) { return "[\"ok\"," + json_text + "]"; }

}  // namespace

// Walks calls through name lookup, argument decoding and the command body. Names must match
// exactly, so a different case or a trailing space is an unknown command, and the full error text
// is compared because the page receives it as it stands.
TEST_F(ShellTest, DispatchTableThroughTheWebView) {
  start();
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  struct Case {
    std::string name, args, answer;
  };
  // Holds every declared argument and one undeclared key, extra, which must be ignored rather than
  // refused.
  const std::string good = R"({hotkey: "CmdOrCtrl+Shift+Space", recordingMode: "toggle", copyInsteadOfPaste: false, inputDevice: "", extra: [1]})";
  const Case cases[] = {
      {"Get_Settings", "{}", err("Command Get_Settings not found")},
      {"cloud_mode_enabled ", "{}", err("Command cloud_mode_enabled  not found")},
      {"history_list", "{}", err("Command history_list not found")},
      {"save_settings", good, ok(R"({"hotkey":"CmdOrCtrl+Shift+Space","recording_mode":"both","copy_instead_of_paste":false})")},
      {"save_settings", R"({hotkey: "", recordingMode: "toggle", copyInsteadOfPaste: true, inputDevice: ""})",
       err("Enter a hotkey before saving.")},
      {"save_settings", R"({hotkey: "x", recordingMode: "toggle", copyInsteadOfPaste: "true", inputDevice: ""})",
       err("invalid args `copyInsteadOfPaste` for command `save_settings`: invalid type: string \"true\", expected a boolean")},
      {"save_settings", R"({hotkey: "x", push_to_talk_hotkey: "AltRight"})",
       err("invalid args `recordingMode` for command `save_settings`: command save_settings missing required key recordingMode")},
      {"save_settings", R"({recordingMode: "x"})",
       err("invalid args `hotkey` for command `save_settings`: command save_settings missing required key hotkey")},
      {"save_settings", "undefined",
       err("invalid args `hotkey` for command `save_settings`: command save_settings missing required key hotkey")},
      {"save_settings", "new Uint8Array([1, 2])",
       err("invalid args `hotkey` for command `save_settings`: command save_settings expected a value for key hotkey "
           "but the IPC call used a bytes payload")},
      {"auth_exchange_handoff", "{code: null}",
       err("invalid args `code` for command `auth_exchange_handoff`: invalid type: unit value, expected a string")},
      {"auth_exchange_handoff", "{code: 'abc'}", err("Could not finish Google sign-in. Try again from the app.")},
      // Half an emoji cannot be read as JSON: the call is malformed, whoever made it;
      // the whole emoji is text like any other.
      {"auth_exchange_handoff", R"({code: 'ab\ud83d'})", err("malformed call")},
      {"auth_exchange_handoff", R"({code: 'ab\ud83d\ude00'})", err("Could not finish Google sign-in. Try again from the app.")},
      {"update_set_auto_install", "{enabled: 1}",
       err("invalid args `enabled` for command `update_set_auto_install`: invalid type: integer `1`, expected a boolean")},
      {"update_set_auto_install", "{enabled: 2.5}",
       err("invalid args `enabled` for command `update_set_auto_install`: invalid type: floating point `2.5`, expected a boolean")},
      {"update_set_auto_install", "{enabled: true}", ok("null")},
      {"dev_tools_enabled", "{a: 1}", ok("false")},
      {"wait_browser", "{}", ok(R"("code-from-browser")")},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(w, c.name, c.args), c.answer) << c.name << " " << c.args;
  // Seven cases call save_settings, but two get as far as its body: the good call and the one with
  // an empty hotkey. The other five stop while their arguments are decoded.
  EXPECT_EQ(application->handle().state<CountingState>().calls.load(), 2);
}

// The message handler is reachable from every frame in the page; only the page
// interface of the top frame may call commands through it.
TEST_F(ShellTest, FramesInThePageCannotCallCommands) {
  start();
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // A JavaScript expression for a well-formed message with complete arguments, so that a refusal
  // can come only from who sent it and not from what it says.
  const std::string call = R"(JSON.stringify({cmd: 'save_settings', args: {hotkey: 'x', recordingMode: 'toggle',
      copyInsteadOfPaste: false, inputDevice: ''}}))";
  struct Case {
    std::string name, body;
  };
  // Each body leaves a message handler in h, reached in a different way. The srcdoc frame loads
  // asynchronously, hence its short wait. The last case uses the top frame's own handler directly
  // and must be refused as well: being in the right frame is not enough.
  const Case cases[] = {
      {"a blank frame written by the page", "const f = document.createElement('iframe'); document.body.appendChild(f);"
                                            "f.contentDocument.write('<p>x</p>'); const h = f.contentWindow.webkit.messageHandlers.voxkite;"},
      {"a frame of the page's own origin", "const f = document.createElement('iframe'); f.srcdoc = '<p>x</p>';"
                                           "document.body.appendChild(f); await new Promise(r => setTimeout(r, 50));"
                                           "const h = f.contentWindow.webkit.messageHandlers.voxkite;"},
      {"the top frame without the page interface", "const h = window.webkit.messageHandlers.voxkite;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script(w, c.body + "try { await h.postMessage(" + call + "); return 'called'; } catch (e) { return 'refused: ' + e; }"),
              R"("refused: Error: calls are accepted only from the embedded page")")
        << c.name;
  }
  // The refusal has to happen before dispatch; an error returned after the command had run would
  // still leave a count here.
  EXPECT_EQ(application->handle().state<CountingState>().calls.load(), 0);
  EXPECT_EQ(invoke(w, "dev_tools_enabled", "{}"), ok("false")) << "the page itself still calls";
}

TEST_F(ShellTest, ThePageRunsOnlyItsOwnScriptFilesAndHoldsNoFrames) {
  start();
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // Adds a frame, an outside script and an inline script, and expects one policy violation for
  // each. The list is sorted because the reports may come in any order. The wait ends after five
  // seconds, so a missing report shows as a shorter list. Reading into the blocked frame may
  // throw, which leaves framed false.
  EXPECT_EQ(script(w, R"(
    const blocked = [];
    document.addEventListener('securitypolicyviolation', e => blocked.push(e.blockedURI));
    const frame = document.createElement('iframe');
    frame.src = '/index.html';
    document.body.appendChild(frame);
    for (const src of ['https://example.invalid/app.js', null]) {
      const s = document.createElement('script');
      if (src) s.src = src; else s.textContent = 'window.inlineRan = true';
      document.head.appendChild(s);
    }
    const deadline = Date.now() + 5000;
    while (blocked.length < 3 && Date.now() < deadline) await new Promise(r => setTimeout(r, 20));
    let framed = false;
    try { framed = !!frame.contentWindow.moduleRan; } catch (e) {}
    return [blocked.sort(), !!window.inlineRan, framed];)"),
            R"([["https://example.invalid/app.js","inline","voxkite-page://localhost/index.html"],false,false])");
  // Shows that the policy still lets the page's own script file run, so the result above does not
  // come from blocking everything.
  EXPECT_EQ(script(w, "return !!window.moduleRan"), "true");
}

TEST_F(ShellTest, WithoutAUsableRuntimeFolderTheProgramStartsWithoutSingleInstance) {
  // Replaces the folder from SetUp with one that was not created, and must come before start(),
  // where single-instance is set up.
  setenv("XDG_RUNTIME_DIR", (dirs / "gone").c_str(), 1);
  // Has to be in place before start(), because the line is logged during the start.
  test::LogCapture log;
  start(shell::Builder().single_instance([](shell::App&, const std::vector<std::string>&, const std::string&) {}));
  EXPECT_NE(open("main"), nullptr);
  auto lines = log.err();
  // Exactly one line: the missing folder is reported once, and the window above still opened.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Starting without single-instance: " + (dirs / "gone").string() + ": No such file or directory");
}

// wait_browser sleeps for 300 ms, so the quick call wins the race if the two overlap. Awaiting the
// slow one afterwards shows that it was not lost. If calls were handled one after another, the
// slow answer would come first.
TEST_F(ShellTest, LongBodiesLeaveTheWindowResponsive) {
  start();
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // A worker command that waits is in flight while another command is answered.
  EXPECT_EQ(script(w, R"(
    const slow = window.__VOXKITE__.invoke('wait_browser', {}).then(v => 'slow:' + v);
    const quick = window.__VOXKITE__.invoke('cloud_mode_enabled', {}).then(v => 'quick:' + v);
    return await Promise.race([slow, quick]) + ' then ' + await slow;)"),
            R"("quick:true then slow:code-from-browser")");
}

TEST_F(ShellTest, EveryWindowKnowsItsLabelOnASecurePage) {
  start();
  // "Overlay" stands beside "overlay" to check that labels keep their case and count as different.
  // The windows stay open through the loop, so each must report its own label while the earlier
  // ones exist.
  for (std::string label : {"main", "overlay", "toast", "preview", "update-dialog", "Overlay", "settings"}) {
    auto* w = open(label);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(script(w, "return [window.__VOXKITE__.label, window.__VOXKITE__.window.label, window.isSecureContext, location.origin]"),
              "[" + json::dump_compact(Json(label)) + "," + json::dump_compact(Json(label)) + R"(,true,"voxkite-page://localhost"])")
        << label;
  }
}

TEST_F(ShellTest, PageFilesAreServedWithTheirContentTypes) {
  start();
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // Fetches from inside the page, so the status and type are those the web view receives. "/" must
  // give the index page, and a path the resolver does not know must give a 404 rather than a
  // failed fetch.
  EXPECT_EQ(script(w, R"(
    const out = [];
    for (const p of ['/assets/app.js', '/assets/app.css', '/index.html', '/', '/assets/missing.js']) {
      const r = await fetch(p);
      out.push([p, r.status, r.headers.get('content-type')]);
    }
    return out;)"),
            R"([["/assets/app.js",200,"text/javascript"],["/assets/app.css",200,"text/css"],["/index.html",200,"text/html"],["/",200,"text/html"],["/assets/missing.js",404,"text/plain"]])");
}

TEST_F(ShellTest, ShellCommandsFollowTheGrant) {
  auto& app = start();
  auto* main = open("main");
  // The label begins with "main" on purpose: a grant matched by prefix would wrongly cover this
  // window too.
  auto* other = open("mainx");
  ASSERT_TRUE(main && other);
  // Refused even for main, since the grant names single commands and not whole plugins.
  EXPECT_EQ(invoke(main, "plugin:window|set_size", "{}"), err("plugin:window|set_size not allowed by ACL"));
  EXPECT_EQ(invoke(main, "plugin:global-shortcut|register", "{}"), err("plugin:global-shortcut|register not allowed by ACL"));
  EXPECT_EQ(invoke(other, "plugin:window|hide", "{}"), err("plugin:window|hide not allowed by ACL"));
  // The refusal is checked by its effect as well: the window must not have been hidden.
  EXPECT_TRUE(other->is_visible());
  // The command itself is granted to main here; it is the URL that is refused. The next check
  // takes the page's openUrl helper and must end in the same kind of refusal.
  EXPECT_EQ(invoke(main, "plugin:opener|open_url", "{url: 'file:///etc/passwd'}"),
            err("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(script(main, "try { await window.__VOXKITE__.openUrl('javascript:alert(1)'); return 'opened' } catch (e) { return e }"),
            R"x("Not allowed to open url javascript:alert(1)")x");
  // Pinned to the program's version, so it has to change whenever that version does.
  EXPECT_EQ(invoke(main, "plugin:app|version", "{}"), ok(R"("0.1.23")"));
  // The page's close of "main" is a close request, which the handler turns into hiding.
  EXPECT_EQ(script(main, "await window.__VOXKITE__.window.close(); return 1"), "1");
  // Hidden but still registered under its label: the handler in start() prevented the close.
  EXPECT_FALSE(main->is_visible());
  EXPECT_EQ(app.get_window("main"), main);
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(events.begin(), events.end(), "main:0"), events.end());
  }
}

TEST_F(ShellTest, OpenerStartsTheDefaultBrowserWithAllowedUrlsOnly) {
  // A stand-in browser launcher first on PATH records what it was asked to open.
  auto bin = dirs / "bin";
  std::filesystem::create_directories(bin);
  auto log = dirs / "opened.txt";
  // Appends one line per launch, so the file shows both which URLs were opened and in what order.
  ASSERT_TRUE(fs::write_file_atomic(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n"));
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto& app = start(shell::Builder().opener(true));
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(invoke(w, "plugin:opener|open_url", "{url: 'https://voxkite.app/terms'}"), ok("null"));
  EXPECT_TRUE(app.open_url("mailto:help@voxkite.app"));
  // A link to a new window goes to the browser too, and the page stays where it is.
  EXPECT_EQ(script(w, "document.getElementById('out').click(); return location.href"),
            R"("voxkite-page://localhost/index.html")");
  // The file does not exist until the first launch, so a failed read counts as nothing opened yet.
  auto opened = [&] {
    auto t = fs::read_file(log);
    return t ? *t : std::string();
  };
  // Compares the whole file, so an extra, missing or reordered launch fails. It is polled because
  // the launcher runs as a separate process and writes some time after the call has returned.
  EXPECT_TRUE(pump_until([&] { return opened() == "https://voxkite.app/terms\nmailto:help@voxkite.app\nhttps://example.invalid/privacy\n"; }, 10s))
      << opened();
  // The environment belongs to the whole process, so the old path is put back for the tests that
  // follow.
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(ShellTest, TheWebViewNeverLeavesThePage) {
  start(shell::Builder().opener(false));
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  script(w, "location.href = 'https://example.invalid/'; return 1");
  script(w, "window.location.assign('file:///etc/passwd'); return 1");
  // A navigation that must not happen cannot be waited for, so the loop simply runs for half a
  // second to give it the chance.
  pump_until([] { return false; }, 500ms);
  EXPECT_EQ(w->url(), "voxkite-page://localhost/index.html");
  // The page interface still answers, so the document itself survived and not just its address.
  EXPECT_EQ(script(w, "return typeof window.__VOXKITE__.invoke"), R"("function")");
}

TEST_F(ShellTest, EventsReachListeningWindowsInOrder) {
  auto& app = start();
  auto* a = open("main");
  auto* b = open("toast");
  ASSERT_TRUE(a && b);
  // Keeps the function that listen() returns in window.stop, so that a later script can end the
  // subscription.
  const char* listen = R"(
    window.got = [];
    window.stop = await window.__VOXKITE__.listen('test:ping', e => window.got.push([e.event, e.payload]));
    return 1;)";
  ASSERT_EQ(script(a, listen), "1");
  ASSERT_EQ(script(b, listen), "1");
  // The events are sent from another thread, which is joined before the loop is pumped again.
  // Sending must therefore not wait for the main thread, or the join would never return.
  std::thread([&] {
    for (int i = 0; i < 5; ++i) (void)app.emit("test:ping", Json{{"n", i}});
    (void)app.emit_to("toast", "test:ping", Json("only toast"));
    (void)app.emit("other:event", nullptr);
  }).join();
  // Toast expects six: the five sent to every window and the one addressed to it. The event of
  // another name must not be counted.
  ASSERT_TRUE(pump_until([&] { return script(b, "return window.got.length") == "6"; }));
  EXPECT_EQ(script(a, "return window.got"),
            R"([["test:ping",{"n":0}],["test:ping",{"n":1}],["test:ping",{"n":2}],["test:ping",{"n":3}],["test:ping",{"n":4}]])");
  EXPECT_EQ(script(b, "return window.got[5]"), R"(["test:ping","only toast"])");
  ASSERT_EQ(script(a, "await window.stop(); return 1"), "1");
  (void)app.emit("test:ping", Json("after"));
  // After stop() nothing should arrive, so there is no condition to wait for; the pause gives a
  // wrongly delivered event time to show.
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(script(a, "return window.got.length"), "5");
}

TEST_F(ShellTest, EventsAndScriptsSentBeforeThePageHasLoadedArriveOnceItHas) {
  auto& app = start();
  // A label the grant lets listen; hidden, as the program's small windows start.
  auto created = app.create_window(
      {.label = "toast", .url = "early.html", .title = "VoxKite", .width = 300, .height = 200, .visible = false});
  ASSERT_TRUE(created) << created.error();
  auto* w = *created;
  // All of this happens before the loop has run once, so before the page exists.
  ASSERT_TRUE(app.emit_to("toast", "test:early", Json(1)));
  // Put between two events to check that scripts and events wait in one queue: the page must see
  // 1, then "script", then {"n":2}.
  ASSERT_TRUE(w->eval("window.early.push('script')"));
  ASSERT_TRUE(app.emit("test:early", Json{{"n", 2}}));
  // Sending to a label that has no window still succeeds, but the event must not turn up in this
  // one.
  ASSERT_TRUE(app.emit_to("other", "test:early", Json("not for this window")));
  // The script is itself sent before the page has loaded, so it takes its place behind the earlier
  // items and finds them already delivered.
  EXPECT_EQ(script(w, "return [document.readyState, window.early]"), R"(["complete",[1,"script",{"n":2}]])");
  // Once the page is there, what is sent goes straight to it, after what waited.
  ASSERT_TRUE(app.emit_to("toast", "test:early", Json(3)));
  ASSERT_TRUE(pump_until([&] { return script(w, "return window.early.length") == "4"; }));
  EXPECT_EQ(script(w, "return window.early"), R"([1,"script",{"n":2},3])");
}

TEST_F(ShellTest, AScriptWaitingForThePageIsAnsweredWhenTheWindowGoesFirst) {
  auto& app = start();
  auto created = app.create_window({.label = "brief", .url = "index.html", .title = "VoxKite", .width = 300, .height = 200});
  ASSERT_TRUE(created) << created.error();
  // The outer optional tells whether an answer came at all, the inner expected whether it was a
  // value or an error.
  std::optional<std::expected<std::string, std::string>> got;
  (*created)->eval_with_result("return 1", [&](std::expected<std::string, std::string> r) { got = std::move(r); });
  // Destroyed before the loop has run, so the page cannot have loaded. The waiting callback must
  // then get an error, or its caller would wait for good.
  ASSERT_TRUE((*created)->destroy());
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }, 5s));
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), "the window closed before its page was ready");
  EXPECT_EQ(app.get_window("brief"), nullptr);
}

// The first page waits for the panel's answer to the tray's registration; a panel
// that never answers holds it back for a moment only. The window shown meanwhile
// gets its page, and a script sent to it before the page existed is answered.
TEST_F(ShellTest, APanelThatNeverAnswersTheTrayHoldsNoPageBack) {
  // The panel has to own its name on the bus before the tray is created, so that the tray finds a
  // host which then stays silent.
  test::TrayWatcher panel(/*answer=*/false);
  ASSERT_TRUE(panel.owns_name()) << "another process owns the status-notifier watcher";
  auto& app = start();
  auto item = app.create_menu_item("quit", "Quit");
  ASSERT_TRUE(item) << item.error();
  auto menu = app.create_menu({*item});
  ASSERT_TRUE(menu) << menu.error();
  shell::Image icon;
  icon.png = {0x89, 'P', 'N', 'G'};  // written to a file for the panel, never decoded here
  // Created before the window, so that the window's page is the one held back by the unanswered
  // registration.
  auto tray = app.create_tray({.id = "voxkite-shell-test", .icon = icon, .menu = *menu});
  ASSERT_TRUE(tray) << tray.error();
  auto created = app.create_window({.label = "main", .url = "index.html", .title = "VoxKite", .width = 400, .height = 300});
  ASSERT_TRUE(created) << created.error();
  shell::Window* w = *created;
  ASSERT_TRUE(w->set_focus());
  // (Whether the registration reached the watcher does not matter here: without an
  // answer of any kind the page comes all the same.)
  EXPECT_EQ(script(w, "return [document.readyState, !!window.moduleRan]"), R"(["complete",true])");
}

// With no tray host on the bus the tray makes no icon at all (nothing would show it)
// and says so; a host that comes later gets the item, one that goes is reported, and
// one that comes back gets the item again.
TEST_F(ShellTest, TheTrayFollowsATrayHostThatComesLateGoesAndComesBack) {
  auto& app = start();
  auto item = app.create_menu_item("quit", "Quit");
  ASSERT_TRUE(item) << item.error();
  auto menu = app.create_menu({*item});
  ASSERT_TRUE(menu) << menu.error();
  shell::Image icon;
  icon.png = {0x89, 'P', 'N', 'G'};
  // Collects each report in order, so the test can check the whole history: first false, then true
  // when a host comes, false when it goes, and true again.
  std::vector<bool> heard;
  auto tray = app.create_tray({.id = "voxkite-shell-test",
                               .icon = icon,
                               .menu = *menu,
                               .on_host_changed = [&](shell::App&, bool present) { heard.push_back(present); }});
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_TRUE(pump_until([&] { return !heard.empty(); }, 10s)) << "the tray says whether a host is there";
  EXPECT_EQ(heard, std::vector<bool>{false});
  EXPECT_EQ((*tray)->host_present(), std::optional<bool>(false));
  {
    test::TrayWatcher panel;
    ASSERT_TRUE(panel.owns_name()) << "another process owns the status-notifier watcher";
    // Waits for the item to be registered with the host, not just for the report, since the host
    // has to have something to show.
    ASSERT_TRUE(pump_until([&] { return !panel.items().empty(); }, 10s)) << "a late host gets the item";
    EXPECT_EQ(heard, (std::vector<bool>{false, true}));
    EXPECT_EQ((*tray)->host_present(), std::optional<bool>(true));
  }
  // The panel went out of scope above and gave up its name on the bus. That must bring a third
  // report without anything being asked of the tray.
  ASSERT_TRUE(pump_until([&] { return heard.size() == 3; }, 10s)) << "a host that goes is reported";
  EXPECT_EQ(heard.back(), false);
  test::TrayWatcher again;
  ASSERT_TRUE(again.owns_name());
  ASSERT_TRUE(pump_until([&] { return !again.items().empty(); }, 10s)) << "a host that comes back gets the item";
  EXPECT_EQ(heard.back(), true);
}

TEST_F(ShellTest, MainThreadHandOffRunsInlineOnMainAndInOrderFromOthers) {
  auto& app = start();
  std::vector<int> seen;
  bool inline_ran = false;
  ASSERT_TRUE(app.run_on_main_thread([&] { inline_ran = true; }));
  EXPECT_TRUE(inline_ran) << "on the main thread the work runs before the hand-off returns";
  std::atomic<bool> posted{false};
  // The thread is joined before the loop runs again, so all 200 pieces of work are queued first.
  // Because they then run on the main thread, the vector needs no lock.
  std::thread([&] {
    for (int i = 0; i < 200; ++i)
      (void)app.run_on_main_thread([&seen, i, &app] {
        EXPECT_TRUE(app.on_main_thread());
        seen.push_back(i);
      });
    posted = true;
  }).join();
  EXPECT_TRUE(seen.empty()) << "queued work waits for the loop";
  ASSERT_TRUE(pump_until([&] { return seen.size() == 200; }));
  // Comparing each index shows that the work ran in the order it was handed over, with nothing
  // lost or repeated.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(ShellTest, WindowsAreCreatedByLabelAndCloseRequestsReachTheHandler) {
  auto& app = start();
  auto* w = open("preview");
  ASSERT_NE(w, nullptr);
  // A second window with a taken label must be refused, and the first must stay registered, as the
  // next line checks.
  EXPECT_FALSE(app.create_window({.label = "preview"})) << "labels are unique";
  EXPECT_EQ(app.get_window("preview"), w);
  EXPECT_TRUE(w->hide());
  EXPECT_FALSE(w->is_visible());
  EXPECT_TRUE(w->show());
  EXPECT_TRUE(w->is_visible());
  // Not "main": the close goes through and the window is gone.
  EXPECT_TRUE(w->close());
  // Checked without pumping the loop: the window is gone from the list as soon as close() returns.
  EXPECT_EQ(app.get_window("preview"), nullptr);
  std::lock_guard lock(mutex);
  EXPECT_NE(std::find(events.begin(), events.end(), "preview:1"), events.end());  // destroyed
  EXPECT_FALSE(app.available_monitors().empty());
  // The width of the screen the test session's X server is started with; on another display this
  // check fails.
  EXPECT_EQ(app.available_monitors()[0].width, 1280u);
  EXPECT_TRUE(app.cursor_position());
}

TEST_F(ShellTest, SchemeRegistrationWritesADesktopEntryForTheScheme) {
  auto& app = start(shell::Builder().deep_link());
  ASSERT_TRUE(app.register_url_schemes());
  // Read from the data folder that SetUp chose, so the user's own desktop entries are not touched.
  auto entry = fs::read_file(dirs / "data" / "applications" / "voxkite-url-handler.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/voxkite;\n"), std::string::npos);
  // %u is the desktop entry code that the launcher replaces with a single URL; without it the
  // program would start but not receive the link.
  EXPECT_NE(entry->find(" %u\n"), std::string::npos);
  // A build run has no menu entry besides it: this one is listed, with the tray's
  // items as its actions.
  EXPECT_EQ(entry->find("NoDisplay"), std::string::npos);
  EXPECT_NE(entry->find("\n[Desktop Action quit]\n"), std::string::npos);
  // With xdg-mime installed the entry also becomes the scheme's default handler.
  gchar* xdg_mime = g_find_program_in_path("xdg-mime");
  // The checks on the entry's text have already run by this point, so a skip leaves out just the
  // default-handler part.
  if (!xdg_mime) GTEST_SKIP() << "xdg-mime is not installed";
  g_free(xdg_mime);
  // Asks xdg-mime in a child process that inherits this test's environment, and so its private
  // folders. If the program cannot be started the output stays null, which is turned into an empty
  // string.
  auto default_handler = [] {
    gchar* out = nullptr;
    const gchar* argv[] = {"xdg-mime", "query", "default", "x-scheme-handler/voxkite", nullptr};
    g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                 nullptr, nullptr);
    std::string s = out ? out : "";
    g_free(out);
    return s;
  };
  EXPECT_TRUE(pump_until([&] { return default_handler() == "voxkite-url-handler.desktop\n"; }, 10s)) << default_handler();
}

TEST_F(ShellTest, DeepLinkArgumentsReachThePageAsNewUrls) {
  auto& app = start(shell::Builder().deep_link());
  auto* w = open("main");
  ASSERT_NE(w, nullptr);
  // The page must be listening before the arguments are handled below, and its list has to exist
  // before the listener can add to it.
  ASSERT_EQ(script(w, "window.urls = []; await window.__VOXKITE__.onOpenUrl(u => window.urls.push(u)); return 1"), "1");
  // Of these arguments only the one with the program's own scheme is passed on; the program path
  // and the https address are left out.
  app.handle_deep_link_arguments({"/usr/bin/VoxKite", "voxkite://auth?code=1", "https://not.ours"});
  // A launch without a link must not raise an event. If it did, the page would hold two entries
  // and the wait below would fail.
  app.handle_deep_link_arguments({"/usr/bin/VoxKite"});
  ASSERT_TRUE(pump_until([&] { return script(w, "return window.urls.length") == "1"; }));
  // The list is nested because each event carries a list of URLs: one event holding one URL.
  EXPECT_EQ(script(w, "return window.urls"), R"([["voxkite://auth?code=1"]])");
  // The last link can still be asked for later, and the launch without one has not cleared it.
  EXPECT_EQ(invoke(w, "plugin:deep-link|get_current", "{}"), ok(R"(["voxkite://auth?code=1"])"));
}

TEST_F(ShellTest, ASecondLaunchHandsItsArgumentsAndFolderToTheRunningInstance) {
  std::vector<std::string> got_args;
  std::string got_cwd;
  int calls = 0;
  // Called in this process for a launch made elsewhere, and on the main thread. The values are
  // copied out so they can be compared once the launch has ended.
  start(shell::Builder().single_instance([&](shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
          EXPECT_TRUE(app.on_main_thread());
          got_args = args;
          got_cwd = cwd;
          ++calls;
        }),
        "com.voxkite.app");
  const char* build = getenv("VOXKITE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string exe = std::string(build) + "/VoxKite";
  // The child changes its folder and becomes the real program. It leaves with _exit so that the
  // exit handlers copied from the test process do not run, and the codes 90 and 91 tell a failed
  // chdir from a failed exec.
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir("/tmp") != 0) _exit(90);
    execl(exe.c_str(), exe.c_str(), "voxkite://auth?code=abc", static_cast<char*>(nullptr));
    _exit(91);
  }
  int status = -1;
  // Polls without blocking, so this process keeps running its loop and can take the hand-over
  // while the second launch is still alive.
  ASSERT_TRUE(pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) << "the second launch did not end";
  ASSERT_TRUE(WIFEXITED(status));
  // The second launch must end normally once it has handed over, instead of staying as another
  // instance.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(pump_until([&] { return calls == 1; }, 10s));
  EXPECT_EQ(got_args, (std::vector<std::string>{exe, "voxkite://auth?code=abc"}));
  // The folder comes from the child's chdir, so it is the second launch's folder that was sent and
  // not the one this process runs in.
  EXPECT_EQ(got_cwd, "/tmp");
}
