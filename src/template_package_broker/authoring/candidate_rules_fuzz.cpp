// libFuzzer target for the candidate rules: a candidate they accept has an
// instance id of 1 to 128 of [A-Za-z0-9_-], markdown within 8 MiB and a
// known file name, and its JSON form always has the five keys.

#include "template_package_broker/authoring/local_authoring.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    std::string const text(reinterpret_cast<char const*>(data), size);
    // The first byte picks the file name; the rest splits into id and markdown.
    TemplateAuthoringCandidate candidate;
    if (!text.empty()) {
        switch (static_cast<unsigned char>(text[0]) % 4) {
        case 1: candidate.template_filename = "TEMPLATE.md"; break;
        case 2: candidate.template_filename = "WORKFLOW.md"; break;
        case 3: candidate.template_filename = text.substr(1, text.size() / 3); break;
        default: break;
        }
    }
    auto const split = text.find('\n');
    candidate.template_instance_id = text.substr(text.empty() ? 0 : 1, split == std::string::npos ? std::string::npos : split - 1);
    candidate.template_markdown = split == std::string::npos ? std::string() : text.substr(split + 1);
    if (check_candidate_rules(candidate)) {
        auto const& id = candidate.template_instance_id;
        if (id.empty() || id.size() > 128 || candidate.template_markdown.size() > CANDIDATE_MARKDOWN_LIMIT)
            std::abort();
        for (char c : id) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
                std::abort();
        }
        if (candidate.template_filename && *candidate.template_filename != "TEMPLATE.md"
            && *candidate.template_filename != "WORKFLOW.md")
            std::abort();
    }
    if (candidate_json(candidate).size() != 5)
        std::abort();
    return 0;
}
