/*
 * Checks the connector package builders against one table of rows. A row pairs a deferred builder
 * call with either the command name and params expected in the frame or the exact refusal text.
 * connector_package_rows builds the table, and the single test hands it to expect_rows. Many
 * refusal rows pass further bad arguments after the one named in the message, so they pin the
 * order of the checks as well as the wording; reordering checks in a builder can fail them.
 */
#include "gateway/client/connector_package.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

// Builds the table without calling a builder: the calls sit in lambdas that run only when a row is
// checked. The lambdas capture by copy because they outlive this function's locals; a reference
// capture would dangle once the rows are returned. To add a case, add a row under its command, and
// for a refusal give the later arguments bad values too if the order matters.
std::vector<Row> connector_package_rows()
{
    // An owned string, so that each lambda carries its own copy and the string_view handed to the
    // builder points into storage that lives as long as the lambda.
    auto const id = std::string(COMMAND_ID);
    // Stands for any absent optional, whatever its type: the same name fills string, JSON, bool
    // and integer parameters below.
    auto const none = std::nullopt;
    // A reference that passes the check, given once as JSON for the calls and once as text for the
    // expected params. The two must be changed together, or the rows that send it stop matching.
    auto const ref = J(R"({"kind":"readonlySource","readonlySourceId":"r-1"})");
    std::string const ref_text = R"({"kind":"readonlySource","readonlySourceId":"r-1"})";
    // Makes a deferred attach call that varies only the version, the status and the replaced
    // resource. The five required strings are wrapped in blanks on purpose: " op " must arrive as
    // "op", so each row that sends a frame through this helper also proves the trimming. The inner
    // lambda copies the outer one's arguments, since those are gone by the time the row runs.
    auto attach = [=](std::optional<std::uint64_t> version, std::string status, std::optional<std::string> replaces) {
        return [=] {
            return build_connector_package_publication_attach_frame(" op ", ref, " rev ", " sha ", " res ", " rel ",
                version, status, replaces, id);
        };
    };
    // Answers the first part of the attach params, up to and including the comma after
    // packageDigest; the caller appends the rest and the closing brace. Keys are in sorted order,
    // as nlohmann::json keeps them by default, so the optional version goes before instanceRef
    // ("insta" is followed by l, then n). A version text must bring its own trailing comma, as in
    // "installedVersionNo":3, and an empty text leaves the key out.
    auto attach_params = [=](std::string_view version) {
        return R"({"clientOperationId":"op","expectedSourceRevision":"rev",)" + std::string(version) + R"("instanceRef":)"
            + ref_text + R"(,"packageDigest":"sha",)";
    };
    // Rows are grouped by command, in the order the builders are declared. Verify covers all four
    // combinations: file only, digest only, both and neither, with the ideographic space U+3000
    // counting as blank. For the other commands, the refusal rows walk through the checks one at a
    // time: build commit, for example, fails first on an empty operation id with everything else
    // absent, then on a blank plan, then on an absent revision. The braces form an initializer
    // list, from which the vector copies its elements, so a Row has to stay copyable.
    return {
        sends("verify a file", [=] { return build_connector_package_verify_frame(" ref-1 ", "  ", id); },
            "connector.package.verify", R"({"sourceFileRef":"ref-1"})"),
        sends("verify a digest", [=] { return build_connector_package_verify_frame(none, " sha256:ab ", id); },
            "connector.package.verify", R"({"packageDigest":"sha256:ab"})"),
        refuses("verify both", [=] { return build_connector_package_verify_frame("r", "d", id); },
            "connector.package.verify requires exactly one of sourceFileRef or packageDigest"),
        refuses("verify neither", [=] { return build_connector_package_verify_frame("\u3000", none, id); },
            "connector.package.verify requires exactly one of sourceFileRef or packageDigest"),

        sends("build preview",
            [=] { return build_connector_package_build_preview_frame(" op ", ref, " rev ", J(R"({"title":"T"})"), id); },
            "connector.package.build.preview",
            R"({"clientOperationId":"op","expectedSourceRevision":"rev","instanceRef":)" + ref_text
                + R"(,"packageMetadataDraft":{"title":"T"}})"),
        sends("build preview without a draft", [=] { return build_connector_package_build_preview_frame("op", ref, "rev", none, id); },
            "connector.package.build.preview",
            R"({"clientOperationId":"op","expectedSourceRevision":"rev","instanceRef":)" + ref_text + "}"),
        refuses("build preview with a text draft",
            [=] { return build_connector_package_build_preview_frame("op", ref, "rev", J(R"("x")"), id); },
            "connector.package.build.preview packageMetadataDraft must be an object"),
        refuses("build preview with a bad reference, before the revision",
            [=] { return build_connector_package_build_preview_frame("op", J(R"({"kind":"readonlySource"})"), " ", none, id); },
            "connector.package.build.preview readonlySourceId must be a non-empty string"),
        refuses("build preview without an operation id",
            [=] { return build_connector_package_build_preview_frame(none, J("[]"), none, none, id); },
            "connector.package.build.preview clientOperationId must be a non-empty string"),
        refuses("build preview without a revision",
            [=] { return build_connector_package_build_preview_frame("op", ref, "", none, id); },
            "connector.package.build.preview expectedSourceRevision must be a non-empty string"),

        sends("build commit keeps the export reference untrimmed",
            [=] { return build_connector_package_build_commit_frame(" op ", " plan ", " rev ", " exp-1 ", id); },
            "connector.package.build.commit",
            R"({"buildPlanId":"plan","clientOperationId":"op","expectedSourceRevision":"rev","exportFileRef":" exp-1 "})"),
        sends("build commit with a blank export reference",
            [=] { return build_connector_package_build_commit_frame("op", "plan", "rev", "\u3000 ", id); },
            "connector.package.build.commit", R"({"buildPlanId":"plan","clientOperationId":"op","expectedSourceRevision":"rev"})"),
        refuses("build commit without an operation id",
            [=] { return build_connector_package_build_commit_frame("", none, none, none, id); },
            "connector.package.build.commit clientOperationId must be a non-empty string"),
        refuses("build commit without a plan", [=] { return build_connector_package_build_commit_frame("op", " ", none, none, id); },
            "connector.package.build.commit buildPlanId must be a non-empty string"),
        refuses("build commit without a revision",
            [=] { return build_connector_package_build_commit_frame("op", "plan", none, none, id); },
            "connector.package.build.commit expectedSourceRevision must be a non-empty string"),

        sends("import preview", [=] { return build_connector_package_import_preview_frame(" op ", " f ", id); },
            "connector.package.import.preview", R"({"clientOperationId":"op","sourceFileRef":"f"})"),
        refuses("import preview without an operation id",
            [=] { return build_connector_package_import_preview_frame(" ", "f", id); },
            "connector.package.import.preview clientOperationId must be a non-empty string"),
        refuses("import preview without a file", [=] { return build_connector_package_import_preview_frame("op", none, id); },
            "connector.package.import.preview sourceFileRef must be a non-empty string"),

        sends("import commit with everything",
            [=] {
                // Two rules meet in this call. The replaced instance {"kind":"other"} is sent
                // although its kind would be refused in an instanceRef, because only its being an
                // object is checked. And the automatic update is false, which must still appear as
                // "automaticUpdate":false, where the next row leaves it absent and expects no key.
                return build_connector_package_import_commit_frame(" op ", " plan ", " sha ", J(R"({"ok":true})"),
                    J(R"({"set":[]})"), J(R"({"kind":"other"})"), false, id);
            },
            "connector.package.import.commit",
            R"({"automaticUpdate":false,"clientOperationId":"op","consent":{"ok":true},"credentialOps":{"set":[]},)"
            R"("expectedPackageDigest":"sha","importPlanId":"plan","replaceInstanceRef":{"kind":"other"}})"),
        sends("import commit with nothing optional",
            [=] { return build_connector_package_import_commit_frame("op", "plan", "sha", J("{}"), none, none, none, id); },
            "connector.package.import.commit",
            R"({"clientOperationId":"op","consent":{},"expectedPackageDigest":"sha","importPlanId":"plan"})"),
        refuses("import commit with an array consent",
            [=] { return build_connector_package_import_commit_frame("op", "plan", "sha", J("[]"), none, none, none, id); },
            "connector.package.import.commit consent must be an object"),
        refuses("import commit with bad credential operations",
            [=] { return build_connector_package_import_commit_frame("op", "plan", "sha", J("{}"), J("[]"), J("1"), none, id); },
            "connector.package.import.commit credentialOps must be an object"),
        refuses("import commit with a bad replaced instance",
            [=] { return build_connector_package_import_commit_frame("op", "plan", "sha", J("{}"), none, J("null"), none, id); },
            "connector.package.import.commit replaceInstanceRef must be an object"),
        refuses("import commit without a plan",
            [=] { return build_connector_package_import_commit_frame("op", none, "sha", J("[]"), none, none, none, id); },
            "connector.package.import.commit importPlanId must be a non-empty string"),
        refuses("import commit without a digest",
            [=] { return build_connector_package_import_commit_frame("op", "plan", "", J("[]"), none, none, none, id); },
            "connector.package.import.commit expectedPackageDigest must be a non-empty string"),
        refuses("import commit without an operation id",
            [=] { return build_connector_package_import_commit_frame(none, none, none, J("[]"), none, none, none, id); },
            "connector.package.import.commit clientOperationId must be a non-empty string"),

        sends("attach pending without a version", attach(none, "pending", none), "connector.package.publication.attach",
            attach_params("") + R"("publicationStatus":"pending","releaseRef":"rel","resourceId":"res"})"),
        sends("attach published, version 3, replacing",
            attach(3u, "published", " old-res "), "connector.package.publication.attach",
            attach_params(R"("installedVersionNo":3,)")
                + R"("publicationStatus":"published","releaseRef":"rel","replacesUnpublishedResourceId":"old-res",)"
                + R"("resourceId":"res"})"),
        sends("attach with the largest version", attach(std::numeric_limits<std::uint64_t>::max(), "pending", none),
            "connector.package.publication.attach",
            attach_params(R"("installedVersionNo":18446744073709551615,)")
                + R"("publicationStatus":"pending","releaseRef":"rel","resourceId":"res"})"),
        refuses("attach version 0", attach(0u, "pending", none), "Invalid connector installed version number"),
        refuses("attach Published", attach(none, "Published", none), "Invalid connector publication status"),
        refuses("attach pending with a trailing blank", attach(none, "pending ", none), "Invalid connector publication status"),
        refuses("attach replacing a blank resource", attach(none, "published", "  "),
            "connector.package.publication.attach replacesUnpublishedResourceId must be a non-empty string"),
        refuses("attach with a bad reference",
            [=] {
                // Everything after the reference is unacceptable too: the required strings are
                // absent, the version is 0 and the status is "x". The refusal must still name
                // bindingId, which shows that the reference is checked right after the operation
                // id and before all of these. A binding without its id is refused just as one with
                // an empty id.
                return build_connector_package_publication_attach_frame("op", J(R"({"kind":"binding"})"), none, none,
                    none, none, 0u, "x", none, id);
            },
            "connector.package.publication.attach bindingId must be a non-empty string"),
        refuses("attach without an operation id",
            [=] { return build_connector_package_publication_attach_frame(" ", ref, none, none, none, none, none, "pending", none, id); },
            "connector.package.publication.attach clientOperationId must be a non-empty string"),
        refuses("attach without a revision",
            [=] { return build_connector_package_publication_attach_frame("op", ref, none, none, none, none, none, "pending", none, id); },
            "connector.package.publication.attach expectedSourceRevision must be a non-empty string"),
        refuses("attach without a digest",
            [=] { return build_connector_package_publication_attach_frame("op", ref, "r", "", none, none, none, "pending", none, id); },
            "connector.package.publication.attach packageDigest must be a non-empty string"),
        refuses("attach without a resource",
            [=] { return build_connector_package_publication_attach_frame("op", ref, "r", "d", none, none, none, "pending", none, id); },
            "connector.package.publication.attach resourceId must be a non-empty string"),
        refuses("attach without a release, before the version",
            [=] { return build_connector_package_publication_attach_frame("op", ref, "r", "d", "res", " ", 0u, "pending", none, id); },
            "connector.package.publication.attach releaseRef must be a non-empty string"),
    };
}

namespace {

// One test covers the whole table, so a new row needs no new test case.
TEST(ConnectorPackageFrames, follow_their_table)
{
    // The table is built afresh here and nothing is shared with other tests. This is the point
    // where the deferred builder calls are handed over to be run and compared.
    expect_rows(connector_package_rows());
}

} // namespace

} // namespace frame_table
