#pragma once

// A release on the fake services for the update download tests: N seeded
// bytes served as "/img-<seed>.dmg" with the given answers in turn (the last
// repeating), and metadata beside them naming that image with its MD5,
// SHA-256 and size (each replaceable); the same again under another name for
// a second run. Requests are recorded.

#include "fs/scoped_temp_dir.h"
#include "net/http/fake_services_for_test.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace update_download_testing {

using nlohmann::json;

struct FakeRelease {
    file_io::ScopedTempDir dir;
    net_http::testing::FakeServices fake { (dir.path() / "record.jsonl").string(), false };
    json facts; // {md5, sha256, size} of the image; empty when the fake could not make it
    std::string image_path;
    std::string meta_url;

    FakeRelease(std::uint64_t bytes, int seed, json answers = json::array({ json::object() }), json artifact = json::object())
    {
        json const source = { { "seeded", { { "bytes", bytes }, { "seed", seed } } } };
        for (auto& answer : answers)
            answer["artifact"] = source;
        image_path = "/img-" + std::to_string(seed) + ".dmg";
        // Seeding and hashing 100 MiB in the fake takes longer than a
        // client's usual limit on a loaded machine; the test's own limit
        // still bounds it.
        auto client = net_http::make_client({ .limit_total = false });
        auto told = send(**client, { .method = "POST", .url = fake.url("control", "/artifact"), .body = source.dump() });
        if (told)
            facts = json::parse(told->read_body().value_or("{}"), nullptr, false);
        if (!facts.is_object())
            facts = json::object();
        m_source = source;
        m_entry = { { "md5", facts.value("md5", "") }, { "sha256", facts.value("sha256", "") }, { "size", facts.value("size", 0) } };
        m_entry.update(artifact);
        meta_url = publish(image_path, std::move(answers));
    }

    // The same image and metadata again under other names, answered plainly:
    // the requests of a second run are told apart from the first one's.
    std::string republish(std::string const& name)
    {
        return publish("/" + name + image_path, json::array({ { { "artifact", m_source } } }));
    }

    // The Range header of every request for the image at `path`, in order
    // ("" for none).
    std::vector<std::string> image_ranges(std::optional<std::string> path = std::nullopt) const
    {
        std::string const wanted = path.value_or(image_path);
        std::vector<std::string> out;
        for (auto const& record : fake.records()) {
            if (record.value("target", "") != wanted)
                continue;
            std::string range;
            for (auto const& pair : record["headers"]) {
                if (pair[0].get<std::string>() == "Range" || pair[0].get<std::string>() == "range")
                    range = pair[1].get<std::string>();
            }
            out.push_back(range);
        }
        return out;
    }

private:
    std::string publish(std::string const& path, json answers)
    {
        json entry = m_entry;
        entry["relativePath"] = path;
        json const meta = { { "releaseVersion", "3.15.0" }, { "artifacts", json::array({ entry }) } };
        std::string const meta_path = "/meta" + path + "/update-meta-mac.json";
        fake.add_routes(json::array({
            { { "path", path }, { "answers", std::move(answers) } },
            { { "path", meta_path }, { "answers", json::array({ { { "body", { { "json", meta } } } } }) } },
        }));
        return fake.url("service", meta_path);
    }

    json m_source;
    json m_entry;
};

} // namespace update_download_testing
