/*
 * Runs libcurl transfers in two ways that both end in Transfer::finish. Queued transfers pass
 * through Engine::submit to one loop thread, which alone works its multi handle and the map of
 * live transfers. Driven ones go through start_driven, drive and release_multi on the waiting
 * thread, with a multi handle from that thread's own slot, the idle pool or a new one. Either way
 * deliver_head and finish put the head and the body into one-shots or into the driven slots.
 * Engine::instance must have succeeded first, since it sets libcurl up and makes the share handle.
 */
#include "net/http/engine.h"

#include "net/http/body_buffer.h"

#include "runtime/pipe.h"
#include "runtime/thread_pool.h"

#include <array>
#include <deque>
#include <mutex>
#include <poll.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace net_http::detail {

namespace {

// A long because curl_multi_setopt is variadic and reads this option as a long; an int would not
// be converted.
constexpr long MAX_POOLED_CONNECTIONS = 64;

// Holding the transfer keeps its easy handle from being freed or pooled while the command waits,
// so the pointer looked up in m_live cannot meanwhile belong to another transfer.
struct Command {
    enum class Kind { Add, Remove, Resume };
    std::shared_ptr<Transfer> transfer;
    Kind kind = Kind::Add;
};

// Lives for the whole process: transfers may still finish while static
// destructors run, so it is never destroyed.
class Engine {
public:
    static Engine* instance()
    {
        // The static's initialiser runs once even when threads race here. A failed start is
        // remembered as null, so later calls fail too rather than try again.
        static Engine* engine = [] {
            auto* created = new Engine();
            if (!created->start())
                return static_cast<Engine*>(nullptr);
            return created;
        }();
        return engine;
    }

    void submit(Command command)
    {
        {
            std::lock_guard lock(m_mutex);
            m_commands.push_back(std::move(command));
        }
        // Queued first, woken second: the loop finds the command when it wakes. The lock is
        // already released, so the loop does not wake only to wait for it.
        m_waker->wake();
    }

    CURLSH* share() const { return m_share; }

private:
    bool start()
    {
        // Comes before the other libcurl calls here, and the thread is spawned last, because run
        // uses the waker and the multi handle without checking them.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return false;
        auto waker = runtime::Waker::create();
        if (!waker)
            return false;
        m_waker = std::move(*waker);
        m_multi = curl_multi_init();
        m_share = curl_share_init();
        if (!m_multi || !m_share)
            return false;
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &Engine::lock_data);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &Engine::unlock_data);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        // Names and TLS sessions only: libcurl does not support a connection
        // cache used by threads at once, so each multi handle keeps its own.
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, MAX_POOLED_CONNECTIONS);
        (void)runtime::spawn_long_lived("orvex-http", [this] { run(); });
        return true;
    }

    static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        // Every access, shared or exclusive, takes the mutex exclusively. The kind of data picks
        // the slot, so names and TLS sessions do not wait for each other; unlock_data must compute
        // the same slot.
        static_cast<Engine*>(self)->m_share_locks[static_cast<std::size_t>(data) % LOCKS].lock();
    }
    static void unlock_data(CURL*, curl_lock_data data, void* self)
    {
        static_cast<Engine*>(self)->m_share_locks[static_cast<std::size_t>(data) % LOCKS].unlock();
    }

    void run()
    {
        for (;;) {
            // Commands come first so that a transfer just added starts in this same round.
            take_commands();
            int running = 0;
            curl_multi_perform(m_multi, &running);
            collect_done();
            flush_streams();
            curl_waitfd wake { m_waker->fd(), CURL_WAIT_POLLIN, 0 };
            curl_multi_poll(m_multi, &wake, 1, 1000, nullptr);
            // Drained after the poll and before the next take_commands. A command queued before
            // this point is picked up there, and a later wake-up cuts the next poll short.
            m_waker->consume();
        }
    }

    void take_commands()
    {
        std::deque<Command> commands;
        {
            std::lock_guard lock(m_mutex);
            // Swapped out so that the libcurl calls below run without m_mutex, and submitting
            // threads wait only for the swap.
            commands.swap(m_commands);
        }
        for (Command& command : commands) {
            CURL* easy = command.transfer->easy;
            if (command.kind == Command::Kind::Resume) {
                // Only while it is still on the multi handle.
                if (m_live.contains(easy))
                    curl_easy_pause(easy, CURLPAUSE_CONT);
                continue;
            }
            if (command.kind == Command::Kind::Add) {
                if (curl_multi_add_handle(m_multi, easy) != CURLM_OK) {
                    // The caller already waits for an outcome, so a refused handle must still be
                    // finished with an error.
                    command.transfer->finish(CURLE_FAILED_INIT);
                    continue;
                }
                m_live.emplace(easy, std::move(command.transfer));
            } else if (auto it = m_live.find(easy); it != m_live.end()) {
                // Mid-transfer removal leaves the connection unusable, and
                // libcurl closes it rather than pooling it.
                curl_multi_remove_handle(m_multi, easy);
                auto transfer = std::move(it->second);
                m_live.erase(it);
                // `ended` stays false on this path, so ~Transfer cleans the easy handle up instead
                // of pooling it.
                transfer->head.reset();
                transfer->body_done.reset();
                if (auto stream = transfer->stream)
                    end_stream(*stream, TransportError { .message = "request cancelled", .body = true });
            }
        }
    }

    void collect_done()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto it = m_live.find(message->easy_handle);
            if (it == m_live.end())
                continue;
            // Keeps the transfer alive until finish returns, now that its map entry goes.
            auto transfer = std::move(it->second);
            m_live.erase(it);
            // Copied out first: libcurl's message does not survive the removal of its handle.
            CURLcode const result = message->data.result;
            curl_multi_remove_handle(m_multi, transfer->easy);
            transfer->ended = true;
            transfer->finish(result);
        }
    }

    // One hand-over per round rather than per write: the round has read
    // what the sockets held, so a waiting reader gets all of it at once.
    void flush_streams()
    {
        // Transfers that ended this round have already left m_live, and finish has ended their
        // streams.
        for (auto& [easy, transfer] : m_live) {
            if (transfer->stream && transfer->stream_unflushed) {
                transfer->stream_unflushed = false;
                flush_stream(*transfer->stream);
            }
        }
    }

    static constexpr std::size_t LOCKS = 8;
    CURLM* m_multi = nullptr;
    CURLSH* m_share = nullptr;
    std::shared_ptr<runtime::Waker> m_waker;
    // Guards m_commands only. m_live needs no lock because just the engine thread touches it.
    std::mutex m_mutex;
    std::deque<Command> m_commands;
    std::array<std::mutex, LOCKS> m_share_locks;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_live;
};

// CURLE_OPERATION_TIMEDOUT is left out because it can strike at any stage; error_for settles that
// case by whether a connection was made.
bool is_connect_failure(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// Easy handles of ended calls, so a call does not set one up from nothing.
// Never destroyed: a transfer may end while statics go.
constexpr std::size_t MAX_IDLE_EASY_HANDLES = 64;
std::mutex* const IDLE_EASY_LOCK = new std::mutex();
std::vector<EasyHandle>* const IDLE_EASY = new std::vector<EasyHandle>();

// False when the pool is full; the caller then cleans the handle up.
bool give_back_easy(EasyHandle& handle)
{
    std::lock_guard lock(*IDLE_EASY_LOCK);
    if (IDLE_EASY->size() >= MAX_IDLE_EASY_HANDLES)
        return false;
    // The move copies the raw pointers without clearing them, so after true the caller must not
    // free the easy handle, header list or parsed URL.
    IDLE_EASY->push_back(std::move(handle));
    return true;
}

// Multi handles of driven transfers, each with its connections. One serves
// one transfer at a time; beyond this many idle ones a handle is cleaned up.
// Never destroyed: a thread may hand one back while statics go.
constexpr std::size_t MAX_IDLE_MULTI_HANDLES = 64;
std::mutex* const IDLE_MULTI_LOCK = new std::mutex();
std::vector<CURLM*>* const IDLE_MULTI = new std::vector<CURLM*>();

void pool_multi(CURLM* multi)
{
    {
        std::lock_guard lock(*IDLE_MULTI_LOCK);
        if (IDLE_MULTI->size() < MAX_IDLE_MULTI_HANDLES) {
            IDLE_MULTI->push_back(multi);
            return;
        }
    }
    // Reached only with a full pool, and outside the lock, so closing the connections holds up no
    // other thread.
    curl_multi_cleanup(multi);
}

// The handle this thread handed back last, kept for its next call so that
// call finds the connections this thread's calls opened.
struct LastMulti {
    CURLM* multi = nullptr;
    // A thread that ends leaves its handle to the others.
    ~LastMulti()
    {
        if (multi)
            pool_multi(multi);
    }
};
thread_local LastMulti LAST_MULTI;

CURLM* take_multi()
{
    // Emptying the slot marks the handle as taken: a second transfer started on this thread before
    // the first is done gets another one.
    if (CURLM* last = std::exchange(LAST_MULTI.multi, nullptr))
        return last;
    {
        std::lock_guard lock(*IDLE_MULTI_LOCK);
        if (!IDLE_MULTI->empty()) {
            CURLM* multi = IDLE_MULTI->back();
            IDLE_MULTI->pop_back();
            return multi;
        }
    }
    CURLM* multi = curl_multi_init();
    if (multi)
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, MAX_POOLED_CONNECTIONS);
    return multi;
}

void give_back_multi(CURLM* multi)
{
    // The slot is full when a thread held two handles at once: the first one back fills the slot,
    // the second goes to the pool.
    if (LAST_MULTI.multi)
        pool_multi(multi);
    else
        LAST_MULTI.multi = multi;
}

// Mid-transfer, libcurl closes the connection rather than keeping it.
void leave_multi(Transfer& transfer)
{
    // Makes a second call harmless. The multi handle itself stays with the transfer until
    // release_multi.
    if (transfer.on_multi) {
        curl_multi_remove_handle(transfer.multi, transfer.easy);
        transfer.on_multi = false;
    }
}

} // namespace

bool start_driven(Transfer& transfer)
{
    // The engine's thread takes no part here, but its start does libcurl's global setup.
    if (!Engine::instance())
        return false;
    CURLM* multi = take_multi();
    if (!multi)
        return false;
    if (curl_multi_add_handle(multi, transfer.easy) != CURLM_OK) {
        give_back_multi(multi);
        return false;
    }
    // Set only once the add has succeeded, so after a failure release_multi finds nothing to hand
    // back a second time.
    transfer.driven = true;
    transfer.multi = multi;
    transfer.on_multi = true;
    return true;
}

// True means the wait is over, not that the transfer succeeded: a failure has been stored by
// finish in driven_head or driven_body. A transfer already off its multi handle returns true at
// once.
bool drive(Transfer& transfer, DriveUntil until)
{
    while (transfer.on_multi) {
        // Checked before each round, and only while the head is awaited; a drive to the end
        // ignores the flag.
        if (until == DriveUntil::Head && transfer.cancelled.load(std::memory_order_acquire)) {
            leave_multi(transfer);
            transfer.wants_driven_head = false;
            transfer.wants_driven_body = false;
            transfer.head.reset();
            transfer.body_done.reset();
            return false;
        }
        int running = 0;
        curl_multi_perform(transfer.multi, &running);
        int left = 0;
        // Its own transfer is the only one on the handle.
        if (CURLMsg* message = curl_multi_info_read(transfer.multi, &left); message && message->msg == CURLMSG_DONE) {
            CURLcode const result = message->data.result;
            leave_multi(transfer);
            transfer.ended = true;
            transfer.finish(result);
            return true;
        }
        // Looked at after the done message, so an answer that completes in the same round is
        // finished at once, body included. Otherwise the transfer stays on its multi handle for
        // the drive to the end.
        if (until == DriveUntil::Head && transfer.head_sent)
            return true;
        // libcurl shortens the wait to its own next time-out.
        curl_multi_poll(transfer.multi, nullptr, 0, 1000, nullptr);
    }
    return true;
}

void cancel_driven(Transfer& transfer)
{
    // Stored before the wake-up, so the drive sees the flag when its poll returns. A wake-up sent
    // while no poll is running makes the next one return at once.
    transfer.cancelled.store(true, std::memory_order_release);
    curl_multi_wakeup(transfer.multi);
}

void release_multi(Transfer& transfer)
{
    // The exchange leaves null behind, so a repeated call does nothing; handing one handle back
    // twice would let two transfers use it.
    if (transfer.multi && !transfer.on_multi)
        give_back_multi(std::exchange(transfer.multi, nullptr));
}

EasyHandle take_easy()
{
    {
        std::lock_guard lock(*IDLE_EASY_LOCK);
        if (!IDLE_EASY->empty()) {
            // EasyHandle has no destructor that frees its pointers, so popping the moved-from
            // entry leaves them valid for the new owner.
            EasyHandle handle = std::move(IDLE_EASY->back());
            IDLE_EASY->pop_back();
            return handle;
        }
    }
    return EasyHandle { .easy = curl_easy_init() };
}

Transfer::~Transfer()
{
    // A form's parts may still be referred to; such a handle is not kept.
    if (easy && ended && !form && give_back_easy(*this))
        return;
    // The handle is not pooled, so all it carries is freed here. The easy handle goes first
    // because it may still use the lists.
    if (easy)
        curl_easy_cleanup(easy);
    if (parsed_url)
        curl_url_cleanup(parsed_url);
    // After the easy handle, which may still refer to them.
    if (form)
        curl_mime_free(form);
    if (header_list)
        curl_slist_free_all(header_list);
}

TransportError Transfer::error_for(CURLcode result) const
{
    TransportError error;
    // libcurl's detailed text wins; the generic text for the code stands in when the buffer is
    // empty.
    error.message = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(result));
    while (!error.message.empty() && (error.message.back() == '\n' || error.message.back() == '\r'))
        error.message.pop_back();
    if (too_large)
        error.message = "the body grew past its limit of " + std::to_string(body_limit) + " bytes";
    error.too_large = too_large;
    error.timeout = result == CURLE_OPERATION_TIMEDOUT;
    error.body = head_sent;
    // A time-out before any connection sets both timeout and connect; one after the head sets
    // timeout and body but not connect.
    error.connect = !head_sent && (is_connect_failure(result) || (error.timeout && !connected));
    return error;
}

void Transfer::deliver_head()
{
    // Makes the head go out at most once, and not at all when nobody waits for it any more, as
    // after a cancellation.
    if (head_sent || (!head && !wants_driven_head))
        return;
    head_sent = true;
    Response response;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.m_status = static_cast<std::uint16_t>(status);
    response.m_headers = std::move(headers);
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
        response.m_primary_ip = ip;
    // Its last use: libcurl keeps its own copy.
    response.m_url = std::move(url);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
        declared_length = static_cast<std::uint64_t>(length);
    // With a limit of 1000, a declared 400 gets its room now, while a declared 5000 gets none. An
    // unknown length passes as 0.
    if (!stream && body_limit != 0 && declared_length <= body_limit)
        make_room_in_body(body, declared_length, body_limit);
    if (driven) {
        wants_driven_body = true;
        response.m_body_driven = true;
    } else {
        auto [sender, receiver] = runtime::make_oneshot<BodyOutcome>();
        body_done.emplace(std::move(sender));
        response.m_body.emplace(std::move(receiver));
    }
    // The response shares ownership of the transfer. In the driven case it is then stored inside
    // that same transfer, so neither is freed until driven_head is taken out or reset.
    response.m_transfer = self.lock();
    if (std::exchange(wants_driven_head, false)) {
        driven_head.emplace(HeadOutcome { std::move(response) });
        return;
    }
    // Taken out and cleared before sending, because the receiver may act on the transfer as soon
    // as the head arrives.
    auto sender_of_head = std::move(*head);
    head.reset();
    (void)sender_of_head.send(HeadOutcome { std::move(response) });
}

void Transfer::finish(CURLcode result)
{
    if (stream)
        end_stream(*stream, result == CURLE_OK ? std::nullopt : std::optional<TransportError>(error_for(result)));
    // A successful transfer may end with its head still unsent. deliver_head then also sets up the
    // body's destination, which the steps below fill, so this must come before them. A failure
    // before the head is reported through the head alone.
    if (!head_sent) {
        if (result == CURLE_OK) {
            deliver_head();
        } else if (std::exchange(wants_driven_head, false)) {
            driven_head.emplace(HeadOutcome { std::unexpected(error_for(result)) });
        } else if (head) {
            auto sender = std::move(*head);
            head.reset();
            (void)sender.send(HeadOutcome { std::unexpected(error_for(result)) });
        }
    }
    if (std::exchange(wants_driven_body, false)) {
        if (result == CURLE_OK)
            driven_body.emplace(BodyOutcome { std::move(body) });
        else
            driven_body.emplace(BodyOutcome { std::unexpected(error_for(result)) });
    }
    // deliver_head sets up either this sender or the driven slot, not both, so the body is moved
    // out just once.
    if (body_done) {
        auto sender = std::move(*body_done);
        body_done.reset();
        if (result == CURLE_OK)
            (void)sender.send(BodyOutcome { std::move(body) });
        else
            (void)sender.send(BodyOutcome { std::unexpected(error_for(result)) });
    }
}

bool start_transfer(std::shared_ptr<Transfer> transfer)
{
    Engine* engine = Engine::instance();
    if (!engine)
        return false;
    // True means only that the transfer was queued; if libcurl refuses it later, the error arrives
    // through finish.
    engine->submit({ std::move(transfer), Command::Kind::Add });
    return true;
}

void stop_transfer(std::shared_ptr<Transfer> const& transfer)
{
    // A driven transfer is stopped before this returns. One on the engine is only queued for
    // removal, and may still move data or even finish before the loop gets to it.
    if (transfer->driven) {
        leave_multi(*transfer);
        release_multi(*transfer);
        transfer->wants_driven_head = false;
        transfer->wants_driven_body = false;
        transfer->head.reset();
        transfer->body_done.reset();
        return;
    }
    if (Engine* engine = Engine::instance())
        engine->submit({ transfer, Command::Kind::Remove });
}

void resume_transfer(std::shared_ptr<Transfer> const& transfer)
{
    if (Engine* engine = Engine::instance())
        engine->submit({ transfer, Command::Kind::Resume });
}

CURLSH* shared_handle()
{
    // Starts the engine, its thread included, if nothing has done so yet.
    Engine* engine = Engine::instance();
    return engine ? engine->share() : nullptr;
}

} // namespace net_http::detail
