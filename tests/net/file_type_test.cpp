// The download policy's type rules: destination names, the sniffer, kind caps, final names and
// the free-space message.

#include "net/file_type.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using namespace std::string_literals;

struct RelCase {
    std::string rel;
    std::optional<std::string> value;
    ErrorCode code { ErrorCode::einval };
    std::string message;
};

class DownloadRel : public testing::TestWithParam<RelCase> { };

TEST_P(DownloadRel, FollowsTheDestinationRule)
{
    auto const& c = GetParam();
    auto result = check_download_rel(c.rel);
    if (c.value) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, *c.value);
    } else {
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadRel,
    testing::Values(RelCase { "music/song.mp3", "music/song.mp3" }, RelCase { "archive.tar.gz", "archive.tar.gz" },
        RelCase { "a\\b//./c.txt", "a/b/c.txt" },
        RelCase { "", std::nullopt, ErrorCode::einval, "rel 必须指向一个文件" },
        RelCase { "dir/", std::nullopt, ErrorCode::einval, "rel 必须指向一个文件" },
        RelCase { "x/tool.JS", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.js" },
        RelCase { "pic.Svg", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.svg" },
        RelCase { "setup.exe", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.exe" },
        RelCase { "doc.appxbundle", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.appxbundle" },
        // This platform's launchers, executables, installers and scripts.
        RelCase { "evil.desktop", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.desktop" },
        RelCase { "a/Tool.AppImage", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.appimage" },
        RelCase { "libx.so", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.so" },
        RelCase { "setup.run", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.run" },
        RelCase { "pkg.deb", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.deb" },
        RelCase { "pkg.rpm", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.rpm" },
        RelCase { "app.flatpakref", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.flatpakref" },
        RelCase { "x.fish", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.fish" },
        RelCase { "song.bin", "song.bin" }, RelCase { "notes.desktop.txt", "notes.desktop.txt" },
        // The extension rule comes before the length rule.
        RelCase {
            std::string(300, 'a') + ".sh", std::nullopt, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.sh" },
        // 201 characters in short segments.
        RelCase { [] {
                     std::string rel;
                     while (rel.size() < 201) {
                         rel += "abcdefghi/";
                     }
                     rel.resize(201);
                     return rel;
                 }(),
            std::nullopt, ErrorCode::einval, "rel 过长（>200 字符）" },
        // 200 characters of three bytes each are allowed in total but not in one segment.
        RelCase { [] {
                     std::string rel;
                     for (int i = 0; i < 67; ++i) {
                         rel += "歌";
                     }
                     return rel;
                 }(),
            std::nullopt, ErrorCode::einval, "路径段过长（>200）" },
        RelCase { "a/wh?at/b.txt", std::nullopt, ErrorCode::einval, "路径段含非法字符：wh?at" },
        RelCase { "a|b.txt", std::nullopt, ErrorCode::einval, "路径段含非法字符：a|b.txt" },
        RelCase { "../x.txt", std::nullopt, ErrorCode::einval, "不允许 .. 越界" },
        RelCase { "/etc/x.txt", std::nullopt, ErrorCode::einval, "不允许绝对路径" }));

struct SniffCase {
    std::string name;
    std::string sample;
    std::string content_type;
    std::optional<RecognisedType> type;
    std::optional<TypeRefusal> refusal;
};

class Sniffer : public testing::TestWithParam<SniffCase> { };

TEST_P(Sniffer, DecidesFromTheFirstBytes)
{
    auto const& c = GetParam();
    auto verdict = sniff(c.sample, c.content_type);
    if (c.type) {
        ASSERT_TRUE(std::holds_alternative<RecognisedType>(verdict));
        EXPECT_EQ(std::get<RecognisedType>(verdict), *c.type);
    } else {
        ASSERT_TRUE(std::holds_alternative<TypeRefusal>(verdict));
        EXPECT_EQ(std::get<TypeRefusal>(verdict), *c.refusal);
    }
}

RecognisedType rt(std::string mime, std::string ext, FileKind kind, bool mismatch = false)
{
    return { std::move(mime), std::move(ext), kind, mismatch };
}

std::string ftyp(std::string brand)
{
    return "\0\0\0\x20"s + "ftyp" + brand + std::string(20, '\0');
}

std::string tar_sample()
{
    std::string sample(300, '\0');
    sample.replace(0, 8, "file.txt");
    sample.replace(257, 5, "ustar");
    return sample;
}

INSTANTIATE_TEST_SUITE_P(Table, Sniffer,
    testing::Values(SniffCase { "empty", "", "audio/mpeg", std::nullopt, TypeRefusal::empty },
        SniffCase { "html_as_audio", "<!DOCTYPE html><html>", "audio/mpeg", std::nullopt, TypeRefusal::masked_html },
        SniffCase { "bom_blank_lines_html", "\xEF\xBB\xBF\r\n\n  \t<HTML>", "audio/mpeg", std::nullopt,
            TypeRefusal::masked_html },
        SniffCase { "svg", "<svg xmlns=", "", std::nullopt, TypeRefusal::masked_html },
        SniffCase { "xml", "<?xml version", "", std::nullopt, TypeRefusal::masked_html },
        // The HTML signatures a browser sniffs by.
        SniffCase { "html_comment", "<!-- page -->\n<p>hi</p>", "audio/mpeg", std::nullopt, TypeRefusal::masked_html },
        SniffCase { "html_conditional_comment", "<!--[if IE]><p>x</p><![endif]-->", "", std::nullopt,
            TypeRefusal::masked_html },
        SniffCase { "html_body", "\n<BODY onload=x()>", "audio/mpeg", std::nullopt, TypeRefusal::masked_html },
        SniffCase { "html_iframe", "<iframe src=//x>", "", std::nullopt, TypeRefusal::masked_html },
        SniffCase { "html_p", "<p>hello</p>", "", std::nullopt, TypeRefusal::masked_html },
        SniffCase { "html_a_tag", "<a href=x>y</a>", "", std::nullopt, TypeRefusal::masked_html },
        SniffCase { "html_div_style_title", "  <div>", "", std::nullopt, TypeRefusal::masked_html },
        SniffCase { "html_h1", "<h1>t</h1>", "", std::nullopt, TypeRefusal::masked_html },
        // A tag name that only begins like one of them is text.
        SniffCase { "angle_text", "<alpha> is a parameter\n", "", rt("text/plain", "txt", FileKind::text) },
        SniffCase { "angle_bold_text", "<bold text>\n", "", rt("text/plain", "txt", FileKind::text) },
        SniffCase { "pe_as_mp3", "MZ\x90\0\x03"s, "audio/mpeg", std::nullopt, TypeRefusal::executable },
        SniffCase { "elf",
            "\x7F"
            "ELF\x02\x01",
            "", std::nullopt, TypeRefusal::executable },
        SniffCase { "shebang_text", "#!/bin/sh\necho hi\n", "text/plain", std::nullopt, TypeRefusal::executable },
        SniffCase { "shortcut", "\x4C\0\0\0\x01\x14\x02\0rest"s, "", std::nullopt, TypeRefusal::executable },
        SniffCase { "id3", "ID3\x04\0"s, "audio/mpeg", rt("audio/mpeg", "mp3", FileKind::audio) },
        SniffCase {
            "mp3_octet", "ID3\x04\0"s, "application/octet-stream", rt("audio/mpeg", "mp3", FileKind::audio, true) },
        SniffCase { "mp3_ogg_declared", "ID3\x04\0"s, "application/ogg", rt("audio/mpeg", "mp3", FileKind::audio) },
        SniffCase { "mp3_sync", "\xFF\xFB\x90\x00"s, "", rt("audio/mpeg", "mp3", FileKind::audio) },
        SniffCase { "aac_sync", "\xFF\xF1\x50\x80"s, "Audio/AAC; x=1", rt("audio/aac", "aac", FileKind::audio) },
        SniffCase { "flac", "fLaC\0\0"s, "", rt("audio/flac", "flac", FileKind::audio) },
        SniffCase { "ogg", "OggS\0\x02"s, "", rt("audio/ogg", "ogg", FileKind::audio) },
        SniffCase { "wav", "RIFF\x24\0\0\0WAVEfmt "s, "", rt("audio/wav", "wav", FileKind::audio) },
        SniffCase { "webp", "RIFF\x24\0\0\0WEBPVP8 "s, "", rt("image/webp", "webp", FileKind::image) },
        SniffCase { "mp4_audio_declared", ftyp("isom"), "audio/mp4", rt("audio/mp4", "m4a", FileKind::audio) },
        SniffCase { "mp4_video_declared", ftyp("isom"), "video/mp4", rt("video/mp4", "mp4", FileKind::video) },
        SniffCase { "mp4_undeclared", ftyp("isom"), "", rt("video/mp4", "mp4", FileKind::video) },
        SniffCase { "m4a_brand", ftyp("M4A "), "", rt("audio/mp4", "m4a", FileKind::audio) },
        SniffCase { "avif", ftyp("avif"), "video/mp4", rt("image/avif", "avif", FileKind::image, true) },
        SniffCase { "webm_audio", "\x1A\x45\xDF\xA3\x01", "audio/webm", rt("audio/webm", "webm", FileKind::audio) },
        SniffCase { "webm_video", "\x1A\x45\xDF\xA3\x01", "", rt("video/webm", "webm", FileKind::video) },
        SniffCase { "png", "\x89PNG\r\n\x1A\n\0\0"s, "image/png", rt("image/png", "png", FileKind::image) },
        SniffCase { "jpeg_mismatch", "\xFF\xD8\xFF\xE0", "text/html", rt("image/jpeg", "jpg", FileKind::image, true) },
        SniffCase { "gif", "GIF89a\x01\0"s, "", rt("image/gif", "gif", FileKind::image) },
        SniffCase { "pdf", "%PDF-1.7\n", "application/pdf", rt("application/pdf", "pdf", FileKind::pdf) },
        SniffCase {
            "pdf_mismatch", "%PDF-1.7\n", "application/x-pdf", rt("application/pdf", "pdf", FileKind::pdf, true) },
        SniffCase { "zip", "PK\x03\x04\x14\0"s, "", rt("application/octet-stream", "zip", FileKind::archive) },
        SniffCase { "gz", "\x1F\x8B\x08\0"s, "", rt("application/octet-stream", "gz", FileKind::archive) },
        SniffCase { "xz",
            "\xFD"
            "7zXZ\0\0"s,
            "", rt("application/octet-stream", "xz", FileKind::archive) },
        SniffCase { "tar", tar_sample(), "", rt("application/x-tar", "tar", FileKind::archive) },
        SniffCase { "text", "hello, world\n", "application/octet-stream", rt("text/plain", "txt", FileKind::text) },
        // "歌" is three bytes; the sample ends after two of them.
        SniffCase { "text_cut_character", "hello \xE6\xAD", "", rt("text/plain", "txt", FileKind::text) },
        SniffCase { "zero_byte", "hello\0world"s, "", rt("application/octet-stream", "", FileKind::other) },
        SniffCase { "bad_utf8_inside",
            "ab\xFF"
            "cdefgh",
            "", rt("application/octet-stream", "", FileKind::other) },
        SniffCase { "form_feeds", "ab\f\f", "", rt("application/octet-stream", "", FileKind::other) },
        SniffCase { "riff_other", "RIFF\x24\0\0\0AVI LIST"s, "", rt("application/octet-stream", "", FileKind::other) }),
    [](testing::TestParamInfo<SniffCase> const& param_info) { return param_info.param.name; });

TEST(Sniffer, LooksAtNoMoreThan512Bytes)
{
    // "ustar" at 257 is only seen with more than 261 bytes, and nothing past 512 counts.
    std::string sample(600, 'a');
    sample[550] = '\0';
    EXPECT_EQ(std::get<RecognisedType>(sniff(sample, "")).kind, FileKind::text);
}

TEST(Sniffer, RefusalsBecomeErrors)
{
    auto error = type_refusal_error(TypeRefusal::masked_html);
    EXPECT_EQ(error.code, ErrorCode::ebadtype);
    EXPECT_EQ(error.message, "目标是 HTML/SVG/XML（伪装成媒体），已拒绝");
    EXPECT_EQ(error.data, (Json { { "reason", "masked_html" } }));
    EXPECT_EQ(type_refusal_error(TypeRefusal::executable).message, "目标看起来是可执行文件/脚本，已拒绝");
    EXPECT_EQ(type_refusal_error(TypeRefusal::empty).message, "响应为空");
}

TEST(KindRule, ArchivesAndOtherNeedApprovalAndMaxBytesLowersTheCap)
{
    std::vector<std::string> none;
    auto refused = check_kind(FileKind::archive, none, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::eperm);
    EXPECT_EQ(refused.error().message, "下载 archive 类型需要先在应用里申请（net.types.request）");
    EXPECT_EQ(refused.error().data, (Json { { "kind", "archive" }, { "reason", "type" } }));

    std::vector<std::string> archive_only { "archive" };
    EXPECT_EQ(check_kind(FileKind::archive, archive_only, std::nullopt).value(), 10737418240ull);
    EXPECT_FALSE(check_kind(FileKind::other, archive_only, std::nullopt));
    std::vector<std::string> any { "*" };
    EXPECT_EQ(check_kind(FileKind::other, any, 5).value(), 5u);

    EXPECT_EQ(check_kind(FileKind::text, none, std::nullopt).value(), 209715200u);
    EXPECT_EQ(check_kind(FileKind::audio, none, std::nullopt).value(), 2147483648ull);
    EXPECT_EQ(check_kind(FileKind::video, none, 1ull << 50).value(), 21474836480ull);
    EXPECT_EQ(check_kind(FileKind::pdf, none, 100).value(), 100u);
}

struct FinalCase {
    std::string rel;
    RecognisedType type;
    std::string value;
};

class FinalName : public testing::TestWithParam<FinalCase> { };

TEST_P(FinalName, FollowsTheDetectedType)
{
    auto result = final_rel(GetParam().rel, GetParam().type);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Table, FinalName,
    testing::Values(FinalCase { "song.bin", rt("audio/mpeg", "mp3", FileKind::audio), "song.mp3" },
        FinalCase { "a.b.c", rt("audio/mpeg", "mp3", FileKind::audio), "a.b.mp3" },
        FinalCase { "v/clip", rt("video/mp4", "mp4", FileKind::video), "v/clip.mp4" },
        FinalCase { "x.d/clip", rt("video/mp4", "mp4", FileKind::video), "x.d/clip.mp4" },
        FinalCase { "readme", rt("text/plain", "txt", FileKind::text), "readme.txt" },
        FinalCase { ".bashrc", rt("text/plain", "txt", FileKind::text), ".bashrc.txt" },
        FinalCase { "notes.md", rt("text/plain", "txt", FileKind::text), "notes.md" },
        FinalCase { "bundle", rt("application/octet-stream", "zip", FileKind::archive), "bundle.zip" },
        FinalCase { "b.tar.gz", rt("application/octet-stream", "gz", FileKind::archive), "b.tar.gz" },
        FinalCase { "data", rt("application/octet-stream", "", FileKind::other), "data" }));

TEST(FinalName, PassesTheDestinationRuleAgain)
{
    // 198 characters plus ".mp4" is over the limit.
    auto result = final_rel(std::string(198, 'a'), rt("video/mp4", "mp4", FileKind::video));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "rel 过长（>200 字符）");
}

TEST(DiskSpace, MessageNamesNeedAndFreeInMegaOrGigabytes)
{
    constexpr std::uint64_t gib = 1ull << 30;
    auto refused = check_disk_space_with(3 * gib + gib / 2, 3 * gib);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::enospc);
    EXPECT_EQ(refused.error().message, "磁盘空间不足：需要约 4.0GB，可用 3.5GB");
    EXPECT_EQ(refused.error().data, (Json { { "reason", "disk" } }));
    EXPECT_EQ(check_disk_space_with(512ull << 20, 0).error().message, "磁盘空间不足：需要约 1.0GB，可用 512.0MB");
    EXPECT_TRUE(check_disk_space_with(gib + 10, 10));
    // The need saturates instead of wrapping round to a small number.
    EXPECT_FALSE(check_disk_space_with(gib, UINT64_MAX - 5));
    EXPECT_EQ(size_text(1536ull << 20), "1.5GB");
}

TEST(DiskSpace, AsksTheVolumeAndPassesWhenItCannot)
{
    testing_support::TempDir dir;
    EXPECT_TRUE(check_disk_space(dir.path(), 0));
    EXPECT_FALSE(check_disk_space(dir.path(), UINT64_MAX / 2));
    EXPECT_TRUE(check_disk_space(dir.path() / "missing", UINT64_MAX / 2));
}

}
}
