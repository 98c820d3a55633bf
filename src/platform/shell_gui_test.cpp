// The shell with real windows: each case builds one shell on its own Xvfb
// and plays a short script between a test page and the native side.

#include "capability/permission_data.h"
#include "platform/page_api.h"
#include "platform/shell.h"
#include "platform/shell_state.h"
#include "platform/tray.h"
#include "platform/xvfb_for_test.h"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <png.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs/scoped_temp_dir.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <future>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// Builds the authority from the identifier alone, the grants the shell tests run under unless they
// put in their own. A failed build is reported as a test failure and gives an empty authority,
// which refuses platform calls, so the test goes on without reading a value that is not there. The
// streamed error() is evaluated only when the expectation fails.
capability::PermissionAuthority real_authority()
{
    auto built = capability::build_permission_authority("io.orvex.shelltest");
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : capability::PermissionAuthority{};
}

// Every operation of the shell's manifests for the main window, file
// operations on one directory and below it.
capability::PermissionAuthority grant_everything(std::string const& fs_root)
{
    auto manifests = capability::parse_manifests(capability::PERMISSION_MANIFESTS_JSON);
    EXPECT_TRUE(manifests);
    nlohmann::json permissions = nlohmann::json::array();
    for (auto const& manifest : manifests.value()) {
        for (auto command : manifest.commands) {
            // Manifests spell commands with underscores, permission identifiers with hyphens:
            // read_text_file of the manifest fs becomes fs:allow-read-text-file. The loop variable
            // is a copy, so the manifest keeps its spelling.
            std::replace(command.begin(), command.end(), '_', '-');
            std::string const identifier = manifest.name + ":allow-" + command;
            if (manifest.name == "fs")
                permissions.push_back({{"identifier", identifier}, {"allow", {{{"path", fs_root}}, {{"path", fs_root + "/**"}}}}});
            else
                permissions.push_back(identifier);
        }
    }
    // The outer braces give an array holding one capability object, and {"main"} an array of one
    // label. Windows with another label get nothing from it.
    nlohmann::json const capabilities = {{{"identifier", "everything"}, {"windows", {"main"}}, {"permissions", permissions}}};
    auto built = capability::build_permission_authority(capability::PERMISSION_MANIFESTS_JSON, capabilities.dump(), "io.orvex.shelltest");
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : capability::PermissionAuthority{};
}

// Served for whatever path a window asks for. Its script calls the command loaded while the
// document is parsed, which shows that the bridge works and is the moment at which the tests send
// in their own script. The title t differs from the window title main, so a test can tell whether
// the document's title leaked into the window.
constexpr char const* TEST_PAGE = R"html(<!DOCTYPE html><html><head><title>t</title></head><body><div id="root"></div>
<script>window.__ORVEX_BRIDGE__.invoke('loaded', {href: location.href});</script></body></html>)html";

// Base fixture: one display for the suite, one shell for a test. The test fills a ShellBuilder
// with callbacks and calls run(); the page and the callbacks then pass commands back and forth
// until the shell is told to exit or its last window goes. m_shell points to the shell while its
// loop runs and is null again afterwards, so callbacks may use it and code after run() may not.
class ShellGui : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Nothing may reach for a session bus or an accessibility bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // A display that is already given is used as it is.
        // ApplicationWindowEventAndPathOperations expects a single monitor of 1400 by 1000, the
        // size of the screen started below, so such a display has to match it.
        if (getenv("DISPLAY"))
            return;
        s_xvfb = new testing::TestXvfb("1400x1000x24");
    }

    static void TearDownTestSuite()
    {
        delete s_xvfb;
        s_xvfb = nullptr;
    }

    ShellContext context()
    {
        // A fresh context for a test to alter before passing it on: one window labelled main of
        // 640 by 480, the test page for every path, and the real grants. Tests that need wider
        // rights replace the authority, others add windows or an icon.
        ShellContext context;
        context.app_name = "Shell Test";
        context.version = "1.2.3";
        context.windows.push_back(WindowOptions{.label = "main", .page = "index.html", .title = "main", .width = 640, .height = 480});
        context.assets = [](std::string_view) { return SchemeResponse{200, "text/html", TEST_PAGE, {}}; };
        context.authority = real_authority();
        context.page_api_scripts = page_api_scripts();
        return context;
    }

    // Builds the shell, runs it until the script exits it (or 20 s pass).
    int run(ShellBuilder builder, ShellContext shell_context, RunEventHandler events = {})
    {
        // The builder's setup step runs inside build(), before m_shell is set, so it has to use
        // the Shell it is handed. Callbacks that use m_shell count on running from the loop
        // further down.
        auto built = Shell::build(std::move(builder), std::move(shell_context));
        EXPECT_TRUE(built) << built.error();
        if (!built)
            return -1;
        m_shell = built->get();
        Shell* shell = m_shell;
        // Turns a script that does not finish into a failure instead of a hang: it looks at m_done
        // up to 200 times, 100 ms apart, and after those 20 seconds ends the loop with 99, where
        // the tests expect 0. exit() may be called from this thread, and the pointer is copied so
        // that the call does not depend on m_shell.
        std::thread watchdog([shell, this] {
            for (int i = 0; i < 200 && !m_done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!m_done)
                shell->exit(99);
        });
        int status = (*built)->run(std::move(events));
        // Set before the join, so the watchdog leaves at its next look, after about 100 ms at the
        // latest. It has to be joined before this function returns, since the shell it points to
        // is destroyed with built.
        m_done = true;
        watchdog.join();
        m_shell = nullptr;
        return status;
    }

    static inline testing::TestXvfb* s_xvfb = nullptr;
    Shell* m_shell = nullptr;
    // Stays true once a run has ended, so a fixture object is good for one run: in a second one
    // the watchdog would leave at once. GoogleTest makes a new object for each test. Atomic
    // because the watchdog reads it from its own thread.
    std::atomic<bool> m_done = false;
};

// The round trip is a chain of commands: loaded sends the script in, slow is answered from another
// thread, listening brings that answer back and starts the emitting thread, got returns the
// payload and ends the run. The listener for unheard, an event that is not emitted, would call
// wrong, which lands in the failing branch.
TEST_F(ShellGui, EventsReachListeningPagesAndAsyncRepliesComeBackFromOtherThreads)
{
    nlohmann::json received;
    nlohmann::json slow_answer;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            EXPECT_EQ(command.window_label, "main");
            EXPECT_EQ(command.origin, "orvex://localhost");
            EXPECT_TRUE(command.is_top_frame);
            // The calls are chained with then, so listening is not sent until the listener for
            // heard is registered and slow has been answered. An event emitted earlier than that
            // could find no listener, and the test would wait for nothing.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                bridge.listen('unheard', e => bridge.invoke('wrong', e));
                bridge.listen('heard', e => bridge.invoke('got', {payload: e.payload}))
                  .then(() => bridge.invoke('slow'))
                  .then(answer => bridge.invoke('listening', {answer}));
            )js");
            responder.ok(nullptr);
        } else if (command.command == "slow") {
            std::thread([responder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                responder.ok({{"from", "another thread"}});
            }).detach();
        } else if (command.command == "listening") {
            slow_answer = command.args["answer"];
            Shell* shell = m_shell;
            // Not listened to by the page: only "heard" arrives.
            std::thread([shell] {
                shell->emit("other", 1);
                shell->emit("heard", {{"n", 42}, {"text", "\xE6\x96\x87"}});
            }).detach();
            responder.ok(nullptr);
        } else if (command.command == "got") {
            received = command.args["payload"];
            responder.ok(nullptr);
            m_shell->exit(0);
        } else {
            ADD_FAILURE() << "unexpected command " << command.command;
            responder.fail("unexpected");
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    EXPECT_EQ(slow_answer, nlohmann::json({{"from", "another thread"}}));
    EXPECT_EQ(received, nlohmann::json({{"n", 42}, {"text", "\xE6\x96\x87"}}));
}

// Events reach the page as a script; text that would mean something in one
// arrives as it was sent, and none of it runs.
TEST_F(ShellGui, EventTextArrivesAsSentWhateverItHolds)
{
    // Samples that could break a script built by pasting text into it: a closing quote and a
    // backslash, the end of a call, a closing script tag, the two Unicode line separators, a NUL,
    // control characters and a template placeholder. The explicit length 10 keeps the text behind
    // the NUL; without it the string would stop after three characters.
    std::vector<std::string> const texts = { "quote \" and back\\slash", "]); window.__ran = true; //",
        "</script><script>window.__ran = true</script>", "line\u2028and\u2029paragraph", "emoji \U0001F600 and \u00e9",
        std::string("nul\0inside", 10), "\x01\x1f controls", "${window.__ran = true}" };
    nlohmann::json heard;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // The page gathers the texts itself and reports them once, together with whether
            // window.__ran was set, which three of the samples would do if they ran as code.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const texts = [];
                bridge.listen('text', e => {
                  texts.push(e.payload.text);
                  if (e.payload.last) bridge.invoke('heard', {texts, ran: window.__ran === true});
                }).then(() => bridge.invoke('listening'));
            )js");
        } else if (command.command == "listening") {
            Shell* shell = m_shell;
            std::thread([shell, &texts] {
                // last is true for the final index alone: with eight texts at i = 7, where i + 1
                // equals the size. It makes the page report, so it has to go out behind the
                // others.
                for (std::size_t i = 0; i < texts.size(); ++i)
                    shell->emit("text", {{"text", texts[i]}, {"last", i + 1 == texts.size()}});
            }).detach();
        } else if (command.command == "heard") {
            heard = command.args;
            m_shell->exit(0);
        }
        responder.ok(nullptr);
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    EXPECT_EQ(heard["texts"], nlohmann::json(texts));
    EXPECT_EQ(heard["ran"], false);
}

// One view leaving as the next arrives: the leaving listener's unlisten runs
// before the arriving one's listen has settled, and the event still reaches
// the page.
TEST_F(ShellGui, AListenerAddedWhileTheLastOneLeavesStillHears)
{
    nlohmann::json received;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // listen settles with the function that unlistens, here leave. The second listen is
            // started but not awaited, then leave runs, so both are under way together. The page
            // asks for the event once both have settled; the first listener hearing it would call
            // wrong and fail the test.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                bridge.listen('handover', () => bridge.invoke('wrong')).then((leave) => {
                  const arriving = bridge.listen('handover', e => bridge.invoke('got', {payload: e.payload}));
                  return leave().then(() => arriving);
                }).then(() => bridge.invoke('listening'));
            )js");
            responder.ok(nullptr);
        } else if (command.command == "listening") {
            Shell* shell = m_shell;
            std::thread([shell] { shell->emit("handover", {{"n", 7}}); }).detach();
            responder.ok(nullptr);
        } else if (command.command == "got") {
            received = command.args["payload"];
            responder.ok(nullptr);
            m_shell->exit(0);
        } else {
            ADD_FAILURE() << "unexpected command " << command.command;
            responder.fail("unexpected");
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    EXPECT_EQ(received, nlohmann::json({{"n", 7}}));
}

// Checks the order the page sees across three kinds of traffic: events of several names, events
// sent to one window, and answers to calls. A single list on the page takes them all, so two that
// changed places show up in the comparison with the expected list.
TEST_F(ShellGui, EventsKeepTheirOrderThroughBurstsAndAroundReplies)
{
    // Tied to the three held calls of the page: n / 1000 picks the answer at n = 999, 1999 and
    // 2999, giving 0, 1 and 2. A larger burst would need more held calls, as at() throws past the
    // end.
    static constexpr int BURST = 3000;
    std::vector<Responder> held;
    nlohmann::json seen;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // The first listener always throws: the second still hears
            // every event, in order.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const seen = [];
                const hear = e => seen.push(e.event === 'burst' ? e.payload : e.event + ':' + e.payload);
                Promise.all([
                  bridge.listen('burst', () => { throw new Error('a faulty listener'); }),
                  bridge.listen('burst', hear),
                  bridge.listen('tick', hear),
                  bridge.listen('end', () => bridge.invoke('seen', {seen})),
                ]).then(() => bridge.invoke('around'))
                  .then(answer => {
                    seen.push('reply:' + answer);
                    for (let k = 0; k < 3; k++) bridge.invoke('held').then(value => seen.push('answer:' + value));
                    return bridge.invoke('burst');
                  });
            )js");
            responder.ok(nullptr);
        } else if (command.command == "around") {
            // Emitted before the answer: heard before it.
            m_shell->emit("tick", 1);
            m_shell->emit_to("main", "tick", 2);
            responder.ok("answer");
        } else if (command.command == "held") {
            // Kept unanswered for now. The page makes these three calls before it calls burst, so
            // their responders are here when that command moves the list into its thread.
            held.push_back(std::move(responder));
        } else if (command.command == "burst") {
            responder.ok(nullptr);
            Shell* shell = m_shell;
            // Calls answered from the emitting thread land between the
            // events emitted before and after their answers.
            std::thread([shell, answers = std::move(held)] {
                for (int n = 0; n < BURST; ++n) {
                    shell->emit("burst", n);
                    // At n = 999 the page should hear 999, then tick:999, then the answer 0, and
                    // 1000 after that.
                    if (n % 1000 == 999) {
                        shell->emit_to("main", "tick", n);
                        answers.at(static_cast<std::size_t>(n / 1000)).ok(n / 1000);
                    }
                }
                shell->emit("end", nullptr);
            }).detach();
        } else if (command.command == "seen") {
            seen = command.args["seen"];
            responder.ok(nullptr);
            m_shell->exit(0);
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    // Three entries from the opening exchange, then 3000 numbers with a tick and an answer after
    // each thousand: 3 + 3000 + 6 = 3009 in total.
    nlohmann::json expected = {"tick:1", "tick:2", "reply:answer"};
    for (int n = 0; n < BURST; ++n) {
        expected.push_back(n);
        if (n % 1000 == 999) {
            expected.push_back("tick:" + std::to_string(n));
            expected.push_back("answer:" + std::to_string(n / 1000));
        }
    }
    EXPECT_EQ(seen, expected);
}

// Events sent as JSON text, their names taking turns on one thread and
// another: each is heard under its own name with its own payload, in order.
TEST_F(ShellGui, TextEventsOfNamesTakingTurnsArriveUnderTheirOwnNames)
{
    static constexpr int EVENTS = 600;
    nlohmann::json seen;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const seen = [];
                const hear = e => seen.push(e.event + ':' + JSON.stringify(e.payload));
                Promise.all([
                  bridge.listen('gateway:frame', hear),
                  bridge.listen('other.name', hear),
                  bridge.listen('end', () => bridge.invoke('seen', {seen})),
                ]).then(() => bridge.invoke('go'));
            )js");
            responder.ok(nullptr);
        } else if (command.command == "go") {
            responder.ok(nullptr);
            // Sent on the main thread before the other thread exists, which makes it the first
            // entry of the expected list.
            m_shell->emit_encoded("other.name", R"({"on":"main"})");
            Shell* shell = m_shell;
            std::thread([shell] {
                for (int n = 0; n < EVENTS; ++n) {
                    auto const payload = "{\"n\":" + std::to_string(n) + "}";
                    // The names run gateway:frame, gateway:frame, other.name and over again, so
                    // within the burst a name changes both after two events and after one.
                    shell->emit_encoded(n % 3 == 2 ? "other.name" : "gateway:frame", payload);
                }
                shell->emit("end", nullptr);
            }).detach();
        } else if (command.command == "seen") {
            seen = command.args["seen"];
            responder.ok(nullptr);
            m_shell->exit(0);
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    // Braces around one string make an array of one element, to which the loop appends. Name and
    // payload are compared as one text, so a payload under the wrong name would not match; for n =
    // 2 the entry is other.name:{"n":2}.
    nlohmann::json expected = { R"(other.name:{"on":"main"})" };
    for (int n = 0; n < EVENTS; ++n)
        expected.push_back(std::string(n % 3 == 2 ? "other.name" : "gateway:frame") + ":{\"n\":" + std::to_string(n) + "}");
    EXPECT_EQ(seen, expected);
}

// During a burst the main thread takes events at most once an interval; the
// last events of a burst, with nothing posted after them, still arrive, and
// a call answered meanwhile still lands between the events around it.
TEST_F(ShellGui, TheLastEventsOfABurstArriveWithNothingAfterThem)
{
    nlohmann::json seen;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // held is called once the listener is registered, and its command starts the emitting
            // thread. The page reports on hearing last, so if the end of the burst were left
            // waiting for a later event, the run would end with the watchdog's 99.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const seen = [];
                bridge.listen('step', e => {
                  seen.push(e.payload);
                  if (e.payload === 'last') bridge.invoke('seen', {seen});
                }).then(() => {
                  bridge.invoke('held').then(value => seen.push(value));
                  return bridge.invoke('steps');
                });
            )js");
            responder.ok(nullptr);
        } else if (command.command == "held") {
            Shell* shell = m_shell;
            // Spaced less than the interval apart: most wait for its timer.
            std::thread([shell, answer = std::move(responder)] {
                for (int n = 0; n < 20; ++n) {
                    shell->emit("step", n);
                    // Answered between the emissions of 10 and 11, so the page should see the
                    // answer between those two.
                    if (n == 10)
                        answer.ok("answer");
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                shell->emit("step", "last");
            }).detach();
        } else if (command.command == "steps") {
            responder.ok(nullptr);
        } else if (command.command == "seen") {
            seen = command.args["seen"];
            responder.ok(nullptr);
            m_shell->exit(0);
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    // 0 to 10, the answer, 11 to 19 and last: 22 entries.
    nlohmann::json expected = nlohmann::json::array();
    for (int n = 0; n < 20; ++n) {
        expected.push_back(n);
        if (n == 10)
            expected.push_back("answer");
    }
    expected.push_back("last");
    EXPECT_EQ(seen, expected);
}

// A flood of large events goes as several scripts, each small enough for the
// page to run within a frame; an event larger than that goes alone, whole.
TEST_F(ShellGui, LargeEventsGoInBoundedBatchesWholeAndInOrder)
{
    constexpr int EVENTS = 40;
    // Two pieces are 204800 bytes and fit the 256 KiB checked below (262144), three are 307200 and
    // do not, so at most two pieces may share a script. The piece of 1 MiB is over the bound by
    // itself.
    constexpr std::size_t PIECE = 100 * 1024;
    constexpr std::size_t HUGE_PIECE = 1024 * 1024;
    nlohmann::json seen;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // The first piece heard opens a batch and queues a microtask that closes it. That
            // microtask cannot run before the current script has ended, so pieces with the same
            // batch number came in one script. An entry is the number, the text's length, the
            // batch and the text's last character.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const seen = [];
                let batch = 0, open = false;
                bridge.listen('piece', e => {
                  // microtasks run between two scripts, never inside one
                  if (!open) { open = true; batch += 1; queueMicrotask(() => { open = false; }); }
                  seen.push([e.payload.n, e.payload.text.length, batch, e.payload.text[e.payload.text.length - 1]]);
                });
                bridge.listen('end', () => bridge.invoke('seen', {seen}));
                bridge.invoke('flood');
            )js");
            responder.ok(nullptr);
        } else if (command.command == "flood") {
            responder.ok(nullptr);
            Shell* shell = m_shell;
            std::thread([shell] {
                for (int n = 0; n < EVENTS; ++n) {
                    std::size_t size = n == EVENTS / 2 ? HUGE_PIECE : PIECE;
                    // The digit takes the place of the last x, so the length stays exactly size,
                    // and it shows that the tail arrived: piece 20 is the huge one and ends in 0,
                    // piece 37 ends in 7.
                    shell->emit("piece", nlohmann::json { { "n", n }, { "text", std::string(size - 1, 'x') + std::to_string(n % 10) } });
                }
                shell->emit("end", nullptr);
            }).detach();
        } else if (command.command == "seen") {
            seen = command.args["seen"];
            responder.ok(nullptr);
            m_shell->exit(0);
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(EVENTS));
    std::map<int, std::size_t> bytes_of_batch;
    std::map<int, int> events_of_batch;
    for (int n = 0; n < EVENTS; ++n) {
        auto const& entry = seen[n];
        EXPECT_EQ(entry[0], n);
        EXPECT_EQ(entry[1], n == EVENTS / 2 ? HUGE_PIECE : PIECE);
        EXPECT_EQ(entry[3], std::to_string(n % 10));
        bytes_of_batch[entry[2].get<int>()] += entry[1].get<std::size_t>();
        events_of_batch[entry[2].get<int>()] += 1;
    }
    // The huge piece goes alone in the middle, with pieces before and after it in other batches,
    // which makes at least three.
    EXPECT_GT(bytes_of_batch.size(), 2u);
    EXPECT_EQ(events_of_batch[seen[EVENTS / 2][2].get<int>()], 1) << "the huge event goes alone";
    for (auto const& [batch, bytes] : bytes_of_batch) {
        // A batch of one is exempt from the bound, because the huge piece exceeds it by itself;
        // that it has no company is checked just above.
        if (events_of_batch[batch] > 1) {
            EXPECT_LE(bytes, 256u * 1024) << "batch " << batch;
        }
    }
}

TEST_F(ShellGui, EveryCallIsAnsweredOnceAndRefusalsReachThePage)
{
    nlohmann::json outcome;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // settle turns a promise into {ok} or {error} with the reason as text, so Promise.all
            // gets five results in the order of the calls, whatever becomes of them. The two
            // platform calls are decided and answered by the shell, so the handler below has no
            // branch for them.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const settle = p => p.then(v => ({ok: v}), e => ({error: String(e)}));
                Promise.all([
                  settle(bridge.invoke('dropped')),
                  settle(bridge.invoke('twice')),
                  settle(bridge.invoke('structured')),
                  settle(bridge.platform('plugin:app|name')),
                  settle(bridge.platform('plugin:clipboard|read_text')),
                ]).then(results => bridge.invoke('done', {results}));
            )js");
            responder.ok(nullptr);
        } else if (command.command == "dropped") {
            // Gone without an answer.
        } else if (command.command == "twice") {
            // The first answer counts: the page gets first, and the later fail() changes nothing.
            responder.ok("first");
            responder.fail("second");
        } else if (command.command == "structured") {
            responder.fail({{"code", "E_TEST"}, {"message", "structured"}});
        } else if (command.command == "done") {
            outcome = command.args["results"];
            responder.ok(nullptr);
            m_shell->exit(0);
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    ASSERT_EQ(outcome.size(), 5u);
    // The responder of dropped goes away unanswered, and the page's promise is rejected with this
    // text instead of staying open.
    EXPECT_EQ(outcome[0], nlohmann::json({{"error", "the command ended without a reply"}}));
    EXPECT_EQ(outcome[1], nlohmann::json({{"ok", "first"}}));
    // String() of an object gives this text, which shows that the rejection reached the page as an
    // object and not as a string.
    EXPECT_EQ(outcome[2], nlohmann::json({{"error", "[object Object]"}}));
    EXPECT_EQ(outcome[3], nlohmann::json({{"ok", "Shell Test"}}));
    // Under the real grants no window may read the clipboard;
    // PluginOperationsRunOnlyWhenTheirPluginIsThere does so with a wider authority.
    EXPECT_EQ(outcome[4], nlohmann::json({{"error", "\"plugin:clipboard|read_text\" is granted to no window"}}));
}

// 64 calls in flight at once, answered now, refused, or later from another
// thread in the reverse order, with forged calls among them: each promise
// settles with its own call's answer, and the forged ones are refused.
TEST_F(ShellGui, CallsInFlightEachGetTheirOwnAnswerAndForgedOnesAreRefused)
{
    nlohmann::json outcome;
    std::vector<std::pair<int, Responder>> later;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // forged bypasses the bridge and posts a message with a made-up key, once claiming to
            // be the top frame and once not. A refusal comes back as a normal reply holding ok
            // false and an error, so settle files it under ok. Had such a call got through, its i
            // of -1 would come back as -1, as -1 % 4 is neither 0 nor 1, and the comparison would
            // fail.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const ipc = window.webkit.messageHandlers.ipc;
                const settle = p => p.then(v => ({ok: v}), e => ({error: String(e)}));
                const forged = (key, top) => settle(ipc.postMessage(JSON.stringify({kind: 'command', name: 'call',
                  args: {i: -1}, key, origin: location.origin, top})).then(reply => JSON.parse(reply)));
                const calls = Array.from({length: 64}, (_, i) => settle(bridge.invoke('call', {i})));
                calls.splice(10, 0, forged('guess', true));
                calls.splice(40, 0, forged('guess', false));
                Promise.all(calls).then(results => bridge.invoke('done', {results}));
            )js");
            responder.ok(nullptr);
        } else if (command.command == "call") {
            int const i = command.args["i"].get<int>();
            if (i % 4 == 0) {
                later.emplace_back(i, std::move(responder));
                // The calls kept here are 0, 4 and so on to 60, sixteen of the 64. The sixteenth
                // sends the list off to a thread that answers from the back, the reverse of the
                // order of arrival.
                if (later.size() == 16)
                    std::thread([answers = std::move(later)] {
                        for (auto it = answers.rbegin(); it != answers.rend(); ++it)
                            it->second.ok({{"later", it->first}});
                    }).detach();
            } else if (i % 4 == 1) {
                responder.fail("no " + std::to_string(i));
            } else {
                responder.ok(i);
            }
        } else if (command.command == "done") {
            outcome = command.args["results"];
            responder.ok(nullptr);
            m_shell->exit(0);
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    nlohmann::json expected = nlohmann::json::array();
    for (int i = 0; i < 64; ++i) {
        // The forged calls were spliced in at 10 and 40. The first moves the later calls up by
        // one, so position 40 held call 39 when the second went in; hence refusals are expected
        // before 10 and before 39, and 66 results in all.
        if (i == 10 || i == 39)
            expected.push_back({{"ok", {{"ok", false}, {"error", "calls are accepted only from the application's own page"}}}});
        expected.push_back(i % 4 == 0 ? nlohmann::json({{"ok", {{"later", i}}}})
                : i % 4 == 1          ? nlohmann::json({{"error", "no " + std::to_string(i)}})
                                      : nlohmann::json({{"ok", i}}));
    }
    EXPECT_EQ(outcome, expected);
}

// Keys deliberately out of sorted order, nested in objects and arrays: the
// page lists them as it sees them.
constexpr char const* UNSORTED_REPLY = R"json({"zeta":1,"alpha":{"zeta":true,"alpha":false,"mid":null},"mid":[{"zeta":0,"alpha":0,"mid":0}]})json";

TEST_F(ShellGui, RepliesAndEventsReachThePageWithTheirKeysInTheOrderWritten)
{
    nlohmann::json outcome;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // nlohmann::json sorts the keys of its objects, so a reply parsed on the way would
            // arrive as alpha, mid, zeta. The page therefore turns objects into lists of [key,
            // keys of the value] before it sends them back, as an array keeps its order when this
            // side parses it.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const keys = v => Array.isArray(v) ? v.map(keys)
                  : v !== null && typeof v === 'object' ? Object.keys(v).map(k => [k, keys(v[k])]) : null;
                const payload = {zeta: 1, alpha: {zeta: 2, alpha: 3, mid: 4}, mid: 5};
                const hear = (event, send) => new Promise(resolve => bridge.listen(event, e => resolve(e.payload)).then(send));
                Promise.all([
                  bridge.invoke('resolved'),
                  bridge.invoke('rejected').catch(e => e),
                  hear('ordered', () => bridge.emit('ordered', payload)),
                  hear('ordered-here', () => bridge.emitTo('main', 'ordered-here', payload)),
                ]).then(values => bridge.invoke('done', {results: values.map(keys)}));
            )js");
            responder.ok(nullptr);
        } else if (command.command == "resolved") {
            // Handed over as text, since a json value made from it would have lost the written
            // order already.
            responder.ok_serialized(UNSORTED_REPLY);
        } else if (command.command == "rejected") {
            responder.fail_serialized(UNSORTED_REPLY);
        } else if (command.command == "done") {
            outcome = command.args["results"];
            responder.ok(nullptr);
            m_shell->exit(0);
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    // [[key, keys of its value], …]; braces alone would make an object.
    auto listed = [](nlohmann::json zeta, nlohmann::json alpha, nlohmann::json mid) {
        using nlohmann::json;
        return json::array({json::array({"zeta", zeta}), json::array({"alpha", alpha}), json::array({"mid", mid})});
    };
    // flat stands for an object of three plain values. In the reply alpha is such an object and
    // mid an array holding one; in the event alpha is one too, but mid is the number 5, which keys
    // maps to null.
    nlohmann::json const flat = listed(nullptr, nullptr, nullptr);
    nlohmann::json const reply = listed(nullptr, flat, nlohmann::json::array({flat}));
    nlohmann::json const event = listed(nullptr, flat, nullptr);
    ASSERT_EQ(outcome.size(), 4u);
    EXPECT_EQ(outcome[0], reply);
    EXPECT_EQ(outcome[1], reply);
    EXPECT_EQ(outcome[2], event);
    EXPECT_EQ(outcome[3], event);
}

// A screenshot preview is bytes: the page gets an ArrayBuffer holding them,
// every byte value, empty or megabytes long, from the main thread or another.
TEST_F(ShellGui, BinaryAnswersReachThePageAsArrayBuffers)
{
    // Runs from 255 down to 0, so the first four bytes are 255, 254, 253, 252, and the values
    // above 127 are included, which a passage through text could change.
    std::vector<std::uint8_t> every_value(256);
    for (std::size_t i = 0; i < every_value.size(); ++i)
        every_value[i] = static_cast<std::uint8_t>(255 - i);
    // 3 MiB and one byte, so the length is odd. As 7 is odd too, i * 7 cut to a byte goes through
    // all 256 values before it repeats.
    std::vector<std::uint8_t> large(3 * 1024 * 1024 + 1);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i * 7);
    nlohmann::json outcome;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // sum is a running hash, so it depends on the order of the bytes and not just on which
            // are there; the sum lambda below has to use the same numbers. Intermediate values
            // stay below 1000003 * 31 + 256, well inside what a JavaScript number holds exactly.
            // An answer that is no ArrayBuffer reports its type instead and fails the comparison.
            m_shell->evaluate_script("main", R"js(
                const bridge = window.__ORVEX_BRIDGE__;
                const seen = v => v instanceof ArrayBuffer
                  ? {length: v.byteLength, head: Array.from(new Uint8Array(v).slice(0, 4)),
                     sum: new Uint8Array(v).reduce((a, b) => (a * 31 + b) % 1000003, 0)}
                  : {not: Object.prototype.toString.call(v)};
                Promise.all(['every', 'empty', 'large'].map(name => bridge.invoke(name).then(seen, e => ({error: String(e)}))))
                  .then(results => bridge.invoke('done', {results}));
            )js");
            responder.ok(nullptr);
        } else if (command.command == "every") {
            responder.ok_bytes(every_value);
        } else if (command.command == "empty") {
            responder.ok_bytes({});
        } else if (command.command == "large") {
            std::thread([responder, large] { responder.ok_bytes(large); }).detach();
        } else if (command.command == "done") {
            outcome = command.args["results"];
            responder.ok(nullptr);
            m_shell->exit(0);
        }
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    auto sum = [](std::vector<std::uint8_t> const& bytes) {
        long long s = 0;
        for (std::uint8_t b : bytes)
            s = (s * 31 + b) % 1000003;
        return s;
    };
    auto seen = [&](std::vector<std::uint8_t> const& bytes) {
        // Takes at most four bytes, so the empty answer gives an empty head, and its sum is 0.
        std::vector<int> head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, bytes.size())));
        return nlohmann::json({{"length", bytes.size()}, {"head", head}, {"sum", sum(bytes)}});
    };
    ASSERT_EQ(outcome.size(), 3u) << outcome;
    EXPECT_EQ(outcome[0], seen(every_value));
    EXPECT_EQ(outcome[1], seen({}));
    EXPECT_EQ(outcome[2], seen(large));
}

TEST_F(ShellGui, ScriptsWaitForTheDocumentAndNavigationsCanBeDenied)
{
    std::vector<std::string> loads;
    std::vector<std::string> asked;
    std::string early;
    ShellBuilder builder;
    builder.page_load = [&](PageLoad const& load) {
        loads.push_back(load.window_label + (load.event == PageLoadEvent::Started ? " started " : " finished ") + load.url);
    };
    // Asked first, and its denial of the https address must keep the plugin behind it from being
    // asked. That one therefore expects addresses of the page origin alone.
    builder.plugins.push_back(navigation_plugin("guard", [&](Navigation const& navigation) {
        asked.push_back(navigation.url);
        return navigation.url.starts_with("orvex://") ? NavigationDecision::Allow : NavigationDecision::Deny;
    }));
    builder.plugins.push_back(navigation_plugin("after", [&](Navigation const& navigation) {
        EXPECT_TRUE(navigation.url.starts_with("orvex://")) << "a denial stops later plugins";
        return NavigationDecision::Allow;
    }));
    builder.setup = [&](Shell& shell) -> std::expected<void, std::string> {
        // Before the first document exists: held until it commits.
        shell.evaluate_script("main", "window.__early = 'ran'");
        return {};
    };
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // One script does three things in order: it reports what the setup script left behind,
            // starts a navigation, and sets a timer. Had the navigation gone through, the page and
            // its timer would be gone, still-here would not come and the watchdog would end the
            // run with 99. String() turns a missing value into the text undefined.
            m_shell->evaluate_script("main", "window.__ORVEX_BRIDGE__.invoke('early', {value: String(window.__early)});"
                                             "location.href = 'https://example.invalid/';"
                                             "setTimeout(() => window.__ORVEX_BRIDGE__.invoke('still-here'), 300);");
        } else if (command.command == "early") {
            early = command.args["value"];
        } else if (command.command == "still-here") {
            EXPECT_EQ(m_shell->current_url("main"), "orvex://localhost/index.html");
            m_shell->exit(0);
        }
        responder.ok(nullptr);
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    EXPECT_EQ(early, "ran");
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads[0], "main started orvex://localhost/index.html");
    EXPECT_EQ(loads[1], "main finished orvex://localhost/index.html");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "https://example.invalid/");
}

// As the window manager's close button does.
// As the user's click on its close button does. Its title follows the
// page's, so the window is found as the application's only window.
void close_main_window()
{
    // The list belongs to the caller but the windows in it do not, hence g_list_free and no unref.
    // Toplevels that are not application windows are passed over.
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window; window = window->next) {
        if (GTK_IS_APPLICATION_WINDOW(window->data))
            gtk_window_close(GTK_WINDOW(window->data));
    }
    g_list_free(windows);
}

TEST_F(ShellGui, CloseRequestsCanBePreventedAndExitIsReported)
{
    std::vector<std::string> events;
    int close_requests = 0;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        responder.ok(nullptr);
        if (command.command == "loaded")
            close_main_window();
    };
    auto handler = [&](Shell& shell, RunEvent& event) {
        if (event.kind == RunEventKind::CloseRequested) {
            events.push_back("close " + event.window_label);
            // True on the first request, when the counter becomes 1, and false on the second, so
            // the window survives one close and goes with the next.
            event.prevent_close = ++close_requests == 1;
            if (event.prevent_close) {
                // Deferred to an idle callback, because the shell can act on prevent_close only
                // after this handler returns. By then the window should still be there and
                // visible, and a second close is asked for. The plus turns the captureless lambda
                // into the function pointer that GLib takes, the shell travels as its data, and
                // G_SOURCE_REMOVE makes it run once.
                g_idle_add(+[](gpointer data) {
                    auto* shell = static_cast<Shell*>(data);
                    EXPECT_TRUE(shell->has_window("main"));
                    EXPECT_EQ(shell->is_visible("main"), true);
                    close_main_window();
                    return gboolean(G_SOURCE_REMOVE);
                }, m_shell);
            }
        } else if (event.kind == RunEventKind::Exit) {
            events.push_back("exit");
            EXPECT_FALSE(shell.has_window("main"));
        }
    };
    // The last window going ends the application.
    EXPECT_EQ(run(std::move(builder), context(), handler), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"close main", "close main", "exit"}));
}

// What X11 holds for a window without an icon of its own: the full-size
// default icon in _NET_WM_ICON, pixel for pixel, and a small icon pixmap
// (the full-size one kept a large shared-memory pool alive).
TEST_F(ShellGui, WindowsCarryTheFullSizeDefaultIconAndASmallIconPixmap)
{
    constexpr int SIZE = 512;
    std::vector<std::uint8_t> rgba(std::size_t(SIZE) * SIZE * 4);
    // The pattern repeats after 251 bytes while a row has 2048, which is not a multiple, so
    // neighbouring rows differ.
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = std::uint8_t(i * 7 % 251);
    auto argb = [&](std::size_t pixel) {
        auto const* p = &rgba[pixel * 4];
        // _NET_WM_ICON packs a pixel as alpha, red, green, blue from the top byte down. Pixel 0
        // has the bytes 0, 7, 14, 21, which gives 0x1500070E.
        return (unsigned long)p[3] << 24 | (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2];
    };
    std::vector<unsigned long> icon;
    unsigned pixmap_width = 0;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        responder.ok(nullptr);
        if (command.command != "loaded")
            return;
        GList* windows = gtk_window_list_toplevels();
        for (GList* window = windows; window; window = window->next) {
            if (!GTK_IS_APPLICATION_WINDOW(window->data))
                continue;
            GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window->data));
            Display* display = GDK_WINDOW_XDISPLAY(surface);
            Window xid = GDK_WINDOW_XID(surface);
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // The length counts 32-bit items: 1 << 20 is 1048576, while a 512 by 512 icon with its
            // two size items needs 262146, so one read takes the whole property.
            if (XGetWindowProperty(display, xid, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20, False, AnyPropertyType,
                    &type, &format, &count, &after, &data) == Success && data) {
                // Xlib hands 32-bit items out sign-extended in longs.
                auto const* values = reinterpret_cast<unsigned long const*>(data);
                for (unsigned long i = 0; i < count; ++i)
                    icon.push_back(values[i] & 0xffffffffUL);
                XFree(data);
            }
            if (XWMHints* hints = XGetWMHints(display, xid)) {
                Window root = 0;
                int x = 0, y = 0;
                unsigned height = 0, border = 0, depth = 0;
                // Without the hint there is no pixmap to measure; pixmap_width then stays 0 and
                // the check at the end fails.
                if (hints->flags & IconPixmapHint)
                    XGetGeometry(display, hints->icon_pixmap, &root, &x, &y, &pixmap_width, &height, &border, &depth);
                XFree(hints);
            }
        }
        g_list_free(windows);
        close_main_window();
    };
    auto shell_context = context();
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = SIZE;
    image.height = SIZE;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t bytes = 0;
    // libpng is called twice: without a buffer it works out the size, then it writes into a buffer
    // of that size. The icon refers to these bytes in place, so png has to live until run()
    // returns.
    ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &bytes, 0, rgba.data(), 0, nullptr));
    std::vector<std::uint8_t> png(bytes);
    ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &bytes, 0, rgba.data(), 0, nullptr));
    shell_context.default_icon = {std::span(png.data(), bytes)};
    EXPECT_EQ(run(std::move(builder), std::move(shell_context)), 0);
    ASSERT_EQ(icon.size(), 2 + std::size_t(SIZE) * SIZE) << "one icon, at full size";
    EXPECT_EQ(icon[0], unsigned(SIZE));
    EXPECT_EQ(icon[1], unsigned(SIZE));
    // Three samples: the first pixel, one past the middle, and the last, each found two items
    // further on in the property because width and height come first.
    for (std::size_t pixel : {std::size_t(0), std::size_t(SIZE) * SIZE / 2 + 17, std::size_t(SIZE) * SIZE - 1})
        EXPECT_EQ(icon[2 + pixel], argb(pixel)) << "pixel " << pixel;
    EXPECT_GT(pixmap_width, 0u);
    EXPECT_LE(pixmap_width, 64u);
}

// The tray's host reads the icon from a file: the application's PNG as it is.
TEST_F(ShellGui, TheTrayWritesItsIconsPngForTheHostAsItIs)
{
    // Just 3000 bytes in a pattern and not a decodable image, so the file matches them when the
    // bytes are passed through untouched.
    std::vector<std::uint8_t> png(3000);
    for (std::size_t i = 0; i < png.size(); ++i)
        png[i] = std::uint8_t(i * 13 % 256);
    std::string const id = "orvex-tray-test-" + std::to_string(getpid());
    std::filesystem::path const dir = std::filesystem::path(g_get_user_runtime_dir()) / id;
    std::string failure, written;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        responder.ok(nullptr);
        if (command.command != "loaded")
            return;
        // Made over an older icon, as at every later start.
        for (int start = 0; start < 2; ++start) {
            auto tray = create_tray(TrayOptions{.id = id, .items = {}, .icon = {png}, .on_item = {}});
            if (!tray)
                failure = tray.error();
        }
        gchar* contents = nullptr;
        gsize length = 0;
        // Read after both trays are gone, since tray lives for one turn of the loop. The file
        // stays behind and is removed at the end of the test.
        if (g_file_get_contents((dir / "tray-icon.png").c_str(), &contents, &length, nullptr))
            written.assign(contents, length);
        g_free(contents);
        close_main_window();
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(written, std::string(reinterpret_cast<char const*>(png.data()), png.size()));
    std::error_code ignored;
    // remove_all counts what it deletes: the PNG and its folder make 2, a leftover temporary file
    // would make 3.
    EXPECT_EQ(std::filesystem::remove_all(dir, ignored), 2) << "the icon and its folder, no temporary file beside it";
}

// A thread that waits for a closure of its own at exit, while the main
// thread tears down, is not left waiting for a loop that no longer turns.
TEST_F(ShellGui, AClosurePostedOnceTheLoopHasEndedStillRuns)
{
    ShellBuilder builder;
    builder.commands = [](IncomingCommand command, Responder responder) {
        responder.ok(nullptr);
        if (command.command == "loaded")
            close_main_window();
    };
    EXPECT_EQ(run(std::move(builder), context()), 0);
    std::promise<void> ran;
    auto done = ran.get_future();
    // The join means the closure has been handed over before the wait starts. This thread ran the
    // loop that has ended and now just waits, so the closure has to run without it; one left in a
    // queue would show as a timeout after 5 seconds.
    std::thread([&] { post_to_main([&] { ran.set_value(); }); }).join();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(ShellGui, EventsQueuedForAWindowThatGoesAreDropped)
{
    bool exited = false;
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // The listener is registered before listening is called, so the event has someone to
            // go to when it is queued. It needs no body: the test passes when the shell ends with
            // status 0 and the Exit event finds the window gone.
            m_shell->evaluate_script("main", "window.__ORVEX_BRIDGE__.listen('late', () => {}).then(() => "
                                             "window.__ORVEX_BRIDGE__.invoke('listening'))");
        } else if (command.command == "listening") {
            // On the main thread: queued, then its window goes before the
            // queue is sent.
            m_shell->emit("late", {{"text", std::string(4096, 'x')}});
            close_main_window();
        }
        responder.ok(nullptr);
    };
    auto handler = [&](Shell& shell, RunEvent& event) {
        if (event.kind == RunEventKind::Exit) {
            exited = true;
            EXPECT_FALSE(shell.has_window("main"));
        }
    };
    EXPECT_EQ(run(std::move(builder), context(), handler), 0);
    EXPECT_TRUE(exited);
}

TEST_F(ShellGui, PluginOperationsRunOnlyWhenTheirPluginIsThere)
{
    std::string dir = "/tmp/orvex-shell-gui-" + std::to_string(getpid());
    nlohmann::json results;
    ShellBuilder builder;
    // The dialog plugin is not among them, which is what the last of the ten results checks: the
    // operation is granted, and still refused for want of a plugin.
    builder.plugins = {clipboard_plugin(), fs_plugin(), opener_plugin(), global_shortcut_plugin({})};
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            // The directory goes in as JSON text, which is also a valid JavaScript string literal.
            // settle turns undefined into null, because a property that is undefined is dropped
            // when the results are sent as JSON. The steps run one after another: the file is
            // written before the directory is listed, and the directory removed before exists is
            // asked.
            m_shell->evaluate_script("main", "const dir = " + nlohmann::json(dir).dump() + ";" + R"js(
                const b = window.__ORVEX_BRIDGE__;
                const settle = p => p.then(v => ({ok: v === undefined ? null : v}), e => ({error: String(e)}));
                (async () => {
                  const r = [];
                  r.push(await settle(b.clipboard.writeText('copied é').then(() => b.clipboard.readText())));
                  r.push(await settle(b.fs.mkdir(dir, {recursive: true})
                    .then(() => b.fs.writeTextFile(dir + '/.dot.txt', 'hello'))
                    .then(() => b.fs.readTextFile(dir + '/.dot.txt'))));
                  r.push(await settle(b.fs.readDir(dir).then(entries => entries.map(e => e.name))));
                  r.push(await settle(b.fs.remove(dir, {recursive: true}).then(() => b.fs.exists(dir))));
                  r.push(await settle(b.shell.open('javascript:alert(1)')));
                  r.push(await settle(b.shell.open('relative/path')));
                  r.push(await settle(b.globalShortcut.register('CommandOrControl+Shift+9', () => {})
                    .then(() => b.globalShortcut.isRegistered('Control+Shift+Digit9'))));
                  r.push(await settle(b.globalShortcut.register('ctrl+shift+9', () => {})));
                  r.push(await settle(b.globalShortcut.unregister('CommandOrControl+Shift+9')
                    .then(() => b.globalShortcut.isRegistered('CommandOrControl+Shift+9'))));
                  r.push(await settle(b.dialog.message('not served')));
                  b.invoke('done', {results: r});
                })();
            )js");
        } else if (command.command == "done") {
            results = command.args["results"];
            m_shell->exit(0);
        }
        responder.ok(nullptr);
    };
    // The real grants refuse some of these operations, reading the clipboard among them, so this
    // test brings an authority of its own, scoped to its own directory.
    auto everything = context();
    everything.authority = grant_everything(dir);
    EXPECT_EQ(run(std::move(builder), std::move(everything)), 0);
    ASSERT_EQ(results.size(), 10u) << results.dump();
    EXPECT_EQ(results[0], nlohmann::json({{"ok", "copied \u00e9"}}));
    EXPECT_EQ(results[1], nlohmann::json({{"ok", "hello"}}));
    EXPECT_EQ(results[2], nlohmann::json({{"ok", {".dot.txt"}}}));
    EXPECT_EQ(results[3], nlohmann::json({{"ok", false}}));
    auto refused = nlohmann::json({{"error", "only http, https, mailto and tel links and existing absolute paths can be opened"}});
    EXPECT_EQ(results[4], refused);
    EXPECT_EQ(results[5], refused);
    // CommandOrControl+Shift+9 and Control+Shift+Digit9 name the same shortcut here, so the second
    // spelling finds what the first registered, and ctrl+shift+9 is turned down as a duplicate.
    EXPECT_EQ(results[6], nlohmann::json({{"ok", true}}));
    EXPECT_EQ(results[7], nlohmann::json({{"error", "shortcut \"ctrl+shift+9\" is already registered"}}));
    EXPECT_EQ(results[8], nlohmann::json({{"ok", false}}));
    EXPECT_EQ(results[9], nlohmann::json({{"error", "no plugin serves plugin:dialog|message"}}));
}

// A page script's results, gathered into one object by name. The script
// runs in the main window as the body of an async function with `b` (the
// bridge), `p` (a platform call settled to {ok} or {error}) and `r` (the
// results) in scope; "native" calls from it reach `native` on the main
// thread.
class PlatformOperations : public ShellGui {
protected:
    void SetUp() override
    {
        // Points the home directory at a temporary one before the shell is built, so paths
        // resolved from it stay out of the user's own files and can be compared exactly.
        setenv("HOME", m_home.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_home.path() / "runtime").c_str(), 1);
        // These would take precedence over the defaults below HOME; with XDG_STATE_HOME set, the
        // log directory would not be the expected .local/state/io.orvex.shelltest/logs.
        for (char const* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            unsetenv(variable);
        std::filesystem::create_directories(m_home.path() / "runtime");
        // Made here because the page may not: FilesInsideTheScopesThroughHandlesAndLines sees
        // mkdir on this folder refused, while work below it is allowed.
        std::filesystem::create_directories(m_home.path() / ".orvex");
    }

    nlohmann::json results(std::string const& script, std::function<nlohmann::json(nlohmann::json const&)> native = {},
        ShellContext shell_context = {})
    {
        // A context without windows counts as not given and is replaced by the usual one.
        if (shell_context.windows.empty())
            shell_context = context();
        nlohmann::json out;
        ShellBuilder builder;
        builder.plugins = {opener_plugin(), dialog_plugin(), fs_plugin(), clipboard_plugin(), global_shortcut_plugin({})};
        builder.commands = [&](IncomingCommand command, Responder responder) {
            if (command.command == "loaded" && command.window_label == "main") {
                // The wrapper reports done whether the script ends or throws, with the error as
                // text in the second case, so a mistake in the script fails at once and does not
                // wait for the watchdog. The line breaks around the script keep a line comment at
                // its end from swallowing the wrapper. p turns undefined into null, as JSON would
                // drop the property.
                m_shell->evaluate_script("main", "const b = window.__ORVEX_BRIDGE__;"
                    "const p = (op, args) => b.platform(op, args).then(v => ({ok: v === undefined ? null : v}), e => ({error: String(e)}));"
                    "const r = {}; (async () => {\n" + script + "\n})().then(() => null, e => String(e))"
                    ".then(thrown => b.invoke('done', {results: r, thrown}));");
                responder.ok(nullptr);
            } else if (command.command == "native") {
                // native runs on the main thread, so it may touch GTK widgets; the script gets its
                // return value, or null when no function was given.
                responder.ok(native ? native(command.args) : nlohmann::json(nullptr));
            } else if (command.command == "done") {
                out = command.args["results"];
                EXPECT_TRUE(command.args["thrown"].is_null()) << command.args["thrown"];
                responder.ok(nullptr);
                m_shell->exit(0);
            } else {
                responder.ok(nullptr);
            }
        };
        EXPECT_EQ(run(std::move(builder), std::move(shell_context)), 0);
        return out;
    }

    std::string home(std::string const& below) const { return (m_home.path() / below).string(); }

    file_io::ScopedTempDir m_home;
};

TEST(PlatformOperationTable, EveryGrantedOperationHasABody)
{
    auto const authority = real_authority();
    // Pins the number of operations the real authority grants, so a changed set of grants has to
    // be entered here too. The loop would also pass on an empty table, which the count rules out.
    ASSERT_EQ(authority.grants.size(), 124u);
    for (auto const& [operation, entries] : authority.grants)
        EXPECT_TRUE(has_platform_operation(operation)) << operation;
    for (char const* refused : {"plugin:window|close", "plugin:shell|execute", "plugin:webview|create_webview", "plugin:fs|truncate"})
        EXPECT_FALSE(has_platform_operation(refused)) << refused;
}

TEST_F(ShellGui, EachWindowGetsOnlyWhatItsLabelIsGranted)
{
    std::map<std::string, nlohmann::json> outcome;
    auto shell_context = context();
    // The three windows load the same page, and the script runs in whichever window reported
    // loaded. screenshot_capture_1 fits the pattern screenshot_capture*, while
    // cua_takeover_overlay fits none that the five operations are granted to.
    for (char const* label : {"screenshot_capture_1", "cua_takeover_overlay"})
        shell_context.windows.push_back(WindowOptions{.label = label, .page = "index.html", .title = label, .width = 300, .height = 200});
    ShellBuilder builder;
    builder.commands = [&](IncomingCommand command, Responder responder) {
        if (command.command == "loaded") {
            m_shell->evaluate_script(command.window_label, R"js(
                const b = window.__ORVEX_BRIDGE__;
                const settle = p => p.then(v => ({ok: v === undefined ? null : v}), e => ({error: String(e)}));
                Promise.all([
                  settle(b.app.name()),
                  settle(b.window.internalToggleMaximize()),
                  settle(b.window.startDragging()),
                  settle(b.fs.exists('/tmp')),
                  settle(b.window.getAllWindows()),
                ]).then(results => b.invoke('done', {results}));
            )js");
        } else if (command.command == "done") {
            outcome[command.window_label] = command.args["results"];
            // Counts windows, not commands: the run ends when the third has reported, in whatever
            // order they load.
            if (outcome.size() == 3)
                m_shell->exit(0);
        }
        responder.ok(nullptr);
    };
    EXPECT_EQ(run(std::move(builder), std::move(shell_context)), 0);
    auto refused = [](char const* operation, char const* window, char const* granted) {
        return nlohmann::json({{"error", std::string("\"") + operation + "\" is not allowed in window \"" + window
            + "\"; it is granted to windows matching " + granted}});
    };
    // The windows are expected in order of label, not of creation.
    nlohmann::json const windows = {{"ok", {"cua_takeover_overlay", "main", "screenshot_capture_1"}}};
    std::string const both = "\"main\", \"screenshot_capture*\"";
    // Two kinds of refusal are told apart. The main window is granted these operations and fails
    // on their conditions, no button press to drag with and a path outside its scope; the other
    // windows are stopped by their label, and the message lists the labels that would do.
    EXPECT_EQ(outcome["main"], nlohmann::json({{{"ok", "Shell Test"}}, {{"ok", nullptr}},
        {{"error", "no pointer press to drag the window with"}},
        {{"error", "forbidden path \"/tmp\" for \"plugin:fs|exists\": outside the paths this window may use"}}, windows}));
    EXPECT_EQ(outcome["screenshot_capture_1"], nlohmann::json({{{"ok", "Shell Test"}}, {{"ok", nullptr}},
        refused("plugin:window|start_dragging", "screenshot_capture_1", "\"main\""),
        refused("plugin:fs|exists", "screenshot_capture_1", "\"main\""), windows}));
    EXPECT_EQ(outcome["cua_takeover_overlay"], nlohmann::json({refused("plugin:app|name", "cua_takeover_overlay", both.c_str()),
        refused("plugin:window|internal_toggle_maximize", "cua_takeover_overlay", both.c_str()),
        refused("plugin:window|start_dragging", "cua_takeover_overlay", "\"main\""),
        refused("plugin:fs|exists", "cua_takeover_overlay", "\"main\""),
        refused("plugin:window|get_all_windows", "cua_takeover_overlay", both.c_str())}));
}

TEST_F(PlatformOperations, ApplicationWindowEventAndPathOperations)
{
    // Good and bad calls run side by side, their results kept under names for the checks below.
    // The pause of 100 ms gives a title change time to reach the window before the title is read
    // again, and the ping listener is awaited before the event is emitted, so the event cannot
    // come too early for it.
    auto r = results(R"js(
        r.name = await p('plugin:app|name');
        r.version = await p('plugin:app|version');
        r.shellVersion = await p('plugin:app|shell_version');
        r.multiple = await p('plugin:app|supports_multiple_windows');
        r.listener = await p('plugin:app|register_listener', {event: 'back-button'});
        r.title = await p('plugin:window|title');
        document.title = 'Retitled';
        await new Promise(resolve => setTimeout(resolve, 100));
        r.retitled = await p('plugin:window|title');
        r.setTitle = await p('plugin:window|set_title', {title: 'mine'});
        r.visible = await p('plugin:window|is_visible');
        r.scale = await p('plugin:window|scale_factor');
        r.size = await p('plugin:window|inner_size');
        r.monitors = await p('plugin:window|available_monitors');
        r.nowhere = await p('plugin:window|monitor_from_point', {x: 5000, y: 5000});
        r.origin = await p('plugin:window|monitor_from_point', {x: 0, y: 0});
        r.activity = await p('plugin:window|activity_name');
        r.otherWindow = await p('plugin:window|title', {label: 'nope'});
        r.badSize = await p('plugin:window|set_size', {width: 0, height: 10});
        r.dark = await p('plugin:window|set_theme', {theme: 'dark'}).then(() => p('plugin:window|theme'));
        r.light = await p('plugin:window|set_theme', {theme: null}).then(() => p('plugin:window|theme'));
        r.badTheme = await p('plugin:window|set_theme', {theme: 'blue'});
        r.webviews = await p('plugin:webview|get_all_webviews');
        r.webviewAt = await p('plugin:webview|webview_position');
        let hear;
        const heard = new Promise(resolve => { hear = resolve; });
        await b.listen('shell-test:ping', e => hear(e.payload));
        r.emit = await p('plugin:event|emit', {event: 'shell-test:ping', payload: {n: 1}});
        r.heard = await heard;
        r.emitNowhere = await p('plugin:event|emit_to', {target: 'nope', event: 'x'});
        r.emitNotJson = await p('plugin:event|emit', {event: 'x', payloadJson: '{"n":'});
        r.badEvent = await p('plugin:event|listen', {event: 'two words'});
        r.appLog = await p('plugin:path|resolve_directory', {directory: 'appLog'});
        r.homeBelow = await p('plugin:path|resolve_directory', {directory: 'home', path: 'a/../b'});
        r.badDirectory = await p('plugin:path|resolve_directory', {directory: 'attic'});
        r.joined = await p('plugin:path|join', {paths: ['/a', 'b', '../c']});
        r.unknown = await p('plugin:window|fly');
        r.oldName = await p('window.minimize');
    )js");
    EXPECT_EQ(r["name"], nlohmann::json({{"ok", "Shell Test"}}));
    EXPECT_EQ(r["version"], nlohmann::json({{"ok", "1.2.3"}}));
    EXPECT_TRUE(std::regex_match(r["shellVersion"]["ok"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)"))) << r["shellVersion"];
    EXPECT_EQ(r["multiple"], nlohmann::json({{"ok", true}}));
    EXPECT_EQ(r["listener"], nlohmann::json({{"ok", nullptr}}));
    // The task bar names the application, whatever the document calls itself.
    EXPECT_EQ(r["title"], nlohmann::json({{"ok", "main"}})) << "the window keeps its own title";
    EXPECT_EQ(r["retitled"], nlohmann::json({{"ok", "main"}}));
    EXPECT_EQ(r["setTitle"], nlohmann::json({{"error", "\"plugin:window|set_title\" is granted to no window"}}));
    EXPECT_EQ(r["visible"], nlohmann::json({{"ok", true}}));
    EXPECT_EQ(r["scale"], nlohmann::json({{"ok", 1}}));
    EXPECT_GT(r["size"]["ok"]["width"].get<int>(), 0) << r["size"];
    ASSERT_EQ(r["monitors"]["ok"].size(), 1u) << r["monitors"];
    EXPECT_EQ(r["monitors"]["ok"][0]["size"], nlohmann::json({{"width", 1400}, {"height", 1000}}));
    EXPECT_EQ(r["monitors"]["ok"][0]["position"], nlohmann::json({{"x", 0}, {"y", 0}}));
    // The point 5000, 5000 lies outside the single monitor of 1400 by 1000, so there is none to
    // name; 0, 0 lies on it.
    EXPECT_EQ(r["nowhere"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(r["origin"]["ok"], r["monitors"]["ok"][0]);
    EXPECT_EQ(r["activity"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(r["otherWindow"], nlohmann::json({{"error", "plugin:window|title: no window labelled \"nope\""}}));
    EXPECT_EQ(r["badSize"], nlohmann::json({{"error", "plugin:window|set_size needs a number \"width\" from 1 to 100000"}}));
    EXPECT_EQ(r["dark"], nlohmann::json({{"ok", "dark"}}));
    EXPECT_EQ(r["light"], nlohmann::json({{"ok", "light"}}));
    EXPECT_EQ(r["badTheme"], nlohmann::json({{"error", "plugin:window|set_theme takes \"light\", \"dark\" or null as \"theme\""}}));
    EXPECT_EQ(r["webviews"], nlohmann::json({{"ok", {{{"label", "main"}, {"windowLabel", "main"}}}}}));
    EXPECT_EQ(r["webviewAt"], nlohmann::json({{"ok", {{"x", 0}, {"y", 0}}}}));
    EXPECT_EQ(r["emit"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(r["heard"], nlohmann::json({{"n", 1}}));
    EXPECT_EQ(r["emitNowhere"], nlohmann::json({{"error", "plugin:event|emit_to: no window labelled \"nope\""}}));
    EXPECT_EQ(r["emitNotJson"], nlohmann::json({{"error", "plugin:event|emit needs JSON text in \"payloadJson\""}}));
    // rfind with position 0 can match at the start alone, so this asks for a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r["badEvent"]["error"].get<std::string>().rfind("plugin:event|listen needs an event name of 1 to 256", 0), 0u) << r["badEvent"];
    EXPECT_EQ(r["appLog"], nlohmann::json({{"ok", home(".local/state/io.orvex.shelltest/logs")}}));
    // Steps upwards are folded away: a/../b below the home directory becomes b, and /a, b and ../c
    // join to /a/c.
    EXPECT_EQ(r["homeBelow"], nlohmann::json({{"ok", home("b")}}));
    EXPECT_EQ(r["badDirectory"]["error"].get<std::string>().rfind("plugin:path|resolve_directory takes one of \"home\", ", 0), 0u);
    EXPECT_EQ(r["joined"], nlohmann::json({{"ok", "/a/c"}}));
    EXPECT_EQ(r["unknown"], nlohmann::json({{"error", "\"plugin:window|fly\" is not a platform operation"}}));
    EXPECT_EQ(r["oldName"], nlohmann::json({{"error", "\"window.minimize\" is not a platform operation"}}));
}

// The labels of the main window's menu bar, "Edit/Copy" for an entry of a submenu.
nlohmann::json menu_bar_labels()
{
    nlohmann::json labels = nlohmann::json::array();
    // A std::function because the lambda calls itself for submenus, with the prefix grown by the
    // label: Edit is listed first, then its entries as Edit/Undo, Edit/Redo and so on. GTK makes a
    // new list for the children, so it is freed on each level.
    std::function<void(GtkWidget*, std::string const&)> walk = [&](GtkWidget* shell, std::string const& prefix) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
        for (GList* entry = items; entry; entry = entry->next) {
            if (!GTK_IS_MENU_ITEM(entry->data) || GTK_IS_SEPARATOR_MENU_ITEM(entry->data))
                continue;
            char const* text = gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data));
            std::string const label = prefix + (text ? text : "");
            labels.push_back(label);
            if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry->data)))
                walk(submenu, label + "/");
        }
        g_list_free(items);
    };
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window; window = window->next) {
        // Its title follows the page's; the main window is the only application window here.
        GtkWidget* column = GTK_IS_APPLICATION_WINDOW(window->data) ? gtk_bin_get_child(GTK_BIN(window->data)) : nullptr;
        // column is null for toplevels that are not application windows, and the type test is
        // false for null, so they drop out here.
        if (!GTK_IS_BOX(column))
            continue;
        GList* rows = gtk_container_get_children(GTK_CONTAINER(column));
        for (GList* row = rows; row; row = row->next) {
            if (GTK_IS_MENU_BAR(row->data))
                walk(GTK_WIDGET(row->data), "");
        }
        g_list_free(rows);
    }
    g_list_free(windows);
    return labels;
}

// Chooses the entry of the main window's menu bar with this label path.
void activate_menu_entry(std::string const& path)
{
    // Goes depth first and stops at the first match: for File/Wrap it passes File, descends with
    // the prefix File/, passes the first entry and activates Wrap. Entries are found by their
    // present label, so after a set_text the new text has to be asked for. A path that is not
    // there does nothing here and shows later as a missing choice.
    std::function<bool(GtkWidget*, std::string const&)> walk = [&](GtkWidget* shell, std::string const& prefix) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
        bool found = false;
        for (GList* entry = items; entry && !found; entry = entry->next) {
            if (!GTK_IS_MENU_ITEM(entry->data))
                continue;
            char const* text = gtk_menu_item_get_label(GTK_MENU_ITEM(entry->data));
            std::string const label = prefix + (text ? text : "");
            if (label == path) {
                // Emits the item's activate signal, as a click would; for a check item this also
                // toggles it.
                gtk_menu_item_activate(GTK_MENU_ITEM(entry->data));
                found = true;
            } else if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(entry->data))) {
                found = walk(submenu, label + "/");
            }
        }
        g_list_free(items);
        return found;
    };
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window; window = window->next) {
        GtkWidget* column = GTK_IS_BIN(window->data) ? gtk_bin_get_child(GTK_BIN(window->data)) : nullptr;
        if (!GTK_IS_BOX(column))
            continue;
        GList* rows = gtk_container_get_children(GTK_CONTAINER(column));
        for (GList* row = rows; row; row = row->next) {
            if (GTK_IS_MENU_BAR(row->data))
                walk(GTK_WIDGET(row->data), "");
        }
        g_list_free(rows);
    }
    g_list_free(windows);
}

TEST_F(PlatformOperations, MenusBecomeTheWindowsMenuBarAndReportChoices)
{
    // Menus, items and submenus are made apart and joined by their rid. File goes into the menu
    // with Hello and Wrap in it, then the menu becomes the window's bar, and native reads or works
    // the real widgets. chosen fills through events, so the script waits 100 ms after the two
    // choices before it keeps the list.
    auto r = results(R"js(
        const chosen = [];
        await b.listen('orvex://menu-event', e => chosen.push(e.payload.id));
        const menu = (await p('plugin:menu|new', {kind: 'menu'})).ok;
        const hello = (await p('plugin:menu|new', {kind: 'item', id: 'hello', text: 'Hello', accelerator: 'Ctrl+H'})).ok;
        const check = (await p('plugin:menu|new', {kind: 'check', id: 'wrap', text: 'Wrap', checked: true})).ok;
        const file = (await p('plugin:menu|new', {kind: 'submenu', text: 'File', items: [hello.rid, check.rid]})).ok;
        r.appendItem = await p('plugin:menu|append', {rid: hello.rid, items: [check.rid]});
        r.append = await p('plugin:menu|append', {rid: menu.rid, items: [file.rid]});
        r.cycle = await p('plugin:menu|append', {rid: file.rid, items: [file.rid]});
        r.menuInMenu = await p('plugin:menu|append', {rid: file.rid, items: [menu.rid]});
        r.items = await p('plugin:menu|items', {rid: file.rid});
        r.get = await p('plugin:menu|get', {rid: file.rid, id: 'wrap'});
        r.previous = await p('plugin:menu|set_as_window_menu', {rid: menu.rid});
        r.bar = await b.invoke('native', {what: 'labels'});
        r.setText = await p('plugin:menu|set_text', {rid: hello.rid, text: 'Hello again'});
        r.text = await p('plugin:menu|text', {rid: hello.rid});
        r.barAfter = await b.invoke('native', {what: 'labels'});
        await b.invoke('native', {what: 'activate', path: 'File/Hello again'});
        await b.invoke('native', {what: 'activate', path: 'File/Wrap'});
        await new Promise(resolve => setTimeout(resolve, 100));
        r.chosen = chosen;
        r.checked = await p('plugin:menu|is_checked', {rid: check.rid});
        r.badAccelerator = await p('plugin:menu|set_accelerator', {rid: hello.rid, accelerator: 'Hyper+Q'});
        r.checkOnItem = await p('plugin:menu|is_checked', {rid: hello.rid});
        r.nsapp = await p('plugin:menu|set_as_help_menu_for_nsapp', {rid: file.rid});
        r.removeAt = await p('plugin:menu|remove_at', {rid: file.rid, position: 0});
        r.removeAtEnd = await p('plugin:menu|remove_at', {rid: file.rid, position: 5});
        const standard = (await p('plugin:menu|create_default')).ok;
        r.replaced = await p('plugin:menu|set_as_window_menu', {rid: standard.rid});
        r.standardBar = await b.invoke('native', {what: 'labels'});
        r.close = await p('plugin:resources|close', {rid: standard.rid});
        r.closedBar = await b.invoke('native', {what: 'labels'});
        r.closeAgain = await p('plugin:resources|close', {rid: standard.rid});
        r.ids = {menu: menu.rid, hello: hello.rid, check: check.rid, file: file.rid, standard: standard.rid};
    )js",
        [](nlohmann::json const& args) -> nlohmann::json {
            if (args["what"] == "activate")
                activate_menu_entry(args["path"]);
            return menu_bar_labels();
        });
    auto const& ids = r["ids"];
    // The numbers are given out by the shell, so the messages expected below are put together from
    // those the page reported.
    auto const rid = [&](char const* name) { return std::to_string(ids[name].get<int>()); };
    EXPECT_EQ(r["appendItem"], nlohmann::json({{"error", "plugin:menu|append: " + rid("hello") + " is an item, not a menu or submenu"}}));
    EXPECT_EQ(r["append"], nlohmann::json({{"ok", nullptr}}));
    // A submenu put into itself would make a menu without an end, on which walks like those above
    // would not stop.
    EXPECT_EQ(r["cycle"], nlohmann::json({{"error", "plugin:menu|append: " + rid("file") + " holds menu " + rid("file") + " and cannot be put into it"}}));
    EXPECT_EQ(r["menuInMenu"], nlohmann::json({{"error", "plugin:menu|append: " + rid("menu") + " is a menu, not an item or submenu"}}));
    EXPECT_EQ(r["items"], nlohmann::json({{"ok", {{{"rid", ids["hello"]}, {"id", "hello"}, {"kind", "item"}},
                              {{"rid", ids["check"]}, {"id", "wrap"}, {"kind", "check"}}}}}));
    EXPECT_EQ(r["get"], nlohmann::json({{"ok", {{"rid", ids["check"]}, {"id", "wrap"}, {"kind", "check"}}}}));
    // No menu was set before, so there is no previous one to name; the later call that sets the
    // standard menu gives back this menu's number.
    EXPECT_EQ(r["previous"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(r["bar"], nlohmann::json({"File", "File/Hello", "File/Wrap"}));
    EXPECT_EQ(r["text"], nlohmann::json({{"ok", "Hello again"}}));
    EXPECT_EQ(r["barAfter"], nlohmann::json({"File", "File/Hello again", "File/Wrap"}));
    EXPECT_EQ(r["chosen"], nlohmann::json({"hello", "wrap"}));
    EXPECT_EQ(r["checked"], nlohmann::json({{"ok", false}})) << "choosing a check item toggles it";
    EXPECT_EQ(r["badAccelerator"], nlohmann::json({{"error", "plugin:menu|set_accelerator: shortcut \"Hyper+Q\" has an unknown modifier \"Hyper\""}}));
    EXPECT_EQ(r["checkOnItem"], nlohmann::json({{"error", "plugin:menu|is_checked: " + rid("hello") + " is an item, not a check item"}}));
    EXPECT_EQ(r["nsapp"], nlohmann::json({{"ok", nullptr}}));
    // Removal hands back the entry taken from position 0; position 5 is past the end of the list
    // and gives null, not an error.
    EXPECT_EQ(r["removeAt"], nlohmann::json({{"ok", {{"rid", ids["hello"]}, {"id", "hello"}, {"kind", "item"}}}}));
    EXPECT_EQ(r["removeAtEnd"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(r["replaced"], nlohmann::json({{"ok", ids["menu"]}}));
    EXPECT_EQ(r["standardBar"], nlohmann::json({"File", "File/Close Window", "File/Quit", "Edit", "Edit/Undo", "Edit/Redo", "Edit/Cut",
                                    "Edit/Copy", "Edit/Paste", "Edit/Select All", "Window", "Window/Minimize"}));
    EXPECT_EQ(r["close"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(r["closedBar"], nlohmann::json::array()) << "a closed menu leaves the window";
    EXPECT_EQ(r["closeAgain"], nlohmann::json({{"error", "plugin:resources|close: no resource " + rid("standard") + " in this window"}}));
}

TEST_F(PlatformOperations, ImagesAndTrayIcons)
{
    std::string const runtime = home("runtime/io.orvex.shelltest");
    // Lists the folder of the tray's icon files. With an error code given, a folder that does not
    // exist yields an empty iteration instead of an exception, so the answer is then an empty
    // array.
    auto icon_files = [runtime] {
        nlohmann::json names = nlohmann::json::array();
        std::error_code error;
        for (auto const& entry : std::filesystem::directory_iterator(runtime, error))
            names.push_back(entry.path().filename().string());
        return names;
    };
    // The image is two pixels, opaque red and half-transparent blue, 8 bytes. native lists the
    // folder once while the tray icon exists and once after it is removed. The 3 by 2 PNG comes
    // from a canvas, so decoding is checked on what the web view itself encodes.
    auto r = results(R"js(
        const pixel = (await p('plugin:image|new', {rgba: [255, 0, 0, 255, 0, 0, 255, 128], width: 2, height: 1})).ok;
        r.size = await p('plugin:image|size', {rid: pixel});
        r.rgba = await p('plugin:image|rgba', {rid: pixel});
        r.short = await p('plugin:image|new', {rgba: [1, 2, 3], width: 1, height: 1});
        r.huge = await p('plugin:image|new', {rgba: [], width: 100000, height: 1});
        const canvas = document.createElement('canvas');
        canvas.width = 3; canvas.height = 2;
        const png = new Uint8Array(await (await new Promise(resolve => canvas.toBlob(resolve, 'image/png'))).arrayBuffer());
        const decoded = (await p('plugin:image|from_bytes', {bytes: Array.from(png)})).ok;
        r.decoded = await p('plugin:image|size', {rid: decoded});
        r.junk = await p('plugin:image|from_bytes', {bytes: [1, 2, 3, 4]});
        r.relative = await p('plugin:image|from_path', {path: 'icon.png'});
        const menu = (await p('plugin:menu|new', {kind: 'menu'})).ok;
        r.tray = await p('plugin:tray|new', {id: 'status', icon: pixel, menu: menu.rid, title: 'Orvex', tooltip: 'Ready'});
        r.filesWithIcon = await b.invoke('native');
        r.twice = await p('plugin:tray|new', {id: 'status'});
        r.byId = await p('plugin:tray|get_by_id', {id: 'status'});
        r.hide = await p('plugin:tray|set_visible', {rid: r.tray.ok.rid, visible: false});
        r.template = await p('plugin:tray|set_icon_as_template', {rid: r.tray.ok.rid, asTemplate: true});
        r.leftClick = await p('plugin:tray|set_show_menu_on_left_click', {rid: r.tray.ok.rid, onLeft: false});
        r.badDir = await p('plugin:tray|set_temp_dir_path', {rid: r.tray.ok.rid, path: 'relative'});
        r.imageAsMenu = await p('plugin:tray|set_menu', {rid: r.tray.ok.rid, menu: pixel});
        r.remove = await p('plugin:tray|remove_by_id', {id: 'status'});
        r.filesAfter = await b.invoke('native');
        r.gone = await p('plugin:tray|get_by_id', {id: 'status'});
        r.close = await p('plugin:resources|close', {rid: pixel});
        r.closed = await p('plugin:image|size', {rid: pixel});
        r.pixel = pixel;
    )js",
        [&](nlohmann::json const&) { return icon_files(); });
    std::string const pixel = r["pixel"].dump();
    EXPECT_EQ(r["size"], nlohmann::json({{"ok", {{"width", 2}, {"height", 1}}}}));
    EXPECT_EQ(r["rgba"], nlohmann::json({{"ok", {255, 0, 0, 255, 0, 0, 255, 128}}}));
    // A pixel needs 4 bytes, so a 1x1 image wants 4 and gets 3. The huge width is turned down by
    // its range, without a word on the empty data.
    EXPECT_EQ(r["short"], nlohmann::json({{"error", "plugin:image|new: \"rgba\" holds 3 bytes; a 1x1 image needs 4"}}));
    EXPECT_EQ(r["huge"], nlohmann::json({{"error", "plugin:image|new needs a whole number \"width\" from 1 to 8192"}}));
    EXPECT_EQ(r["decoded"], nlohmann::json({{"ok", {{"width", 3}, {"height", 2}}}}));
    EXPECT_EQ(r["junk"]["error"].get<std::string>().rfind("plugin:image|from_bytes: cannot decode the image: ", 0), 0u) << r["junk"];
    EXPECT_EQ(r["relative"], nlohmann::json({{"error", "plugin:image|from_path: path \"icon.png\" is not absolute"}}));
    EXPECT_EQ(r["tray"]["ok"]["id"], "status") << r["tray"];
    ASSERT_EQ(r["filesWithIcon"].size(), 1u) << r["filesWithIcon"];
    EXPECT_TRUE(r["filesWithIcon"][0].get<std::string>().starts_with("tray-icon-"));
    EXPECT_EQ(r["twice"], nlohmann::json({{"error", "plugin:tray|new: a tray icon \"status\" exists already"}}));
    EXPECT_EQ(r["byId"], nlohmann::json({{"ok", r["tray"]["ok"]["rid"]}}));
    for (char const* done : {"hide", "template", "leftClick", "remove", "close"})
        EXPECT_EQ(r[done], nlohmann::json({{"ok", nullptr}})) << done;
    EXPECT_EQ(r["badDir"], nlohmann::json({{"error", "plugin:tray|set_temp_dir_path: \"relative\" is not an existing absolute directory"}}));
    // The number names a resource, but an image; looked up as a menu it counts as absent.
    EXPECT_EQ(r["imageAsMenu"], nlohmann::json({{"error", "plugin:tray|set_menu: no menu or menu item " + pixel + " in this window"}}));
    EXPECT_EQ(r["filesAfter"], nlohmann::json::array()) << "the icon file goes with its tray icon";
    EXPECT_EQ(r["gone"], nlohmann::json({{"ok", nullptr}}));
    EXPECT_EQ(r["closed"], nlohmann::json({{"error", "plugin:image|size: no image " + pixel + " in this window"}}));
}

TEST_F(PlatformOperations, FilesInsideTheScopesThroughHandlesAndLines)
{
    std::string const dir = home(".orvex");
    std::string const logs = home(".local/state/io.orvex.shelltest/logs");
    // The paths go in as JSON text, which doubles as JavaScript string literals. dir exists
    // already, made in SetUp; the parents of the log folder may not, hence recursive. The script
    // writes through a handle, reads by path and then line by line, and in between tries calls
    // that must be refused.
    auto r = results("const dir = " + nlohmann::json(dir).dump() + ", logs = " + nlohmann::json(logs).dump() + ";" + R"js(
        r.root = await p('plugin:fs|mkdir', {path: dir});
        r.mkdir = await p('plugin:fs|mkdir', {path: dir + '/sessions'});
        const file = await b.fs.open(dir + '/sessions/today.txt', {write: true, createNew: true});
        r.written = await file.write(new TextEncoder().encode('one\ntwo\n'));
        await file.close();
        r.afterClose = await p('plugin:fs|write', {rid: file.rid, data: [1]});
        r.text = await p('plugin:fs|read_text_file', {path: dir + '/sessions/today.txt'});
        r.linesOutsideLists = await p('plugin:fs|read_text_file_lines', {path: dir + '/sessions/today.txt'});
        r.logs = await p('plugin:fs|mkdir', {path: logs, recursive: true});
        await b.fs.writeTextFile(logs + '/app.log', 'first\r\nsecond\n');
        r.lines = [];
        for await (const line of await b.fs.readTextFileLines(logs + '/app.log')) r.lines.push(line);
        r.escape = await p('plugin:fs|read_text_file', {path: dir + '/../.bashrc'});
        r.noPath = await p('plugin:fs|read_text_file', {});
        r.list = await p('plugin:fs|read_dir', {path: dir});
    )js");
    EXPECT_EQ(r["root"], nlohmann::json({{"error", "forbidden path \"" + dir + "\" for \"plugin:fs|mkdir\": outside the paths this window may use"}}));
    EXPECT_EQ(r["mkdir"], nlohmann::json({{"ok", nullptr}}));
    // Two words of three letters with a line feed each: 4 + 4 = 8 bytes.
    EXPECT_EQ(r["written"], 8);
    // close() gives the handle up, so its number no longer names an open file. Just the beginning
    // of the message is compared.
    EXPECT_EQ(r["afterClose"]["error"].get<std::string>().rfind("plugin:fs|write: no open file ", 0), 0u) << r["afterClose"];
    EXPECT_EQ(r["text"], nlohmann::json({{"ok", "one\ntwo\n"}}));
    EXPECT_EQ(r["linesOutsideLists"], nlohmann::json({{"error", "forbidden path \"" + dir + "/sessions/today.txt\" for "
        "\"plugin:fs|read_text_file_lines\": outside the paths this window may use"}}))
        << "line reads are granted only in the application's own directories";
    EXPECT_EQ(r["logs"], nlohmann::json({{"ok", nullptr}}));
    // The line ends are gone, the carriage return of the first included, and the final line feed
    // makes no empty third line.
    EXPECT_EQ(r["lines"], nlohmann::json({"first", "second"}));
    // The path is judged by where it leads: .orvex/../.bashrc is the .bashrc of the home
    // directory, outside the scope although the text begins with a folder whose contents are
    // permitted.
    EXPECT_EQ(r["escape"], nlohmann::json({{"error", "forbidden path \"" + dir + "/../.bashrc\" for \"plugin:fs|read_text_file\": it leads to \""
        + home(".bashrc") + "\", outside the paths this window may use"}}));
    EXPECT_EQ(r["noPath"], nlohmann::json({{"error", "plugin:fs|read_text_file needs a text \"path\""}}));
    EXPECT_EQ(r["list"]["ok"][0]["name"], "sessions");
}

} // namespace
} // namespace platform
