/*
 * Drives the audit log through its public calls and checks the JSON lines it leaves in a temporary
 * directory. A clock passed to `open` decides the day and so the file name, which lets a test
 * cross midnight by changing a variable. The first tests cover record form, numbering, retention,
 * permissions and write failures; the `AuditFlood` tests then fill a day's file to check how its
 * space is shared between apps and the shell. Sequence numbers matter throughout, because a gap in
 * them is how a reader notices lost records.
 */
#include "audit/audit_log.h"
#include "support/platform_cases.h"
#include "support/resource_limit.h"
#include "support/temp_dir.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace nimbrel {
namespace {

using testing_support::read_file;
using testing_support::ResourceLimit;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::int64_t dec_1_last_ms = 1'796'169'599'999; // 2026-12-01T23:59:59.999Z
constexpr std::int64_t dec_2_first_ms = 1'796'169'600'000; // 2026-12-02T00:00:00.000Z

// Reads a log file as one JSON value per line, in file order. Each line must parse, since the
// result is dereferenced at once; files with filler text are read in another way below.
std::vector<Json> records(std::filesystem::path const& file)
{
    std::vector<Json> out;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
        out.push_back(*parse_json(line));
    }
    return out;
}

TEST(AuditLog, RecordFormAndDayRollover)
{
    TempDir root;
    std::int64_t now = dec_1_last_ms;
    // The clock captures `now` by reference, so assigning to it later moves the open log to
    // another day.
    auto log = AuditLog::open(root.path(), [&] { return now; });
    log.write("shell.autostart", std::nullopt, { { "wanted", true }, { "enabled", false } });
    now = dec_2_first_ms;
    log.write("app.open", "0123456789abcdef", { { "origin", "https://a.example" } });

    auto day1 = read_file(root / "audit" / "shell-20261201.jsonl");
    // The whole line is compared byte for byte. The keys come out in alphabetical order, so
    // "enabled" precedes "wanted" although the call gave them the other way round.
    std::string expected = R"({"app_id":null,"detail":{"enabled":false,"wanted":true},"event":"shell.autostart","pid":)"
        + std::to_string(::getpid()) + R"(,"seq":0,"ts":1796169599999})" + "\n";
    EXPECT_EQ(day1, expected);

    auto day2 = records(root / "audit" / "shell-20261202.jsonl");
    ASSERT_EQ(day2.size(), 1u);
    // One millisecond later the record lands in a new file, but numbering goes on within the run:
    // 0 was in the first day's file, so this is 1.
    EXPECT_EQ(day2[0]["seq"], 1);
    EXPECT_EQ(day2[0]["app_id"], "0123456789abcdef");
    EXPECT_EQ(day2[0]["ts"], dec_2_first_ms);
}

TEST(AuditLog, SequenceRestartsAtZeroForEachRunAndAppends)
{
    TempDir root;
    auto clock = [] { return dec_2_first_ms; };
    {
        // The inner scope ends the first run before the second log opens on the same day's file.
        auto first = AuditLog::open(root.path(), clock);
        first.write("a", std::nullopt, Json::object());
        first.write("b", std::nullopt, Json::object());
    }
    auto second = AuditLog::open(root.path(), clock);
    second.write("c", std::nullopt, Json::object());
    auto lines = records(root / "audit" / "shell-20261202.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["event"], "c");
    // The file now holds a, b, c with seq 0, 1, 0: the second run appends, yet counts from its own
    // start.
    EXPECT_EQ(lines[2]["seq"], 0);
}

TEST(AuditLog, RetentionKeepsThirtyNewestAndLeavesForeignNames)
{
    TempDir root;
    // With the leap day below this makes 32 files with valid dates, two more than are kept. The
    // thirty newest are 2 to 31 December, so 20240229 and 20261201 have to go.
    for (int day = 1; day <= 31; ++day) {
        char name[32];
        std::snprintf(name, sizeof name, "shell-202612%02d.jsonl", day);
        write_file(root / "audit" / name, "{}\n");
    }
    write_file(root / "audit" / "shell-20240229.jsonl", "{}\n"); // a real leap day, the oldest file
    // Names the log never writes: no date, a date that does not exist, other shapes.
    char const* const foreign[] = { "notes.jsonl", "shell-x.txt", "other-20200101.jsonl", "shell-00000000.jsonl",
        "shell-20250229.jsonl", "shell-20261232.jsonl", "shell-20261301.jsonl", "shell-2026120.jsonl",
        "shell-backup.jsonl", "shell-20261201.jsonl.gz", "shell-2026120a.jsonl" };
    for (auto name : foreign) {
        write_file(root / "audit" / name, "keep");
    }
    // Nothing is written after this, so opening the log is enough to prune old files.
    auto log = AuditLog::open(root.path());
    EXPECT_FALSE(std::filesystem::exists(root / "audit" / "shell-20240229.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(root / "audit" / "shell-20261201.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(root / "audit" / "shell-20261202.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(root / "audit" / "shell-20261231.jsonl"));
    for (auto name : foreign) {
        EXPECT_EQ(read_file(root / "audit" / name), "keep") << name;
    }
}

TEST(AuditLog, DirectoryAndFilesAreOwnerOnly)
{
    NIMBREL_SKIP_WITHOUT_POSIX_MODES();
    using std::filesystem::perms;
    TempDir root;
    // A mask of 022 would leave read access for group and others, so the owner-only modes checked
    // below must come from the log itself. The mask belongs to the whole process and is put back
    // afterwards.
    auto const old_mask = ::umask(022);
    auto log = AuditLog::open(root.path(), [] { return dec_2_first_ms; });
    log.write("a", std::nullopt, Json::object());
    ::umask(old_mask);
    EXPECT_EQ(std::filesystem::status(root / "audit").permissions(), perms::owner_all);
    EXPECT_EQ(std::filesystem::status(root / "audit" / "shell-20261202.jsonl").permissions(),
        perms::owner_read | perms::owner_write);
}

TEST(AuditLog, ARecordThatDoesNotFitIsCutBackAndReportedOnce)
{
    NIMBREL_SKIP_WITHOUT_FILE_SIZE_LIMIT();
    TempDir root;
    auto log = AuditLog::open(root.path(), [] { return dec_2_first_ms; });
    std::vector<std::string> reports;
    // Each report is collected, so the test can tell one message for two failed writes from two
    // messages.
    log.set_failure_report([&](std::string const& text) { reports.push_back(text); });
    auto const file = root / "audit" / "shell-20261202.jsonl";
    std::string const earlier = "{\"earlier\":true}\n";
    // Written after `open`, so the log finds a file it did not create and has to append to it.
    write_file(file, earlier);
    {
        // Room for part of a record only: the write stops half way.
        ResourceLimit small(RLIMIT_FSIZE, earlier.size() + 20);
        // The limit leaves 20 bytes after the earlier line, less than a record needs. Both writes
        // fail, and the partial bytes must be taken off again or the next record would continue a
        // broken line.
        log.write("lost.one", std::nullopt, Json::object());
        log.write("lost.two", std::nullopt, Json::object());
    }
    EXPECT_EQ(read_file(file), earlier) << "no half record is left";
    // Two records were lost but only one report is expected, naming the file and the system's
    // error text.
    EXPECT_EQ(reports, std::vector<std::string> { "审计日志写入失败: " + file.string() + ": File too large" });

    log.write("kept", std::nullopt, Json::object());
    auto lines = records(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["event"], "kept");
    // The lost records used up 0 and 1, so the first one that fits carries 2.
    EXPECT_EQ(lines[1]["seq"], 2);
}

TEST(AuditLog, SizeCapDropsRecordsButSeqAdvances)
{
    TempDir root;
    auto log = AuditLog::open(root.path(), [] { return dec_2_first_ms; });
    auto file = root / "audit" / "shell-20261202.jsonl";
    {
        // Exactly at the cap: still written.
        write_file(file, std::string(AuditLog::size_cap, 'x'));
        log.write("at.cap", std::nullopt, Json::object());
        // The size is checked before the write, not after it, so a record that starts exactly at
        // the cap may take the file past it.
        EXPECT_GT(std::filesystem::file_size(file), AuditLog::size_cap);
    }
    auto size = std::filesystem::file_size(file);
    // The file is now larger than the cap, so neither record may change its size.
    log.write("over.cap", std::nullopt, Json::object());
    log.write("over.cap", std::nullopt, Json::object());
    EXPECT_EQ(std::filesystem::file_size(file), size);

    // The next day starts a new file, and the gap shows in seq.
    auto next = AuditLog::open(root.path(), [] { return dec_2_first_ms + 86'400'000; });
    // A separate log has its own counter, so its first record is 0 whatever `log` has used.
    next.write("x", std::nullopt, Json::object());
    // The clock of `log` still says 2 December. This record is aimed at the full file and must not
    // turn up among the lines of the next day.
    log.write("tail", std::nullopt, Json::object());
    auto lines = records(root / "audit" / "shell-20261203.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["seq"], 0);
}

TEST(AuditLog, SeqCountsDroppedRecords)
{
    TempDir root;
    std::int64_t now = dec_2_first_ms;
    auto log = AuditLog::open(root.path(), [&] { return now; });
    std::filesystem::remove_all(root / "audit");
    log.write("lost", std::nullopt, Json::object()); // seq 0, directory gone: dropped silently
    // The log does not bring the directory back by itself: had it done so, "lost" would be in the
    // file and the count below would be 2.
    std::filesystem::create_directories(root / "audit");
    log.write("kept", std::nullopt, Json::object());
    auto lines = records(root / "audit" / "shell-20261202.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["seq"], 1);
}

// The day's file stays open between records; a file deleted or replaced behind the log's back
// must not swallow the records that follow.
TEST(AuditLog, RecordsFollowTheFileNameWhenTheFileIsDeletedOrReplaced)
{
    if (testing_support::running_under_wine()) {
        GTEST_SKIP() << "Wine keeps a deleted file's name, not marked pending delete, while a handle is open; "
                        "Windows (POSIX delete semantics, the default since Windows 10 1903) frees it at once";
    }
    TempDir root;
    auto log = AuditLog::open(root.path(), [] { return dec_2_first_ms; });
    auto const file = root / "audit" / "shell-20261202.jsonl";
    log.write("first", std::nullopt, Json::object());

    std::filesystem::remove(file);
    // An append to the handle opened for "first" would go to a file that no longer has a name. The
    // log has to notice this and create the file again.
    log.write("after.delete", std::nullopt, Json::object());
    auto lines = records(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "after.delete");

    // The other file is prepared elsewhere and renamed over the log's name, so the name leads to a
    // different file with content of its own. The next record must follow that content, not
    // overwrite it.
    write_file(root / "other.jsonl", "{\"moved\":true}\n");
    std::filesystem::rename(root / "other.jsonl", file);
    log.write("after.replace", std::nullopt, Json::object());
    lines = records(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Json { { "moved", true } }));
    EXPECT_EQ(lines[1]["event"], "after.replace");
    // Neither the deletion nor the replacement restarts the numbering: the three records of this
    // run are 0, 1 and 2.
    EXPECT_EQ(lines[1]["seq"], 2);
}

// A page chooses what a call record copies: whatever it sends, the record stays small and whole.
TEST(AuditLog, EveryRecordIsBoundedWhateverItsDetail)
{
    std::string const huge(17 * 1024 * 1024, 'p');
    Json many_members = Json::object();
    for (int i = 0; i < 1000; ++i) {
        many_members["k" + std::to_string(i)] = std::string(200, 'v');
    }
    many_members["cap"] = "sys.info";
    Json deep = 1;
    // Wraps the number 1 in fifty nested arrays, to test depth apart from length.
    for (int i = 0; i < 50; ++i) {
        deep = Json::array({ deep });
    }
    struct Case {
        char const* name;
        Json detail;
        // Null means that the test makes no claim about "path" for this case; "cap" is checked for
        // each case.
        Json expected_member; // what the record keeps of "cap" or "path"
    };
    Case const cases[] = {
        { "huge string", { { "cap", "sys.info" }, { "path", huge } }, std::string(120, 'p') },
        { "huge key", { { "cap", "sys.info" }, { huge, 1 } }, nullptr },
        { "long array", { { "cap", "sys.info" }, { "path", Json(std::vector<int>(1'000'000, 7)) } }, nullptr },
        { "deep value", { { "cap", "sys.info" }, { "path", deep } }, nullptr },
        { "many members", many_members, nullptr },
    };
    TempDir root;
    auto log = AuditLog::open(root.path(), [] { return dec_2_first_ms; });
    for (auto const& c : cases) {
        log.write("bridge.call", "0123456789abcdef", c.detail);
    }
    std::istringstream lines(read_file(root / "audit" / "shell-20261202.jsonl"));
    // Lines are matched to cases by position, so `at` is checked before it is used as an index.
    // The comparison after the loop catches a record that is missing at the end.
    std::size_t at = 0;
    for (std::string line; std::getline(lines, line); ++at) {
        ASSERT_LT(at, std::size(cases));
        SCOPED_TRACE(cases[at].name);
        // `getline` strips the newline, which counts towards the limit, hence the added 1.
        EXPECT_LE(line.size() + 1, AuditLog::record_bytes);
        auto record = parse_json(line);
        ASSERT_TRUE(record);
        auto const& detail = (*record)["detail"];
        EXPECT_EQ(detail["cap"], "sys.info");
        if (!cases[at].expected_member.is_null()) {
            EXPECT_EQ(detail["path"], cases[at].expected_member);
        }
    }
    EXPECT_EQ(at, std::size(cases));
    Json const long_array = AuditLog::bounded(cases[2].detail);
    EXPECT_EQ(long_array["path"].size(), AuditLog::container_entries);
    // Strings are cut at a character, never inside one.
    EXPECT_EQ(AuditLog::bounded(Json(std::string(300, 'a') + "\xc3\xa9")), std::string(120, 'a'));
    // The limit counts characters, not bytes: 119 letters and the two-byte é make 120 characters
    // in 121 bytes, and only the "!" is cut.
    EXPECT_EQ(AuditLog::bounded(Json(std::string(119, 'a') + "\xc3\xa9!")), std::string(119, 'a') + "\xc3\xa9");
}

// Sets one app that floods the log against a neighbour and the shell. `root` and `now` are
// declared before `log` because its initializer uses both, and the log is destroyed before its
// directory. It sits in an optional so that a test can close it early and look at what closing
// writes.
struct AuditFlood : ::testing::Test {
    static constexpr char const* flooder = "aaaaaaaaaaaaaaaa";
    static constexpr char const* neighbour = "bbbbbbbbbbbbbbbb";

    TempDir root;
    std::int64_t now = dec_2_first_ms;
    std::optional<AuditLog> log = AuditLog::open(root.path(), [this] { return now; });

    // More records of `event` than the day's file holds with no bounds at all (a record copied
    // whole is longer than its 1000-character path).
    static constexpr std::uint64_t flood_records = AuditLog::size_cap / 1000 + 1;
    // Sends the same detail `flood_records` times for the flooding app. Tests add the records
    // written to the ones counted as dropped and expect this number back.
    void flood(std::string_view event)
    {
        Json const detail { { "cap", "sys.info" }, { "ok", true }, { "path", std::string(1000, '/') } };
        for (std::uint64_t i = 0; i < flood_records; ++i) {
            log->write(event, flooder, detail);
        }
    }

    std::vector<Json> day(char const* name = "shell-20261202.jsonl") { return records(root / "audit" / name); }

    // Picks the records of one event and one app, keeping their order. Passing null as `app`
    // selects the shell's own records, whose "app_id" is null.
    static std::vector<Json> of(std::vector<Json> const& all, std::string_view event, Json const& app)
    {
        std::vector<Json> out;
        for (auto const& record : all) {
            if (record["event"] == event && record["app_id"] == app) {
                out.push_back(record);
            }
        }
        return out;
    }
};

TEST_F(AuditFlood, OneAppsCallsLeaveRoomForItsRefusalsOtherAppsAndTheShell)
{
    flood("bridge.call");
    // By now the flooder has used up its share for calls, so this record only lands if refusals do
    // not draw on the same share.
    log->write("bridge.deny", flooder, { { "cap", "net.fetch" }, { "code", "EPERM" }, { "need", "net" } });
    log->write("bridge.call", neighbour, { { "cap", "sys.info" }, { "ok", true } });
    log->write("shell.autostart", std::nullopt, { { "enabled", true }, { "wanted", true } });

    auto const all = day();
    // The flood alone would have passed the size cap if copied whole. Staying within two routine
    // shares shows that it was stopped well before it could fill the day's file.
    EXPECT_LE(std::filesystem::file_size(root / "audit" / "shell-20261202.jsonl"), 2 * AuditLog::routine_share);
    EXPECT_EQ(of(all, "bridge.deny", flooder).size(), 1u);
    EXPECT_EQ(of(all, "bridge.call", neighbour).size(), 1u);
    EXPECT_EQ(of(all, "shell.autostart", nullptr).size(), 1u);
    auto const written = of(all, "bridge.call", flooder).size();
    EXPECT_GT(written, 1000u);

    // The calls past the share are counted: 1, 2, 4, … so far, the exact total when the day ends.
    auto const summaries = of(all, "audit.dropped", flooder);
    ASSERT_FALSE(summaries.empty());
    // The first summary is written as soon as one call is dropped, which is why it counts exactly
    // 1.
    EXPECT_EQ(summaries.front()["detail"],
        (Json { { "counts", { { "bridge.call", 1 } } }, { "day", "20261202" }, { "records", 1 } }));
    // Moving the clock does nothing by itself. The next write sees the new day and first puts the
    // old day's final summary into the new file, so that summary precedes the "app.open" record
    // and names 20261202 as its day.
    now = dec_2_first_ms + 86'400'000;
    log->write("app.open", neighbour, { { "origin", "https://b.example" } });
    auto const next = day("shell-20261203.jsonl");
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0]["event"], "audit.dropped");
    EXPECT_EQ(next[0]["detail"]["day"], "20261202");
    // The final summary holds the running total, not the drops since the previous one. Added to
    // the calls that were written, it gives the size of the flood.
    EXPECT_EQ(next[0]["detail"]["records"].get<std::uint64_t>() + written, flood_records);
    EXPECT_EQ(next[1]["event"], "app.open");
}

TEST_F(AuditFlood, RefusalsPastTheirShareAreCountedAndOthersStillLand)
{
    flood("bridge.reject");
    log->write("bridge.call", neighbour, { { "cap", "sys.info" }, { "ok", true } });
    log->write("bridge.deny", neighbour, { { "cap", "net.fetch" }, { "code", "EPERM" }, { "need", "net" } });
    log->write("shell.autostart", std::nullopt, { { "enabled", true }, { "wanted", true } });
    log.reset(); // closing the log writes the last count
    auto const all = day();
    EXPECT_EQ(of(all, "bridge.call", neighbour).size(), 1u);
    EXPECT_EQ(of(all, "bridge.deny", neighbour).size(), 1u);
    EXPECT_EQ(of(all, "shell.autostart", nullptr).size(), 1u);
    auto const summaries = of(all, "audit.dropped", flooder);
    ASSERT_FALSE(summaries.empty());
    // The log closes on the same day, so the final count is the last summary in that day's own
    // file. Earlier summaries hold smaller totals and must not be added to it.
    EXPECT_EQ(summaries.back()["detail"]["records"].get<std::uint64_t>() + of(all, "bridge.reject", flooder).size(),
        flood_records);
}

// A day's file filled by earlier runs: app records stop short of the cap, the shell's do not.
TEST_F(AuditFlood, TheLastPartOfTheDaysFileIsTheShells)
{
    auto const file = root / "audit" / "shell-20261202.jsonl";
    // Fills the file up to the part kept for the shell; the newline ends the filler, so later
    // records start on a line of their own.
    write_file(file, std::string(AuditLog::size_cap - AuditLog::shell_reserve, 'x') + "\n");
    log->write("bridge.call", neighbour, { { "cap", "sys.info" }, { "ok", true } });
    log->write("shell.autostart", std::nullopt, { { "enabled", true }, { "wanted", true } });
    // Skips the filler and its newline, as that line is not JSON.
    std::istringstream lines(read_file(file).substr(AuditLog::size_cap - AuditLog::shell_reserve + 1));
    std::vector<std::string> events;
    for (std::string line; std::getline(lines, line);) {
        events.push_back((*parse_json(line))["event"]);
    }
    // The app's call is missing, but the note that it was dropped may use the reserve, and it
    // comes before the shell's record.
    EXPECT_EQ(events, (std::vector<std::string> { "audit.dropped", "shell.autostart" }));
}

TEST(AuditLog, FileNames)
{
    // The name is the UTC date of the millisecond time: zero gives the first day of 1970, and the
    // two values below differ by one millisecond yet fall on different days.
    EXPECT_EQ(AuditLog::file_name_for(0), "shell-19700101.jsonl");
    EXPECT_EQ(AuditLog::file_name_for(dec_1_last_ms), "shell-20261201.jsonl");
    EXPECT_EQ(AuditLog::file_name_for(dec_2_first_ms), "shell-20261202.jsonl");
}

}
}
