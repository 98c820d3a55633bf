#include "platform/fs_operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FsOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::temp_directory_path() / ("orvex-fs-ops-" + std::to_string(::getpid()) + "-"
                     + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    nlohmann::json at(std::string const& name) const { return {{"path", (m_root / name).string()}}; }

    fs::path m_root;
};

TEST_F(FsOperations, WritesReadsListsAndRemoves)
{
    ASSERT_TRUE(run_fs_operation("fs.write_text_file", {{"path", (m_root / "a.txt").string()}, {"text", "h\xC3\xA9llo"}}));
    EXPECT_EQ(run_fs_operation("fs.read_text_file", at("a.txt")).value(), "h\xC3\xA9llo");
    ASSERT_TRUE(run_fs_operation("fs.write_file", {{"path", (m_root / ".bin").string()}, {"data", {0, 255, 10}}}));
    EXPECT_EQ(run_fs_operation("fs.read_file", at(".bin")).value(), nlohmann::json({0, 255, 10}));
    EXPECT_FALSE(run_fs_operation("fs.read_text_file", at(".bin"))) << "bytes that are not UTF-8 are not text";

    ASSERT_TRUE(run_fs_operation("fs.mkdir", {{"path", (m_root / "d/e").string()}, {"recursive", true}}));
    auto listing = run_fs_operation("fs.read_dir", at("")).value();
    std::set<std::string> names;
    for (auto const& entry : listing)
        names.insert(entry["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{".bin", "a.txt", "d"}));

    EXPECT_EQ(run_fs_operation("fs.stat", at("a.txt")).value()["size"], 6);
    ASSERT_TRUE(run_fs_operation("fs.rename", {{"from", (m_root / "a.txt").string()}, {"to", (m_root / "b.txt").string()}}));
    EXPECT_EQ(run_fs_operation("fs.exists", at("a.txt")).value(), false);
    EXPECT_FALSE(run_fs_operation("fs.remove", at("d"))) << "a non-empty directory needs recursive";
    ASSERT_TRUE(run_fs_operation("fs.remove", {{"path", (m_root / "d").string()}, {"recursive", true}}));
    EXPECT_EQ(run_fs_operation("fs.exists", at("d")).value(), false);
}

TEST_F(FsOperations, RefusesRelativePathsBadArgumentsAndUnknownOperations)
{
    EXPECT_FALSE(run_fs_operation("fs.read_text_file", {{"path", "relative.txt"}}));
    EXPECT_FALSE(run_fs_operation("fs.read_text_file", nlohmann::json::object()));
    EXPECT_FALSE(run_fs_operation("fs.write_file", {{"path", (m_root / "x").string()}, {"data", {256}}}));
    EXPECT_FALSE(run_fs_operation("fs.truncate", at("x")));
    auto missing = run_fs_operation("fs.read_text_file", at("missing"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing"), std::string::npos);
}

} // namespace
} // namespace platform
