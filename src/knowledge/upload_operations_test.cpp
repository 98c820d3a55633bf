/*
 * Exercises the life of an upload operation: begin, cancel, end and subscribe on a registry, then
 * real requests stopped while they wait on a fake server. The first three tests need no server and
 * check registry state, error texts and a disarmed watch. The fixture's tests share one fake,
 * whose routes hold back a whole answer or a body until it is released by name. They wait until
 * the fake has recorded a request before stopping its operation, so the stop meets a request that
 * is really waiting.
 */
#include "knowledge/knowledge_fake_for_test.h"
#include "knowledge/oss_upload.h"
#include "knowledge/stowra_requests.h"
#include "knowledge/upload_operations.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace knowledge_object_storage {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 21 characters, well inside the 16 to 160 an id may have, so tests that pad it with spaces
// exercise trimming and not the length limit.
std::string const OPERATION = "kb-upload-0001-abcdef";

// Flattens a result into one string, so that a failed comparison prints the actual error text.
std::string outcome(std::expected<void, std::string> const& done)
{
    return done ? "ok" : done.error();
}

TEST(KnowledgeUploadOperations, ids_are_16_to_160_letters_digits_and_dashes_after_trimming)
{
    // The lengths sit on both sides of each limit. The malformed ids further down are 20 or 21
    // characters long, so it is their underscore, accent or inner space that gets them refused,
    // not their length.
    struct Row {
        std::string id;
        bool valid;
    } const rows[] = {
        { std::string(15, 'a'), false },
        { std::string(16, 'a'), true },
        { std::string(160, '-'), true },
        { std::string(161, 'a'), false },
        { "  " + OPERATION + "\t", true },
        { "kb_upload_0001_abcdef", false },
        { "kb-upload-0001-abcdé", false },
        { "kb-upload 0001-abcdef", false },
        { "", false },
    };
    for (Row const& row : rows) {
        // A new registry for each row keeps an operation begun by one row from being seen by the
        // next.
        KnowledgeUploadCancellationRegistry registry;
        std::string const expected = row.valid ? "ok" : "invalid knowledge upload operation id";
        EXPECT_EQ(outcome(knowledge_upload_operation_begin(registry, row.id)), expected) << row.id;
        EXPECT_EQ(outcome(knowledge_upload_operation_cancel(registry, row.id)), expected) << row.id;
        EXPECT_EQ(outcome(knowledge_upload_operation_end(registry, row.id)), expected) << row.id;
        // A blank id is left out here because subscribing with one succeeds with no subscription,
        // while the three calls above refuse it. A valid id has just been ended, so it is well
        // formed but unavailable.
        if (!row.id.empty()) {
            auto subscribed = subscribe_knowledge_upload(registry, row.id);
            EXPECT_EQ(subscribed ? std::string("ok") : subscribed.error(),
                row.valid ? "knowledge upload operation is unavailable" : "invalid knowledge upload operation id") << row.id;
        }
    }
}

TEST(KnowledgeUploadOperations, a_cancelled_operation_refuses_requests_until_it_is_begun_again)
{
    KnowledgeUploadCancellationRegistry registry;
    // Subscribes with a padded id, so each success also shows that the id is trimmed before
    // lookup. The word "none" tells a success without a subscription from a real one.
    auto subscribe = [&] {
        auto subscribed = subscribe_knowledge_upload(registry, " " + OPERATION + " ");
        return subscribed ? std::string(*subscribed ? "subscribed" : "none") : subscribed.error();
    };
    // Cancelling or ending an operation that was never begun succeeds and must not leave an entry
    // behind. A leftover entry would change the error that the next subscribe gives.
    EXPECT_EQ(outcome(knowledge_upload_operation_cancel(registry, OPERATION)), "ok");
    EXPECT_EQ(outcome(knowledge_upload_operation_end(registry, OPERATION)), "ok");
    EXPECT_TRUE(registry.signals.empty());
    EXPECT_EQ(subscribe(), "knowledge upload operation is unavailable");
    ASSERT_EQ(outcome(knowledge_upload_operation_begin(registry, "  " + OPERATION)), "ok");
    EXPECT_TRUE(registry.signals.contains(OPERATION));
    EXPECT_EQ(subscribe(), "subscribed");
    ASSERT_EQ(outcome(knowledge_upload_operation_cancel(registry, OPERATION)), "ok");
    // A cancelled operation stays known, so the refusal is the cancelled error and not the
    // unavailable one. Only after it is ended below does the id count as unavailable again.
    EXPECT_EQ(subscribe(), "knowledge_upload_cancelled");
    ASSERT_EQ(outcome(knowledge_upload_operation_begin(registry, OPERATION)), "ok");
    EXPECT_EQ(subscribe(), "subscribed");
    ASSERT_EQ(outcome(knowledge_upload_operation_end(registry, OPERATION)), "ok");
    EXPECT_EQ(subscribe(), "knowledge upload operation is unavailable");

    // Spaces alone count as no id: the call succeeds and holds an empty optional, so the request
    // would go ahead without a way to cancel it.
    auto none = subscribe_knowledge_upload(registry, std::string("   "));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(KnowledgeUploadOperations, a_disarmed_watch_no_longer_cancels)
{
    KnowledgeUploadCancellationRegistry registry;
    ASSERT_TRUE(knowledge_upload_operation_begin(registry, OPERATION));
    auto subscription = subscribe_knowledge_upload(registry, OPERATION);
    // Checks both layers, the expected and the optional inside it, before the subscription is
    // moved out.
    ASSERT_TRUE(subscription && *subscription);
    UploadCancelWatch watch(std::move(*subscription));
    watch.disarm();
    ASSERT_TRUE(knowledge_upload_operation_cancel(registry, OPERATION));
    ASSERT_TRUE(knowledge_upload_operation_end(registry, OPERATION));
    // Waits a while instead of looking once, since a cancellation delivered late would slip past
    // an immediate check. Both the cancel and the end above must leave the token alone.
    EXPECT_FALSE(watch.token()->wait_for(200ms));
    EXPECT_FALSE(watch.fired());
}

class HeldUploads : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the name keeps test processes running at the same time from sharing a
        // record file.
        record = (std::filesystem::temp_directory_path() / ("knowledge-held-" + std::to_string(::getpid()))).string();
        fake = new net_http::testing::FakeServices(record);
        ASSERT_TRUE(fake->ready.is_object()) << "fake-services did not start";
        testing::trust_fake_ca(fake->ready);
        // The two "held" routes share one hold name, so a single release frees both the session
        // answer and the part upload. The third route holds only its body, which lets a test act
        // between the head and the body.
        ASSERT_TRUE(fake->add_routes(json::array({
            { { "path", "/api/object-storage/v1/upload-sessions/held" }, { "answers", { { { "hold", "held" }, { "body", { { "json", { { "id", "held" } } } } } } } } },
            { { "path", "/bucket/held" }, { "listener", "tls" },
                { "answers", { { { "hold", "held" }, { "headers", json::array({ json::array({ "ETag", "\"e1\"" }) }) } } } } },
            { { "path", "/api/object-storage/v1/upload-sessions/slow-body" },
                { "answers", { { { "bodyHold", "body" }, { "body", { { "json", { { "id", "slow-body" } } } } } } } } },
        })));
    }
    static void TearDownTestSuite()
    {
        delete fake;
        std::filesystem::remove(record);
    }

    // Waits until the fake has seen `count` requests (in all, since start).
    static bool fake_has_seen(std::size_t count)
    {
        // Polls every 10 ms and gives up after 20 s, so a request that never arrives fails the
        // test instead of hanging it. The count covers the whole suite, so callers add to the
        // number recorded when they started.
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            if (fake->records().size() >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Runs the request on a thread of its own, so the test can stop the operation meanwhile. The
    // registry is captured by reference and must be declared before the future: the future's
    // destructor waits for the thread, which then ends while the registry still exists. The id and
    // session are copied because the parameters are gone once this returns.
    static std::future<std::expected<json, std::string>> session_get(
        KnowledgeUploadCancellationRegistry& registry, std::optional<std::string> operation, std::string session = "held")
    {
        return std::async(std::launch::async, [&registry, operation, session] {
            return knowledge_object_storage_request(registry, { .gateway_base = fake->url("service"),
                .path = "/api/object-storage/v1/upload-sessions/" + session, .method = "GET", .authorization = "Bearer t",
                .operation_id = operation });
        });
    }

    // The same arrangement for the part upload, which goes to the signed URL on the TLS listener.
    // The registry must outlive the future here too.
    static std::future<std::expected<json, std::string>> part_put(KnowledgeUploadCancellationRegistry& registry, std::string operation)
    {
        return std::async(std::launch::async, [&registry, operation] {
            return knowledge_oss_upload_part(registry, { .signed_url = testing::signed_part_url(*fake, "/bucket/held"),
                .method = "PUT", .binary_body = { 1, 2 }, .operation_id = operation });
        });
    }

    static inline net_http::testing::FakeServices* fake = nullptr;
    static inline std::string record;
};

// Each way of stopping an operation drops its waiting request, whichever
// command sent it; a request without an id is left alone.
TEST_F(HeldUploads, cancel_end_and_a_new_begin_drop_waiting_requests)
{
    // The actions return void because ASSERT_TRUE needs that. A failed assertion leaves only the
    // lambda, not the test around it.
    struct Row {
        std::string_view how;
        std::function<void(KnowledgeUploadCancellationRegistry&)> stop;
    } const rows[] = {
        { "cancel", [](auto& r) { ASSERT_TRUE(knowledge_upload_operation_cancel(r, OPERATION)); } },
        { "end", [](auto& r) { ASSERT_TRUE(knowledge_upload_operation_end(r, OPERATION)); } },
        { "begin again", [](auto& r) { ASSERT_TRUE(knowledge_upload_operation_begin(r, OPERATION)); } },
    };
    // Starts from what the shared fake has already recorded, since another test may have run
    // before this one in the same process.
    std::size_t seen = fake->records().size();
    for (Row const& row : rows) {
        for (bool part : { false, true }) {
            KnowledgeUploadCancellationRegistry registry;
            ASSERT_TRUE(knowledge_upload_operation_begin(registry, OPERATION));
            auto request = part ? part_put(registry, OPERATION) : session_get(registry, OPERATION);
            // The request must have reached the server before the stop. Stopped earlier, an ended
            // operation would give the unavailable error, and a repeated begin would let the
            // request subscribe to the new operation and wait on.
            ASSERT_TRUE(fake_has_seen(++seen)) << row.how;
            row.stop(registry);
            auto answer = request.get();
            EXPECT_EQ(answer ? answer->dump() : answer.error(), "knowledge_upload_cancelled") << row.how << (part ? " part" : " session");
        }
    }

    KnowledgeUploadCancellationRegistry registry;
    ASSERT_TRUE(knowledge_upload_operation_begin(registry, OPERATION));
    // Sent without an id while an operation is open in the same registry, so the cancel below has
    // nothing to reach it by.
    auto untouched = session_get(registry, std::nullopt);
    ASSERT_TRUE(fake_has_seen(++seen));
    ASSERT_TRUE(knowledge_upload_operation_cancel(registry, OPERATION));
    // Comes after the loop because the requests there must find the route still holding. The part
    // upload at the end relies on this same release to be answered.
    ASSERT_TRUE(fake->control("/release", { { "name", "held" } }));
    auto answer = untouched.get();
    EXPECT_EQ(answer ? answer->dump() : answer.error(), R"({"body":{"id":"held"},"status":200})");
    auto after = part_put(registry, OPERATION).get();
    EXPECT_EQ(after ? after->dump() : after.error(), "knowledge_upload_cancelled");
    // The refused part never reached the server: the total is still the starting count plus six
    // from the loop and one for the request without an id.
    EXPECT_EQ(fake->records().size(), seen);
    ASSERT_TRUE(knowledge_upload_operation_begin(registry, OPERATION));
    auto again = part_put(registry, OPERATION).get();
    EXPECT_EQ(again ? again->dump() : again.error(), R"({"body":"","etag":"\"e1\"","status":200})");
}

// The command disarms its watch once the head is in; a cancel then leaves
// the body read alone.
TEST_F(HeldUploads, a_cancel_after_the_head_leaves_the_answer_intact)
{
    KnowledgeUploadCancellationRegistry registry;
    ASSERT_TRUE(knowledge_upload_operation_begin(registry, OPERATION));
    auto subscription = subscribe_knowledge_upload(registry, OPERATION);
    ASSERT_TRUE(subscription && *subscription);
    UploadCancelWatch watch(std::move(*subscription));
    auto client = net_http::make_client({});
    ASSERT_TRUE(client);
    // Returns once the head is in, although the body is still held. The token is passed in, so a
    // cancel before that point would have dropped the request.
    auto response = net_http::send(**client, { .url = fake->url("service", "/api/object-storage/v1/upload-sessions/slow-body") },
        std::nullopt, watch.token());
    // Must come before the cancel below. An armed watch would cancel the token and could take the
    // body read with it.
    watch.disarm();
    ASSERT_TRUE(response);
    ASSERT_TRUE(knowledge_upload_operation_cancel(registry, OPERATION));
    ASSERT_TRUE(knowledge_upload_operation_end(registry, OPERATION));
    // Released only after the cancel and the end, so the body is certain to be read with the
    // operation already stopped.
    ASSERT_TRUE(fake->control("/release", { { "name", "body" } }));
    auto body = response->read_body();
    EXPECT_EQ(body.value_or("<failed>"), R"({"id":"slow-body"})");
    EXPECT_FALSE(watch.fired());
}

} // namespace
} // namespace knowledge_object_storage
