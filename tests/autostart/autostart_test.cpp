/*
 * Tests the start-at-login entry from the inside out: its command and text, the sync that makes a
 * store agree with the wanted state, and the toggle that also saves the config and writes an audit
 * record. These run against a store in memory that counts calls and can refuse changes. The last
 * tests use the real file store, with planted links and a directory in the entry's place.
 * Throughout, what is reported and saved must be the state the entry really has, not the one asked
 * for.
 */
#include "audit/audit_log.h"
#include "autostart/autostart.h"
#include "autostart/autostart_file.h"
#include "config/config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace nimbrel {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The error of a locked store. Tests compare against it in full, so a caller that rewords or
// shortens the store's message fails.
constexpr std::string_view locked_text = "/home/u/.config/autostart/nimbrel.desktop: Permission denied";

// An entry store in memory that can be made read-only, like a policy-locked location.
class MemoryStore final : public AutostartStore {
public:
    // Reading works even when the store is locked, so callers can still find out whether the entry
    // is on after a refused change.
    Result<std::optional<std::string>> read() override
    {
        ++reads;
        return text;
    }
    // The call is counted before the lock is checked, so refused attempts count too. A refusal
    // leaves `text` as it was.
    Result<void> write(std::string const& value) override
    {
        ++writes;
        if (locked) {
            return Error::io(std::string(locked_text));
        }
        text = value;
        return {};
    }
    Result<void> remove() override
    {
        ++removes;
        if (locked) {
            return Error::io(std::string(locked_text));
        }
        text.reset();
        return {};
    }

    // Empty means that there is no entry at all. Tests also set this directly to plant an entry
    // without going through `write`.
    std::optional<std::string> text;
    bool locked { false };
    int reads { 0 };
    int writes { 0 };
    int removes { 0 };
};

TEST(Autostart, ValueQuotesThePathAndEscapesSpecialCharacters)
{
    EXPECT_EQ(autostart_value("/opt/N/nimbrel"), "\"/opt/N/nimbrel\" --autostart");
    EXPECT_EQ(autostart_value("/opt/My App/nimbrel"), "\"/opt/My App/nimbrel\" --autostart");
    // Quotes, dollar signs, backticks and backslashes each get a backslash inside the quoted path.
    // A percent sign is doubled instead, because a single one starts a field code in an Exec line.
    EXPECT_EQ(autostart_value("/a\"b$c`d\\e%f"), "\"/a\\\"b\\$c\\`d\\\\e%%f\" --autostart");
}

TEST(Autostart, EntryTextRoundTripsItsValue)
{
    // The last path needs both kinds of escaping, so reading the entry back must return the value
    // exactly as it was put in.
    for (std::string const path : { "/usr/bin/nimbrel", "/home/u/My Apps/nimbrel", "/x\\y\"z%" }) {
        std::string const value = autostart_value(path);
        std::string const entry = autostart_entry_text(value);
        EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
        EXPECT_EQ(autostart_entry_value(entry), value) << entry;
    }
}

TEST(Autostart, EntryValueReading)
{
    EXPECT_EQ(autostart_entry_value("[Desktop Entry]\nExec=\"/a\" --autostart\n"), "\"/a\" --autostart");
    // Windows line ends and spaces around the equals sign are not part of the value.
    EXPECT_EQ(autostart_entry_value("[Desktop Entry]\r\nExec = x\r\n"), "x");
    EXPECT_EQ(autostart_entry_value("[Desktop Entry]\nName=N\n"), std::nullopt);
    // An empty command counts as no entry, just like a missing one.
    EXPECT_EQ(autostart_entry_value("[Desktop Entry]\nExec=\n"), std::nullopt);
    EXPECT_EQ(autostart_entry_value("[Other]\nExec=x\n"), std::nullopt);
    // A command is present here, but the entry is switched off by another key, so it must read as
    // absent. The next case does the same with the GNOME key.
    EXPECT_EQ(autostart_entry_value("[Desktop Entry]\nExec=x\nHidden=true\n"), std::nullopt);
    EXPECT_EQ(autostart_entry_value("[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n"), std::nullopt);
    EXPECT_EQ(autostart_entry_value(""), std::nullopt);
}

TEST(Autostart, SyncWritesRewritesAndRemoves)
{
    MemoryStore store;
    EXPECT_TRUE(sync_autostart(store, "/new/nimbrel", true)) << "missing entry is created";
    EXPECT_EQ(read_autostart_value(store), "\"/new/nimbrel\" --autostart");

    // Clears the count of the write that created the entry, so the check below sees only what the
    // second sync does.
    store.writes = 0;
    EXPECT_TRUE(sync_autostart(store, "/new/nimbrel", true));
    EXPECT_EQ(store.writes, 0) << "an entry that already agrees is left alone";

    // Being enabled and being up to date are separate questions: an entry with the old path is on,
    // yet the sync still rewrites it.
    store.text = autostart_entry_text(autostart_value("/old/nimbrel"));
    EXPECT_TRUE(autostart_enabled(store)) << "an entry for another copy still counts as on";
    EXPECT_TRUE(sync_autostart(store, "/new/nimbrel", true));
    EXPECT_EQ(read_autostart_value(store), "\"/new/nimbrel\" --autostart");

    EXPECT_TRUE(sync_autostart(store, "/new/nimbrel", false)) << "a stale entry is removed";
    EXPECT_FALSE(store.text);

    store.removes = 0;
    EXPECT_TRUE(sync_autostart(store, "/new/nimbrel", false));
    // With no entry left there is nothing to remove, and the store is not even asked.
    EXPECT_EQ(store.removes, 0);

    store.locked = true;
    // The entry is absent at this point, so the sync has to write and runs into the lock.
    auto const refused = sync_autostart(store, "/new/nimbrel", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, locked_text) << "the store's own text";
}

TEST(Autostart, StartupSyncWarnings)
{
    MemoryStore store;
    std::ostringstream err;
    // Without its own path the program cannot build a command, so the sync is skipped with a
    // warning and the store is never written.
    EXPECT_FALSE(startup_autostart_sync(store, Result<std::filesystem::path>(Error::io("no /proc")), true, err));
    EXPECT_EQ(err.str(), "无法定位自身路径，跳过自启同步: no /proc\n");
    EXPECT_EQ(store.writes, 0);

    // Emptied before each step, so that each comparison sees only the output of its own call.
    err.str("");
    store.locked = true;
    EXPECT_FALSE(startup_autostart_sync(store, std::filesystem::path("/x/nimbrel"), true, err));
    EXPECT_EQ(err.str(), "开机自启同步失败（期望 = true）：" + std::string(locked_text) + "\n");

    err.str("");
    store.locked = false;
    EXPECT_TRUE(startup_autostart_sync(store, std::filesystem::path("/x/nimbrel"), true, err));
    EXPECT_EQ(err.str(), "");
    store.locked = true;
    // The result is the state that remains, not the success of the sync: removal was refused, so
    // the entry is still there and the answer is true.
    EXPECT_TRUE(startup_autostart_sync(store, std::filesystem::path("/x/nimbrel"), false, err));
    EXPECT_EQ(err.str(), "开机自启同步失败（期望 = false）：" + std::string(locked_text) + "\n");
}

// Everything a toggle touches, with the config and audit files in one temporary directory. `dir`
// has to come before `audit`, whose initializer uses its path. The clock is fixed, so `audit_text`
// can work out the log's file name from the same time.
struct ToggleFixture : ::testing::Test {
    TempDir dir;
    MemoryStore store;
    ShellConfig config;
    AuditLog audit { AuditLog::open(dir.path(), [] { return std::int64_t(1'700'000'000'000); }) };

    std::string audit_text() { return read_file(audit.directory() / AuditLog::file_name_for(1'700'000'000'000)); }
};

TEST_F(ToggleFixture, ToggleOnSavesConfigAndAudits)
{
    AutostartToggleContext context { store, std::filesystem::path("/opt/n/nimbrel"), config, dir / "config.json",
        audit };
    auto const outcome = toggle_autostart(context, true);
    EXPECT_TRUE(outcome.enabled);
    EXPECT_FALSE(outcome.error);
    // The toggle changes the caller's config object as well as the saved file, and both are
    // checked.
    EXPECT_TRUE(config.autostart);
    EXPECT_TRUE(load_config(dir / "config.json").autostart);
    EXPECT_NE(audit_text().find(R"("event":"shell.autostart")"), std::string::npos);
    // The detail holds the resulting state beside the wanted one, so a failed toggle can be told
    // from a successful one in the log.
    EXPECT_NE(audit_text().find(R"({"enabled":true,"wanted":true})"), std::string::npos);

    auto const off = toggle_autostart(context, false);
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(off.error);
    EXPECT_FALSE(load_config(dir / "config.json").autostart);
}

TEST_F(ToggleFixture, LockedEntryReportsTheErrorTextAndRecordsTheRealState)
{
    store.locked = true;
    AutostartToggleContext context { store, std::filesystem::path("/opt/n/nimbrel"), config, dir / "config.json",
        audit };
    auto const outcome = toggle_autostart(context, true);
    EXPECT_FALSE(outcome.enabled);
    EXPECT_EQ(outcome.error, "写入开机自启项失败：" + std::string(locked_text));
    // The write was refused, so the saved config says off although on was asked for. Otherwise the
    // config would claim an entry that does not exist.
    EXPECT_FALSE(load_config(dir / "config.json").autostart);
    EXPECT_NE(audit_text().find(R"({"enabled":false,"wanted":true})"), std::string::npos);

    store.locked = false;
    // Plants a valid entry directly and then locks the store, so that this time the removal is
    // what fails.
    store.text = autostart_entry_text(autostart_value("/opt/n/nimbrel"));
    store.locked = true;
    auto const off = toggle_autostart(context, false);
    EXPECT_TRUE(off.enabled);
    EXPECT_EQ(off.error, "删除开机自启项失败：" + std::string(locked_text));
    // The same rule the other way round: the entry could not be removed, so the config goes back
    // to on.
    EXPECT_TRUE(config.autostart);
}

TEST_F(ToggleFixture, AFailedSaveIsReportedAfterTheEntryChanged)
{
    write_file(dir / "config.json", "");
    std::filesystem::remove(dir / "config.json");
    std::filesystem::create_directory(dir / "config.json"); // the save cannot replace a directory
    AutostartToggleContext context { store, std::filesystem::path("/opt/n/nimbrel"), config, dir / "config.json",
        audit };
    auto const outcome = toggle_autostart(context, true);
    // The entry is changed before the config is saved, and a failed save does not undo it. The
    // outcome therefore has both the new state and an error.
    EXPECT_TRUE(outcome.enabled);
    EXPECT_EQ(outcome.error, "保存配置失败: " + (dir / "config.json").string() + ": Is a directory");
}

TEST_F(ToggleFixture, UnknownExecutableLeavesTheEntryAlone)
{
    AutostartToggleContext context { store, Error::io("readlink failed"), config, dir / "config.json", audit };
    auto const outcome = toggle_autostart(context, true);
    EXPECT_FALSE(outcome.enabled);
    EXPECT_EQ(outcome.error, "无法定位自身路径：readlink failed");
    EXPECT_EQ(store.writes, 0);
    // The toggle stops before it touches anything: no write to the store and no config file.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

}
}

namespace nimbrel {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The platform's file store, as the desktop backend wires it.
class FileStore final : public AutostartStore {
public:
    explicit FileStore(std::filesystem::path file)
        : m_file(std::move(file))
    {
    }
    // An absent file is passed on as an empty value, and errors keep the text the file gives them.
    Result<std::optional<std::string>> read() override { return m_file.read(); }
    Result<void> write(std::string const& text) override { return m_file.write(text); }
    Result<void> remove() override { return m_file.remove(); }

private:
    AutostartFile m_file;
};

TEST(AutostartFile, WritesReadsAndRemovesTheEntry)
{
    TempDir home;
    AutostartFile file(home / "config" / "autostart" / "nimbrel.desktop");
    // A missing file is a successful read with no value, not an error.
    EXPECT_EQ(file.read().value(), std::nullopt);
    // The test creates neither parent directory, so the write has to do it.
    ASSERT_TRUE(file.write("[Desktop Entry]\n"));
    EXPECT_EQ(file.read().value(), "[Desktop Entry]\n");
    ASSERT_TRUE(file.remove());
    EXPECT_EQ(file.read().value(), std::nullopt);
    EXPECT_TRUE(file.remove()) << "removing an absent entry succeeds";
}

TEST(AutostartFile, PlantedLinksAreNeverWrittenThrough)
{
    TempDir home;
    auto const dir = home / "autostart";
    auto const victim = home / "victim";
    auto const other = home / "other";
    write_file(victim, "precious");
    write_file(other, "also precious");
    // The fixed temporary name an earlier build used, and the entry's own name.
    std::filesystem::create_directories(dir);
    // A writer that opened this predictable name would follow the link and overwrite the victim.
    std::filesystem::create_symlink(victim, dir / "nimbrel.desktop.tmp");
    std::filesystem::create_symlink(other, dir / "nimbrel.desktop");

    FileStore store(dir / "nimbrel.desktop");
    ASSERT_TRUE(sync_autostart(store, "/opt/n/nimbrel", true));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(other), "also precious");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "nimbrel.desktop")) << "the link itself is replaced";
    EXPECT_EQ(read_autostart_value(store), "\"/opt/n/nimbrel\" --autostart");
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    // The planted temporary link is still there, untouched, and no third name shows that the write
    // cleaned up its own temporary file.
    EXPECT_EQ(names, (std::set<std::string> { "nimbrel.desktop", "nimbrel.desktop.tmp" }));
}

TEST(AutostartFile, AFailedWriteNamesTheEntryWithTheSystemText)
{
    TempDir home;
    auto const entry = home / "autostart" / "nimbrel.desktop";
    // A file cannot replace a directory, so the write fails at its last step, after the new
    // content has been prepared.
    std::filesystem::create_directories(entry); // a directory where the entry belongs
    FileStore store(entry);
    ShellConfig config;
    AuditLog audit = AuditLog::open(home.path(), [] { return std::int64_t(1'700'000'000'000); });
    AutostartToggleContext context { store, std::filesystem::path("/opt/n/nimbrel"), config, home / "config.json",
        audit };
    auto const outcome = toggle_autostart(context, true);
    EXPECT_FALSE(outcome.enabled);
    EXPECT_EQ(outcome.error, "写入开机自启项失败：" + entry.string() + ": Is a directory");
    // Only the blocking directory itself may remain. The config and the audit log are kept one
    // level up and do not affect the count.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1)
        << "no temporary file is left behind";
}

}
}
