// manifest: discovery against a live server, as the install dialogue would run it.

#include "args.h"
#include "build_info/build_info.h"
#include "commands.h"
#include "manifest/discovery.h"
#include "manifest/discovery_client.h"
#include "net/http_client.h"
#include "util/ids.h"
#include "util/json.h"

#include <array>
#include <fstream>

namespace nimbrel::dev {

namespace {

// HOST:PORT:ADDR[,ADDR...] (a leading "+" or "-" as curl allows).
bool is_resolve_entry(std::string_view entry)
{
    if (entry.starts_with('+') || entry.starts_with('-')) {
        entry.remove_prefix(1);
    }
    auto first = entry.find(':');
    auto second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    // If there is no first colon, second is npos too, so one test covers both. For "h:443:::1",
    // first is 1 and second is 5, the port is "443" and the rest is the address; colons after the
    // second are not looked at, which lets IPv6 addresses through.
    if (first == 0 || second == std::string_view::npos || second == first + 1 || second + 1 >= entry.size()) {
        return false;
    }
    auto port = entry.substr(first + 1, second - first - 1);
    return port.find_first_not_of("0123456789") == std::string_view::npos;
}

// HOST:PORT:HOST2:PORT2, any part but the colons may be empty; bracketed IPv6 hosts allowed.
bool is_connect_to_entry(std::string_view entry)
{
    // Colons inside brackets belong to an IPv6 host. "[::1]:443:b:8443" therefore counts three and
    // not five.
    int colons = 0;
    bool in_brackets = false;
    for (char c : entry) {
        if (c == '[') {
            in_brackets = true;
        } else if (c == ']') {
            in_brackets = false;
        } else if (c == ':' && !in_brackets) {
            ++colons;
        }
    }
    return colons == 3;
}

}

// All options are checked before the client is made, so a usage error never causes a request.
// After that point a failure is an answer about the manifest, printed as JSON with status 1.
int cmd_manifest(std::span<char const* const> argv)
{
    constexpr std::array<std::string_view, 3> value_options { "resolve", "connect-to", "cacert" };
    auto parsed = Args::parse(argv, value_options);
    if (!parsed) {
        return usage_error(parsed.error().message);
    }
    auto input = single_input(*parsed, "manifest");
    if (!input) {
        return usage_error(input.error().message);
    }
    // The shell's own HTTP client, with curl's connection overrides for a staging server.
    HttpClientOptions overrides;
    overrides.timeout = std::chrono::seconds(20);
    overrides.resolve = parsed->options("resolve");
    overrides.connect_to = parsed->options("connect-to");
    for (auto const& entry : overrides.resolve) {
        if (!is_resolve_entry(entry)) {
            return usage_error("--resolve needs HOST:PORT:ADDR, not " + entry);
        }
    }
    for (auto const& entry : overrides.connect_to) {
        if (!is_connect_to_entry(entry)) {
            return usage_error("--connect-to needs HOST:PORT:HOST2:PORT2, not " + entry);
        }
    }
    auto cacerts = parsed->options("cacert");
    // option() would quietly return the first file, so all values are fetched to notice a repeat.
    if (cacerts.size() > 1) {
        return usage_error("--cacert may be given once");
    }
    if (!cacerts.empty()) {
        // The file is opened only to see whether it can be read. That turns a wrong path into a
        // clear usage error before any connection is tried.
        if (!std::ifstream(cacerts.front()).good()) {
            return usage_error("cannot read the --cacert file " + cacerts.front());
        }
        overrides.extra_ca_file = cacerts.front();
    }

    // The overrides are moved away here and must not be read below. The client is declared before
    // the getter made from it, so it is destroyed after it.
    HttpClient client(std::move(overrides));
    auto http = discovery_http_get(client);
    auto preview = discover_manifest(*input, http, BuildInfo::version);
    if (!preview) {
        print_json({ { "ok", false }, { "message", preview.error() } });
        return Exit::refused;
    }
    // The preview arrives as JSON text. It is parsed again so that it is nested as an object in
    // the answer and not as a quoted string; if that fails, null is printed.
    auto preview_object = parse_json(preview_json(*preview));
    // A manifest without an id is hashed as if the id were empty, while the "id" member still
    // shows null, so the two cases can be told apart in the output. A missing icon gives 0 bytes
    // and a null extension.
    print_json({
        { "ok", true },
        { "app_id", app_id_for(preview->origin, preview->id.value_or("")) },
        { "manifest_hash", preview->manifest_hash },
        { "id", preview->id ? Json(*preview->id) : Json(nullptr) },
        { "icon_bytes", preview->icon_bytes ? preview->icon_bytes->size() : 0 },
        { "icon_ext", preview->icon_ext ? Json(*preview->icon_ext) : Json(nullptr) },
        { "preview", preview_object ? *preview_object : Json(nullptr) },
    });
    return Exit::accepted;
}

}
