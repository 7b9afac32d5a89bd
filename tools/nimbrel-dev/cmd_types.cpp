// download-rel, sniff, final-rel: the download policy's file-type rules.

#include "args.h"
#include "commands.h"
#include "net/file_type.h"

#include <array>
#include <fstream>

namespace nimbrel::dev {

namespace {

// Shared by sniff and final-rel, so both accept the same option.
constexpr std::array<std::string_view, 1> content_type_option { "content-type" };

// Gives refusals from the path check, the sniffer and the final naming one JSON shape. The reason
// field appears just when the error's data carries one, so readers must treat it as optional.
Json error_object(Error const& error)
{
    Json answer { { "ok", false }, { "code", error_code_text(error.code) }, { "message", error.message } };
    if (error.data && error.data->contains("reason")) {
        answer["reason"] = (*error.data)["reason"];
    }
    return answer;
}

// The first bytes of the file, at most what the sniffer looks at.
Result<std::string> read_sample(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Error::io("cannot open " + path);
    }
    std::string sample(sniff_sample_size, '\0');
    file.read(sample.data(), static_cast<std::streamsize>(sample.size()));
    // A file shorter than the sample sets eofbit and failbit, which is normal here; bad() looks at
    // badbit alone, so short files pass and real read errors don't.
    if (file.bad()) {
        return Error::io("cannot read " + path);
    }
    // Cuts the zero padding off, so the sniffer sees just the bytes read. An empty file gives an
    // empty sample, not an error.
    sample.resize(static_cast<std::size_t>(file.gcount()));
    return sample;
}

}

int cmd_download_rel(std::span<char const* const> argv)
{
    auto args = Args::parse(argv, {});
    if (!args) {
        return usage_error(args.error().message);
    }
    auto input = single_input(*args, "download-rel");
    if (!input) {
        return usage_error(input.error().message);
    }
    auto rel = check_download_rel(*input);
    if (!rel) {
        print_json(error_object(rel.error()));
        return Exit::refused;
    }
    print_json({ { "ok", true }, { "value", *rel } });
    return Exit::accepted;
}

int cmd_sniff(std::span<char const* const> argv)
{
    auto args = Args::parse(argv, content_type_option);
    if (!args) {
        return usage_error(args.error().message);
    }
    auto input = single_input(*args, "sniff");
    if (!input) {
        return usage_error(input.error().message);
    }
    auto sample = read_sample(*input);
    // A file that can't be opened or read is a usage error with no JSON; the refused status is
    // kept for content the rules turn down.
    if (!sample) {
        return usage_error(sample.error().message);
    }
    // Without the option the declared type is passed as empty text. The verdict is a variant
    // holding either a TypeRefusal or a RecognisedType, so once the refusal is ruled out the
    // std::get below can't throw.
    auto verdict = sniff(*sample, args->option("content-type").value_or(""));
    if (auto* refusal = std::get_if<TypeRefusal>(&verdict)) {
        print_json(error_object(type_refusal_error(*refusal)));
        return Exit::refused;
    }
    auto const& type = std::get<RecognisedType>(verdict);
    print_json({ { "ok", true }, { "mime", type.mime }, { "ext", type.ext }, { "kind", file_kind_name(type.kind) },
        { "mime_mismatch", type.mime_mismatch } });
    return Exit::accepted;
}

// Chains the two other checks: the path rule on REL, then the sniffer on FILE, and last the name
// built from both results. The first step to refuse decides the output.
int cmd_final_rel(std::span<char const* const> argv)
{
    auto args = Args::parse(argv, content_type_option);
    if (!args) {
        return usage_error(args.error().message);
    }
    if (args->positional().size() != 2) {
        return usage_error("final-rel takes REL and FILE");
    }
    // FILE is read before REL is checked, so an unreadable file gives a usage error even when REL
    // would be refused as well.
    auto sample = read_sample(args->positional()[1]);
    if (!sample) {
        return usage_error(sample.error().message);
    }
    auto rel = check_download_rel(args->positional()[0]);
    if (!rel) {
        print_json(error_object(rel.error()));
        return Exit::refused;
    }
    auto verdict = sniff(*sample, args->option("content-type").value_or(""));
    if (auto* refusal = std::get_if<TypeRefusal>(&verdict)) {
        print_json(error_object(type_refusal_error(*refusal)));
        return Exit::refused;
    }
    auto const& type = std::get<RecognisedType>(verdict);
    // Works on the checked path, not the raw argument, and can still refuse, so its result needs
    // its own test.
    auto name = final_rel(*rel, type);
    if (!name) {
        print_json(error_object(name.error()));
        return Exit::refused;
    }
    print_json({ { "ok", true }, { "value", *name }, { "kind", file_kind_name(type.kind) } });
    return Exit::accepted;
}

}
