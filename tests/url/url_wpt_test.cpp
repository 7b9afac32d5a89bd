// Conformance of the URL parser with the web-platform-tests data: every parsing case of
// urltestdata.json and every host of toascii.json is one named test.

#include "url/url.h"
#include "util/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

// Turns two JSON data files into parameterised tests. `load` reads a file, `url_cases` and
// `toascii_cases` pick its objects, and googletest makes a named test from each one. A test passes
// its entry to a mismatch function, which returns one text per difference, and
// `expect_conformance` fails if that list is not empty. The lists are built before the tests run,
// so a file that cannot be read shows up as missing cases, which the last test catches by
// counting.
std::string const data_dir = NIMBREL_SOURCE_DIR "/tests/data/wpt-url/";

// A missing file, invalid JSON and a top level that is not an array all give an empty array, with
// no failure reported here.
Json load(std::string const& name)
{
    std::ifstream file(data_dir + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto json = parse_json(text.str());
    if (!json || !json->is_array()) {
        return Json::array();
    }
    return *json;
}

// A test name from the entry's position and the printable part of its input.
std::string case_name(std::size_t index, std::string const& input)
{
    // Test names may hold only letters, digits and underscores, and they must be unique. Different
    // inputs can look alike once replaced, so the index keeps them apart: entry 3 with input "a b"
    // becomes "n3_a_b".
    std::string name = "n" + std::to_string(index) + "_";
    for (char c : input) {
        // The limit of 48 counts the prefix too; longer inputs are cut.
        if (name.size() >= 48) {
            break;
        }
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name.push_back(alnum ? c : '_');
    }
    return name;
}

struct WptCase {
    // Position in the whole file, counting the skipped elements, so the number in a test name
    // leads straight to the entry.
    std::size_t index;
    Json entry;
};

std::vector<WptCase> url_cases()
{
    std::vector<WptCase> cases;
    Json data = load("urltestdata.json");
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The data has plain strings between the cases as comments; those are not tests.
        if (data[i].is_object()) {
            cases.push_back({ i, data[i] });
        }
    }
    return cases;
}

std::vector<WptCase> toascii_cases()
{
    std::vector<WptCase> cases;
    Json data = load("toascii.json");
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i].is_object()) {
            cases.push_back({ i, data[i] });
        }
    }
    return cases;
}

// Every field of the entry against the parse result; a description of each mismatch.
std::vector<std::string> url_mismatches(Json const& entry)
{
    std::string input = entry["input"];
    std::optional<Url> base;
    if (entry["base"].is_string()) {
        base = Url::parse(entry["base"].get<std::string>());
        // Checked before the expected failure is looked at; otherwise a broken base could pass as
        // the failure the entry asks for.
        if (!base) {
            return { "base does not parse" };
        }
    }
    auto url = Url::parse(input, base ? &*base : nullptr);
    // Entries that should parse have no "failure" key, hence the default.
    bool expect_failure = entry.value("failure", false);
    if (expect_failure) {
        if (url) {
            return { "expected failure, got " + url->href() };
        }
        return {};
    }
    if (!url) {
        return { "expected " + entry["href"].get<std::string>() + ", got failure" };
    }
    std::vector<std::string> mismatches;
    auto check = [&](char const* field, std::string_view actual) {
        // A field the entry leaves out is not compared, so an entry without "origin" is still
        // checked on the rest.
        if (!entry.contains(field)) {
            return;
        }
        std::string expected = entry[field];
        if (expected != actual) {
            mismatches.push_back(
                std::string(field) + ": expected \"" + expected + "\", got \"" + std::string(actual) + "\"");
        }
    };
    check("href", url->href());
    check("origin", url->origin());
    check("protocol", url->protocol());
    check("username", url->username());
    check("password", url->password());
    check("host", url->host());
    check("hostname", url->hostname());
    check("port", url->port_text());
    check("pathname", url->pathname());
    check("search", url->search());
    check("hash", url->hash());
    // The round trip: the serialisation parses to itself.
    if (auto again = Url::parse(url->href()); !again || again->href() != url->href()) {
        mismatches.push_back("href does not parse back to itself");
    }
    return mismatches;
}

// Tests a host by placing it in an https URL. A null "output" means that the URL must be refused.
std::vector<std::string> toascii_mismatches(Json const& entry)
{
    std::string input = entry["input"];
    std::vector<std::string> mismatches;
    auto url = Url::parse("https://" + input + "/x");
    if (entry["output"].is_null()) {
        if (url) {
            mismatches.push_back("expected failure, got host " + std::string(url->host()));
        }
        return mismatches;
    }
    std::string expected = entry["output"];
    if (!url) {
        return { "expected host " + expected + ", got failure" };
    }
    // The path shows whether the whole input was taken as the host: "a/b" would give host "a" and
    // path "/b/x". Comparing both `host` and `hostname` also rules out a port, which only `host`
    // includes.
    if (url->host() != expected || url->hostname() != expected || url->pathname() != "/x") {
        mismatches.push_back("expected host " + expected + ", got " + std::string(url->host()));
    }
    return mismatches;
}

// Reports an entry's mismatches in one failure, together with the input and base needed to
// reproduce it.
void expect_conformance(Json const& entry, std::vector<std::string> const& mismatches)
{
    std::string input = entry["input"];
    // The key is tested first because `[]` on a const JSON object must not be given a missing key;
    // an entry without a base prints "(none)".
    std::string base
        = entry.contains("base") && entry["base"].is_string() ? entry["base"].get<std::string>() : "(none)";
    std::string all;
    for (auto const& m : mismatches) {
        all += "\n  " + m;
    }
    EXPECT_TRUE(mismatches.empty()) << "input: " << input << "\nbase: " << base << all;
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// `WptCase`. Dumping as JSON keeps control characters in the input escaped.
void PrintTo(WptCase const& c, std::ostream* os)
{
    *os << c.entry["input"].dump();
}

// A separate fixture for each data file lets both suites use the prefix "wpt" and the same indexes
// without their test names colliding.
class UrlTestData : public testing::TestWithParam<WptCase> { };

TEST_P(UrlTestData, parses_as_expected)
{
    expect_conformance(GetParam().entry, url_mismatches(GetParam().entry));
}

INSTANTIATE_TEST_SUITE_P(
    wpt, UrlTestData, testing::ValuesIn(url_cases()), [](testing::TestParamInfo<WptCase> const& param_info) {
        return case_name(param_info.param.index, param_info.param.entry["input"].get<std::string>());
    });

class ToAsciiData : public testing::TestWithParam<WptCase> { };

TEST_P(ToAsciiData, host_as_expected)
{
    expect_conformance(GetParam().entry, toascii_mismatches(GetParam().entry));
}

INSTANTIATE_TEST_SUITE_P(
    wpt, ToAsciiData, testing::ValuesIn(toascii_cases()), [](testing::TestParamInfo<WptCase> const& param_info) {
        return case_name(param_info.param.index, param_info.param.entry["input"].get<std::string>());
    });

// The data files must be there: an empty parameter list would pass silently.
TEST(UrlTestDataFiles, are_present)
{
    // Lower bounds rather than exact counts, so data that gains cases still passes, while an empty
    // list from `load` fails.
    EXPECT_GT(url_cases().size(), 800u);
    EXPECT_GT(toascii_cases().size(), 80u);
}

}
}
