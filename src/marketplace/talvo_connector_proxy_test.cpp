/*
 * Pins the connector path rules and the refusals the proxy makes before it sends anything. The
 * first test runs a table of method and path pairs through the allow-list; the second calls the
 * proxy with input that fails at the token or path check, so it needs no server.
 */
#include "marketplace/talvo_connector_proxy.h"

#include <gtest/gtest.h>

namespace auth_nemora {
namespace {

TEST(TalvoConnectorPaths, MethodAwareAllowList)
{
    // One method and path pair with the verdict expected for it.
    struct Row {
        std::string_view method;
        std::string_view path;
        bool allowed;
    };
    // Accepted paths stand beside close variants that must fail: "connector-packagesX" shows that
    // a matching start is not enough. The query name is case-sensitive but its value is not, so
    // "Resource_Type=connector" fails and "resource_type=CONNECTOR" passes. The "%2E%2e" and "a\b"
    // rows contain no extra '/', so the traversal check has to refuse them, not the segment rule.
    Row const rows[] = {
        { " post ", "/api/talvo/connector-packages", true },
        { "POST", "/api/talvo/connector-packages?x=1", true },
        { "POST", "/api/talvo/connector-packagesX", false },
        { "get", "/api/talvo/shared-spaces?resource_type=connector", true },
        { "GET", "/api/talvo/shared-spaces", false },
        { "GET", "/api/talvo/shared-spaces?resource_type=skill", false },
        { "GET", "/api/talvo/shared-spaces?page=2&resource_type=CONNECTOR", true },
        { "GET", "/api/talvo/shared-spaces/abc?resource_type=connector", false },
        { "GET", "/api/talvo/shared-resources/r1?resource_type=connector", true },
        { "GET", "/api/talvo/shared-resources?Resource_Type=connector", false },
        { "GET", "/api/talvo/shared-resourcesX?resource_type=connector", false },
        { "POST", "/api/talvo/connector-package-upload-sessions", true },
        { "POST", "/api/talvo/connector-package-upload-sessions/s1/finalize", true },
        { "POST", "/api/talvo/connector-package-upload-sessions/s1/finalize?x=1", true },
        { "POST", "/api/talvo/connector-package-upload-sessions//finalize", false },
        { "POST", "/api/talvo/connector-package-upload-sessions/a/b/finalize", false },
        { "POST", "/api/talvo/connector-package-upload-sessions/s1/finalize/", false },
        { "POST", "/api/talvo/connector-packages/r1/versions", true },
        { "POST", "/api/talvo/connector-packages/../versions", false },
        { "POST", "/api/talvo/connector-packages/%2E%2e/versions", false },
        { "POST", "/api/talvo/connector-packages/a\\b/versions", false },
        { "POST", "/api/talvo/connector-packages/..%2F..%2Fx/versions", false },
        { "POST", "/api/talvo/shared-resources/collaboration:batch-get", false },
        { "POST", "/api/talvo/shared-resources/collaboration:batch-get?resource_type=connector", true },
        { "POST", "/api/talvo/shared-resources/collaboration:batch-get?resource_type=connector&ids=a", true },
        { "POST", "/api/talvo/shared-resources/collaboration:batch-get/x?resource_type=connector", false },
        { "POST", "/api/talvo/shared-resource-requests/q1/withdrawals", true },
        { "POST", "/api/talvo/shared-resource-requests/q/withdrawals", true },
        { "GET", "/api/talvo/shared-resource-requests/q1/withdrawals", false },
        { "GET", "/api/talvo/connector-packages", false },
        { "POST", "/api/talvo/shared-spaces?resource_type=connector", false },
        { "PUT", "/api/talvo/connector-packages", false },
        { "PATCH", "/api/talvo/connector-packages", false },
        { "DELETE", "/api/talvo/connector-packages", false },
        { "", "/api/talvo/connector-packages", false },
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed method and path tell which row
    // failed.
    for (Row const& row : rows)
        EXPECT_EQ(is_allowed_nemora_talvo_connector_json_path(row.path, row.method), row.allowed) << row.method << " " << row.path;
}

TEST(TalvoConnectorPaths, RefusalsSendNothing)
{
    // Token, path and method are all bad here; the expected text fixes that the token is checked
    // first.
    EXPECT_EQ(nemora_talvo_connector_json({ .token = " ", .path = "/x", .method = "" }).error(), "Nemora auth token is empty");
    // The refusal shows path and method as normalized: spaces trimmed and " put " turned into
    // "PUT".
    EXPECT_EQ(nemora_talvo_connector_json({ .token = "t", .path = " /api/talvo/connector-packages ", .method = " put " }).error(),
        "unsupported Talvo connector path or method: PUT /api/talvo/connector-packages");
    // An empty method leaves two spaces in the text, one after the colon and one between method
    // and path.
    EXPECT_EQ(nemora_talvo_connector_json({ .token = "t", .path = "/a", .method = "" }).error(),
        "unsupported Talvo connector path or method:  /a");
}

} // namespace
} // namespace auth_nemora
