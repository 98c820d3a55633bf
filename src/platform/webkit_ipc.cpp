// Calls from the page: one script message handler with reply per view. Each
// call is checked (the shell's key, a top frame, the page origin), then goes
// to the command handler or, once the permission authority admits it for the
// calling window and document, to a platform operation. Every call gets exactly one reply, sent on the main thread.
//
// pkg-config: webkit2gtk-4.1

#include "base/base64.h"
#include "logging/log.h"
#include "platform/page_message.h"
#include "platform/page_origin.h"
#include "platform/platform_call.h"
#include "platform/shell_state.h"

#include <cstring>
#include <thread>
#include <utility>

namespace platform {

namespace {

constexpr char const* HANDLER_NAME = "ipc";

// The reply crosses to the web process as one string, which the bridge
// parses: WebKit's copy of an object value between the processes does not
// keep its keys in order, and the page would see them shuffled.
JSCValue* reply_text(JSCContext* context, std::string const& text)
{
    return jsc_value_new_string(context, text.c_str());
}

// Every answer goes out here: the view then knows the page may still owe the
// answer its promise reactions when the next batch of events goes.
void answer_page(View* view, WebKitScriptMessageReply* reply, JSCValue* answer)
{
    if (view)
        view->answered_since_batch = true;
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
}

class PageReply final : public ReplySink {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context, Shell::State* state, std::string view_label)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(JSC_CONTEXT(g_object_ref(context)))
        , m_state(state)
        , m_view_label(std::move(view_label))
    {
    }

    void send(bool ok, nlohmann::json value) override
    {
        deliver(reply_envelope(ok, std::move(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    // Spliced in as it is, so the page sees the keys in the order given.
    void send_serialized(bool ok, std::string json_text) override
    {
        std::string_view const head = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
        std::string text;
        text.reserve(head.size() + json_text.size() + 1);
        text.append(head).append(json_text).push_back('}');
        deliver(std::move(text));
    }

    // WebKit's copy of a reply between the processes drops an ArrayBuffer
    // (the page got an empty object), so the bytes go as Base64 in the text
    // and the bridge makes the buffer again.
    void send_bytes(std::vector<std::uint8_t> bytes) override
    {
        std::string text = "{\"ok\":true,\"bytes\":\"";
        base::append_base64(text, { reinterpret_cast<char const*>(bytes.data()), bytes.size() }, base::Base64Form::StandardPadded);
        text += "\"}";
        deliver(std::move(text));
    }

private:
    void deliver(std::string text)
    {
        WebKitScriptMessageReply* reply = std::exchange(m_reply, nullptr);
        JSCContext* context = std::exchange(m_context, nullptr);
        // Made where the page's call came in, the main thread: an answer
        // given there goes out at once, as a posted one would.
        if (std::this_thread::get_id() == m_main_thread) {
            answer_now(m_state, m_view_label, reply, context, text);
            return;
        }
        post_to_main([reply, context, state = m_state, label = std::move(m_view_label), text = std::move(text)] {
            answer_now(state, label, reply, context, text);
        });
    }

    static void answer_now(Shell::State* state, std::string const& label, WebKitScriptMessageReply* reply, JSCContext* context,
        std::string const& text)
    {
        // The page sees the events emitted before this answer first, as
        // it would if each went on its own.
        View* view = state->view(label);
        if (view)
            flush_events(*view);
        answer_page(view, reply, reply_text(context, text));
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    Shell::State* m_state;
    std::string m_view_label;
    std::thread::id m_main_thread = std::this_thread::get_id();
};

void refuse(View& view, WebKitScriptMessageReply* reply, JSCContext* context, std::string const& message)
{
    std::string text = reply_envelope(false, message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    answer_page(&view, reply, reply_text(context, text));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* signal = static_cast<ViewSignal*>(data);
    Shell::State& state = *signal->state;
    View& view = *signal->view;
    JSCContext* context = jsc_value_get_context(value);

    char const* document = webkit_web_view_get_uri(view.webview);
    std::string_view const document_uri = document ? document : "";
    if (!jsc_value_is_string(value)) {
        logging::log_with_level(logging::NativeLevel::Warn, "desktop-webview", "ipc.refused",
            "window=" + view.label + " url=" + std::string(document_uri) + " reason=the message is not text");
        refuse(view, reply, context, "the page message is not text");
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::size_t const size = std::strlen(raw);
    auto message = decode_page_message({ raw, size });
    g_free(raw);
    if (!message) {
        logging::log_with_level(logging::NativeLevel::Warn, "desktop-webview", "ipc.refused",
            "window=" + view.label + " url=" + std::string(document_uri) + " reason=" + message.error());
        refuse(view, reply, context, message.error());
        return TRUE;
    }
    if (!is_trusted_caller(*message, state.ipc_key, document_uri)) {
        logging::log_with_level(logging::NativeLevel::Warn, "desktop-webview", "ipc.refused",
            "window=" + view.label + " url=" + std::string(document_uri) + " name=" + message->name + " reason=not the page origin's top frame");
        refuse(view, reply, context, "calls are accepted only from the application's own page");
        return TRUE;
    }

    Responder responder(std::make_shared<PageReply>(reply, context, &state, view.label));
    if (message->kind == MessageKind::Command) {
        if (!state.builder.commands) {
            responder.fail("Unknown command: " + message->name);
            return TRUE;
        }
        state.builder.commands(IncomingCommand{message->name, std::move(message->args), view.label, std::string(PAGE_ORIGIN), true},
            std::move(responder));
        return TRUE;
    }

    auto admitted = admit_platform_call(state.context.authority, PlatformCall{view.label, document_uri, message->name, message->args, size});
    if (!admitted) {
        logging::log_with_level(logging::NativeLevel::Warn, "desktop-webview", "ipc.operation_refused",
            "window=" + view.label + " operation=" + message->name + " reason=" + admitted.error());
        responder.fail(std::move(admitted.error()));
        return TRUE;
    }
    run_platform_operation(state, view, message->name, message->args, std::move(responder));
    return TRUE;
}

} // namespace

void attach_ipc(ViewSignal* signal)
{
    View& view = *signal->view;
    // Connected before the handler exists, so no early message is missed.
    g_signal_connect(view.content, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), signal);
    webkit_user_content_manager_register_script_message_handler_with_reply(view.content, HANDLER_NAME, nullptr);
}

} // namespace platform
