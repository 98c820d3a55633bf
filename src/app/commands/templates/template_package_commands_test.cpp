/*
 * Checks how the package commands answer the shell's file chooser and in which order they check
 * their arguments. A stub shell takes the place of the real window, records each chooser request
 * and replies before the call returns, so the tests need no event loop. The fixture puts that
 * shell and an empty broker into the managed states and sends commands through the real command
 * table.
 */
#include "shell_handle/app_handle.h"
#include "app/dispatch/test_support.h"
#include "template_package_broker/store/broker_state.h"

#include <gtest/gtest.h>

namespace template_package_commands_test {

// A shell whose chooser answers at once: a path, a cancel, or nothing at all
// (no chooser could be shown).
struct ChooserShell final : app::AppHandle {
    // Tests change this between calls. It starts at None, so a fresh fixture acts as a shell that
    // can show no chooser.
    enum class Answer { Path, Cancel, None } answer = Answer::None;
    std::string path;
    std::vector<app::FileChooserRequest> asked;

    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }
    // With None the callback is dropped without being called, and the command must notice that and
    // answer by itself. The other two answers call it with a path or with nullopt, before this
    // method returns.
    void choose_file(app::FileChooserRequest const& request, app::FileChooserDone done) override
    {
        asked.push_back(request);
        if (answer == Answer::Path)
            done(path);
        else if (answer == Answer::Cancel)
            done(std::nullopt);
    }
};

struct PackageCommandStates {
    app::ManagedStates states;
    // Held here as well as in the states, so that a test can change the answer and read the
    // recorded requests after the commands ran.
    std::shared_ptr<ChooserShell> shell = std::make_shared<ChooserShell>();

    PackageCommandStates()
    {
        // The type is named because the commands look the shell up as AppHandle. Left to
        // deduction, it would be stored under ChooserShell.
        states.manage<app::AppHandle>(shell);
        states.manage(std::make_shared<template_package_broker::TemplatePackageBrokerState>());
    }

    app::testing::Reply call(std::string command, std::string_view args = "{}")
    {
        return app::testing::call(app::testing::command_table(), states, std::move(command), args);
    }
};

TEST(TemplatePackageCommands, the_package_dialog_answers_null_or_its_code)
{
    PackageCommandStates fixture;
    auto const closed = fixture.call("template_package_broker_select_and_verify_v2_zip");
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.value, "template.package.dialog_unavailable");
    // This one must be an ASSERT: the lines below index the first request, which is out of range
    // if the chooser was not asked.
    ASSERT_EQ(fixture.shell->asked.size(), 1u);
    EXPECT_EQ(fixture.shell->asked[0].title, "Select Orvex Template Package");
    EXPECT_EQ(fixture.shell->asked[0].filter_name, "Orvex Template Package");
    EXPECT_EQ(fixture.shell->asked[0].extensions, std::vector<std::string> { "zip" });
    EXPECT_FALSE(fixture.shell->asked[0].save);

    // A cancel is a success with a null value, so the page can tell a user who changed their mind
    // from a chooser that failed to open.
    fixture.shell->answer = ChooserShell::Answer::Cancel;
    auto const cancelled = fixture.call("template_package_broker_select_and_verify_v2_zip");
    EXPECT_TRUE(cancelled.ok);
    EXPECT_TRUE(cancelled.value.is_null());

    fixture.shell->answer = ChooserShell::Answer::Path;
    auto const not_local = fixture.call("template_package_broker_select_and_verify_v2_zip");
    EXPECT_EQ(not_local.value, "template.package.invalid_zip");
}

// Nothing is staged in the broker, so mpr_x is unknown in both copy cases. With the snapshot id
// "s.1" the answer is still path_invalid, which shows that ids are checked before the reference.
// With the plain id "s" the same reference is reached and gives ref_invalid, and the null
// templateVersion counts as no version.
TEST(TemplatePackageCommands, references_and_ids_are_checked_first)
{
    PackageCommandStates fixture;
    struct Case {
        char const* command;
        std::string args;
        char const* expected;
    } const cases[] = {
        { "template_package_broker_copy_snapshot", R"({"managedPackageRef":"mpr_x","snapshotId":"s.1","templateId":"t"})",
            "template.package.path_invalid" },
        { "template_package_broker_copy_snapshot",
            R"({"managedPackageRef":"mpr_x","snapshotId":"s","templateId":"t","templateVersion":null})",
            "template.package.ref_invalid" },
        { "template_package_broker_export_v2", R"({"sourceTemplateId":"../t","suggestedFileName":"T"})",
            "template.package.path_invalid" },
        { "template_package_broker_prepare_publish_v2", R"({"sourceTemplateId":""})", "template.package.path_invalid" },
    };
    for (auto const& c : cases) {
        auto const reply = fixture.call(c.command, c.args);
        EXPECT_TRUE(reply.handled) << c.command;
        EXPECT_FALSE(reply.ok) << c.command;
        EXPECT_EQ(reply.value, c.expected) << c.command << " " << c.args;
    }
}

} // namespace template_package_commands_test
